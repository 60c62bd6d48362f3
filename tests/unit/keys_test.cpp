#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/base64.h"
#include "base/sha256.h"
#include "client/keys.h"
#include "support/e2e.h"

namespace zori::client {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string PemOf(EVP_PKEY* key, bool traditional) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

TEST(Keys, PemFormsMatchOpenSsl) {
  PrivateKey key = GenerateKey();
  Pkey ossl(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.Seed().data()), 32));
  ASSERT_TRUE(ossl);
  EXPECT_EQ(*PrivateKeyPEM(key), PemOf(ossl.get(), false));

  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), ossl.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  EXPECT_EQ(*PublicKeyPEM(key), std::string(data, static_cast<size_t>(len)));
}

TEST(Keys, ParseRoundTripsAndSkipsLeadingText) {
  PrivateKey key = GenerateKey();
  std::string pem = *PrivateKeyPEM(key);
  auto parsed = ParsePrivateKeyPEM("some notes first\n" + pem);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->bytes(), key.bytes());
}

TEST(Keys, ParseErrorsNameTheProblem) {
  Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(rsa && ec);
  struct Case {
    std::string name, text, message;
  } cases[] = {
      {"no block", "just text", "failed to decode PEM block"},
      {"rsa pkcs8", PemOf(rsa.get(), false), "key is not Ed25519"},
      {"ec pkcs8", PemOf(ec.get(), false), "key is not Ed25519"},
      {"rsa pkcs1", PemOf(rsa.get(), true),
       "failed to parse private key: x509: failed to parse private key (use ParsePKCS1PrivateKey "
       "instead for this key format)"},
      {"ec sec1", PemOf(ec.get(), true),
       "failed to parse private key: x509: failed to parse private key (use ParseECPrivateKey "
       "instead for this key format)"},
      {"garbage der", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "failed to parse private key: asn1: structure error: tags don't match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePrivateKeyPEM(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Keys, SignatureVerifiesWithOpenSslAndIsDeterministic) {
  PrivateKey key = GenerateKey();
  std::string pub = *PublicKeyPEM(key);
  auto headers = sign(key, "alice", "GET", "/projects/p/kv/k?x=1", Sha256(""));
  EXPECT_EQ(headers["X-Username"], "alice");
  EXPECT_EQ(headers["X-Signature"].size(), 88u);
  std::string message = "GET\n/projects/p/kv/k?x=1\n" + headers["X-Timestamp"] +
                        "\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_TRUE(testing::VerifyEd25519(pub, message, headers["X-Signature"]));
  EXPECT_EQ(Base64Encode(SignBytes(key, message)), headers["X-Signature"]);
}

TEST(Keys, PemBodiesHoldOnlyBase64) {
  std::string body = "MC4CAQAwBQYDK2VwBCIEIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";
  auto pem = [](const std::string& b) {
    return "-----BEGIN PRIVATE KEY-----\n" + b + "-----END PRIVATE KEY-----\n";
  };
  EXPECT_TRUE(ParsePrivateKeyPEM(pem(body)).has_value());
  EXPECT_FALSE(ParsePrivateKeyPEM(pem(std::string(1, '\0') + body)).has_value());
  // A byte above 0x7f in place of the last digit.
  EXPECT_FALSE(ParsePrivateKeyPEM(pem(body.substr(0, 63) + "\xc4\n")).has_value());
}

}  // namespace
}  // namespace zori::client
