/*
 * Initialises libsodium on the first call, and aborts on failure.
 */
#include "base/crypto_init.h"

#include <sodium.h>

#include <cstdlib>

namespace zori {

void InitCrypto() {
  // sodium_init returns 1 when already initialised; only negative values are failures.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

}  // namespace zori
