#pragma once

// End-to-end fixture for the local platform: a real zori-local on a free
// loopback port with a temporary data directory, and the real zori with a
// temporary HOME pointed at it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/keys.h"
#include "output/json.h"
#include "support/background_process.h"
#include "support/process.h"
#include "support/raw_connector.h"

namespace zori::testing {

// A running zori-local; stopped with SIGTERM when its owner dies.
class LocalServer {
 public:
  // `listen` defaults to a free port on 127.0.0.1; `flags` go on its
  // command line and a `fd_limit` above 0 lowers its open-file limit.
  LocalServer(const std::string& data_dir, const std::string& listen = "127.0.0.1:0",
              const std::vector<std::string>& flags = {}, int fd_limit = 0);
  ~LocalServer();

  bool ok() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  std::string port() const { return url_.substr(url_.rfind(':') + 1); }
  // SIGTERM and wait; the exit status, or nullopt when it did not end.
  std::optional<int> Stop();
  BackgroundProcess& process() { return *process_; }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  std::string url_;
};

struct RawReply {
  int status = 0;
  std::string body;
};

// A table with its padding squeezed to one blank, and its first line.
std::string SqueezeTable(const std::string& table);
std::string TableHeader(const std::string& table);

class LocalTest : public ::testing::Test {
 protected:
  LocalTest();
  ~LocalTest() override;

  // zori with the test's HOME and ZORI_BASE_URL; `profile` sets ZORI_PROFILE.
  RunOptions ZoriOptions(const std::string& profile = "");
  RunResult Zori(const std::vector<std::string>& args, const std::string& profile = "",
                 const std::string& stdin_data = "");
  // zori that must succeed (the test fails otherwise), and its output as
  // JSON.
  RunResult Ok(const std::vector<std::string>& args, const std::string& profile = "");
  output::Value Json(const std::vector<std::string>& args, const std::string& profile = "");
  // zori that must fail with status 1 and `text` in what the user sees
  // (either stream).
  void Refused(const std::vector<std::string>& args, const std::string& text,
               const std::string& profile = "");
  // Registers a user into `profile` (the default profile when empty) and
  // fails the test when that does not work.
  void Register(const std::string& username, const std::string& profile = "");
  // The private key a profile holds.
  client::PrivateKey KeyOf(const std::string& profile = "");
  // The value of a JSON text member of a profile file (user_id, ...).
  std::string CredsField(const std::string& field, const std::string& profile = "");

  // One request signed by hand: the message is built from `signed_method`,
  // `signed_path`, `timestamp` and `signed_body`, while `method`, `path` and
  // `body` go on the wire, so a test can make them differ.
  struct Signing {
    std::string username;
    const client::PrivateKey* key = nullptr;
    int64_t timestamp = 0;                   // 0: now
    std::string signed_path;                 // empty: the path sent
    std::optional<std::string> signed_body;  // nullopt: the body sent
  };
  RawReply Send(const std::string& method, const std::string& path, const std::string& body,
                const Signing& signing);
  RawReply Unsigned(const std::string& method, const std::string& path,
                    const std::string& body = "");
  // A GET with the Host header naming `host` (and the server's port), as a
  // browser sends it to one of the server's *.localhost origins.
  RawHttpAnswer GetOn(const std::string& host, const std::string& target,
                      const std::string& extra_headers = "");

  // Stops the server and starts it again on the same port and data.
  void Restart();

  TempDir data_;
  TempDir home_;
  std::unique_ptr<LocalServer> server_;
};

}  // namespace zori::testing
