// The HTTP client: one connection per request, redirects, and bodies read
// on demand, all under the request's single deadline. Error texts are
// fixed word for word, since users and scripts compare them.

#include "client/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/http_header.h"
#include "base/os.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "client/dial.h"
#include "client/direct_body.h"
#include "client/head_reader.h"
#include "client/http_connection.h"
#include "client/http_internal.h"
#include "client/redirect.h"
#include "client/trace.h"

namespace zori::client {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr const char* kBrokenPrefix = "net/http: HTTP/1.x transport connection broken: ";

// The status line judged by the rules our error texts follow; Beast refuses
// more than it does, so its verdict only tells us that something is wrong.
std::string StatusLineError(std::string_view buffered) {
  std::string_view line = buffered.substr(0, buffered.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return "malformed HTTP response " + QuoteVisible(line);
  std::string_view proto = line.substr(0, space);
  std::string_view status = line.substr(space + 1);
  while (!status.empty() && status[0] == ' ') status.remove_prefix(1);
  std::string_view code = status.substr(0, status.find(' '));
  bool digits = std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (code.size() != 3 || !digits) return "malformed HTTP status code " + QuoteVisible(code);
  bool version_ok = proto.size() == 8 && proto.starts_with("HTTP/") && proto[6] == '.' &&
                    std::isdigit(static_cast<unsigned char>(proto[5])) &&
                    std::isdigit(static_cast<unsigned char>(proto[7]));
  if (!version_ok) return "malformed HTTP version " + QuoteVisible(proto);
  return "malformed HTTP response " + QuoteVisible(line);
}

}  // namespace

class HttpClientAccess {
 public:
  static HttpResponse Make(std::unique_ptr<Connection> conn) {
    HttpResponse response;
    response.conn_ = std::move(conn);
    return response;
  }
};

std::string Connection::BodyErrorText(const error_code& ec) {
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
    return "malformed chunked encoding";
  }
  if (ec.category() == boost::system::system_category()) return stream->SocketErrorText("read", ec);
  return ec.message();
}

Expected<void> Connection::ReadBody(const std::function<Expected<void>(std::string_view)>& sink,
                                    const ProgressFn& progress, std::optional<uint64_t> total,
                                    const DirectTarget* direct) {
  if (closed) return Fail("http: read on closed response body");
  // A plain body of known length is bytes on the socket and nothing else:
  // it can go to the file without the parser.
  if (direct != nullptr && direct->fd >= 0 && stream->tls() == nullptr && !parser->is_done() &&
      !parser->chunked() && parser->content_length() && *parser->content_length() > 0) {
    return MoveBody(sink, progress, *parser->content_length(), *direct);
  }
  // Bodiless answers (HEAD, 204, 304) are complete once their head is in.
  std::vector<char> chunk(kChunkSize);
  // The parser reads no more than the buffer's free room; left at its
  // size after the head, a big body would arrive a few hundred bytes per read.
  buffer.reserve(kChunkSize);
  uint64_t done = 0;
  while (!parser->is_done()) {
    parser->get().body().data = chunk.data();
    parser->get().body().size = chunk.size();
    auto result = RunWithDeadline(ioc, deadline, *stream, [&](DoneFn finish) {
      http::async_read(*stream, buffer, *parser,
                       [finish](const error_code& ec, size_t) { finish(ec); });
    });
    if (!result) {
      Close();
      if (trace) trace->Finish(kBodyTimeout);
      return Fail(kBodyTimeout);
    }
    error_code ec = *result == http::error::need_buffer ? error_code() : *result;
    size_t got = chunk.size() - parser->get().body().size;
    if (got > 0) {
      if (trace) trace->Count(got);
      if (auto ok = sink(std::string_view(chunk.data(), got)); !ok) {
        Close();
        if (trace) trace->Finish(ok.error().message);
        return ok;
      }
      done += got;
      if (progress) progress(done, total.value_or(0));
    }
    // A TLS peer that just drops the connection ends a body that runs to
    // the end of the stream as surely as a clean close would.
    if (ec == asio::ssl::error::stream_truncated) parser->put_eof(ec);
    if (ec) {
      Close();
      std::string text = BodyErrorText(ec);
      if (trace) trace->Finish(text);
      return Fail(text);
    }
  }
  Close();
  if (trace) trace->Finish();
  return {};
}

