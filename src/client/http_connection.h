#pragma once

// The connection a response goes on reading its body from, shared by the
// transport (http.cpp) and the direct body paths (direct_body.cpp).

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/dial.h"
#include "client/http.h"
#include "client/trace.h"

namespace zori::client {

inline constexpr size_t kChunkSize = 256 * 1024;
inline constexpr const char* kBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// Everything a response needs to go on reading its body after Send has
// returned: the event loop, the connection and the half-used parser.
class Connection {
 public:
  boost::asio::io_context ioc;
  std::unique_ptr<Stream> stream;
  boost::beast::flat_buffer buffer;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser;
  Deadline deadline;
  bool closed = false;
  // Set only while tracing; writes the end line when the body is done.
  std::optional<trace::Span> trace;

  void Close() {
    if (stream) stream->Close();
    closed = true;
  }
  Expected<void> ReadBody(const std::function<Expected<void>(std::string_view)>& sink,
                          const ProgressFn& progress, std::optional<uint64_t> total,
                          const DirectTarget* direct);

 private:
  Expected<void> MoveBody(const std::function<Expected<void>(std::string_view)>& sink,
                          const ProgressFn& progress, uint64_t total, const DirectTarget& direct);
  std::string BodyErrorText(const boost::system::error_code& ec);
};

}  // namespace zori::client
