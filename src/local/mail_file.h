#pragma once

// Mail that would leave this machine is caught instead: each message is
// written as one RFC 5322 file under DIR/outbox/, where a developer (or the
// dashboard) reads it. Everything that comes from a user is encoded so that
// it stays inside its own header: no text can start a header of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "local/api_error.h"

namespace zori::local {

struct MailAddress {
  std::string address;  // local@domain
  std::string name;     // display name, may be empty
};

struct CaughtMail {
  std::string id;    // the platform's message id; also the Message-ID's left part
  int64_t date = 0;  // seconds since the epoch
  MailAddress from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::string body_text;
  std::string body_html;  // when set, the message is multipart/alternative
};

// A header's text as it may stand in the header: short printable ASCII as
// it is, anything else (non-ASCII, control characters, "=?", more than 60
// bytes) as RFC 2047 encoded-words (=?UTF-8?B?...?=), one per folded line.
std::string EncodeHeaderText(std::string_view text);

// Quoted-printable with CRLF line endings (a lone LF or CR becomes CRLF)
// and no line longer than 76 characters.
std::string QuotedPrintable(std::string_view text);

// The whole message, CRLF line endings throughout.
std::string RenderMail(const CaughtMail& mail);

// "20261216T015659Z-<id>.eml"
std::string CaughtMailName(const CaughtMail& mail);

// Writes the message into `outbox_dir` (created 0700 when missing) as a new
// file of mode 0600, through a temporary file renamed into place, so a
// reader never sees half a message. The path written.
Result<std::string> WriteCaughtMail(const std::string& outbox_dir, const CaughtMail& mail);

}  // namespace zori::local
