/*
 * Hashes with libsodium after calling InitCrypto, and returns the digest as raw bytes rather than
 * hexadecimal text.
 */
#include "base/sha256.h"

#include <sodium.h>

#include <cstdint>

#include "base/crypto_init.h"

namespace zori {

std::string Sha256(std::string_view bytes) {
  InitCrypto();
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<uint8_t*>(out.data()),
                     reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return out;
}

}  // namespace zori
