// TLS client set-up. Nothing here runs for plain http: OpenSSL's own
// initialisation costs milliseconds that most commands never need to pay.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/iso_time.h"
#include "client/dial.h"
#include "client/http_internal.h"

namespace zori::client {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// SSL_CTX_free drops one reference, so a context lives on while an SSL object made from it still
// holds its own.
struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// Frees the list along with the names in it, so pointers taken from its entries are good only
// while the owner lives.
struct GeneralNamesDeleter {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using GeneralNames = std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter>;

// Used when SSL_CERT_DIR is unset or empty. OpenSSL finds certificates in such a directory by file
// names made from the subject's hash.
constexpr const char* kSystemCertDir = "/etc/ssl/certs";

// Trust: SSL_CERT_FILE adds a bundle; the hashed directory (SSL_CERT_DIR or
// the system's) is searched per certificate, so nothing is parsed up front.
Expected<SslCtx> NewClientContext() {
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("tls: cannot create context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // On a client this makes the handshake itself fail when the chain or the name does not verify,
  // so no data is exchanged with such a peer.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file != nullptr && *file != '\0') SSL_CTX_load_verify_locations(ctx.get(), file, nullptr);
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (dir == nullptr || *dir == '\0') dir = kSystemCertDir;
  SSL_CTX_load_verify_locations(ctx.get(), nullptr, dir);
  // A missing bundle or directory shows up later as an unknown authority;
  // the loader's queued errors would only confuse the handshake's report.
  ERR_clear_error();
  return ctx;
}

// Four bytes are printed as IPv4 and sixteen as IPv6. Any other length leaves the zeroed buffer
// alone and gives an empty string.
std::string IpText(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  int len = ASN1_STRING_length(ip);
  const unsigned char* data = ASN1_STRING_get0_data(ip);
  if (len == 4) inet_ntop(AF_INET, data, buf, sizeof buf);
  if (len == 16) inet_ntop(AF_INET6, data, buf, sizeof buf);
  return buf;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string NameMismatch(X509* leaf, const std::string& host) {
  std::vector<std::string> dns_names;
  std::vector<std::string> ips;
  GeneralNames names(static_cast<GENERAL_NAMES*>(
      leaf ? X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr) : nullptr));
  // `names` is null when there is no leaf or no subject alternative name extension; the loop is
  // then skipped and both lists stay empty.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* s = name->d.dNSName;
      // ASN.1 strings carry their own length and may hold NUL bytes, so the length is passed
      // rather than relying on a terminator.
      dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                             static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (name->type == GEN_IPADD) {
      ips.push_back(IpText(name->d.iPAddress));
    }
  }
  std::string valid;
  // An address is checked only against IP entries and a name only against DNS entries, so the
  // message lists just the kind that could have matched.
  if (ParseIp(host)) {
    if (ips.empty()) {
      return "x509: cannot validate certificate for " + host +
             " because it doesn't contain any IP SANs";
    }
    valid = JoinNames(ips);
  } else {
    valid = JoinNames(dns_names);
  }
  if (valid.empty())
    return "x509: certificate is not valid for any names, but wanted to match " + host;
  return "x509: certificate is valid for " + valid + ", not " + host;
}

std::string Rfc3339(const ASN1_TIME* t) {
  std::tm tm{};
  // Null has to be caught first: ASN1_TIME_to_tm takes it to mean the current time, which would
  // print as a believable but false date.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the local time
  // zone.
  return FormatIsoTime(timegm(&tm));
}

// VerifyError calls this for two codes only, so anything but "has expired" means the certificate
// is not valid yet.
std::string ValidityError(X509* leaf, long code) {
  std::string out = "x509: certificate has expired or is not yet valid";
  if (leaf == nullptr) return out;
  std::string now = FormatIsoTime(std::time(nullptr));
  if (code == X509_V_ERR_CERT_HAS_EXPIRED) {
    return out + ": current time " + now + " is after " + Rfc3339(X509_get0_notAfter(leaf));
  }
  return out + ": current time " + now + " is before " + Rfc3339(X509_get0_notBefore(leaf));
}

std::string VerifyError(SSL* ssl, long code, const std::string& host) {
  // The leaf is only kept as "the peer certificate" once verification has
  // passed; after a failure it is still first in the received chain.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  // Both the chain and the leaf are borrowed from `ssl` and must not be freed here.
  X509* leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
  std::string cause;
  // The first group of codes all come down to one thing for the user: no path from the certificate
  // to a trusted root.
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      cause = "x509: certificate signed by unknown authority";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      cause = NameMismatch(leaf, host);
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      cause = ValidityError(leaf, code);
      break;
    default:
      cause = std::string("x509: ") + X509_verify_cert_error_string(code);
  }
  return "tls: failed to verify certificate: " + cause;
}

// Turns a failed handshake into text, most specific cause first. The verify result is asked before
// `ec`, because a rejected certificate reaches `ec` only as a general TLS failure.
std::string HandshakeError(Stream& stream, const error_code& ec, const std::string& host) {
  SSL* ssl = stream.tls()->native_handle();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return VerifyError(ssl, verify, host);
  // The peer closed the connection in the middle of the handshake, with or without a proper TLS
  // shutdown.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    // In the SSL category the value is an OpenSSL error code. The lookup returns null for codes it
    // has no text for, hence the fallback.
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return std::string("tls: ") + (reason ? reason : "handshake failed");
  }
  return stream.SocketErrorText("read", ec);
}

