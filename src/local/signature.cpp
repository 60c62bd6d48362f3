/*
 * Checks that a call was signed by the holder of a registered Ed25519 key. A Proof is taken from
 * the headers or the query, and VerifyProof tests its timestamp and then its signature against
 * each path text from SignedPathCandidates. The raw key it needs is what ParsePublicKeyPEM
 * extracts. No state is kept between calls, and each failure is returned as a refusal with its
 * HTTP status.
 */
#include "local/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "base/base64.h"
#include "base/crypto_init.h"
#include "base/hex.h"
#include "base/pem.h"
#include "base/sha256.h"

namespace zori::local {
namespace {

// DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410): SEQUENCE {
// SEQUENCE { OID 1.3.101.112 }, BIT STRING (33 bytes, no unused bits) }.
constexpr std::string_view kPkixPrefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);

// Looks only at presence, and an empty value counts as missing; form and time are checked later by
// VerifyProof.
Result<Proof> Complete(Proof proof) {
  if (proof.username.empty() || proof.timestamp.empty() || proof.signature.empty()) {
    return Refuse(401, "missing signature: X-Username, X-Timestamp and X-Signature are required");
  }
  return proof;
}

}  // namespace

Result<Proof> ProofFromHeaders(const Call& call) {
  return Complete(
      Proof{call.Header("X-Username"), call.Header("X-Timestamp"), call.Header("X-Signature")});
}

Result<Proof> ProofFromQuery(const Call& call) {
  Proof proof{call.Query("username"), call.Query("timestamp"), call.Query("signature")};
  if (proof.username.empty() || proof.timestamp.empty() || proof.signature.empty()) {
    return Refuse(401, "missing signature: username, timestamp and signature are required");
  }
  return proof;
}

Result<std::string> ParsePublicKeyPEM(std::string_view text) {
  PemBlock block;
  // The size must be exactly 12 + 32 = 44 bytes, so that nothing can trail the key and cutting off
  // the prefix leaves the 32 bytes VerifyProof insists on.
  if (!DecodePEM(text, &block) || block.type != "PUBLIC KEY" ||
      block.bytes.size() != kPkixPrefix.size() + crypto_sign_PUBLICKEYBYTES ||
      !block.bytes.starts_with(kPkixPrefix)) {
    return Refuse(400, "public_key must be an Ed25519 public key in PEM form");
  }
  return block.bytes.substr(kPkixPrefix.size());
}

Result<void> CheckProofTime(const Proof& proof, int64_t now) {
  const std::string& ts = proof.timestamp;
  // Eighteen digits always fit an int64_t, so strtoll cannot overflow. Allowing digits only rules
  // out the signs and blanks that strtoll would accept.
  if (ts.empty() || ts.size() > 18 ||
      !std::all_of(ts.begin(), ts.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Refuse(401, "invalid signature timestamp");
  }
  int64_t when = std::strtoll(ts.c_str(), nullptr, 10);
  // Both ends belong to the window: at now = 1000, 700 and 1300 pass while 699 and 1301 are
  // refused.
  if (when < now - kSignatureWindowSeconds || when > now + kSignatureWindowSeconds) {
    return Refuse(401, "signature timestamp is more than 5 minutes away from the server's clock");
  }
  return {};
}

Result<void> VerifyProof(const Proof& proof, std::string_view public_key, std::string_view method,
                         const std::vector<std::string>& paths, std::string_view body,
                         int64_t now) {
  if (auto timely = CheckProofTime(proof, now); !timely) return timely;
  const std::string& ts = proof.timestamp;
  auto signature = Base64Decode(proof.signature);
  // libsodium takes both buffers as bare pointers and reads 64 and 32 bytes, so the sizes must be
  // right before the call.
  if (!signature || signature->size() != crypto_sign_BYTES ||
      public_key.size() != crypto_sign_PUBLICKEYBYTES) {
    return Refuse(401, "invalid signature");
  }
  InitCrypto();
  // Only the path differs between the attempts, so the body, which may be large, is hashed once.
  // The message takes the timestamp as it was sent, not the parsed number, since leading zeros
  // were signed too.
  std::string digest = HexLower(Sha256(body));
  for (const std::string& path : paths) {
    std::string message = std::string(method) + "\n" + path + "\n" + ts + "\n" + digest;
    if (crypto_sign_verify_detached(
            reinterpret_cast<const unsigned char*>(signature->data()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(),
            reinterpret_cast<const unsigned char*>(public_key.data())) == 0) {
      return {};
    }
  }
  return Refuse(401, "invalid signature");
}

// With raw_path "/a%20b", path "/a b" and raw_query "x=1" this gives "/a%20b", "/a b",
// "/a%20b?x=1" and "/a b?x=1". Equal texts are dropped, which saves a signature check for each.
std::vector<std::string> SignedPathCandidates(const Call& call) {
  std::vector<std::string> paths{call.raw_path};
  auto add = [&](std::string path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end())
      paths.push_back(std::move(path));
  };
  add(call.path);
  if (!call.raw_query.empty()) {
    add(call.raw_path + "?" + call.raw_query);
    add(call.path + "?" + call.raw_query);
  }
  return paths;
}

}  // namespace zori::local
