#pragma once

// Checking the client's Ed25519 request signatures: the message is
// "METHOD\nPATH\nTIMESTAMP\nHEX(SHA256(body))", signed with the key the
// user registered. The same proof travels in headers on API calls and in
// the query (username, timestamp, signature) on the tunnel's WebSocket dial.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "local/api_error.h"
#include "local/router.h"

namespace zori::local {

// How far a request's timestamp may lie from our clock, either way.
inline constexpr int64_t kSignatureWindowSeconds = 300;

struct Proof {
  std::string username;
  std::string timestamp;
  std::string signature;  // standard Base64
};

// The proof of an API call (X-Username, X-Timestamp, X-Signature); 401
// when a header is missing.
Result<Proof> ProofFromHeaders(const Call& call);
// The proof of a tunnel dial (query parameters username, timestamp,
// signature); 401 when one is missing.
Result<Proof> ProofFromQuery(const Call& call);

// The 32-byte key of a PEM "PUBLIC KEY" block holding an Ed25519 PKIX key.
Result<std::string> ParsePublicKeyPEM(std::string_view text);

// Checks that the proof's timestamp is well formed and in the window.
Result<void> CheckProofTime(const Proof& proof, int64_t now);

// Checks the timestamp window and the signature over `method`, each of
// `paths` (the first that verifies wins) and the body's digest; 401 when
// none does. `public_key` is the 32-byte key.
Result<void> VerifyProof(const Proof& proof, std::string_view public_key, std::string_view method,
                         const std::vector<std::string>& paths, std::string_view body, int64_t now);

// The path texts the client may have signed for this call: it signs the
// path as its caller wrote it, which reaches us escaped and, when the
// caller wrote a query into the path, with that query attached.
std::vector<std::string> SignedPathCandidates(const Call& call);

}  // namespace zori::local
