// The built binary against platforms that misbehave, and against itself:
// every broken answer ends with one line on standard error and status 1,
// never a crash, a hang or half a result; concurrent saves of one profile
// never leave a broken file.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/raw_server.h"

namespace zori::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Answer(int status, const std::string& reason, const std::string& body,
                   const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class FaultTest : public E2eTest {
 protected:
  // Credentials as Login writes them, pointing at `base_url`.
  void LoginAt(const std::string& base_url) {
    client::Credentials creds = Login();
    creds.BaseURL = base_url;
    WriteTextFile(CredsFile(), client::SerializeCredentials(creds), 0600);
  }
};

TEST_F(FaultTest, BrokenAnswersEndWithOneErrorLineAndStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string raw;  // all the server sends before closing
    std::string err;  // "URL" stands for the server's URL
  };
  const std::string table_head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::vector<Case> cases = {
      {"closed before answering", {"project", "list"}, "", "Get \"URL/projects\": EOF\n"},
      {"closed mid-body, table",
       {"project", "list"},
       table_head + "[{\"id\":\"p1\"},",
       "unexpected EOF\n"},
      {"closed mid-chunk, table",
       {"project", "list"},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n[{\"id\":\"p1\"}",
       "unexpected EOF\n"},
      {"closed mid-body, JSON",
       {"project", "get"},
       table_head + "{\"id\":",
       "Error reading response: unexpected EOF\n"},
      {"malformed status line",
       {"project", "list"},
       "garbage\r\n\r\n",
       "Get \"URL/projects\": net/http: HTTP/1.x transport connection broken: malformed HTTP "
       "response \"garbage\"\n"},
      {"malformed status code",
       {"project", "get"},
       "HTTP/1.1 2x0 OK\r\n\r\n",
       "Get \"URL/projects/proj1\": net/http: HTTP/1.x transport connection broken: malformed "
       "HTTP status code \"2x0\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawConnection& conn) {
      conn.ReadRequest();
      conn.Write(c.raw);
    });
    LoginAt(server.url());
    RunResult r = Run(c.args);
    std::string err = c.err;
    if (size_t at = err.find("URL"); at != std::string::npos) err.replace(at, 3, server.url());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

TEST_F(FaultTest, RedirectLoopsStopAfterTenRequests) {
  // A GET that redirects to itself, and a POST bounced between two paths
  // with 308, which keeps the method and body on every hop.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"302 to itself",
       {"project", "list"},
       302,
       "Get \"/projects\": stopped after 10 redirects\n"},
      {"308 between two paths",
       {"project", "create", "web"},
       308,
       "Post \"/projects\": stopped after 10 redirects\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawConnection& conn) {
      for (;;) {
        RawRequest req = conn.ReadRequest();
        if (req.head.empty()) return;
        std::string to = req.request_line.find(" /projects ") != std::string::npos
                             ? (c.status == 302 ? "/projects" : "/elsewhere")
                             : "/projects";
        if (!conn.Write(Answer(c.status, "Moved", "", "Location: " + to + "\r\n"))) return;
      }
    });
    LoginAt(server.url());
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    auto requests = server.requests();
    EXPECT_EQ(requests.size(), 10u);
    for (const auto& req : requests) {
      EXPECT_EQ(req.request_line.substr(0, req.request_line.find(' ')),
                c.status == 302 ? "GET" : "POST");
    }
  }
}

TEST_F(FaultTest, HeadersTrickledPastTheDeadlineAreATimeOut) {
  // One byte of a header every 100 ms: no read ever waits long, so only a
  // deadline over the whole exchange can end it. The health check has 5 s.
  RawServer server([](RawConnection& conn) {
    conn.ReadRequest();
    if (!conn.Write("HTTP/1.1 200 OK\r\nX-Slow: ")) return;
    auto until = Clock::now() + 15s;
    while (Clock::now() < until && conn.Write("a")) std::this_thread::sleep_for(100ms);
  });
  LoginAt(server.url());
  auto start = Clock::now();
  RunResult r = Run({"health"});
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Get \"" + server.url() +
                       "/health\": context deadline exceeded (Client.Timeout exceeded while "
                       "awaiting headers)\n");
  EXPECT_GE(elapsed, 4900ms);
  // The trickle goes on for 15 s, so the message above already shows the
  // deadline ended it; the bound only keeps it apart from the 30 s of
  // other calls on a loaded machine.
  EXPECT_LT(elapsed, 25s);
}

// Tests that move tens of mebibytes do so at full size in the plain build;
// under the sanitizers, where every byte costs many times more, at a
// smaller size that still goes past the limits they exercise.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// A list answer of about 100 MiB (16 MiB under the sanitizers) in rows of
// 100 bytes.
std::string HugeProjectList(size_t* rows) {
  constexpr size_t kSize = (kSanitizedBuild ? 16u : 100u) << 20;
  std::string body = "[";
  body.reserve(kSize + 200);
  char row[160];
  size_t n = 0;
  while (body.size() < kSize) {
    int len = std::snprintf(row, sizeof row,
                            "%s{\"id\":\"p%07zu\",\"name\":\"project number %07zu\",\"slug\":"
                            "\"project-%07zu\",\"is_default\":false,\"service_count\":%zu}",
                            n ? "," : "", n, n, n, n % 10);
    body.append(row, static_cast<size_t>(len));
    ++n;
  }
  body += "]";
  *rows = n;
  return body;
}