namespace {

struct Hop {
  std::string method;
  Url url;
  Headers headers;
  const BodySource* body = nullptr;  // null when this hop sends none
};

std::string RequestHead(const Hop& hop, const Dialed& dialed) {
  std::string target = hop.url.RequestUri();
  if (dialed.via_forward_proxy) target = hop.url.scheme + "://" + hop.url.HostPort() + target;
  std::string head =
      hop.method + " " + target + " HTTP/1.1\r\nHost: " + hop.url.HostPort() + "\r\n";

  std::vector<std::pair<std::string, std::string>> fields;
  std::string user_agent = "zori/" ZORI_VERSION;
  for (const auto& [name, value] : hop.headers) {
    std::string key = CanonicalHeaderKey(name);
    // These describe the message itself and are ours to write.
    if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding" ||
        key == "Trailer") {
      continue;
    }
    if (key == "User-Agent") {
      user_agent = value;
      continue;
    }
    fields.emplace_back(std::move(key), value);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  if (!user_agent.empty()) head += "User-Agent: " + user_agent + "\r\n";
  uint64_t length = hop.body ? hop.body->size() : 0;
  // An empty POST, PUT or PATCH still says so; GET and DELETE stay bare.
  bool says_length =
      length > 0 || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  if (says_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
  for (const auto& [key, value] : fields) head += key + ": " + value + "\r\n";
  if (!dialed.proxy_authorization.empty()) {
    head += "Proxy-Authorization: " + dialed.proxy_authorization + "\r\n";
  }
  head += "\r\n";
  return head;
}

// Writes the head and the body. A file is sent in pieces straight from
// disk, so an upload's memory stays flat whatever its size. `peer_failed`
// tells a connection that broke apart from a local failure.
TransportResult<void> WriteRequest(Connection& conn, const std::string& head,
                                   const BodySource* body, const ProgressFn& progress,
                                   bool& peer_failed) {
  Stream& stream = *conn.stream;
  auto write = [&](const std::vector<asio::const_buffer>& buffers) -> TransportResult<void> {
    auto result = RunWithDeadline(conn.ioc, conn.deadline, stream, [&](DoneFn done) {
      asio::async_write(stream, buffers, [done](const error_code& ec, size_t) { done(ec); });
    });
    if (!result) return TransportTimeout();
    if (*result) {
      peer_failed = true;
      return TransportFail(stream.SocketErrorText("write", *result));
    }
    return {};
  };

  if (body == nullptr || body->kind != BodySource::Kind::kFile) {
    std::vector<asio::const_buffer> buffers{asio::buffer(head)};
    if (body != nullptr && !body->bytes.empty()) buffers.push_back(asio::buffer(body->bytes));
    auto ok = write(buffers);
    if (ok && body != nullptr && progress) progress(body->bytes.size(), body->bytes.size());
    return ok;
  }

  UniqueFd fd(::open(body->file_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return TransportFail(OsError("open", body->file_path, errno).message);
  uint64_t sent = 0;
  bool head_sent = false;
  // A plain connection sends from the mapped file. A file shorter than
  // announced takes the reading path, which stops where the file does.
  struct stat st {};
  if (stream.tls() == nullptr && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) >= body->file_size) {
    if (auto ok = write({asio::buffer(head)}); !ok) return ok;
    head_sent = true;
    if (auto ok = SendMapped(conn, fd.get(), body->file_size, sent, progress, peer_failed); !ok) {
      return ok;
    }
    if (sent == body->file_size) return {};
  }
  std::vector<char> chunk(kChunkSize);
  while (sent < body->file_size || !head_sent) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), body->file_size - sent));
    ssize_t n = want == 0 ? 0 : ::pread(fd.get(), chunk.data(), want, static_cast<off_t>(sent));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return TransportFail(OsError("read", body->file_path, errno).message);
    if (n == 0 && want > 0) return TransportFail(ShortBodyText(body->file_size, sent));
    std::vector<asio::const_buffer> buffers;
    if (!head_sent) buffers.push_back(asio::buffer(head));
    buffers.push_back(asio::buffer(chunk.data(), static_cast<size_t>(n)));
    if (auto ok = write(buffers); !ok) return ok;
    head_sent = true;
    sent += static_cast<uint64_t>(n);
    if (progress) progress(sent, body->file_size);
  }
  return {};
}

