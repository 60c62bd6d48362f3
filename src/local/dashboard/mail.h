#pragma once

// Reading the caught mail of DIR/outbox for the dashboard: RFC 5322
// messages with MIME bodies, as text to show (never to interpret).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zori::local::dashboard {

struct MailMessage {
  // In order, unfolded, encoded words decoded.
  std::vector<std::pair<std::string, std::string>> headers;
  // The text body: the first text/plain part (else the first text part),
  // its transfer encoding undone and Latin-1 turned into UTF-8.
  std::string text;
  bool has_text = false;

  // The first header of that name, compared without case; empty if none.
  std::string Header(std::string_view name) const;
};

MailMessage ParseMail(std::string_view bytes);

// A header value with its RFC 2047 encoded words (B or Q; UTF-8, ASCII or
// Latin-1) decoded.
std::string DecodeHeaderValue(std::string_view value);

// The outbox's messages ("*.eml", plain file names), newest first: names
// begin with the UTC time they were caught. Empty when the directory is
// missing.
std::vector<std::string> ListMail(const std::string& outbox);

// Whether `name` may name a message of the outbox: a plain .eml file name.
bool IsMailName(std::string_view name);

// "2026-12-16 02:15:00 UTC" from a name that begins "20261216T021500Z";
// empty when it does not.
std::string CaughtAt(std::string_view name);

}  // namespace zori::local::dashboard
