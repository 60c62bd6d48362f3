/*
 * Passes tunnel requests on to the forwarder, counts and records them, and shows the records on
 * local web pages. Relay gives the answer to its caller first and records it afterwards; a stored
 * record then travels through Broadcast to the open /events streams. Start opens the listeners,
 * and each accepted connection becomes a Conn that reads one request, lets Serve pick the answer,
 * and sends it before reading the next. A record's page holds a form with which Replay sends the
 * request again and stores the outcome as a new record. Settings, key, metrics, records and
 * streams live in Observer::Impl, which pending handlers point to and which must outlive them.
 */
#include "tunnel/inspector.h"

#include <sodium.h>

#include <ctime>
#include <list>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/base64.h"
#include "base/cookie.h"
#include "base/crypto_init.h"
#include "base/hex.h"
#include "base/html_escape.h"
#include "base/iso_time.h"
#include "base/percent.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "output/json.h"
#include "tunnel/inspector_assets.h"

namespace zori::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Bodies on a detail page: enough to read a webhook, not a download.
constexpr size_t kShownText = 64 << 10;
// Counted in body bytes, not in characters shown: at 16 bytes a line this makes 512 lines of 79
// characters, about 40 KB of page.
constexpr size_t kShownHex = 8 << 10;
// A replay form carries the edited body: as large as a recorded one may be.
constexpr size_t kMaxFormBody = 40 << 20;
// Set anew for each request read and each answer written; an event stream switches it off.
constexpr auto kIdle = std::chrono::seconds(60);

// Only our own script and stylesheet run or apply; nothing may frame the
// pages, and forms post back here only.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// This text is also an instruction: it stands in the headers field of the replay form, and Replay
// puts the recorded value back wherever it finds it.
constexpr const char* kMaskedValue = "[hidden]";

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Size(size_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < (1 << 20)) return Fixed(static_cast<double>(bytes) / 1024, 1) + " KiB";
  return Fixed(static_cast<double>(bytes) / (1 << 20), 1) + " MiB";
}

// Reads both URL queries and form bodies. Order and duplicates are kept, empty items are skipped,
// and a name without "=" gets an empty value: "a=1&&b" gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    std::string_view item = query.substr(0, query.find('&'));
    // An item shorter than the rest means an "&" was found; otherwise this was the last item and
    // the loop has to end.
    query = item.size() < query.size() ? query.substr(item.size() + 1) : std::string_view();
    if (item.empty()) continue;
    size_t eq = item.find('=');
    pairs.emplace_back(
        inspect::FormDecode(item.substr(0, eq)),
        eq == std::string_view::npos ? "" : inspect::FormDecode(item.substr(eq + 1)));
  }
  return pairs;
}

// The first of several equal names wins. A missing name and an empty value look the same here, so
// callers that must tell them apart ask HasQuery.
std::string QueryValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                       std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return "";
}

bool HasQuery(const std::vector<std::pair<std::string, std::string>>& pairs,
              std::string_view name) {
  for (const auto& pair : pairs) {
    if (pair.first == name) return true;
  }
  return false;
}

// The sizes are compared first because sodium_memcmp reads a.size() bytes from both sides. It
// takes the same time wherever the two differ, so the time taken does not tell how much of a guess
// was right.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Target(const Record& r) { return r.query.empty() ? r.path : r.path + "?" + r.query; }

std::string ShownValue(std::string_view name, std::string_view value, bool reveal) {
  return !reveal && inspect::IsMaskedHeader(name) ? std::string(kMaskedValue) : std::string(value);
}

// The bytes of an answer's body, taken from an answer no longer needed.
std::string AnswerBytes(tunnelResponse&& answer) {
  // Raw bytes are moved out when there are some; otherwise the Base64 text in Body is decoded, and
  // text that cannot be decoded counts as an empty body.
  if (!answer.raw.empty()) return std::move(answer.raw);
  return Base64Decode(answer.Body, Base64Reading::kTolerant).value_or("");
}

// Names are compared without regard to case, the first match wins, and an absent header reads as
// an empty value.
std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return std::string(v);
  }
  return "";
}

// The short form of a record, shared by the request list, the event stream and, as its base,
// DetailJson. It holds no headers or bodies, so nothing in it needs masking.
output::Value Summary(const Record& r) {
  output::Object o;
  o["id"] = static_cast<int64_t>(r.id);
  o["time"] = FormatIsoTimeMs(r.unix_ms);
  o["tunnel"] = r.tunnel;
  o["method"] = r.method;
  o["path"] = r.path;
  o["query"] = r.query;
  o["status"] = r.status;
  o["status_class"] = r.StatusClass();
  o["error"] = r.error;
  o["duration_ms"] = r.duration_ms;
  o["request_bytes"] = static_cast<int64_t>(r.request_size);
  o["response_bytes"] = static_cast<int64_t>(r.response_size);
  o["replay_of"] = static_cast<int64_t>(r.replay_of);
  return o;
}

// size is the length the body had, while body may be just the part that was kept: 100 bytes kept
// of 300 give size 300 and cut true. Bytes that are not text go out as Base64, since a JSON string
// cannot carry them.
output::Value BodyJson(const std::string& body, size_t size) {
  output::Object o;
  o["size"] = static_cast<int64_t>(size);
  o["cut"] = body.size() < size;
  if (inspect::IsText(body)) {
    o["text"] = body;
  } else {
    o["base64"] = Base64Encode(body);
  }
  return o;
}

// Masking happens here on the server, so without reveal the secret values do not reach the browser
// at all.
output::Value HeadersJson(const HeaderList& headers, bool reveal) {
  output::Object o;
  for (const auto& [k, v] : headers) o[std::string(k)] = ShownValue(k, v, reveal);
  return o;
}

