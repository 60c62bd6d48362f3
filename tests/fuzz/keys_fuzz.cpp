// PEM and PKCS #8 key parsing, and the Base64 under them.
//
// Input: one byte of options, then the text. With bit 0 clear the text is
// a key file as a user might hand it over; with bit 0 set the bytes are
// DER, wrapped in a PRIVATE KEY block first, so mutations reach the DER
// reader instead of breaking the Base64.
//
// Checked: a key that parses writes out to PEM that parses to the same
// key, and its public half is the one its seed gives; a PEM block that
// decodes encodes and decodes to the same type and bytes; Base64 decoding
// accepts only what the encoder writes (white space aside) and inverts it.

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/pem.h"
#include "client/keys.h"

namespace {

namespace client = zori::client;
using zori::Base64Decode;
using zori::Base64Encode;
using zori::EncodePEM;
using zori::PemBlock;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 4000)),
               detail.data());
  std::abort();
}

void CheckKey(std::string_view text) {
  auto key = client::ParsePrivateKeyPEM(text);
  if (!key) {
    const std::string& m = key.error().message;
    if (m != "failed to decode PEM block" && m != "key is not Ed25519" &&
        m.rfind("failed to parse private key: ", 0) != 0) {
      Fail("unexpected key error", m);
    }
    return;
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(key->Seed().data()));
  if (key->Public() != std::string_view(reinterpret_cast<const char*>(pk), sizeof pk)) {
    Fail("public half does not belong to the seed");
  }
  auto pem = client::PrivateKeyPEM(*key);
  if (!pem) Fail("key does not encode", pem.error().message);
  auto again = client::ParsePrivateKeyPEM(*pem);
  if (!again || again->bytes() != key->bytes()) Fail("written key reads back differently", *pem);
  if (!client::PublicKeyPEM(*key)) Fail("public key does not encode");
}

void CheckPem(std::string_view text) {
  PemBlock block;
  if (!DecodePEM(text, &block)) return;
  std::string encoded = EncodePEM(block.type, block.bytes);
  PemBlock again;
  if (!DecodePEM(encoded, &again)) Fail("encoded block does not decode", encoded);
  if (again.type != block.type || again.bytes != block.bytes) {
    Fail("encoded block decodes differently", encoded);
  }
}

void CheckBase64(std::string_view text) {
  std::string encoded = Base64Encode(text);
  auto decoded = Base64Decode(encoded);
  if (!decoded || *decoded != text) Fail("Base64 does not invert its encoding", encoded);

  auto read = Base64Decode(text);
  if (!read) return;
  std::string canonical;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') canonical.push_back(c);
  }
  if (Base64Encode(*read) != canonical) Fail("Base64 accepted a non-canonical text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    CheckKey(EncodePEM("PRIVATE KEY", rest));
    return 0;
  }
  CheckKey(rest);
  CheckPem(rest);
  CheckBase64(rest);
  return 0;
}
