#pragma once

// One HTTP/1.1 exchange with a service running on this machine, without
// blocking the thread whose executor it runs on: what a cron job sends and
// what a domain mapped to a service passes on. The whole exchange has one
// deadline, and an answer's body is read only up to a limit.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "local/api_error.h"
#include "local/local_services.h"

namespace zori::local {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How long a service on this machine is given to answer, unless told
// otherwise: as long as a tunnel's connector gives its local service.
inline constexpr std::chrono::milliseconds kDefaultServiceTimeout{30000};

// "30 s", or "200 ms" for a time that is not whole seconds.
std::string TimeoutText(std::chrono::milliseconds timeout);

struct ServiceRequest {
  std::string method = "GET";
  std::string target = "/";  // escaped path, and "?query" when there is one
  HeaderList headers;        // Host is set from the address
  Body body;                 // a relayed upload stays where it was read
  std::chrono::milliseconds timeout = kDefaultServiceTimeout;
  // The most of the answer's body that is read.
  uint64_t answer_limit = uint64_t{1} << 20;
  // Past the limit, the answer is cut there (kCut) or refused (kRefuse).
  enum class Overflow { kCut, kRefuse } overflow = Overflow::kRefuse;
};

struct ServiceAnswer {
  int status = 0;
  HeaderList headers;  // as the service sent them, hop-by-hop ones dropped
  std::string body;
  bool cut = false;  // the body is only the start of the answer
};

// Resolves, connects, sends and reads; `done` gets the answer or an error
// saying what failed (status 502, or 504 at the deadline), on `executor`.
void ExchangeWithService(boost::asio::any_io_executor executor, const ServiceAddress& address,
                         ServiceRequest request, std::function<void(Result<ServiceAnswer>)> done);

}  // namespace zori::local
