/*
 * Starts a real zori-local for a test and drives it in two ways: by running zori as a child
 * process and by sending HTTP requests built by hand. The server's address is learnt from the line
 * it prints at start, and the URLs and ports used later come from it. The zori runs share one
 * temporary HOME, so credentials stored by one command are what later commands and helpers read.
 */
#include "local/local_platform.h"

#include <signal.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "client/http.h"
#include "output/json.h"

namespace zori::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr std::string_view kListening = "zori-local listening on ";

}  // namespace

LocalServer::LocalServer(const std::string& data_dir, const std::string& listen,
                         const std::vector<std::string>& flags, int fd_limit) {
  RunOptions options;
  options.program = ZORI_LOCAL_BINARY;
  options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", data_dir}};
  std::vector<std::string> args{"--listen", listen, "--data", data_dir};
  args.insert(args.end(), flags.begin(), flags.end());
  if (fd_limit > 0) {
    // The shell lowers the limit and becomes the server, keeping its pid.
    args.insert(args.begin(),
                {"-c", "ulimit -n " + std::to_string(fd_limit) + " && exec \"$0\" \"$@\"",
                 ZORI_LOCAL_BINARY});
    // After -c and the script, sh takes the next word as $0, here the server's binary, and the
    // rest as "$@", so the server gets its flags unchanged.
    options.program = "/bin/sh";
  }
  process_ = std::make_unique<BackgroundProcess>(args, options);
  // Returning early leaves url_ empty, which is how ok() reports a failed start; process_ stays
  // set, so its error output can still be read.
  if (!process_->WaitForOut("\n", kStartTimeout)) return;
  std::string out = process_->out();
  size_t at = out.find(kListening);
  if (at == std::string::npos) return;
  url_ = out.substr(at + kListening.size(), out.find('\n', at) - at - kListening.size());
}

LocalServer::~LocalServer() { Stop(); }

std::optional<int> LocalServer::Stop() {
  if (!process_) return std::nullopt;
  process_->Signal(SIGTERM);
  return process_->Wait(std::chrono::seconds(10));
}

LocalTest::LocalTest() {
  server_ = std::make_unique<LocalServer>(data_.path());
  // ASSERT_TRUE cannot be used in a constructor, so a failed start is only recorded and the test
  // body still runs.
  EXPECT_TRUE(server_->ok()) << server_->process().err();
}

// The server must stop cleanly: under the sanitizers a fault it hit (or a
// leak) shows here as another exit status and its report.
LocalTest::~LocalTest() {
  if (!server_ || !server_->ok()) return;
  std::optional<int> status = server_->Stop();
  // A nullopt status is not equal to 0, so a server that outlasts the wait fails here too.
  EXPECT_EQ(status, 0) << "zori-local did not stop cleanly:\n" << server_->process().err();
}

RunOptions LocalTest::ZoriOptions(const std::string& profile) {
  RunOptions options;
  options.env = {{"HOME", home_.path()},
                 {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                 {"ZORI_BASE_URL", server_->url()}};
  if (!profile.empty()) options.env["ZORI_PROFILE"] = profile;
  options.cwd = home_.path();
  options.timeout = std::chrono::seconds(20);
  return options;
}

RunResult LocalTest::Zori(const std::vector<std::string>& args, const std::string& profile,
                          const std::string& stdin_data) {
  RunOptions options = ZoriOptions(profile);
  options.stdin_data = stdin_data;
  return RunProcess(args, options);
}

RunResult LocalTest::Ok(const std::vector<std::string>& args, const std::string& profile) {
  RunResult r = Zori(args, profile);
  std::string line = "zori";
  for (const std::string& arg : args) line += " " + arg;
  EXPECT_EQ(r.status, 0) << line << ": " << r.out << r.err;
  return r;
}

output::Value LocalTest::Json(const std::vector<std::string>& args, const std::string& profile) {
  RunResult r = Ok(args, profile);
  auto parsed = output::ParseJSON(r.out);
  EXPECT_TRUE(parsed.has_value()) << r.out;
  // A null value lets the caller's lookups go on after the failure is recorded.
  return parsed ? *parsed : output::Value();
}

void LocalTest::Refused(const std::vector<std::string>& args, const std::string& text,
                        const std::string& profile) {
  std::string line = "zori";
  for (const std::string& arg : args) line += " " + arg;
  SCOPED_TRACE(line);
  RunResult r = Zori(args, profile);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find(text), std::string::npos) << r.out << r.err;
}

