#include "client/keys.h"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace zori::client {
namespace {

// Ed25519's algorithm identifier, 1.3.101.112.
constexpr std::string_view kEd25519Oid = "\x2b\x65\x70";

// A minimal DER reader: enough for the key structures we meet.
struct Der {
  std::string_view data;

  struct Element {
    uint8_t tag = 0;
    std::string_view content;
  };

  bool empty() const { return data.empty(); }

  // Reads one element; false when the encoding is truncated or malformed.
  bool Next(Element* out) {
    if (data.size() < 2) return false;
    auto tag = static_cast<uint8_t>(data[0]);
    if ((tag & 0x1f) == 0x1f) return false;  // multi-byte tags never appear here
    size_t len = static_cast<uint8_t>(data[1]);
    size_t pos = 2;
    if (len & 0x80) {
      size_t count = len & 0x7f;
      if (count == 0 || count > 4 || data.size() < pos + count) return false;
      len = 0;
      for (size_t i = 0; i < count; ++i) len = (len << 8) | static_cast<uint8_t>(data[pos + i]);
      pos += count;
      if (len < 0x80) return false;  // not the shortest form
    }
    if (data.size() - pos < len) return false;
    out->tag = tag;
    out->content = data.substr(pos, len);
    data.remove_prefix(pos + len);
    return true;
  }
};

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOid = 0x06;

constexpr const char* kTruncated = "asn1: syntax error: data truncated";
constexpr const char* kTagMismatch = "asn1: structure error: tags don't match";

std::string DerElement(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  // Every structure we write is short enough for the one-byte length form.
  out += static_cast<char>(content.size());
  out.append(content);
  return out;
}

// Names the key format a non-PKCS #8 structure looks like, as users get
// it from other tools too.
std::string MisfitFormat(std::string_view der) {
  Der outer{der};
  Der::Element seq, first, second;
  if (!outer.Next(&seq) || seq.tag != kSequence) return "";
  Der inner{seq.content};
  if (!inner.Next(&first) || first.tag != kInteger || !inner.Next(&second)) return "";
  if (second.tag == kOctetString) {
    return "x509: failed to parse private key (use ParseECPrivateKey instead for this key format)";
  }
  if (second.tag == kInteger) {
    return "x509: failed to parse private key (use ParsePKCS1PrivateKey instead for this key "
           "format)";
  }
  return "";
}

struct Pkcs8 {
  std::string_view oid;
  std::string_view params;
  bool has_params = false;
  std::string_view private_key;
};

Expected<Pkcs8> ParsePkcs8(std::string_view der) {
  Der outer{der};
  Der::Element seq;
  if (!outer.Next(&seq)) return Fail(kTruncated);
  if (seq.tag != kSequence) return Fail(kTagMismatch);
  Der body{seq.content};
  Der::Element version, algo, key;
  if (!body.Next(&version)) return Fail(kTruncated);
  if (version.tag != kInteger) return Fail(kTagMismatch);
  if (!body.Next(&algo)) return Fail(kTruncated);
  if (algo.tag != kSequence) return Fail(kTagMismatch);
  if (!body.Next(&key)) return Fail(kTruncated);
  if (key.tag != kOctetString) return Fail(kTagMismatch);
  Der algo_body{algo.content};
  Der::Element oid;
  if (!algo_body.Next(&oid)) return Fail(kTruncated);
  if (oid.tag != kOid) return Fail(kTagMismatch);
  Pkcs8 out;
  out.oid = oid.content;
  out.has_params = !algo_body.empty();
  out.private_key = key.content;
  return out;
}

}  // namespace

PrivateKey::~PrivateKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

void InitCrypto() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

PrivateKey GenerateKey() {
  InitCrypto();
  std::array<uint8_t, 64> sk;
  std::array<uint8_t, 32> pk;
  crypto_sign_keypair(pk.data(), sk.data());
  PrivateKey key(sk);
  sodium_memzero(sk.data(), sk.size());
  return key;
}

PrivateKey KeyFromSeed(std::string_view seed) {
  InitCrypto();
  std::array<uint8_t, 64> sk;
  std::array<uint8_t, 32> pk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), reinterpret_cast<const uint8_t*>(seed.data()));
  PrivateKey key(sk);
  sodium_memzero(sk.data(), sk.size());
  return key;
}

std::string PrivateKeyPKCS8(const PrivateKey& key) {
  std::string algo = DerElement(kSequence, DerElement(kOid, kEd25519Oid));
  std::string inner = DerElement(kOctetString, key.Seed());
  std::string body = DerElement(kInteger, std::string_view("\0", 1)) + algo +
                     DerElement(kOctetString, inner);
  return DerElement(kSequence, body);
}

std::string PublicKeyPKIX(std::string_view public_key) {
  std::string algo = DerElement(kSequence, DerElement(kOid, kEd25519Oid));
  std::string bits = std::string(1, '\0') + std::string(public_key);
  return DerElement(kSequence, algo + DerElement(0x03, bits));
}

std::string Base64Encode(std::string_view bytes) {
  InitCrypto();
  size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // drop the terminating NUL
  return out;
}