// Extends the summary in place: o refers to the object inside v, so the fields added through it
// are part of what is returned.
output::Value DetailJson(const Record& r, bool reveal) {
  output::Value v = Summary(r);
  auto& o = v.as_object();
  o["request_headers"] = HeadersJson(r.request_headers, reveal);
  o["request_body"] = BodyJson(r.request_body, r.request_size);
  o["response_headers"] = HeadersJson(r.response_headers, reveal);
  o["response_body"] = BodyJson(r.response_body, r.response_size);
  return v;
}

// ---- pages -----------------------------------------------------------------

std::string Page(std::string_view title, std::string_view body) {
  // The title is escaped here but body goes in as it is, so callers must escape each recorded
  // value before they put it into body.
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width\">"
         "<title>" +
         HtmlEscape(title) +
         " · zori tunnel inspector</title>"
         "<link rel=\"stylesheet\" href=\"/static/style.css\">"
         "<script src=\"/static/app.js\" defer></script></head>\n<body>\n" +
         std::string(body) + "</body></html>\n";
}

// A failed request shows its error in place of the status, although a status is recorded for it
// too.
std::string StatusCell(const Record& r) {
  if (!r.error.empty()) return "error: " + r.error;
  return std::to_string(r.status);
}

// The three data attributes hold the same values that Matches compares: tunnel, status class and
// target. Everything that comes from the request is escaped, in attributes as well as in text.
std::string Row(const Record& r) {
  std::string link = "/requests/" + std::to_string(r.id);
  std::string out = "<tr data-tunnel=\"" + HtmlEscape(r.tunnel) + "\" data-class=\"" +
                    HtmlEscape(r.StatusClass()) + "\" data-target=\"" + HtmlEscape(Target(r)) +
                    "\">";
  // Skips the date and the "T" of the ISO time, eleven characters, and keeps the twelve of
  // hh:mm:ss.mmm.
  out += "<td>" + HtmlEscape(FormatIsoTimeMs(r.unix_ms).substr(11, 12)) + "</td>";
  out += "<td>" + HtmlEscape(r.tunnel) + "</td>";
  out += "<td>" + HtmlEscape(r.method) + "</td>";
  out += "<td class=\"target\"><a href=\"" + HtmlEscape(link) + "\">" + HtmlEscape(Target(r)) +
         "</a>" + (r.replay_of ? " <span class=\"replay\">replay</span>" : "") + "</td>";
  out +=
      "<td class=\"s" + HtmlEscape(r.StatusClass()) + "\">" + HtmlEscape(StatusCell(r)) + "</td>";
  out += "<td>" + Fixed(r.duration_ms, 1) + " ms</td>";
  out += "<td>" + Size(r.request_size) + "</td>";
  out += "<td>" + Size(r.response_size) + "</td></tr>\n";
  return out;
}

// An empty filter lets everything through, and those that are set must all hold. The text is
// looked for in path and query together, case included, so "id=7" finds "/a?id=7".
bool Matches(const Record& r, const std::string& tunnel, const std::string& cls,
             const std::string& text) {
  if (!tunnel.empty() && r.tunnel != tunnel) return false;
  if (!cls.empty() && r.StatusClass() != cls) return false;
  if (!text.empty() && Target(r).find(text) == std::string::npos) return false;
  return true;
}

std::string Option(const std::string& value, const std::string& label, const std::string& chosen) {
  return "<option value=\"" + HtmlEscape(value) + "\"" + (value == chosen ? " selected" : "") +
         ">" + HtmlEscape(label) + "</option>";
}

// body is the part that was kept and size the full length. Emptiness is judged by size, so a body
// of which nothing was kept is not reported as missing.
std::string BodyBlock(const std::string& body, size_t size, const HeaderList& headers) {
  if (size == 0) return "<p class=\"none\">No body.</p>\n";
  std::string out;
  if (inspect::IsText(body)) {
    std::string text = body;
    std::string type = LowerAscii(HeaderValue(headers, "Content-Type"));
    // Only a complete body is indented, because JSON that was cut short would not parse. The type
    // or the first character merely makes it a candidate; ReindentJSON serves as the validity
    // test, and IndentJson then produces the text.
    if (body.size() == size && (type.find("json") != std::string::npos ||
                                (!body.empty() && (body[0] == '{' || body[0] == '[')))) {
      if (output::ReindentJSON(body)) text = inspect::IndentJson(body);
    }
    // Measured on the text as it will appear, so added indentation counts towards the limit as
    // well.
    size_t shown = Utf8Prefix(text, kShownText).size();
    out +=
        "<pre class=\"body\">" + HtmlEscape(std::string_view(text).substr(0, shown)) + "</pre>\n";
    if (shown < text.size() || body.size() < size) {
      out +=
          "<p class=\"cut\">Cut at " + Size(shown) + "; the body holds " + Size(size) + ".</p>\n";
    }
  } else {
    size_t shown = std::min(body.size(), kShownHex);
    out += "<pre class=\"body hex\">" + HtmlEscape(inspect::HexDump(body.substr(0, shown))) +
           "</pre>\n";
    // One test covers both reasons for a cut, since shown is never more than body.size(): the
    // recorder kept less than the whole, or the dump stopped at kShownHex. A complete body of
    // 20000 bytes shows 8192 and gets the note.
    if (shown < size) {
      out +=
          "<p class=\"cut\">Cut at " + Size(shown) + "; the body holds " + Size(size) + ".</p>\n";
    }
  }
  return out;
}

std::string HeaderTable(const HeaderList& headers, bool reveal) {
  if (headers.empty()) return "<p class=\"none\">No headers.</p>\n";
  std::string out = "<table class=\"headers\">\n";
  for (const auto& [k, v] : headers) {
    out += "<tr><th>" + HtmlEscape(k) + "</th><td>" + HtmlEscape(ShownValue(k, v, reveal)) +
           "</td></tr>\n";
  }
  return out + "</table>\n";
}

// ---- the HTTP side ---------------------------------------------------------

enum class Role { kInspector, kMetrics };

// Declared early because Impl refers to Conn in its members and signatures, while the definition
// of Conn needs Impl::Listener.
class Conn;

}  // namespace

