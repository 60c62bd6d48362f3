#pragma once

// What the server decides about a request from its head alone, before a
// byte of the body is read: where the request may come from, who signed
// it and how much body it may bring. No socket is involved, so the
// decision is the same whichever connection the head arrived on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local/router.h"
#include "local/server.h"

namespace zori::local {

// What the connection knows about a head besides its fields.
struct HeadFacts {
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // The client's share of connections is taken: only a signed request or
  // /health is served.
  bool probation = false;
  std::string_view address;  // the client's
  // What the server-wide budget for bodies in memory has left.
  uint64_t memory_room = 0;
};

struct HeadDecision {
  enum class Next {
    kRefuse,  // answer `refusal` without reading the body
    kMemory,  // read the body into memory, charged to the body budget
    kSpool,   // read the body into a spool file
  };
  Next next = Next::kRefuse;
  Reply refusal;
  RouteInfo info;
  uint64_t limit = 0;        // the largest body the request may bring
  bool signed_head = false;  // the request's signature headers passed
  // Whose share of the workers the request uses; empty: the client's.
  std::string work_key;
  bool close = false;  // the connection closes after the answer
};

// Routes `call` (built from the head: method, target, headers) to its
// origin and parses its target, then decides on it. `listen_host` is the
// bound address as the Host header names it.
HeadDecision DecideHead(const Router& router, const ServerOptions& options,
                        const std::string& listen_host, const HeadFacts& facts, Call& call);

}  // namespace zori::local