TransportError HeaderReadError(Connection& conn, const HeadStep& step) {
  if (step.kind == HeadStep::Kind::kLineTooLong) {
    return {"net/http: server response header line exceeded " + std::to_string(kMaxHeaderLine) +
            " bytes; aborted"};
  }
  const auto& parser = *conn.parser;
  const error_code& ec = step.ec;
  if (ec == http::error::end_of_stream) return {"EOF"};
  if (ec == http::error::partial_message) return {"unexpected EOF"};
  if (ec == http::error::header_limit) {
    return {"net/http: server response headers exceeded " + std::to_string(kHeaderLimit) +
            " bytes; aborted"};
  }
  if (ec == http::error::bad_version || ec == http::error::bad_status ||
      ec == http::error::bad_reason || (ec == http::error::bad_line_ending && !parser.got_some())) {
    const char* data = static_cast<const char*>(conn.buffer.data().data());
    return {kBrokenPrefix + StatusLineError(std::string_view(data, conn.buffer.size()))};
  }
  return {kBrokenPrefix + ec.message()};
}

// Reads the status line and headers, passing over interim 1xx answers.
// The head is collected here and parsed whole, so that the bare-LF lines
// and reason-less status lines of small servers can be read too.
TransportResult<void> ReadHead(Connection& conn, bool head_request) {
  for (;;) {
    conn.parser.emplace();
    // Buffered answers stop at their own cap (ReadAll); a streamed
    // download may run to any size.
    conn.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head_request) conn.parser->skip(true);
    size_t scanned = 0;
    bool at_eof = false;
    for (;;) {
      HeadStep step = FeedHead(conn.buffer, *conn.parser, scanned, kHeaderLimit, at_eof);
      if (step.kind == HeadStep::Kind::kDone) break;
      if (step.kind != HeadStep::Kind::kNeedMore) {
        return zori::unexpected(HeaderReadError(conn, step));
      }
      auto room = conn.buffer.prepare(kHeadReadSize);
      size_t got = 0;
      auto result = RunWithDeadline(conn.ioc, conn.deadline, *conn.stream, [&](DoneFn done) {
        conn.stream->async_read_some(room, [done, &got](const error_code& ec, size_t n) {
          got = n;
          done(ec);
        });
      });
      if (!result) return TransportTimeout();
      conn.buffer.commit(got);
      if (*result == asio::error::eof || *result == asio::ssl::error::stream_truncated) {
        at_eof = true;
      } else if (*result) {
        return TransportFail(conn.stream->SocketErrorText("read", *result));
      }
    }
    int status = static_cast<int>(conn.parser->get().result_int());
    if (status < 100 || status >= 200 || status == 101) return {};
  }
}

// `traced_since` is when the hop's trace line was written, or null when
// nothing is traced.
TransportResult<HttpResponse> RoundTrip(const Hop& hop, Deadline deadline,
                                        const ProgressFn& progress,
                                        const trace::Clock::time_point* traced_since) {
  auto conn = std::make_unique<Connection>();
  conn->deadline = deadline;
  ZORI_TRY_ASSIGN(auto dialed, Dial(conn->ioc, hop.url, deadline, PlainProxyMode::kForward));
  std::string head = RequestHead(hop, dialed);
  conn->stream = std::move(dialed.stream);

  bool peer_failed = false;
  auto wrote = WriteRequest(*conn, head, hop.body, progress, peer_failed);
  if (!wrote && !peer_failed) return zori::unexpected(wrote.error());
  // A server may answer before taking the whole body (a refusal, say);
  // its answer is worth more than our write error.
  auto read = ReadHead(*conn, hop.method == "HEAD");
  if (!read) return zori::unexpected(wrote ? read.error() : wrote.error());

  const auto& message = conn->parser->get();
  int status = static_cast<int>(message.result_int());
  std::string reason(message.reason());
  Headers headers;
  for (const auto& field : message) {
    headers.emplace_back(CanonicalHeaderKey(field.name_string()), std::string(field.value()));
  }
  std::optional<uint64_t> content_length;
  if (auto length = conn->parser->content_length()) content_length = *length;
  if (traced_since) conn->trace.emplace(status, *traced_since);

  HttpResponse response = HttpClientAccess::Make(std::move(conn));
  response.status = status;
  response.reason = std::move(reason);
  response.headers = std::move(headers);
  response.content_length = content_length;
  return response;
}

}  // namespace

HttpResponse::HttpResponse() = default;
HttpResponse::~HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return "";
}

Expected<std::string> HttpResponse::ReadAll() { return ReadAllUpTo(*this, kMaxBufferedBody); }

