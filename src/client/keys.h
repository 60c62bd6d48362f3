#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zori::client {

// A 64-byte Ed25519 private key (seed followed by public key). It wipes
// itself when it dies: the owner, not the caller, remembers to.
class PrivateKey {
 public:
  PrivateKey() { bytes_.fill(0); }
  explicit PrivateKey(const std::array<uint8_t, 64>& bytes) : bytes_(bytes) {}
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  const std::array<uint8_t, 64>& bytes() const { return bytes_; }
  std::string_view Seed() const { return {reinterpret_cast<const char*>(bytes_.data()), 32}; }
  std::string_view Public() const {
    return {reinterpret_cast<const char*>(bytes_.data()) + 32, 32};
  }

 private:
  std::array<uint8_t, 64> bytes_;
};

// A fresh key pair from the system's secure random source.
PrivateKey GenerateKey();
// The key whose seed is `seed` (32 bytes).
PrivateKey KeyFromSeed(std::string_view seed);

Expected<PrivateKey> ParsePrivateKeyPEM(std::string_view text);
Expected<std::string> PublicKeyPEM(const PrivateKey& key);
Expected<std::string> PrivateKeyPEM(const PrivateKey& key);

// DER forms (RFC 8410).
std::string PrivateKeyPKCS8(const PrivateKey& key);
std::string PublicKeyPKIX(std::string_view public_key);

std::string SignBytes(const PrivateKey& key, std::string_view message);

// A request's proof at the current time: the Base64 signature over
// "METHOD\nPATH\nTIMESTAMP\nHEX(SHA256)" and the timestamp it names.
// `body_digest` is the 32-byte SHA-256 of the body as sent. Headers and the
// tunnel's dial query carry the same proof, so it is built here only.
struct RequestSignature {
  std::string timestamp;
  std::string signature;
};
RequestSignature SignRequest(const PrivateKey& key, std::string_view method, std::string_view path,
                             std::string_view body_digest);

// The three signature headers (X-Username, X-Timestamp, X-Signature).
std::map<std::string, std::string> sign(const PrivateKey& key, const std::string& username,
                                        std::string_view method, std::string_view path,
                                        std::string_view body_digest);

// The clock the signature uses, in whole seconds since the epoch.
int64_t UnixNow();

}  // namespace zori::client
