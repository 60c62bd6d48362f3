/*
 * Sets up a private home directory and a fake server, runs the program against them and checks the
 * signatures it sends. Login stores a new key pair under the temporary home and returns it; Run
 * starts the program with the fixture's environment; Signed then takes a request the server
 * recorded and verifies it with the public key from Login. The signed message is rebuilt here from
 * the request, so a change to the client's message format must be made in Signed too.
 */
#include "support/e2e.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "client/keys.h"

namespace zori::testing {

// HOME has to be the directory CredsFile builds its paths from, or the program would not find what
// Login wrote.
E2eTest::E2eTest() {
  env_["HOME"] = home_.path();
  env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  cwd_ = home_.path();
}

// An empty profile gives .zori/credentials.json, "work" gives .zori/profiles/work.json, both under
// the temporary home.
std::string E2eTest::CredsFile(const std::string& profile) const {
  if (profile.empty()) return home_ / ".zori/credentials.json";
  return home_ / (".zori/profiles/" + profile + ".json");
}

// Each call makes a new key and writes to the profile's path, so a test must verify with the
// credentials from its latest login. The user ID is derived from the name: "alice" becomes
// "u-alice".
client::Credentials E2eTest::Login(const std::string& username, const std::string& project,
                                   const std::string& profile) {
  client::PrivateKey key = client::GenerateKey();
  client::Credentials c;
  c.BaseURL = platform_.base_url();
  c.ActiveProjectID = project;
  c.DefaultProjectID = project;
  c.Username = username;
  c.UserID = "u-" + username;
  c.PrivateKey = *client::PrivateKeyPEM(key);
  c.PublicKey = *client::PublicKeyPEM(key);
  WriteTextFile(CredsFile(profile), client::SerializeCredentials(c), 0600);
  return c;
}

RunResult E2eTest::Run(const std::vector<std::string>& args, const std::string& stdin_data) {
  RunOptions options;
  options.env = env_;
  options.cwd = cwd_;
  options.stdin_data = stdin_data;
  return RunProcess(args, options);
}

namespace {

// OpenSSL objects must go back through their own free functions; these deleters let unique_ptr do
// so on each early return.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

bool VerifyEd25519(const std::string& public_key_pem, const std::string& message,
                   const std::string& signature_b64) {
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return false;
  std::string sig(signature_b64.size(), '\0');
  // The decoder writes three bytes for every four characters and counts padding as zero bytes. A
  // 64-byte signature is 88 characters ending in "==": n is 66, and taking off the two pads gives
  // 64.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sig.data()),
                          reinterpret_cast<const unsigned char*>(signature_b64.data()),
                          static_cast<int>(signature_b64.size()));
  if (n < 0) return false;
  size_t pad = 0;
  for (size_t i = signature_b64.size(); i > 0 && signature_b64[i - 1] == '='; --i) ++pad;
  sig.resize(static_cast<size_t>(n) - pad);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so the digest argument must be null and the message is passed in
  // one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string OpenSslSha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* kDigits = "0123456789abcdef";
  std::string hex;
  // The high half of each byte comes first: 0xaf becomes "af".
  for (unsigned i = 0; i < len; ++i) {
    hex += kDigits[md[i] >> 4];
    hex += kDigits[md[i] & 15];
  }
  return hex;
}

::testing::AssertionResult E2eTest::Signed(const RecordedRequest& req,
                                           const std::string& signed_path,
                                           const std::string& public_key_pem,
                                           const std::string& username) {
  if (req.Header("X-Username") != username) {
    return ::testing::AssertionFailure() << "X-Username is '" << req.Header("X-Username") << "'";
  }
  std::string ts = req.Header("X-Timestamp");
  // Four parts joined by newlines, with no newline at the end: method, path, timestamp and the
  // lowercase hex SHA-256 of the body. The timestamp is used exactly as sent, since any
  // reformatting would change the signed bytes.
  std::string message =
      req.method + "\n" + signed_path + "\n" + ts + "\n" + OpenSslSha256Hex(req.body);
  if (!VerifyEd25519(public_key_pem, message, req.Header("X-Signature"))) {
    return ::testing::AssertionFailure() << "signature does not verify over:\n" << message;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zori::testing