// Keeps at most one blank at the end of out, so a single pop_back clears a line's trailing
// padding: "a   b  \nc" becomes "a b\nc".
std::string SqueezeTable(const std::string& table) {
  std::string out;
  for (char c : table) {
    if (c == '\n' && out.ends_with(' ')) out.pop_back();
    if (c != ' ' || !out.ends_with(' ')) out += c;
  }
  return out;
}

std::string TableHeader(const std::string& table) {
  std::string squeezed = SqueezeTable(table);
  return squeezed.substr(0, squeezed.find('\n'));
}

void LocalTest::Register(const std::string& username, const std::string& profile) {
  RunResult r =
      Zori({"auth", "register", username, username + "@example.com", "--server", server_->url()},
           profile);
  // A fatal failure leaves only this function; a test body that called it goes on.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

std::string LocalTest::CredsField(const std::string& field, const std::string& profile) {
  std::string path = profile.empty() ? home_ / ".zori/credentials.json"
                                     : home_ / (".zori/profiles/" + profile + ".json");
  auto creds = output::ParseJSON(ReadTextFile(path));
  return creds ? creds->GetString(field) : "";
}

client::PrivateKey LocalTest::KeyOf(const std::string& profile) {
  auto key = client::ParsePrivateKeyPEM(CredsField("private_key", profile));
  EXPECT_TRUE(key.has_value());
  return key ? *key : client::PrivateKey();
}

// The method signed is always the one sent; path and body can be overridden for the signature
// alone. The caller must set signing.key, which is null by default.
RawReply LocalTest::Send(const std::string& method, const std::string& path,
                         const std::string& body, const Signing& signing) {
  // The same ts goes into the message and the X-Timestamp header, so a test with an old timestamp
  // still sends a signature that matches it.
  int64_t ts = signing.timestamp ? signing.timestamp : client::UnixNow();
  std::string signed_path = signing.signed_path.empty() ? path : signing.signed_path;
  std::string message = method + "\n" + signed_path + "\n" + std::to_string(ts) + "\n" +
                        HexLower(Sha256(signing.signed_body.value_or(body)));
  client::HttpRequest req;
  req.method = method;
  req.url = *client::ParseUrl(server_->url() + path);
  req.headers = {{"X-Username", signing.username},
                 {"X-Timestamp", std::to_string(ts)},
                 {"X-Signature", Base64Encode(client::SignBytes(*signing.key, message))},
                 {"Content-Type", "application/json"}};
  if (!body.empty()) req.body = client::BodySource::Bytes(body);
  req.timeout = std::chrono::seconds(10);
  auto response = client::Send(std::move(req));
  // No HTTP status is -1, so a failed exchange cannot pass for an answer; the body then holds the
  // error text.
  if (!response) return {-1, response.error().message};
  auto text = response->ReadAll();
  return {response->status, text.value_or("")};
}

RawReply LocalTest::Unsigned(const std::string& method, const std::string& path,
                             const std::string& body) {
  client::HttpRequest req;
  req.method = method;
  req.url = *client::ParseUrl(server_->url() + path);
  if (!body.empty()) {
    req.body = client::BodySource::Bytes(body);
    req.headers = {{"Content-Type", "application/json"}};
  }
  req.timeout = std::chrono::seconds(10);
  auto response = client::Send(std::move(req));
  if (!response) return {-1, response.error().message};
  auto text = response->ReadAll();
  return {response->status, text.value_or("")};
}

// `host` appears only in the Host header and is not looked up. Each line in `extra_headers` must
// end with \r\n, because the last \r\n added here closes the header block.
RawHttpAnswer LocalTest::GetOn(const std::string& host, const std::string& target,
                               const std::string& extra_headers) {
  RawHttpClient client(std::stoi(server_->port()));
  return client.Exchange("GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + server_->port() +
                         "\r\n" + extra_headers + "\r\n");
}

void LocalTest::Restart() {
  std::string port = server_->port();
  ASSERT_EQ(server_->Stop(), 0);
  // The new server starts before the assignment destroys the old LocalServer, so the old process
  // must already have ended for the port to be free.
  server_ = std::make_unique<LocalServer>(data_.path(), "127.0.0.1:" + port);
  ASSERT_TRUE(server_->ok()) << server_->process().err();
}

}  // namespace zori::testing
