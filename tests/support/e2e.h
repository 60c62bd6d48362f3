#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/credentials.h"
#include "support/fake_platform.h"
#include "support/process.h"

namespace zori::testing {

// End-to-end fixture: a temporary HOME, a fake platform on loopback and a
// runner for the built binary with a clean environment.
class E2eTest : public ::testing::Test {
 protected:
  E2eTest();

  // Writes credentials with a fresh Ed25519 key pointing at the fake
  // platform. An empty profile writes the default file.
  client::Credentials Login(const std::string& username = "alice",
                            const std::string& project = "proj1", const std::string& profile = "");

  RunResult Run(const std::vector<std::string>& args, const std::string& stdin_data = "");

  // Checks X-Username/X-Timestamp/X-Signature of a request with OpenSSL
  // against `public_key_pem`, over the message built from `signed_path`.
  ::testing::AssertionResult Signed(const RecordedRequest& req, const std::string& signed_path,
                                    const std::string& public_key_pem,
                                    const std::string& username = "alice");

  std::string CredsFile(const std::string& profile = "") const;

  TempDir home_;
  FakePlatform platform_;
  std::map<std::string, std::string> env_;
  std::string cwd_;
};

// Ed25519 verification and SHA-256 through OpenSSL, independent of the
// library the client signs with.
bool VerifyEd25519(const std::string& public_key_pem, const std::string& message,
                   const std::string& signature_b64);
std::string OpenSslSha256Hex(const std::string& data);

}  // namespace zori::testing
