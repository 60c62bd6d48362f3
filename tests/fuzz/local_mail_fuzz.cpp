// The caught-mail writer's message text with every field a user can set
// (sender's name and address, recipients, subject, both bodies) taken from
// the input by FuzzedDataProvider.
//
// Checked: every line of the message ends in CRLF and no CR or LF stands
// alone; the header block holds exactly the fields the writer puts there,
// in its order, each other line a folded continuation with something on
// it, so no user text starts a header of its own; encoded-words decode to
// the subject as given; quoted-printable lines stay within 76 characters.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "local/mail_file.h"

namespace {

using zori::local::CaughtMail;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 4000)),
               detail.data());
  std::abort();
}

// The message's lines without their CRLF; fails on a CR or LF alone.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) Fail("the message does not end in CRLF", text);
    if (text.substr(end, 2) != "\r\n") Fail("a CR or LF alone", text.substr(0, end + 2));
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  return lines;
}

// The subject's text from its header value: plain, or encoded-words.
std::string DecodeSubject(std::string_view value) {
  if (!value.starts_with("=?")) return std::string(value);
  std::string out;
  while (!value.empty()) {
    if (!value.starts_with("=?UTF-8?B?")) Fail("not an encoded-word", value);
    size_t end = value.find("?=", 10);
    if (end == std::string_view::npos) Fail("an encoded-word without its end", value);
    auto bytes = zori::Base64Decode(value.substr(10, end - 10));
    if (!bytes) Fail("an encoded-word that is not Base64", value);
    out += *bytes;
    value.remove_prefix(end + 2);
    if (!value.empty()) {
      if (!value.starts_with(" ")) Fail("encoded-words not folded apart", value);
      value.remove_prefix(1);
    }
  }
  return out;
}

void Check(const CaughtMail& mail, const std::string& text) {
  std::vector<std::string_view> lines = Lines(text);
  auto blank = std::find(lines.begin(), lines.end(), std::string_view());
  if (blank == lines.end()) Fail("no end to the header block", text);

  std::vector<std::string> want = {"Date", "From", "To"};
  if (!mail.cc.empty()) want.push_back("Cc");
  for (const char* name : {"Subject", "Message-ID", "MIME-Version", "Content-Type"}) {
    want.push_back(name);
  }
  if (mail.body_html.empty()) want.push_back("Content-Transfer-Encoding");

  std::vector<std::string> fields;
  std::string subject;
  std::string* current = nullptr;
  for (auto it = lines.begin(); it != blank; ++it) {
    std::string_view line = *it;
    if (line.starts_with(' ') || line.starts_with('\t')) {
      if (it == lines.begin()) Fail("the message starts with a continuation", text);
      if (line.find_first_not_of(" \t") == std::string_view::npos) {
        Fail("a folded line with nothing on it", text);
      }
      if (current) *current += std::string(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) Fail("a header line without a field name", line);
    fields.emplace_back(line.substr(0, colon));
    current = nullptr;
    if (fields.back() == "Subject") {
      subject = std::string(line.substr(colon + 1));
      current = &subject;
    }
  }
  if (fields != want) Fail("the header block holds other fields", text);
  if (!subject.starts_with(' ')) Fail("no blank after Subject:", text);
  // A continuation of plain text keeps its blank; one of encoded-words
  // stands for nothing between them.
  if (DecodeSubject(std::string_view(subject).substr(1)) != mail.subject) {
    Fail("the subject does not decode to what was given", text);
  }
  for (auto it = blank; it != lines.end(); ++it) {
    if (it->size() > 76) Fail("a body line over 76 characters", *it);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  CaughtMail mail;
  // The platform makes the id and the date; users make the rest.
  mail.id = "msg_0123456789abcdef";
  mail.date = input.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 36);
  mail.from.address = input.ConsumeRandomLengthString(64);
  mail.from.name = input.ConsumeRandomLengthString(128);
  size_t to = input.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < to; ++i) mail.to.push_back(input.ConsumeRandomLengthString(64));
  size_t cc = input.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < cc; ++i) mail.cc.push_back(input.ConsumeRandomLengthString(64));
  mail.subject = input.ConsumeRandomLengthString(256);
  mail.body_text = input.ConsumeRandomLengthString(1024);
  mail.body_html = input.ConsumeRemainingBytesAsString();
  Check(mail, zori::local::RenderMail(mail));
  return 0;
}