TEST_F(FaultTest, AHundredMebibyteListIsPrintedWholeOrNotAtAll) {
  size_t rows = 0;
  const std::string body = HugeProjectList(&rows);
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut half-way" : "whole");
    RawServer server([&](RawConnection& conn) {
      conn.ReadRequest();
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n";
      if (!conn.Write(head)) return;
      conn.Write(cut ? std::string_view(body).substr(0, body.size() / 2) : body);
    });
    LoginAt(server.url());
    RunOptions options;
    options.env = env_;
    options.cwd = cwd_;
    options.timeout = 100s;
    RunResult r = RunProcess({"project", "list"}, options);
    ASSERT_FALSE(r.timed_out);
    if (cut) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "unexpected EOF\n");
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), rows + 2);
    EXPECT_TRUE(r.out.starts_with("ACTIVE  ID        NAME                    SLUG"))
        << r.out.substr(0, 200);
    char last[128];
    std::snprintf(last, sizeof last, "p%07zu  project number %07zu  project-%07zu", rows - 1,
                  rows - 1, rows - 1);
    EXPECT_NE(r.out.find(last, r.out.size() - 200), std::string::npos);
  }
}

// Runs `count` copies of zori at once, the i-th with args(i).
std::vector<RunResult> RunConcurrently(int count, const RunOptions& options,
                                       const std::function<std::vector<std::string>(int)>& args) {
  std::vector<RunResult> results(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back(
        [&, i] { results[static_cast<size_t>(i)] = RunProcess(args(i), options); });
  }
  for (auto& t : threads) t.join();
  return results;
}

// Reads a credentials file over and over until stopped, counting the reads
// that found no file and those that found one that does not parse.
class FileWatcher {
 public:
  explicit FileWatcher(std::string path) : path_(std::move(path)), thread_([this] { Loop(); }) {}
  ~FileWatcher() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int reads() const { return reads_; }
  int broken() const { return broken_; }
  std::set<std::string> seen() const { return seen_; }

 private:
  void Loop() {
    while (!stop_) {
      if (!FileExists(path_)) continue;
      ++reads_;
      auto creds = client::ParseCredentials(ReadTextFile(path_));
      if (!creds) {
        ++broken_;
      } else {
        seen_.insert(creds->ActiveProjectID);
      }
    }
  }
  std::string path_;
  std::atomic<bool> stop_{false};
  int reads_ = 0;
  int broken_ = 0;
  std::set<std::string> seen_;
  std::thread thread_;
};

TEST_F(FaultTest, ConcurrentProjectUseAlwaysLeavesAWholeFile) {
  client::Credentials creds = Login("alice", "proj1", "work");
  env_["ZORI_PROFILE"] = "work";
  RunOptions options;
  options.env = env_;
  options.cwd = cwd_;
  options.timeout = 60s;
  std::set<std::string> written{"proj1"};
  for (int i = 0; i < 50; ++i) written.insert("p" + std::to_string(i));

  FileWatcher watcher(CredsFile("work"));
  auto results = RunConcurrently(50, options, [](int i) {
    return std::vector<std::string>{"project", "use", "p" + std::to_string(i)};
  });
  watcher.Stop();
  for (int i = 0; i < 50; ++i) {
    const RunResult& r = results[static_cast<size_t>(i)];
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Active project: p" + std::to_string(i) + "\n");
  }
  EXPECT_GT(watcher.reads(), 0);
  EXPECT_EQ(watcher.broken(), 0);
  for (const auto& id : watcher.seen()) EXPECT_TRUE(written.contains(id)) << id;

  auto stored = client::ParseCredentials(ReadTextFile(CredsFile("work")));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(written.contains(stored->ActiveProjectID) && stored->ActiveProjectID != "proj1")
      << stored->ActiveProjectID;
  EXPECT_EQ(stored->Username, creds.Username);
  EXPECT_EQ(stored->PrivateKey, creds.PrivateKey);
  EXPECT_EQ(stored->PublicKey, creds.PublicKey);
  EXPECT_EQ(FileMode(CredsFile("work")), 0600);
  // Nothing but the profile itself is left in the directory.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(home_ / ".zori/profiles")) {
    entries.push_back(e.path().filename());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"work.json"});
}

TEST_F(FaultTest, ConcurrentFirstSavesCreatePrivateDirectoriesAndFile) {
  // No file yet: every run starts from the environment's credentials and
  // races the others to create the directories and the file.
  env_["ZORI_BASE_URL"] = platform_.base_url();
  RunOptions options;
  options.env = env_;
  options.cwd = cwd_;
  options.timeout = 60s;
  auto results = RunConcurrently(50, options, [](int i) {
    return std::vector<std::string>{"--profile", "fresh", "project", "use",
                                    "p" + std::to_string(i)};
  });
  for (const RunResult& r : results) EXPECT_EQ(r.status, 0) << r.err;
  auto stored = client::ParseCredentials(ReadTextFile(CredsFile("fresh")));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->ActiveProjectID.starts_with("p")) << stored->ActiveProjectID;
  EXPECT_EQ(stored->BaseURL, platform_.base_url());
  EXPECT_EQ(FileMode(CredsFile("fresh")), 0600);
  EXPECT_EQ(FileMode(home_ / ".zori/profiles"), 0700);
  EXPECT_EQ(FileMode(home_ / ".zori"), 0700);
}

}  // namespace
}  // namespace zori::testing