// A TLS layer over `socket` that verifies the peer as `host`: SNI and a
// name check for host names, an IP SAN check for addresses.
Expected<std::unique_ptr<Stream::TlsStream>> NewTlsStream(Stream::Socket& socket,
                                                          const std::string& host) {
  ZORI_TRY_ASSIGN(auto ctx, NewClientContext());
  std::unique_ptr<Stream::TlsStream> tls;
  // Asio reports failure here by throwing, while callers expect an Expected. Releasing `ctx` hands
  // ownership to the wrapper, which frees its reference on leaving the block.
  try {
    // The SSL object takes its own reference to the context, so the
    // wrapper may go once the stream exists.
    asio::ssl::context wrapper(ctx.release());
    tls = std::make_unique<Stream::TlsStream>(socket, wrapper);
  } catch (const std::exception& e) {
    return Fail(std::string("tls: ") + e.what());
  }
  SSL* ssl = tls->native_handle();
  // Wildcards such as "w*.example.com" are refused, and the subject's common name is never used in
  // place of the alternative names.
  SSL_set_hostflags(ssl,
                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (ParseIp(host)) {
    // Addresses are checked against the IP SANs and never sent as SNI.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    // SNI lets the server pick the right certificate, and SSL_set1_host sets the name that
    // certificate is checked against. Both must be set before the handshake starts.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  return tls;
}

}  // namespace

// Blocking form: returns once the handshake has ended or the deadline has passed. The stream's
// socket must already be connected.
TransportResult<void> StartTls(Stream& stream, const std::string& host, Deadline deadline) {
  auto tls = NewTlsStream(stream.socket_, host);
  if (!tls) return TransportFail(tls.error().message);
  // The layer is stored before the handshake because the handshake runs on it and HandshakeError
  // reads the verify result from it.
  stream.tls_ = std::move(*tls);
  auto result = RunWithDeadline(stream.ioc(), deadline, stream, [&](DoneFn done) {
    stream.tls_->async_handshake(asio::ssl::stream_base::client,
                                 [done](const error_code& ec) { done(ec); });
  });
  // There are two levels here: an empty `result` means the deadline passed, while a held error
  // code is the handshake's own outcome and is false on success.
  if (!result) return TransportTimeout();
  if (*result) return TransportFail(HandshakeError(stream, *result, host));
  return {};
}

// Callback form, which sets no deadline of its own. `stream` is captured by reference and must
// outlive the handshake; `host` is copied, so the caller's string need not.
void AsyncStartTls(Stream& stream, const std::string& host,
                   std::function<void(TransportResult<void>)> done) {
  auto tls = NewTlsStream(stream.socket_, host);
  if (!tls) {
    // The failure is posted rather than reported on the spot, so `done` does not run before this
    // function returns to a caller on the same thread. The message is copied because `tls` is a
    // local.
    asio::post(stream.get_executor(),
               [done = std::move(done), msg = tls.error().message] { done(TransportFail(msg)); });
    return;
  }
  stream.tls_ = std::move(*tls);
  stream.tls_->async_handshake(asio::ssl::stream_base::client,
                               [&stream, host, done = std::move(done)](const error_code& ec) {
                                 if (ec) {
                                   done(TransportFail(HandshakeError(stream, ec, host)));
                                 } else {
                                   done({});
                                 }
                               });
}

}  // namespace zori::client