namespace inspect {

// One invalid UTF-8 sequence or one control character other than tab, line feed and carriage
// return makes the whole body binary. An empty body is text.
bool IsText(std::string_view body) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const auto* end = p + body.size();
  while (p < end) {
    Utf8Step step = DecodeUtf8(p, end);
    if (!step.valid) return false;
    uint32_t c = step.code_point;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
    p += step.length;
  }
  return true;
}

// Each line has an offset, sixteen bytes in hex with a wider gap after the eighth, and the same
// bytes as characters. The bytes of "AB" and a line feed show as "41 42 0a" and "|AB.|".
std::string HexDump(std::string_view bytes) {
  std::string out;
  for (size_t line = 0; line < bytes.size(); line += 16) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "%08zx  ", line);
    out += offset;
    std::string ascii;
    for (size_t i = line; i < line + 16; ++i) {
      if (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        AppendHexByte(out, c, HexCase::kLower);
        out += ' ';
        ascii += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
      } else {
        // Three spaces take the place of a missing byte, so the character column of a short last
        // line stays aligned.
        out += "   ";
      }
      if (i == line + 7) out += ' ';
    }
    out += " |" + ascii + "|\n";
  }
  return out;
}

// Works on characters without parsing, so numbers, key order and string contents stay exactly as
// received. It expects valid JSON, which BodyBlock checks beforehand. {"a":[1,2]} becomes six
// lines, with 1 and 2 indented by four spaces.
std::string IndentJson(std::string_view text) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  auto newline = [&] {
    out += '\n';
    // Depth is held at zero or above because a closer without an opener would make it negative,
    // and the cast would turn that into an enormous count.
    out.append(static_cast<size_t>(std::max(depth, 0)) * 2, ' ');
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        // An empty object or array stays on one line, "{ }" becoming "{}". Moving i to the closer
        // keeps it from being handled again and lowering the depth.
        size_t next = text.find_first_not_of(" \t\r\n", i + 1);
        if (next != std::string_view::npos && (text[next] == '}' || text[next] == ']')) {
          out += c;
          out += text[next];
          i = next;
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        // White space between tokens is dropped, so input that is already indented does not get
        // double line breaks.
        break;
      default:
        out += c;
    }
  }
  return out;
}

// This list governs the pages, the JSON and the replay form alike, all by way of ShownValue. The
// link text on the detail page names headers from it and should change along with it.
bool IsMaskedHeader(std::string_view name) {
  return EqualFoldAscii(name, "Authorization") || EqualFoldAscii(name, "Cookie") ||
         EqualFoldAscii(name, "Set-Cookie") || EqualFoldAscii(name, "Proxy-Authorization");
}

