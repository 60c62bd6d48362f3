// An answer's head as any server might send it, read the way the API client
// and the tunnel's forwarding read it: gathered in pieces, normalised, and
// handed to the HTTP parser, then its body read under a small cap.
//
// Input: one byte giving the size of the pieces the bytes arrive in (1 to
// 256), one byte of options (bit 0: an answer to HEAD; bit 1: the peer
// closes after the last byte), then the bytes the server sends.
//
// Checked: nothing throws and nothing reads out of bounds; the head's end is
// found in the same place whether the bytes arrive whole or in pieces; the
// normalised head has only CRLF line endings and the same lines; a head the
// parser takes never holds a line over the limit, and the bytes left behind
// are exactly those after it; the body never exceeds its cap.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "client/head_reader.h"
#include "client/response_head.h"

namespace {

namespace http = boost::beast::http;
using zori::client::HeadStep;

constexpr uint32_t kLimit = 64 * 1024;
constexpr uint64_t kBodyCap = 4096;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 4000)),
               detail.data());
  std::abort();
}

std::string_view Bytes(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

void CheckNormalised(std::string_view head) {
  std::string strict = zori::client::NormalizeHead(head);
  size_t lines_in = std::count(head.begin(), head.end(), '\n');
  size_t lines_out = std::count(strict.begin(), strict.end(), '\n');
  if (lines_in != lines_out) Fail("normalising changed the number of lines", head);
  for (size_t at = strict.find('\n'); at != std::string::npos; at = strict.find('\n', at + 1)) {
    if (at == 0 || strict[at - 1] != '\r') Fail("a bare LF survived normalising", head);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = static_cast<size_t>(data[0]) + 1;
  bool head_request = data[1] & 1;
  bool closes = data[1] & 2;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  size_t whole_scanned = 0;
  auto whole_end = zori::client::FindHeadEnd(input, whole_scanned);
  CheckNormalised(whole_end ? input.substr(0, *whole_end) : input);

  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyCap);
  if (head_request) parser.skip(true);
  boost::beast::flat_buffer buffer;
  size_t fed = 0;
  size_t scanned = 0;
  HeadStep step;
  for (;;) {
    bool at_eof = fed == input.size() && closes;
    step = zori::client::FeedHead(buffer, parser, scanned, kLimit, at_eof);
    if (step.kind != HeadStep::Kind::kNeedMore) break;
    if (fed == input.size()) return 0;  // waits for more, as a reader would
    size_t n = std::min(piece, input.size() - fed);
    auto room = buffer.prepare(n);
    std::copy_n(input.data() + fed, n, static_cast<char*>(room.data()));
    buffer.commit(n);
    fed += n;
  }
  if (step.kind != HeadStep::Kind::kDone) return 0;

  if (!whole_end) Fail("a head was taken where none ends", input);
  std::string_view head = input.substr(0, *whole_end);
  if (zori::client::HasOverlongLine(head)) Fail("a head with an overlong line was taken", input);
  if (!parser.is_header_done()) Fail("the parser has no head after a taken one", input);
  if (Bytes(buffer) != input.substr(*whole_end, fed - *whole_end)) {
    Fail("the bytes left are not those after the head", input);
  }

  // The body as the readers take it, straight from what is buffered.
  buffer.consume(buffer.size());
  std::string_view rest = input.substr(*whole_end);
  boost::system::error_code ec;
  try {
    while (!rest.empty() && !parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      if (ec == http::error::need_more) break;
      if (ec) break;
      rest.remove_prefix(used);
      if (used == 0) break;
    }
    if (!ec && closes && !parser.is_done()) parser.put_eof(ec);
  } catch (const std::exception& e) {
    Fail("reading the body threw", e.what());
  }
  if (parser.get().body().size() > kBodyCap) Fail("the body outgrew its cap", input);
  return 0;
}