Expected<std::string> ReadAllUpTo(HttpResponse& response, uint64_t limit) {
  auto too_large = [limit] {
    return Fail("http: response body larger than " + std::to_string(limit) + " bytes");
  };
  // A declared length over the cap is refused before any of it is read;
  // the connection goes with the response.
  if (response.content_length && *response.content_length > limit) return too_large();
  std::string body;
  try {
    if (response.content_length) {
      body.reserve(static_cast<size_t>(std::min<uint64_t>(*response.content_length, 1 << 26)));
    }
    // A sink error stops the read and closes the body.
    auto ok = response.ReadTo([&](std::string_view piece) -> Expected<void> {
      if (piece.size() > limit - body.size()) return too_large();
      body.append(piece);
      return {};
    });
    ZORI_TRY(ok);
  } catch (const std::bad_alloc&) {
    return Fail("http: out of memory reading the response body");
  }
  return body;
}

Expected<void> HttpResponse::ReadTo(const std::function<Expected<void>(std::string_view)>& sink,
                                    const ProgressFn& progress, const DirectTarget* direct) {
  if (!conn_) return Fail("http: read on closed response body");
  return conn_->ReadBody(sink, progress, content_length, direct);
}

std::string ErrorOp(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    op += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                   : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return op;
}

Expected<HttpResponse> Send(HttpRequest request) {
  Deadline deadline = Clock::now() + request.timeout;
  std::string op = ErrorOp(request.method);
  auto fail = [&](std::string_view url_text, const std::string& cause) {
    return Fail(op + " " + QuoteVisible(url_text) + ": " + cause);
  };

  Hop hop{request.method, request.url, request.headers, &request.body};
  if (!IsHeaderToken(hop.method)) {
    return fail(RedactedString(hop.url), "net/http: invalid method " + QuoteVisible(hop.method));
  }
  // Checked before any connection: a stray line break in a value would
  // otherwise let it forge headers of its own.
  for (const auto& [name, value] : request.headers) {
    if (!IsHeaderToken(name)) {
      return fail(RedactedString(hop.url),
                  "net/http: invalid header field name " + QuoteVisible(name));
    }
    if (!ValidHeaderValue(value)) {
      return fail(RedactedString(hop.url),
                  "net/http: invalid header field value for " + QuoteVisible(name));
    }
  }
  if (request.body.kind == BodySource::Kind::kNone) hop.body = nullptr;
  bool include_body = hop.body != nullptr;

  const bool tracing = trace::Enabled();
  for (int sent = 1;; ++sent) {
    std::string url_text = RedactedString(hop.url);
    trace::Clock::time_point started = trace::Clock::now();
    if (tracing) {
      bool is_signed = std::any_of(hop.headers.begin(), hop.headers.end(), [](const auto& h) {
        return EqualFoldAscii(h.first, "X-Signature");
      });
      trace::Begin(hop.method, hop.url,
                   is_signed ? trace::Signing::kSigned : trace::Signing::kUnsigned);
    }
    auto fail_hop = [&](const std::string& cause) {
      if (tracing) trace::Failed(started, cause);
      return fail(url_text, cause);
    };
    if (hop.url.scheme != "http" && hop.url.scheme != "https") {
      return fail_hop("unsupported protocol scheme " + QuoteVisible(hop.url.scheme));
    }
    if (hop.url.host.empty()) return fail_hop("http: no Host in request URL");

    auto response = RoundTrip(hop, deadline, request.upload_progress, tracing ? &started : nullptr);
    if (!response) {
      std::string cause = response.error().cause;
      if (response.error().timeout) cause += " (Client.Timeout exceeded while awaiting headers)";
      return fail_hop(cause);
    }
    if (!IsRedirect(response->status)) return std::move(*response);
    std::string location = response->Header("Location");
    // A 3xx without a target is an answer like any other.
    if (location.empty()) return std::move(*response);
    auto next = ResolveReference(hop.url, location);
    if (!next) {
      return fail(url_text, "failed to parse Location header " + QuoteVisible(location) + ": " +
                                next.error().message);
    }
    if (sent >= kMaxRedirects) {
      return fail(location, "stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }

    auto redirected =
        FollowRedirect(response->status, hop.method, include_body, hop.url, *next, request.headers);
    if (!redirected) return fail(url_text, redirected.error().message);
    hop.method = redirected->method;
    include_body = redirected->include_body;
    Hop next_hop{hop.method, std::move(*next), std::move(redirected->headers),
                 include_body ? &request.body : nullptr};
    bool has_referer =
        std::any_of(next_hop.headers.begin(), next_hop.headers.end(),
                    [](const auto& h) { return EqualFoldAscii(h.first, "Referer"); });
    if (std::string referer = ReferrerFor(hop.url, next_hop.url);
        !has_referer && !referer.empty()) {
      next_hop.headers.emplace_back("Referer", std::move(referer));
    }
    hop = std::move(next_hop);
  }
}

}  // namespace zori::client
