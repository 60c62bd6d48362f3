#include "local/mail_file.h"

#include <cstdio>
#include <ctime>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/hex.h"
#include "base/iso_time.h"
#include "base/os.h"
#include "base/utf8.h"

namespace zori::local {
namespace {

// Base64 of at most 39 bytes fills 52 characters: with "=?UTF-8?B?" and
// "?=" an encoded-word takes 64, within the 75 RFC 2047 allows, and a
// header's first line with one stays within 78.
constexpr size_t kEncodedWordBytes = 39;
// Plain header text longer than this is encoded too, since encoded-words
// fold where plain text without blanks could not.
constexpr size_t kMaxPlainHeaderText = 60;
constexpr size_t kMaxQuotedPrintableLine = 76;

bool PrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

bool NeedsEncoding(std::string_view text) {
  if (text.size() > kMaxPlainHeaderText || text.find("=?") != std::string_view::npos) return true;
  for (char c : text) {
    if (!PrintableAscii(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// Only what an address may hold on one header line: blanks and control
// characters never reach the file, whatever got past the API's checks.
std::string CleanAddress(std::string_view address) {
  std::string out;
  for (char c : address) {
    auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u != 0x7f) out += c;
  }
  return out;
}

std::string Mailbox(const MailAddress& who) {
  std::string address = "<" + CleanAddress(who.address) + ">";
  if (who.name.empty()) return address;
  if (NeedsEncoding(who.name)) return EncodeHeaderText(who.name) + "\r\n " + address;
  std::string quoted = "\"";
  for (char c : who.name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\" " + address;
}

std::string AddressList(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& address : addresses) {
    // One that was all blanks would leave a folded line of nothing, which
    // ends the header block for some readers.
    std::string clean = CleanAddress(address);
    if (clean.empty()) continue;
    if (!out.empty()) out += ",\r\n ";
    out += clean;
  }
  return out;
}

// RFC 5322's date, in UTC; the names are English whatever the locale.
std::string MailDate(int64_t seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

std::string Part(std::string_view text, std::string_view subtype) {
  return "Content-Type: text/" + std::string(subtype) +
         "; charset=UTF-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n" +
         QuotedPrintable(text);
}

}  // namespace

std::string EncodeHeaderText(std::string_view text) {
  if (!NeedsEncoding(text)) return std::string(text);
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    // A character's bytes stay in one word, as RFC 2047 wants.
    size_t end = at + Utf8Prefix(text.substr(at), kEncodedWordBytes).size();
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64Encode(text.substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

std::string QuotedPrintable(std::string_view text) {
  std::string out;
  std::string line;
  // A hard break ends a line of the text; a soft one ("=" at the end)
  // only keeps encoded lines short.
  enum class Break { kSoft, kHard };
  auto end_line = [&](Break kind) {
    const bool hard = kind == Break::kHard;
    // Blanks at the end of a line would be lost in transit.
    if (hard && !line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      char c = line.back();
      line.pop_back();
      line += '=';
      AppendHexByte(line, static_cast<unsigned char>(c), HexCase::kUpper);
    }
    out += line;
    out += hard ? "\r\n" : "=\r\n";
    line.clear();
  };
  auto put = [&](std::string_view piece) {
    // Room is kept for the "=" of a soft break and for a blank that may
    // have to be encoded at the end of the line.
    if (line.size() + piece.size() > kMaxQuotedPrintableLine - 3) end_line(Break::kSoft);
    line += piece;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_line(Break::kHard);
    } else if ((c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t') {
      put(std::string_view(text.data() + i, 1));
    } else {
      char escaped[3] = {'=', kHexUpper[c >> 4], kHexUpper[c & 0xf]};
      put(std::string_view(escaped, 3));
    }
  }
  if (!line.empty()) end_line(Break::kHard);
  return out;
}

std::string RenderMail(const CaughtMail& mail) {
  std::string out;
  out += "Date: " + MailDate(mail.date) + "\r\n";
  out += "From: " + Mailbox(mail.from) + "\r\n";
  out += "To: " + AddressList(mail.to) + "\r\n";
  if (!mail.cc.empty()) out += "Cc: " + AddressList(mail.cc) + "\r\n";
  out += "Subject: " + EncodeHeaderText(mail.subject) + "\r\n";
  out += "Message-ID: <" + CleanAddress(mail.id) + "@zori-local>\r\n";
  out += "MIME-Version: 1.0\r\n";
  if (mail.body_html.empty()) return out + Part(mail.body_text, "plain");
  // Quoted-printable text never holds "=_", so no part can hold the
  // boundary.
  std::string boundary = "=_zori_" + CleanAddress(mail.id);
  out += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "--" + boundary + "\r\n" + Part(mail.body_text, "plain");
  out += "--" + boundary + "\r\n" + Part(mail.body_html, "html");
  out += "--" + boundary + "--\r\n";
  return out;
}

std::string CaughtMailName(const CaughtMail& mail) {
  return FormatIsoTimeBasic(mail.date) + "-" + CleanAddress(mail.id) + ".eml";
}

Result<std::string> WriteCaughtMail(const std::string& outbox_dir, const CaughtMail& mail) {
  if (mail.id.empty() || mail.id.find_first_of("/.") != std::string::npos) {
    return Refuse(500, "a caught message needs a plain id");
  }
  if (auto made = MkdirAll(outbox_dir, 0700); !made) return Refuse(500, made.error());
  std::string name = CaughtMailName(mail);
  std::string path = outbox_dir + "/" + name;
  // ".tmp_" files that a crash leaves are swept at the next start.
  auto file = AtomicFile::Create(path, ".tmp_" + name + "-");
  if (!file) return Refuse(500, file.error());
  auto written = file->Write(RenderMail(mail));
  if (written) written = file->Commit(AtomicFile::Sync::kYes);
  if (!written) return Refuse(500, written.error());
  return path;
}

}  // namespace zori::local
