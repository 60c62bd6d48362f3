/*
 * Creates, reads, writes and uses Ed25519 private keys. A PEM key is decoded to DER, walked by a
 * small reader that borrows views into the decoded bytes, and reduced to a 32-byte seed from which
 * the whole key is derived again. Writing goes the other way, nesting tag-length-value elements
 * from the inside out before the PEM wrapping. Request signing joins method, path, time and body
 * digest into one text and signs that. Functions that generate, derive or sign with libsodium call
 * InitCrypto first.
 */
#include "client/keys.h"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "base/crypto_init.h"
#include "base/hex.h"
#include "base/pem.h"

namespace zori::client {
namespace {

// Ed25519's algorithm identifier, 1.3.101.112.
constexpr std::string_view kEd25519Oid = "\x2b\x65\x70";

// A minimal DER reader: enough for the key structures we meet.
struct Der {
  // What is still unread. It borrows the caller's buffer, as does each element's content, so that
  // buffer must outlive both.
  std::string_view data;

  struct Element {
    uint8_t tag = 0;
    std::string_view content;
  };

  bool empty() const { return data.empty(); }

  // Reads one element; false when the encoding is truncated or malformed.
  bool Next(Element* out) {
    // Every failure returns before `out` or `data` is touched, so a caller's fresh Element keeps
    // tag 0 when nothing could be read.
    if (data.size() < 2) return false;
    auto tag = static_cast<uint8_t>(data[0]);
    if ((tag & 0x1f) == 0x1f) return false;  // multi-byte tags never appear here
    size_t len = static_cast<uint8_t>(data[1]);
    size_t pos = 2;
    // With the high bit set, the low seven bits count the length bytes that follow, big-endian:
    // 0x82 0x01 0x00 gives 256. A count of 0 is the indefinite form, which DER forbids, and the
    // limit of 4 keeps the shift within size_t.
    if (len & 0x80) {
      size_t count = len & 0x7f;
      if (count == 0 || count > 4 || data.size() < pos + count) return false;
      len = 0;
      for (size_t i = 0; i < count; ++i) len = (len << 8) | static_cast<uint8_t>(data[pos + i]);
      pos += count;
      if (len < 0x80) return false;  // not the shortest form
    }
    // Compared by subtraction because `pos` is already known to lie within the data, whereas
    // adding a large `len` to it could wrap on a 32-bit size_t.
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

// Content must stay under 128 bytes, since a larger size would set the bit that marks the long
// length form.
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
  // Goes by the second element after the leading integer: PKCS #8 has a sequence there, an EC key
  // an octet string and a PKCS #1 key the integer modulus. An empty result means no guess, and the
  // caller then reports the parser's own error.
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

// The views point into the DER passed to ParsePkcs8, so that buffer has to live as long as this
// struct is used.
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
  // Any bytes after the OID count as parameters, even an explicit NULL; Ed25519 requires them to
  // be absent.
  out.has_params = !algo_body.empty();
  out.private_key = key.content;
  return out;
}

}  // namespace

// sodium_memzero is used because a plain memset on a dying object may be optimized away. Each copy
// of a key wipes its own bytes.
PrivateKey::~PrivateKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

PrivateKey GenerateKey() {
  InitCrypto();
  std::array<uint8_t, 64> sk;
  std::array<uint8_t, 32> pk;
  crypto_sign_keypair(pk.data(), sk.data());
  PrivateKey key(sk);
  // The key holds its own copy by now, so the secret left on the stack is cleared.
  sodium_memzero(sk.data(), sk.size());
  return key;
}

// Reads 32 bytes without looking at the view's size, so the caller must check the length first, as
// ParsePrivateKeyPEM does.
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
  // The seed is wrapped in an octet string twice, once as the Ed25519 key and once as the PKCS #8
  // field: 32 bytes become 34, then 36. With 3 for the version and 7 for the algorithm the body is
  // 46 bytes, and the result 48.
  std::string inner = DerElement(kOctetString, key.Seed());
  // The explicit length 1 matters: built from the bare literal, the view would end at the zero
  // byte and be empty.
  std::string body =
      DerElement(kInteger, std::string_view("\0", 1)) + algo + DerElement(kOctetString, inner);
  return DerElement(kSequence, body);
}

std::string PublicKeyPKIX(std::string_view public_key) {
  std::string algo = DerElement(kSequence, DerElement(kOid, kEd25519Oid));
  // A bit string starts with the number of unused bits in its last byte, here 0, so the 32-byte
  // key takes 33 bytes of content.
  std::string bits = std::string(1, '\0') + std::string(public_key);
  return DerElement(kSequence, algo + DerElement(0x03, bits));
}

Expected<PrivateKey> ParsePrivateKeyPEM(std::string_view text) {
  PemBlock block;
  if (!DecodePEM(text, &block)) return Fail("failed to decode PEM block");
  auto pkcs8 = ParsePkcs8(block.bytes);
  if (!pkcs8) {
    // The format hint takes precedence over the ASN.1 cause, because it tells the user which kind
    // of key was supplied.
    std::string cause = MisfitFormat(block.bytes);
    if (cause.empty()) cause = pkcs8.error().message;
    return Fail("failed to parse private key: " + cause);
  }
  if (pkcs8->oid != kEd25519Oid) return Fail("key is not Ed25519");
  if (pkcs8->has_params) {
    return Fail("failed to parse private key: x509: invalid Ed25519 private key parameters");
  }
  // Opens the second of the two nested octet strings; `block` is still in scope, so the views
  // remain valid.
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

std::string SignBytes(const PrivateKey& key, std::string_view message) {
  InitCrypto();
  std::string sig(crypto_sign_BYTES, '\0');
  // The length output may be null because a detached Ed25519 signature always fills
  // crypto_sign_BYTES, 64 bytes.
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

RequestSignature SignRequest(const PrivateKey& key, std::string_view method, std::string_view path,
                             std::string_view body_digest) {
  // Taken once, so the time that is signed and the time that is returned are the same text.
  std::string timestamp = std::to_string(UnixNow());
  std::string message;
  message.append(method);
  message += '\n';
  message.append(path);
  message += '\n';
  message += timestamp;
  message += '\n';
  // The digest arrives as raw bytes and is signed as lower-case hex, 64 characters for 32 bytes,
  // with no newline after it.
  message += HexLower(body_digest);
  return {timestamp, Base64Encode(SignBytes(key, message))};
}

std::map<std::string, std::string> sign(const PrivateKey& key, const std::string& username,
                                        std::string_view method, std::string_view path,
                                        std::string_view body_digest) {
  auto proof = SignRequest(key, method, path, body_digest);
  return {{"X-Username", username},
          {"X-Timestamp", std::move(proof.timestamp)},
          {"X-Signature", std::move(proof.signature)}};
}

}  // namespace zori::client
