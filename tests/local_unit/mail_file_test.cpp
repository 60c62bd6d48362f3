// The caught-mail writer: headers that stay headers whatever a user typed,
// encoded-words and quoted-printable that decode back to the text sent.

#include "local/mail_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <vector>

#include "base/base64.h"
#include "support/background_process.h"
#include "support/process.h"

namespace zori::local {
namespace {

// The header section as (name, unfolded value) pairs, in order.
std::vector<std::pair<std::string, std::string>> Headers(const std::string& message) {
  // The `+ 2` keeps the CRLF of the last header. Without it the final `find` in the loop would
  // return npos, and `end + 2` would wrap round to 1 and start the scan over.
  std::string head = message.substr(0, message.find("\r\n\r\n") + 2);
  std::vector<std::pair<std::string, std::string>> headers;
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    std::string line = head.substr(at, end - at);
    at = end + 2;
    if (line.starts_with(" ") || line.starts_with("\t")) {
      // Only the CRLF is removed in unfolding; the leading blank stays part of the value. A header
      // must already have been read, so the section may not begin with a folded line.
      headers.back().second += line;  // a folded line goes on its header
    } else {
      size_t colon = line.find(": ");
      headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
  }
  return headers;
}

// Decodes a header value made of =?UTF-8?B?...?= words (and plain text).
std::string DecodeWords(const std::string& value) {
  std::string out;
  size_t at = 0;
  while (at < value.size()) {
    size_t start = value.find("=?UTF-8?B?", at);
    if (start == std::string::npos) return out + value.substr(at);
    // Plain text in front of an encoded-word, kept with its blanks unless it consists of nothing
    // else.
    std::string between = value.substr(at, start - at);
    // Blanks between two encoded-words are folding, not text.
    if (between.find_first_not_of(" \t") != std::string::npos) out += between;
    // 10 is the length of `=?UTF-8?B?`. Base64 never contains '?', so the next `?=` is the end of
    // this word.
    size_t end = value.find("?=", start + 10);
    out += *Base64Decode(value.substr(start + 10, end - start - 10));
    at = end + 2;
  }
  return out;
}

std::string DecodeQuotedPrintable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '=' at the end of a line is a soft break and stands for nothing. It has to be tested
    // before the hex case, where `std::stoi` would throw on the CRLF.
    if (text[i] == '=' && text.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else if (text[i] == '=') {
      // Two hex digits follow: `=3D` gives 0x3D, which is '='. Together with the loop's own step,
      // `i += 2` passes all three characters.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Body(const std::string& message) {
  return message.substr(message.find("\r\n\r\n") + 4);
}

// Every line ends in CRLF and fits what mail transports take.
void ExpectWellFormedLines(const std::string& message) {
  size_t at = 0;
  while (at < message.size()) {
    size_t end = message.find("\r\n", at);
    // ASSERT leaves only this helper, not the test that called it, and keeps npos out of the
    // arithmetic below.
    ASSERT_NE(end, std::string::npos) << "last line without CRLF";
    std::string line = message.substr(at, end - at);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "bare CR or LF: " << line;
    // The 78 characters do not include the CRLF.
    EXPECT_LE(line.size(), 78u) << line;
    at = end + 2;
  }
}

// A small mail without Cc or HTML. Tests change their own copy of it, and the expected header
// values, the boundary and the file name below all derive from its id and date.
CaughtMail Sample() {
  return CaughtMail{.id = "msg_0123456789abcdef",
                    .date = 1797387419,  // 2026-12-16T02:16:59Z, a Wednesday
                    .from = {"me@dev.test", "Me"},
                    .to = {"a@example.org", "b@example.org"},
                    .subject = "Hello",
                    .body_text = "Hi\n"};
}

TEST(MailFile, WritesTheHeadersInOrderWithCrlfLines) {
  CaughtMail mail = Sample();
  mail.cc = {"c@example.org"};
  std::string text = RenderMail(mail);
  ExpectWellFormedLines(text);
  // Compared as a list, so the order of the headers matters as well as their values.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Date", "Wed, 16 Dec 2026 02:16:59 +0000"},
      {"From", "\"Me\" <me@dev.test>"},
      {"To", "a@example.org, b@example.org"},
      {"Cc", "c@example.org"},
      {"Subject", "Hello"},
      {"Message-ID", "<msg_0123456789abcdef@zori-local>"},
      {"MIME-Version", "1.0"},
      {"Content-Type", "text/plain; charset=UTF-8"},
      {"Content-Transfer-Encoding", "quoted-printable"}};
  auto headers = Headers(text);
  EXPECT_EQ(headers, expected) << text;
  EXPECT_EQ(Body(text), "Hi\r\n");
  // With no Cc recipients the header line itself must be missing, not just empty.
  mail.cc.clear();
  EXPECT_EQ(RenderMail(mail).find("\r\nCc:"), std::string::npos);
}

TEST(MailFile, UserTextNeverStartsAHeaderOfItsOwn) {
  struct Case {
    const char* name;
    // These two are `std::string` because one subject holds a NUL: built from a plain `const
    // char*`, it would end at "a\rb".
    std::string subject;
    std::string display_name;
  };
  const Case cases[] = {
      {"CRLF in the subject", "Hi\r\nBcc: evil@example.org", "Me"},
      {"bare LF in the name", "Hi", "Me\nBcc: evil@example.org"},
      {"bare CR and NUL", std::string("a\rb\0c", 5), std::string("x\ry", 3)},
      {"non-ASCII", "Grüße aus Köln — 東京", "Zoë \"Z\" O'Brien"},
      {"looks encoded already", "=?UTF-8?B?QmNjOg==?=", "=?x?="},
      {"long", std::string(300, 'x') + " é " + std::string(300, 'y'), std::string(100, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaughtMail mail = Sample();
    mail.subject = c.subject;
    mail.from.name = c.display_name;
    // Addresses are checked by the API; the writer still keeps them on their line.
    mail.to = {"a@example.org\r\nBcc: evil@example.org"};
    std::string text = RenderMail(mail);
    ExpectWellFormedLines(text);
    auto headers = Headers(text);
    // The sample without Cc has eight headers, so a line break that got through from user text
    // would show up as a ninth. The test stops here because the lookups below rely on that shape.
    ASSERT_EQ(headers.size(), 8u) << text;
    std::map<std::string, std::string> by_name(headers.begin(), headers.end());
    EXPECT_FALSE(by_name.contains("Bcc")) << text;
    // The subject must come back byte for byte, line breaks and NUL included: they are encoded,
    // not dropped.
    EXPECT_EQ(DecodeWords(by_name["Subject"]), c.subject);
    std::string from = by_name["From"];
    EXPECT_TRUE(from.ends_with(" <me@dev.test>")) << from;
    std::string name = from.substr(0, from.size() - 14);
    // A name is written either as encoded-words, which must decode to the original, or as a quoted
    // string, for which only the opening quote is checked.
    if (name.starts_with("=?")) {
      EXPECT_EQ(DecodeWords(name), c.display_name);
    } else {
      EXPECT_EQ(name.front(), '"');
    }
    // Unlike subjects and names, an address is not encoded. Its CR, LF and blank are removed and
    // the rest runs together on the To line.
    EXPECT_EQ(by_name["To"], "a@example.orgBcc:evil@example.org");
  }
}

TEST(MailFile, ARecipientOfOnlyBlanksLeavesNoEmptyFoldedLine) {
  CaughtMail mail = Sample();
  // The blank and empty entries must vanish together with their separators, so that no folded line
  // consists of whitespace alone.
  mail.to = {"a@example.org", " \t", "", "b@example.org"};
  mail.cc = {"\r\n"};
  std::string text = RenderMail(mail);
  ExpectWellFormedLines(text);
  std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
  EXPECT_EQ(head.find("\r\n \r\n"), std::string::npos) << text;
  EXPECT_EQ(head.find("\r\n\r\n"), std::string::npos) << text;
  auto headers = Headers(text);
  std::map<std::string, std::string> by_name(headers.begin(), headers.end());
  EXPECT_EQ(by_name["To"], "a@example.org, b@example.org");
  EXPECT_EQ(by_name["Cc"], "");
  // Subject comes after To and Cc, so finding it shows that no blank line cut the header section
  // short.
  EXPECT_EQ(by_name["Subject"], "Hello") << text;
}

// Encodes each body, decodes it again and compares it with the input after its line ends are made
// uniform. The long rows force soft breaks, one of them close to a trailing blank.
TEST(MailFile, BodiesRoundTripThroughQuotedPrintable) {
  const std::string cases[] = {
      "",
      "one line without an end",
      "lines\nwith LF\r\nand CRLF\rand CR\n",
      "trailing blanks   \nand a tab\t\n",
      "= signs == and =3D\n",
      std::string(200, 'a') + "\n" + std::string(75, 'b') + " \n",
      "UTF-8: é, 東京, 🙂, and a control \x01 byte\n",
      "--=_zori_msg_0123456789abcdef\nlooks like a boundary\n",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body.substr(0, 40));
    std::string encoded = QuotedPrintable(body);
    ExpectWellFormedLines(encoded);
    std::string expected;
    for (size_t i = 0; i < body.size(); ++i) {
      // In a CRLF pair the CR is skipped and the LF writes the one break; otherwise the pair would
      // count as two. A lone CR or LF also becomes CRLF.
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
      expected +=
          body[i] == '\r' || body[i] == '\n' ? std::string("\r\n") : std::string(1, body[i]);
    }
    // Text without a final line end gains one, while an empty body stays empty.
    if (!expected.empty() && !expected.ends_with("\r\n")) expected += "\r\n";
    EXPECT_EQ(DecodeQuotedPrintable(encoded), expected) << encoded;
    // A blank right before a line break would be stripped in transit.
    EXPECT_EQ(encoded.find(" \r\n"), std::string::npos) << encoded;
  }
}

TEST(MailFile, HtmlMakesAMultipartAlternative) {
  CaughtMail mail = Sample();
  mail.body_text = "plain";
  mail.body_html = "<p>--=_zori_msg_0123456789abcdef</p>";
  std::string text = RenderMail(mail);
  ExpectWellFormedLines(text);
  // Quoted-printable text has only hex digits or a line break after '=', so `=_` cannot occur in
  // an encoded part. The same string in the HTML above is written as `=3D_zori...` and cannot end
  // the part early.
  std::string boundary = "=_zori_msg_0123456789abcdef";
  // The boundary contains '=', so the parameter value has to be in quotes.
  EXPECT_NE(text.find("Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n"),
            std::string::npos);
  // The boundary line appears three times: two parts and the end.
  EXPECT_EQ(testing::CountOf(text, "\r\n--" + boundary), 3) << text;
  // Matched as one string, so the part's headers, the blank line and the body must follow each
  // other directly. "plain" has gained its final CRLF.
  EXPECT_NE(text.find("Content-Type: text/plain; charset=UTF-8\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\nplain\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
  // The two dashes after the boundary mark the end of the whole multipart body.
  EXPECT_TRUE(text.ends_with("--" + boundary + "--\r\n"));
}

TEST(MailFile, WritesAPrivateFileNamedByTimeAndId) {
  testing::TempDir dir;
  // The temporary directory starts without an `outbox`, so the writer has to create it, with the
  // private mode checked below.
  auto path = WriteCaughtMail(dir / "outbox", Sample());
  ASSERT_TRUE(path.has_value()) << path.error().message;
  // The UTC time comes first in a fixed-width form, so sorting by name also sorts by time.
  EXPECT_EQ(*path, dir / "outbox/20261216T021659Z-msg_0123456789abcdef.eml");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "outbox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testing::ReadTextFile(*path), RenderMail(Sample()));
  // Nothing half-written is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "outbox")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"20261216T021659Z-msg_0123456789abcdef.eml"});
  CaughtMail bad = Sample();
  // The id becomes part of the file name, so one with a path separator must be an error instead of
  // a path elsewhere.
  bad.id = "../escape";
  EXPECT_FALSE(WriteCaughtMail(dir / "outbox", bad).has_value());
}

}  // namespace
}  // namespace zori::local
