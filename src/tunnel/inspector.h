#pragma once

// The connector's own web views, opt-in through the environment: the
// inspector (the requests relayed, their details, and replay) and the
// Prometheus counters. Both run on the connector's one loop.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "tunnel/forward.h"
#include "tunnel/observe.h"

namespace zori::tunnel {

class Observer {
 public:
  Observer(boost::asio::io_context& ioc, ObserveSettings settings, Forwarder& forwarder);
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Binds the addresses asked for. The lines to print on standard error
  // (the inspector's address with its key, the metrics address), or why a
  // listener could not start.
  Expected<std::vector<std::string>> Start();

  Metrics& metrics();

  // Forwards `req` with its decoded `body` as the Forwarder does, counting
  // and recording it. `done` sees the answer before it is recorded (the
  // record then takes its headers and body without a copy).
  using Done = std::function<void(const tunnelResponse&)>;
  void Relay(tunnelRequest req, std::string body, const std::string& tunnel,
             const std::string& redirect_address, Done done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The parts of the pages that depend on nothing but their input, for tests.
namespace inspect {
// Whether the bytes are shown as text: valid UTF-8 without control
// characters other than tab, CR and LF.
bool IsText(std::string_view body);
// A classic hex dump, 16 bytes a line with their printable ASCII.
std::string HexDump(std::string_view bytes);
// Valid JSON indented two blanks a level, its members in the order sent
// (a webhook's sender signs its bytes, so the order is part of what came).
std::string IndentJson(std::string_view text);
// Whether a header's value is hidden unless the user asks for it.
bool IsMaskedHeader(std::string_view name);
// Percent-decoding of a form field or query value ('+' is a blank).
std::string FormDecode(std::string_view text);
}  // namespace inspect

}  // namespace zori::tunnel