// A "%" not followed by two hex digits is kept as it stands, so "100%" survives. The result is
// plain bytes and need not be valid UTF-8.
std::string FormDecode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() + 0 && digit(text[i + 1]) >= 0 &&
               digit(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". Two characters are skipped here and the loop
      // steps over the third.
      out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace inspect

// Everything the handlers share. No lock guards the stream list or the connections' state, so the
// io_context must not run these handlers at the same time.
struct Observer::Impl {
  struct Listener {
    Role role;
    tcp::acceptor acceptor;
    std::vector<std::string> hosts;  // Host header values accepted, lower case
    std::string origin;              // http://host:port
    std::string cookie;              // the cookie's name
  };

  // The recorder and the key exist only when the inspector is asked for; with metrics alone, Relay
  // finds no recorder and keeps no records.
  Impl(asio::io_context& ioc, ObserveSettings s, Forwarder& f)
      : ioc(ioc), settings(std::move(s)), forwarder(f) {
    if (settings.inspect) {
      recorder.emplace(settings.max_records, settings.max_recorded_bytes);
      // libsodium has to be initialised before the key is drawn and before ReplayToken uses
      // crypto_auth.
      InitCrypto();
      randombytes_buf(key.data(), key.size());
      key_hex = HexLower(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
      // This is the one way by which records reach Broadcast; Relay and Replay just add to the
      // recorder.
      recorder->SetListener([this](const std::shared_ptr<const Record>& r) { Broadcast(*r); });
    }
  }

  // Each step runs only if the one before it succeeded, so ec keeps the first error, and variable
  // tells the user which setting it belongs to. The returned pointer stays owned by listeners.
  Expected<Listener*> Listen(Role role, const tcp::endpoint& at, std::string_view variable) {
    auto listener = std::make_unique<Listener>(Listener{role, tcp::acceptor(ioc), {}, {}, {}});
    error_code ec;
    listener->acceptor.open(at.protocol(), ec);
    // The option has an effect only when it is set before bind.
    if (!ec) listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener->acceptor.bind(at, ec);
    if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Fail(std::string(variable) + ": cannot listen on " + at.address().to_string() + ":" +
                  std::to_string(at.port()) + ": " + ec.message());
    }
    // The port is asked back from the socket because the setting may have been 0, in which case
    // the system picked one.
    unsigned port = listener->acceptor.local_endpoint().port();
    std::string p = std::to_string(port);
    std::string host =
        at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
    // An IPv6 address needs brackets to keep its colons apart from the port's, as in "[::1]:8080".
    // Serve compares the Host header with these strings whole, port included.
    listener->hosts.push_back(host + ":" + p);
    if (at.address() == asio::ip::address_v4::loopback()) {
      listener->hosts.push_back("localhost:" + p);
    }
    listener->origin = "http://" + host + ":" + p;
    // Cookies are not kept apart by port: each inspector has its own name.
    listener->cookie = "zori_inspect_" + p;
    // Accept keeps a reference to the listener across asynchronous calls. It lives on the heap, so
    // when the vector grows only the pointer moves and the reference stays valid.
    listeners.push_back(std::move(listener));
    Listener* l = listeners.back().get();
    Accept(*l);
    return l;
  }

  void Accept(Listener& l);
  void Serve(Listener& l, const Request& req, const std::shared_ptr<Conn>& conn);
  Response Reply(const Request& req, int status, std::string body, std::string type) const;
  Response Error(const Request& req, int status, std::string_view message) const;
  bool CookieMatches(const Listener& l, const Request& req) const;
  std::string ReplayToken(uint64_t id) const;
  Response ListPage(const Request& req, const std::vector<std::pair<std::string, std::string>>& q);
  Response DetailPage(const Request& req, const Record& r, bool reveal);
  void Replay(const Listener& l, const Request& req, const Record& r,
              const std::shared_ptr<Conn>& conn);
  void Broadcast(const Record& r);

  asio::io_context& ioc;
  ObserveSettings settings;
  Forwarder& forwarder;
  Metrics metrics;
  // Empty unless settings.inspect is set. Serve uses it without a check once the cookie has
  // matched, which holds because Start opens an inspector listener only with that setting.
  std::optional<Recorder> recorder;
  // Drawn anew for each Impl, so cookies, links and replay tokens of an earlier run no longer
  // match. The hex form is what browsers present; the raw bytes key the replay tokens.
  std::array<unsigned char, 32> key{};
  std::string key_hex;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::list<std::weak_ptr<Conn>> streams;  // open /events answers
};

namespace {

// One connection to a listener: requests in turn, or, once it asks for
// /events, a stream of events until it goes.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Must be created through make_shared, because its methods call shared_from_this. Pending
  // handlers keep the object alive, and once none is left it goes away by itself.
  Conn(Observer::Impl& impl, Observer::Impl::Listener& l, tcp::socket socket)
      : impl_(impl), l_(l), stream_(std::move(socket)) {}

  void Read() {
    // A parser handles a single message, so each request gets a new one. buffer_ is kept, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(64 << 10);
    parser_->body_limit(kMaxFormBody);
    stream_.expires_after(kIdle);
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](const error_code& ec, size_t) {
      if (ec) return self->Close();
      Request req = self->parser_->release();
      // Kept in a member because the request is gone by the time a replay is answered, and Send
      // needs to know then.
      self->keep_alive_ = req.keep_alive();
      self->impl_.Serve(self->l_, req, self);
    });
  }

  void Send(Response res) {
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    // The write runs on after this method returns, so the handler shares ownership of the response
    // until it is done.
    auto out = std::make_shared<Response>(std::move(res));
    auto self = shared_from_this();
    stream_.expires_after(kIdle);
    http::async_write(stream_, *out, [self, out](const error_code& ec, size_t) {
      // The next request is read only after this answer is written, so answers keep the order of
      // requests. It also means that each request needs exactly one Send, or the connection
      // stalls.
      if (ec || !self->keep_alive_) return self->Close();
      self->Read();
    });
  }

  // The head of an event stream; events follow through Push.
  void StartEvents(std::string head) {
    streaming_ = true;
    // A stream may be quiet for longer than kIdle while no requests come in; the timer would close
    // it.
    stream_.expires_never();
    Push(std::move(head));
    // Nothing more is read; a read ends only when the browser goes.
    auto self = shared_from_this();
    stream_.async_read_some(asio::buffer(sink_),
                            [self](const error_code&, size_t) { self->Close(); });
  }

  void Push(std::string text) {
    if (closed_) return;
    // A reader that stops reading is dropped rather than holding events.
    if (queued_bytes_ > (8u << 20)) return Close();
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    // A size of one means that no write was under way. Otherwise the handler in WriteNext goes on
    // to this text, since two writes at once would mix their bytes.
    if (queue_.size() == 1) WriteNext();
  }

  bool closed() const { return closed_; }

 private:
  // The text being written stays at the front of the queue until its write ends, because the
  // buffer only points to it. Adding at the back of a deque leaves that reference valid.
  void WriteNext() {
    auto self = shared_from_this();
    asio::async_write(stream_, asio::buffer(queue_.front()), [self](const error_code& ec, size_t) {
      if (ec) return self->Close();
      self->queued_bytes_ -= self->queue_.front().size();
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->WriteNext();
    });
  }

  // May be called more than once, as a read and a write can both fail on the same connection.
  // Closing the socket ends whatever is pending, and those handlers then let go of the object.
  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  Observer::Impl& impl_;
  Observer::Impl::Listener& l_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  bool streaming_ = false;
  bool closed_ = false;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  // Bytes that arrive on an event stream land here and are ignored. It is a member because the
  // buffer must exist for as long as the read is pending.
  std::array<char, 256> sink_{};
};

// Called from Reply, so every answer built there carries these headers, errors and the head of an
// event stream included.
void AddSecurityHeaders(Response& res) {
  res.set("Content-Security-Policy", kPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  // Not no-referrer: that makes a browser send "Origin: null" with our own
  // forms, and replay needs to see its own origin there.
  res.set("Referrer-Policy", "same-origin");
  // Pages can show recorded credentials and bodies, which should not remain in the browser's
  // cache.
  res.set(http::field::cache_control, "no-store");
  res.set("X-Frame-Options", "DENY");
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
}

}  // namespace

// Each completed accept starts the next one, so one call keeps a listener going. Closing the
// acceptor reports operation_aborted, and that ends the chain.
void Observer::Impl::Accept(Listener& l) {
  l.acceptor.async_accept([this, &l](const error_code& ec, tcp::socket socket) {
    if (!ec) std::make_shared<Conn>(*this, l, std::move(socket))->Read();
    // Out of descriptors, say: the next accept may succeed.
    if (ec != asio::error::operation_aborted) Accept(l);
  });
}

Response Observer::Impl::Reply(const Request& req, int status, std::string body,
                               std::string type) const {
  Response res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, type);
  AddSecurityHeaders(res);
  // HEAD is routed like GET everywhere, and this is where its body is left out.
  res.body() = req.method() == http::verb::head ? "" : std::move(body);
  return res;
}

