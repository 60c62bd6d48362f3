#pragma once

namespace zori {

// Sets up libsodium once; every entry point to its hashing, signing or
// random numbers calls it first.
void InitCrypto();

}  // namespace zori
