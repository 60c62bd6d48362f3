// gzip framing (RFC 1952) around Beast's header-only inflater, which only
// speaks raw deflate; this spares the program a zlib dependency.

#include "tunnel/gzip.h"

#include <array>
#include <cstdint>

#include <boost/beast/zlib/inflate_stream.hpp>

namespace zori::tunnel {
namespace {

namespace zlib = boost::beast::zlib;

// These are bits of the header's fourth byte. Each one that is set announces an optional field
// after the ten fixed bytes, and HeaderLength walks them in file order: extra, name, comment,
// header checksum.
constexpr uint8_t kFlagHcrc = 1 << 1;
constexpr uint8_t kFlagExtra = 1 << 2;
constexpr uint8_t kFlagName = 1 << 3;
constexpr uint8_t kFlagComment = 1 << 4;

// The table is built on the first call and shared by reference afterwards. Each entry is one byte
// value run through eight single-bit steps, so Crc32 can take a whole byte at a time.
const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

uint32_t Crc32(std::string_view data) {
  const auto& table = CrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Needs at least four bytes in s, which Gunzip checks first. Going through uint8_t keeps a byte of
// 0x80 or more from being sign-extended over the higher ones.
uint32_t ReadLe32(std::string_view s) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// Skips a member header; returns its length, 0 for a truncated header and
// npos for one that is not gzip.
size_t HeaderLength(std::string_view in) {
  constexpr size_t kBad = std::string_view::npos;
  if (in.size() < 10) {
    // A short input counts as truncated only while its bytes could still begin a member: 1f alone
    // gives 0, 1f 00 gives npos.
    bool prefix_ok = (in.empty() || static_cast<uint8_t>(in[0]) == 0x1f) &&
                     (in.size() < 2 || static_cast<uint8_t>(in[1]) == 0x8b) &&
                     (in.size() < 3 || in[2] == 8);
    return prefix_ok ? 0 : kBad;
  }
  if (static_cast<uint8_t>(in[0]) != 0x1f || static_cast<uint8_t>(in[1]) != 0x8b || in[2] != 8) {
    return kBad;
  }
  uint8_t flags = static_cast<uint8_t>(in[3]);
  size_t pos = 10;
  if (flags & kFlagExtra) {
    if (in.size() < pos + 2) return 0;
    // The length may carry pos past the end of the input. The searches below then find nothing, or
    // the last line sees it, and either way the result is 0.
    size_t len = static_cast<uint8_t>(in[pos]) | static_cast<uint8_t>(in[pos + 1]) << 8;
    pos += 2 + len;
  }
  for (uint8_t flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    size_t end = in.find('\0', pos);
    if (end == std::string_view::npos) return 0;
    pos = end + 1;
  }
  if (flags & kFlagHcrc) pos += 2;
  return pos <= in.size() ? pos : 0;
}

}  // namespace

Expected<std::string> Gunzip(std::string_view data, uint64_t limit) {
  std::string out;
  if (data.empty()) return out;
  std::array<char, 64 * 1024> chunk;
  while (!data.empty()) {
    size_t header = HeaderLength(data);
    if (header == std::string_view::npos) return Fail("gzip: invalid header");
    if (header == 0) return Fail("unexpected EOF");
    data.remove_prefix(header);

    zlib::inflate_stream inflater;
    inflater.reset(15);
    zlib::z_params zs;
    zs.next_in = data.data();
    zs.avail_in = data.size();
    size_t member_start = out.size();
    for (;;) {
      zs.next_out = chunk.data();
      zs.avail_out = chunk.size();
      size_t avail_before = zs.avail_in;
      boost::system::error_code ec;
      inflater.write(zs, zlib::Flush::none, ec);
      size_t produced = chunk.size() - zs.avail_out;
      // out never holds more than limit, so the subtraction cannot wrap. With a limit of 100 and
      // 90 bytes out, 10 more pass and 11 are refused before they are appended.
      if (produced > limit - out.size()) return Fail("body limit exceeded");
      out.append(chunk.data(), produced);
      bool progressed = zs.avail_in != avail_before || zs.avail_out != chunk.size();
      if (ec == zlib::error::end_of_stream) break;
      if (ec == zlib::error::need_buffers) {
        if (zs.avail_in == 0) return Fail("unexpected EOF");
        continue;
      }
      if (ec) return Fail("flate: corrupt input: " + ec.message());
      if (zs.avail_in == 0 && zs.avail_out != 0) return Fail("unexpected EOF");
      if (!progressed) return Fail("flate: corrupt input");
    }
    // total_in counts this member's deflate bytes alone, so the eight-byte trailer comes next, and
    // after it perhaps another member.
    data.remove_prefix(zs.total_in);
    if (data.size() < 8) return Fail("unexpected EOF");
    std::string_view member(out.data() + member_start, out.size() - member_start);
    // The trailer keeps the length modulo 2^32, hence the cast of the member's size.
    if (ReadLe32(data) != Crc32(member) ||
        ReadLe32(data.substr(4)) != static_cast<uint32_t>(member.size())) {
      return Fail("gzip: invalid checksum");
    }
    data.remove_prefix(8);
  }
  return out;
}

}  // namespace zori::tunnel