// The message is escaped here, so callers pass plain text.
Response Observer::Impl::Error(const Request& req, int status, std::string_view message) const {
  return Reply(
      req, status,
      Page("Error " + std::to_string(status),
           "<h1>Error " + std::to_string(status) + "</h1>\n<p>" + HtmlEscape(message) + "</p>\n"),
      "text/html; charset=utf-8");
}

// A request can have several Cookie fields, so one without a match does not end the search.
bool Observer::Impl::CookieMatches(const Listener& l, const Request& req) const {
  for (const auto& field : req) {
    if (field.name() != http::field::cookie) continue;
    if (AnyCookie(field.value(), l.cookie,
                  [&](std::string_view value) { return SameSecret(value, key_hex); })) {
      return true;
    }
  }
  return false;
}

// The token a replay form carries: only a page of the inspector, which
// needed the key to be read, can know it.
std::string Observer::Impl::ReplayToken(uint64_t id) const {
  // The id is part of the message, so the token of one record does not fit another. The same id
  // and key give the same token, which lets Replay compute it again instead of storing the ones
  // handed out.
  std::string message = "replay\n" + std::to_string(id);
  unsigned char mac[crypto_auth_BYTES];
  crypto_auth(mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
              key.data());
  return HexLower(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

// The order of checks matters: host, metrics, static files, the key in the address, the cookie,
// and then the pages. What comes after the cookie check relies on it for both access and the
// presence of the recorder.
void Observer::Impl::Serve(Listener& l, const Request& req, const std::shared_ptr<Conn>& conn) {
  // A page elsewhere may point a name of its own at this address (DNS
  // rebinding); only our own address is answered.
  std::string host = LowerAscii(std::string_view(req[http::field::host]));
  if (std::find(l.hosts.begin(), l.hosts.end(), host) == l.hosts.end()) {
    return conn->Send(Error(req, 421, "This address answers to " + l.hosts.front() + " only."));
  }
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  // A path shorter than the target means there was a "?": "/requests/5?reveal=1" splits into
  // "/requests/5" and the pair (reveal, 1).
  auto query = ParseQuery(path.size() < target.size() ? target.substr(path.size() + 1) : "");
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;

  // The metrics listener serves this one path and asks for no cookie. On the inspector's listener
  // the same path needs it, like the other recorded data.
  if (l.role == Role::kMetrics || path == "/metrics") {
    if (path != "/metrics") return conn->Send(Error(req, 404, "Metrics are at /metrics."));
    if (!get) return conn->Send(Error(req, 405, "Metrics are read with GET."));
    if (l.role == Role::kInspector && !CookieMatches(l, req)) {
      return conn->Send(Error(req, 401, "The inspector needs its key."));
    }
    return conn->Send(Reply(req, 200, metrics.Text(), "text/plain; version=0.0.4; charset=utf-8"));
  }

  // Our own script and stylesheet hold nothing of anyone's.
  if (path == "/static/app.js" || path == "/static/style.css") {
    if (!get) return conn->Send(Error(req, 405, "Use GET."));
    bool js = path == "/static/app.js";
    return conn->Send(Reply(req, 200, std::string(js ? inspect::kScript : inspect::kStyle),
                            js ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8"));
  }

  if (HasQuery(query, "key")) {
    if (!get) return conn->Send(Error(req, 405, "Use GET."));
    if (!SameSecret(QueryValue(query, "key"), key_hex)) {
      return conn->Send(Error(req, 401, "That is not this inspector's key."));
    }
    // The key leaves the address bar at once; the cookie carries it from
    // here on, out of reach of scripts and of other sites' requests.
    std::string location(path);
    char sep = '?';
    // Other parameters survive the redirect: "/?key=K&tunnel=web" leads to "/?tunnel=web".
    for (const auto& [k, v] : query) {
      if (k == "key") continue;
      location += sep + PercentEncode(k) + "=" + PercentEncode(v);
      sep = '&';
    }
    Response res = Reply(req, 303, "", "text/html; charset=utf-8");
    res.set(http::field::location, location);
    res.set(http::field::set_cookie,
            l.cookie + "=" + key_hex + "; HttpOnly; SameSite=Strict; Path=/");
    return conn->Send(std::move(res));
  }
  if (!CookieMatches(l, req)) {
    return conn->Send(Error(req, 401,
                            "The inspector needs its key: open the address `zori tunnel connect` "
                            "printed on the line that begins with \"Inspector: \"."));
  }

  bool reveal = QueryValue(query, "reveal") == "1";
  // Text with a character other than a digit gives null, which callers turn into a 404.
  auto find = [&](std::string_view id_text) -> std::shared_ptr<const Record> {
    uint64_t id = 0;
    for (char c : id_text) {
      // The bound is tested before each multiplication: 2^60 * 10 + 9 still fits in 64 bits, so id
      // cannot wrap round to some other record's number.
      if (c < '0' || c > '9' || id > (uint64_t{1} << 60)) return nullptr;
      id = id * 10 + static_cast<uint64_t>(c - '0');
    }
    return recorder->Find(id);
  };

  if (path == "/") {
    if (!get) return conn->Send(Error(req, 405, "Use GET."));
    return conn->Send(ListPage(req, query));
  }
  if (path == "/api/requests") {
    if (!get) return conn->Send(Error(req, 405, "Use GET."));
    std::string tunnel = QueryValue(query, "tunnel");
    std::string cls = QueryValue(query, "status");
    std::string text = QueryValue(query, "q");
    output::Array list;
    // Takes the same filters, under the same parameter names, as ListPage.
    for (const auto& r : recorder->Newest()) {
      if (Matches(*r, tunnel, cls, text)) list.push_back(Summary(*r));
    }
    return conn->Send(Reply(req, 200, output::WriteIndented(output::Value(std::move(list))) + "\n",
                            "application/json"));
  }
  if (path.starts_with("/api/requests/")) {
    if (!get) return conn->Send(Error(req, 405, "Use GET."));
    auto r = find(path.substr(14));
    if (!r) return conn->Send(Error(req, 404, "No such request (it may have been dropped)."));
    return conn->Send(
        Reply(req, 200, output::WriteIndented(DetailJson(*r, reveal)) + "\n", "application/json"));
  }
  if (path == "/events") {
    if (!get) return conn->Send(Error(req, 405, "Use GET."));
    // Goes through Reply for the common headers but is written out by hand, because Send would add
    // a Content-Length and then wait for another request.
    Response head = Reply(req, 200, "", "text/event-stream");
    std::string text = "HTTP/1.1 200 OK\r\n";
    for (const auto& field : head) {
      text += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
    }
    // The line starting with a colon is a comment in the event stream format, so the browser gets
    // bytes at once without seeing an event. The answer has no length and ends when the connection
    // does.
    text += "Connection: close\r\n\r\n: open\n\n";
    conn->StartEvents(std::move(text));
    // Broadcast drops closed streams too, but only when a record arrives. Without this, a page
    // that reconnects during a quiet spell would leave entries behind.
    std::erase_if(streams, [](const std::weak_ptr<Conn>& c) {
      auto s = c.lock();
      return !s || s->closed();
    });
    streams.push_back(conn);
    return;
  }
  if (path.starts_with("/requests/")) {
    std::string_view rest = path.substr(10);
    bool replay = rest.ends_with("/replay");
    // Takes off the seven characters of "/replay", so "12/replay" leaves "12" for find.
    if (replay) rest.remove_suffix(7);
    auto r = find(rest);
    if (!r) return conn->Send(Error(req, 404, "No such request (it may have been dropped)."));
    if (!replay) {
      if (!get) return conn->Send(Error(req, 405, "Use GET."));
      return conn->Send(DetailPage(req, *r, reveal));
    }
    if (req.method() != http::verb::post) return conn->Send(Error(req, 405, "Replay is a POST."));
    // Both req and *r are valid only until this call returns, so Replay has to copy whatever its
    // later callback needs.
    return Replay(l, req, *r, conn);
  }
  return conn->Send(Error(req, 404, "There is no such page in the inspector."));
}

// Filtering is done here from the query, so the form works as a plain GET, and the chosen values
// are put back into its fields.
Response Observer::Impl::ListPage(const Request& req,
                                  const std::vector<std::pair<std::string, std::string>>& q) {
  std::string tunnel = QueryValue(q, "tunnel");
  std::string cls = QueryValue(q, "status");
  std::string text = QueryValue(q, "q");
  std::string body = "<h1>Requests</h1>\n<form id=\"filters\" method=\"get\" action=\"/\">";
  body += "<label>Tunnel <select id=\"f-tunnel\" name=\"tunnel\">" + Option("", "all", tunnel);
  // The names come from the metrics rather than the records, so the choice does not depend on
  // which requests are still kept.
  for (const std::string& name : metrics.Tunnels()) body += Option(name, name, tunnel);
  body += "</select></label> <label>Status <select id=\"f-status\" name=\"status\">" +
          Option("", "all", cls);
  // These must be spelled as StatusClass spells them, because Matches compares the two for
  // equality.
  for (const char* c : {"2xx", "3xx", "4xx", "5xx", "error"}) body += Option(c, c, cls);
  body += "</select></label> <label>Path <input id=\"f-q\" name=\"q\" value=\"" + HtmlEscape(text) +
          "\"></label> <button>Filter</button></form>\n";
  body +=
      "<table id=\"requests\"><thead><tr><th>Time</th><th>Tunnel</th><th>Method</th>"
      "<th>Path</th><th>Status</th><th>Duration</th><th>Request</th><th>Answer</th></tr></thead>"
      "\n<tbody>\n";
  for (const auto& r : recorder->Newest()) {
    if (Matches(*r, tunnel, cls, text)) body += Row(*r);
  }
  body += "</tbody></table>\n<p id=\"empty\" class=\"none\">No requests yet.</p>\n";
  return Reply(req, 200, Page("Requests", body), "text/html; charset=utf-8");
}

Response Observer::Impl::DetailPage(const Request& req, const Record& r, bool reveal) {
  std::string id = std::to_string(r.id);
  std::string body = "<p><a href=\"/\">All requests</a></p>\n<h1>" + HtmlEscape(r.method) + " " +
                     HtmlEscape(Target(r)) + "</h1>\n";
  body += "<p>" + HtmlEscape(FormatIsoTimeMs(r.unix_ms)) + " · tunnel " + HtmlEscape(r.tunnel) +
          " → " + HtmlEscape(r.redirect_address) + " · " + Fixed(r.duration_ms, 1) + " ms";
  // A replay_of of 0 marks a request that came through the tunnel and was not replayed.
  if (r.replay_of) {
    std::string of = std::to_string(r.replay_of);
    body += " · <span class=\"replay\">replay</span> of <a href=\"/requests/" + of + "\">#" + of +
            "</a>";
  }
  body += "</p>\n";
  body += reveal ? "<p><a href=\"/requests/" + id + "\">Hide secret headers</a></p>\n"
                 : "<p><a href=\"/requests/" + id +
                       "?reveal=1\">Reveal Authorization, Cookie and Set-Cookie values</a></p>\n";
  body += "<h2>Request</h2>\n<pre class=\"head\">" +
          HtmlEscape(r.method + " " + Target(r) + " HTTP/1.1") + "</pre>\n" +
          HeaderTable(r.request_headers, reveal) +
          BodyBlock(r.request_body, r.request_size, r.request_headers);
  body += "<h2>Answer</h2>\n";
  if (!r.error.empty()) {
    body += "<p class=\"serror\">No answer from the local service: " + HtmlEscape(r.error) +
            ". The caller got " + std::to_string(r.status) + ".</p>\n";
  } else {
    body += "<pre class=\"head\">HTTP/1.1 " + std::to_string(r.status) + "</pre>\n";
  }
  body += HeaderTable(r.response_headers, reveal) +
          BodyBlock(r.response_body, r.response_size, r.response_headers);

  // The form starts as recorded; hidden values stay hidden and are sent as
  // recorded unless replaced.
  std::string headers;
  // Writes one "Name: value" line per header, the form in which Replay reads them back.
  for (const auto& [k, v] : r.request_headers) {
    headers += std::string(k) + ": " + ShownValue(k, v, reveal) + "\n";
  }
  // The body can be edited only if it is text and complete. In the other cases the form has no
  // body field, and its absence tells Replay to use the recorded bytes.
  bool text_body = inspect::IsText(r.request_body) && r.request_body.size() == r.request_size;
  body += "<h2>Replay</h2>\n<form id=\"replay\" method=\"post\" action=\"/requests/" + id +
          "/replay\">\n<input type=\"hidden\" name=\"token\" value=\"" + ReplayToken(r.id) +
          "\">\n<p><label>Method <input name=\"method\" value=\"" + HtmlEscape(r.method) +
          "\"></label> <label>Path <input name=\"target\" size=\"60\" value=\"" +
          HtmlEscape(Target(r)) + "\"></label></p>\n<p><label>Headers (" +
          HtmlEscape(kMaskedValue) +
          " sends the recorded value)<br><textarea name=\"headers\" rows=\"8\" cols=\"100\">" +
          HtmlEscape(headers) + "</textarea></label></p>\n";
  if (text_body) {
    body += "<p><label>Body<br><textarea name=\"body\" rows=\"10\" cols=\"100\">" +
            HtmlEscape(r.request_body) + "</textarea></label></p>\n";
  } else if (r.request_body.size() < r.request_size) {
    body += "<p>Only the start of the body was kept: replay cannot send it as recorded.</p>\n";
  } else {
    body += "<p>The body is sent as recorded (" + Size(r.request_size) + ").</p>\n";
  }
  body += "<p><button>Replay</button></p>\n</form>\n";
  return Reply(req, 200, Page(r.method + " " + Target(r), body), "text/html; charset=utf-8");
}

// Checks where the form came from, its type and its token, then builds the request from the form
// with the record filling the gaps. The browser gets its answer only after the forwarder has
// called back. The request does not go through Relay, so the metrics calls there do not count it.
void Observer::Impl::Replay(const Listener& l, const Request& req, const Record& r,
                            const std::shared_ptr<Conn>& conn) {
  // Browsers say where a request comes from: only a page of this origin
  // may replay. The token is the proof for clients that say nothing.
  std::string origin(req[http::field::origin]);
  std::string site(req["Sec-Fetch-Site"]);
  // Either header may be absent, and then it is not held against the request; one that is present
  // must name this origin.
  if ((!origin.empty() && origin != l.origin) || (!site.empty() && site != "same-origin")) {
    return conn->Send(Error(req, 403, "Replay is started from the inspector's own pages only."));
  }
  std::string type = LowerAscii(std::string_view(req[http::field::content_type]));
  if (!type.starts_with("application/x-www-form-urlencoded")) {
    return conn->Send(Error(req, 415, "Replay takes the form of the request's page."));
  }
  auto form = ParseQuery(req.body());
  if (!SameSecret(QueryValue(form, "token"), ReplayToken(r.id))) {
    return conn->Send(Error(req, 403, "The replay token is missing or wrong; reload the page."));
  }
  tunnelRequest again;
  again.ID = "replay-" + std::to_string(r.id);
  // HasQuery separates a field that was left out, which falls back to the record, from one that
  // was emptied, which is taken as it is.
  again.Method = HasQuery(form, "method") ? QueryValue(form, "method") : r.method;
  std::string target = HasQuery(form, "target") ? QueryValue(form, "target") : Target(r);
  size_t mark = target.find('?');
  // Only the first "?" splits the target: "/a?b?c" gives the path "/a" and the query "b?c".
  again.Path = target.substr(0, mark);
  again.Query = mark == std::string::npos ? "" : target.substr(mark + 1);
  if (HasQuery(form, "headers")) {
    std::string lines = QueryValue(form, "headers");
    std::string_view rest = lines;
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest = line.size() < rest.size() ? rest.substr(line.size() + 1) : std::string_view();
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The first colon ends the name, so "Host: a:80" keeps "a:80" as its value. Lines without a
      // colon are skipped.
      size_t colon = line.find(':');
      if (line.empty() || colon == std::string_view::npos) continue;
      std::string name(Trim(line.substr(0, colon)));
      std::string value(Trim(line.substr(colon + 1)));
      // The recorded value is looked up under the name on this line, so a hidden value is lost if
      // its header is renamed: the lookup then finds nothing and gives an empty value.
      if (value == kMaskedValue) value = HeaderValue(r.request_headers, name);
      if (!name.empty()) again.Headers[name] = value;
    }
  } else {
    for (const auto& [k, v] : r.request_headers) again.Headers.emplace(k, v);
  }
  bool edited_body = HasQuery(form, "body");
  // A body that was cut would be sent short without notice. An edited body is complete in itself
  // and may go on.
  if (!edited_body && r.request_body.size() < r.request_size) {
    return conn->Send(Error(
        req, 409, "Only the start of this request's body was kept, so it cannot be replayed."));
  }
  std::string body = edited_body ? QueryValue(form, "body") : r.request_body;
  // A browser sends a textarea's line ends as CRLF; a body shown as text
  // goes back as it was typed, with the line ends it had.
  if (edited_body && r.request_body.find("\r\n") == std::string::npos) {
    std::string plain;
    for (size_t i = 0; i < body.size(); ++i) {
      // Drops a CR only in front of an LF, so "a\r\nb" becomes "a\nb" and a CR standing alone is
      // kept.
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
      plain += body[i];
    }
    body = std::move(plain);
  }
  again.Body = Base64Encode(body);
  // The recorded length no longer fits an edited body. It is set after the line ends are restored,
  // so that it counts the bytes really sent, and a header that was not there is not added.
  if (edited_body) {
    for (auto it = again.Headers.begin(); it != again.Headers.end(); ++it) {
      if (EqualFoldAscii(it->first, "Content-Length")) {
        it->second = std::to_string(body.size());
      }
    }
  }

  Record record;
  record.unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  record.tunnel = r.tunnel;
  record.redirect_address = r.redirect_address;
  record.method = again.Method;
  record.path = again.Path;
  record.query = again.Query;
  // Copied now, because again is moved into the forwarder below.
  record.request_headers = HeaderList(again.Headers);
  record.request_body = body;
  record.request_size = body.size();
  record.replay_of = r.id;
  // The duration is measured on the steady clock, which does not jump when the system time is set;
  // the wall clock above is for display.
  auto started = std::chrono::steady_clock::now();
  auto pending = std::make_shared<Record>(std::move(record));
  // What the answer needs of the request, without its body.
  Request head;
  // Reply looks at nothing but version and method, and req itself is gone by the time the callback
  // runs.
  head.version(req.version());
  head.method(req.method());
  forwarder.forwardRequest(
      std::move(again), r.redirect_address,
      [this, pending, started, conn, req = std::move(head)](tunnelResponse answer) {
        pending->duration_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        pending->status = answer.Status;
        pending->error = answer.Error;
        pending->response_headers = HeaderList(answer.Headers);
        // Comes after the other fields have been read, since it may move the bytes out of answer.
        pending->response_body = AnswerBytes(std::move(answer));
        pending->response_size = pending->response_body.size();
        auto stored = recorder->Add(pending);
        Response res = Reply(req, 303, "", "text/html; charset=utf-8");
        // The new record's id is taken from what Add returns. A 303 makes the browser fetch that
        // page with GET, so reloading it does not replay again.
        res.set(http::field::location, "/requests/" + std::to_string(stored->id));
        conn->Send(std::move(res));
      });
}

void Observer::Impl::Broadcast(const Record& r) {
  if (streams.empty()) return;
  // Built once for all streams. The blank line at the end is what completes an event for the
  // browser.
  std::string event = "data: " + output::WriteCompact(Summary(r)) + "\n\n";
  for (auto it = streams.begin(); it != streams.end();) {
    auto conn = it->lock();
    if (!conn || conn->closed()) {
      it = streams.erase(it);
      continue;
    }
    // Push may close a slow connection, but it does not touch this list, so the iterator stays
    // valid; the entry goes at a later pass.
    conn->Push(event);
    ++it;
  }
}

Observer::Observer(asio::io_context& ioc, ObserveSettings settings, Forwarder& forwarder)
    : impl_(std::make_unique<Impl>(ioc, std::move(settings), forwarder)) {}

// Defined here because unique_ptr can destroy Impl only where its definition is known.
Observer::~Observer() = default;

Metrics& Observer::metrics() { return impl_->metrics; }

// Returns the lines meant for the user. The inspector's address includes the key, and opening it
// is how a browser gets its cookie.
Expected<std::vector<std::string>> Observer::Start() {
  std::vector<std::string> lines;
  const ObserveSettings& s = impl_->settings;
  // The same address for both is one listener: the inspector, whose
  // /metrics needs its cookie like every page. Port 0 is a free port each.
  if (s.inspect) {
    ZORI_TRY_ASSIGN(auto l, impl_->Listen(Role::kInspector, *s.inspect, "ZORI_TUNNEL_INSPECT"));
    lines.push_back("Inspector: " + l->origin + "/?key=" + impl_->key_hex + "\n");
  }
  // Two equal settings with port 0 still make two listeners, as the system gives each its own
  // port; with a fixed port the inspector's listener serves both.
  if (s.metrics && (s.metrics != s.inspect || s.metrics->port() == 0)) {
    ZORI_TRY_ASSIGN(auto l, impl_->Listen(Role::kMetrics, *s.metrics, "ZORI_TUNNEL_METRICS"));
    lines.push_back("Metrics: " + l->origin + "/metrics\n");
  }
  return lines;
}

// Metrics are counted for every request, while a record is made only when there is a recorder. The
// callback keeps a reference to Impl, so the observer must live until the forwarder has answered.
void Observer::Relay(tunnelRequest req, std::string body, const std::string& tunnel,
                     const std::string& redirect_address, Done done) {
  Impl& impl = *impl_;
  auto started = std::chrono::steady_clock::now();
  impl.metrics.RequestStarted(tunnel, body.size());
  std::shared_ptr<Record> record;
  if (impl.recorder) {
    record = std::make_shared<Record>();
    record->unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    record->tunnel = tunnel;
    record->redirect_address = redirect_address;
    record->method = req.Method.empty() ? "GET" : req.Method;
    record->path = req.Path;
    record->query = req.Query;
    record->request_headers = HeaderList(req.Headers);
    // A copy, taken before body is moved into the forwarder; the headers above are copied for the
    // same reason.
    record->request_body = body;
    record->request_size = record->request_body.size();
  }
  impl.forwarder.forwardRequest(
      std::move(req), std::move(body), redirect_address,
      [&impl, record = std::move(record), tunnel, started,
       done = std::move(done)](tunnelResponse answer) {
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The answer goes on first; what is recorded of it is taken after.
        done(answer);
        // Must come before AnswerBytes empties the answer. A Base64 body is measured without being
        // decoded, which spares the work when nothing is recorded.
        size_t out = answer.raw.empty() ? Base64DecodedSize(answer.Body) : answer.raw.size();
        impl.metrics.RequestEnded(tunnel, StatusClassOf(answer.Status, !answer.Error.empty()), out,
                                  seconds);
        if (!record) return;
        record->duration_ms = seconds * 1000;
        record->status = answer.Status;
        record->error = std::move(answer.Error);
        record->response_headers = HeaderList(answer.Headers);
        record->response_body = AnswerBytes(std::move(answer));
        record->response_size = record->response_body.size();
        // Every field is filled in before this call, because storing the record is what leads to
        // its summary being sent to open pages.
        impl.recorder->Add(record);
      });
}

}  // namespace zori::tunnel