Expected<std::string> Base64Decode(std::string_view text) {
  InitCrypto();
  // libsodium's decoder lets some bytes through that are no Base64: it
  // reads bytes above 0x7f as digits and skips a NUL like a line break (it
  // looks the characters to skip up with strchr, which finds the
  // terminator). Only the alphabet, padding and white space pass.
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!ok) return Fail("illegal base64 data");
  }
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<uint8_t*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Fail("illegal base64 data");
  }
  out.resize(len);
  return out;
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

namespace {

// One line without its end: trailing blanks, tabs and CR are dropped.
std::string_view GetLine(std::string_view data, std::string_view* rest) {
  size_t nl = data.find('\n');
  std::string_view line = nl == std::string_view::npos ? data : data.substr(0, nl);
  *rest = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

bool DecodePEM(std::string_view text, PemBlock* block) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "\n-----END ";
  constexpr std::string_view kDashes = "-----";
  std::string_view rest = text;
  bool at_start = true;
  for (;;) {
    if (at_start && rest.substr(0, kBegin.size()) == kBegin) {
      rest.remove_prefix(kBegin.size());
    } else {
      size_t pos = rest.find("\n" + std::string(kBegin));
      if (pos == std::string_view::npos) return false;
      rest.remove_prefix(pos + 1 + kBegin.size());
    }
    at_start = false;
    std::string_view type_line = GetLine(rest, &rest);
    if (type_line.size() < kDashes.size() ||
        type_line.substr(type_line.size() - kDashes.size()) != kDashes) {
      continue;
    }
    std::string_view type = type_line.substr(0, type_line.size() - kDashes.size());
    // Optional "Key: value" headers before the body are skipped.
    bool has_headers = false;
    for (;;) {
      if (rest.empty()) return false;
      std::string_view next;
      std::string_view line = GetLine(rest, &next);
      if (line.find(':') == std::string_view::npos) break;
      has_headers = true;
      rest = next;
    }
    size_t end_index;
    size_t trailer_index;
    if (!has_headers && rest.substr(0, kEnd.size() - 1) == kEnd.substr(1)) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    if (trailer.size() < type.size() + kDashes.size()) continue;
    if (trailer.substr(0, type.size()) != type ||
        trailer.substr(type.size(), kDashes.size()) != kDashes) {
      continue;
    }
    std::string_view after_end;
    if (!GetLine(trailer.substr(type.size() + kDashes.size()), &after_end).empty()) continue;
    auto bytes = Base64Decode(rest.substr(0, end_index));
    if (!bytes) continue;
    block->type = std::string(type);
    block->bytes = std::move(*bytes);
    return true;
  }
}

Expected<PrivateKey> ParsePrivateKeyPEM(std::string_view text) {
  PemBlock block;
  if (!DecodePEM(text, &block)) return Fail("failed to decode PEM block");
  auto pkcs8 = ParsePkcs8(block.bytes);
  if (!pkcs8) {
    std::string cause = MisfitFormat(block.bytes);
    if (cause.empty()) cause = pkcs8.error().message;
    return Fail("failed to parse private key: " + cause);
  }
  if (pkcs8->oid != kEd25519Oid) return Fail("key is not Ed25519");
  if (pkcs8->has_params) {
    return Fail("failed to parse private key: x509: invalid Ed25519 private key parameters");
  }
  Der inner{pkcs8->private_key};
  Der::Element seed;
  if (!inner.Next(&seed) || seed.tag != kOctetString) {
    return Fail("failed to parse private key: x509: invalid Ed25519 private key: " +
                std::string(seed.tag == 0 ? kTruncated : kTagMismatch));
  }
  if (seed.content.size() != 32) {
    return Fail("failed to parse private key: x509: invalid Ed25519 private key length: " +
                std::to_string(seed.content.size()));
  }
  return KeyFromSeed(seed.content);
}

Expected<std::string> PublicKeyPEM(const PrivateKey& key) {
  return EncodePEM("PUBLIC KEY", PublicKeyPKIX(key.Public()));
}

Expected<std::string> PrivateKeyPEM(const PrivateKey& key) {
  return EncodePEM("PRIVATE KEY", PrivateKeyPKCS8(key));
}

std::string Sha256(std::string_view bytes) {
  InitCrypto();
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<uint8_t*>(out.data()),
                     reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return out;
}

std::string HexLower(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string SignBytes(const PrivateKey& key, std::string_view message) {
  InitCrypto();
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<uint8_t*>(sig.data()), nullptr,
                       reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                       key.bytes().data());
  return sig;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::map<std::string, std::string> sign(const PrivateKey& key, const std::string& username,
                                        std::string_view method, std::string_view path,
                                        std::string_view body_digest) {
  std::string timestamp = std::to_string(UnixNow());
  std::string message;
  message.append(method);
  message += '\n';
  message.append(path);
  message += '\n';
  message += timestamp;
  message += '\n';
  message += HexLower(body_digest);
  return {{"X-Username", username},
          {"X-Timestamp", timestamp},
          {"X-Signature", Base64Encode(SignBytes(key, message))}};
}

}  // namespace zori::client
