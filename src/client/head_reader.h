#pragma once

// Reading an answer's head through the tolerant normaliser: the bytes are
// collected by the caller (synchronously or on a running loop), and once
// the head is whole it goes to Beast's parser in its strict form. The body
// that follows is left in the buffer for the parser's usual body reads.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "client/response_head.h"

namespace zori::client {

// How many bytes to ask for per read while a head is incomplete.
inline constexpr size_t kHeadReadSize = 16 * 1024;
// The most a trailer section of a chunked body may take; it stays below
// kMaxHeaderLine, so no trailer can make the parser throw.
inline constexpr uint32_t kTrailerLimit = 16 * 1024;

struct HeadStep {
  enum class Kind { kNeedMore, kDone, kLineTooLong, kError };
  Kind kind = Kind::kNeedMore;
  // For kError: header_limit, end_of_stream (nothing arrived),
  // partial_message (EOF within the head) or the parser's own verdict.
  boost::system::error_code ec;
};

// Looks at what `buffer` holds and, when the head is complete, hands it to
// `parser` and removes it from the buffer. `at_eof` says the peer has
// closed; `scanned` carries FindHeadEnd's progress between calls (0 for a
// new head). Never throws: a parser exception is its verdict on the head.
template <class Parser>
HeadStep FeedHead(boost::beast::flat_buffer& buffer, Parser& parser, size_t& scanned,
                  uint32_t header_limit, bool at_eof) {
  namespace http = boost::beast::http;
  using Kind = HeadStep::Kind;
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  size_t checked = scanned;
  auto end = FindHeadEnd(data, scanned);
  std::string_view head = end ? data.substr(0, *end) : data;
  if (head.size() > header_limit) return {Kind::kError, http::error::header_limit};
  if (!end) {
    // A line already too long is refused without waiting for the rest.
    // Only the lines completed since the last look are measured, so a big
    // head arriving in many pieces costs no more than one pass.
    if (HasOverlongLine(data.substr(checked, scanned - checked)) ||
        data.size() - scanned > kMaxHeaderLine + 1) {
      return {Kind::kLineTooLong, {}};
    }
    if (!at_eof) return {};
  }
  if (!end && data.empty()) return {Kind::kError, http::error::end_of_stream};
  if (HasOverlongLine(head)) return {Kind::kLineTooLong, {}};

  std::string strict = NormalizeHead(head);
  boost::system::error_code ec;
  try {
    // The limit was applied to the bytes as they came; CRs added here
    // must not count against it.
    parser.header_limit(static_cast<uint32_t>(strict.size() + 4));
    parser.put(boost::asio::buffer(strict), ec);
    parser.header_limit(kTrailerLimit);
  } catch (const std::exception&) {
    ec = http::error::bad_field;
  }
  if (!end) {
    // At EOF with half a head: the parser may already object to the
    // status line; otherwise the answer was cut short.
    if (!ec || ec == http::error::need_more) ec = http::error::partial_message;
    return {Kind::kError, ec};
  }
  if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
  if (ec) return {Kind::kError, ec};
  buffer.consume(*end);
  scanned = 0;
  return {Kind::kDone, {}};
}

}  // namespace zori::client
