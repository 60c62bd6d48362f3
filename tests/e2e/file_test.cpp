/*
 * Runs the built binary's file commands end to end and compares exit status, both output streams,
 * the requests received and what is left on disk. Tests of ordinary answers script replies on
 * platform_, run a command and look at the recorded request; those that need a cut, slow or
 * stalled answer start a RawServer and point the command at it through the environment.
 * RunWithTerminalStderr and RunMeasuringPeak start the binary in special settings, one with a
 * terminal for the progress line, the other traced to learn its peak memory. The large bodies come
 * from PatternBytes, so both ends can compare contents without a stored sample.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/e2e.h"
#include "support/raw_server.h"

namespace zori::testing {
namespace {

// Deterministic bytes, every value included, that no simple bug reproduces.
std::string PatternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps modulo 2^32 by definition, so a given size and seed yield the same
  // bytes on each run.
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly: the lowest
    // one merely alternates. With seed 1 the first x is 1015568748, and shifting it right by 24
    // gives 60.
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Builds the pointer array that execve expects. The pointers lead into the caller's strings, so
// that vector must outlive the result and stay unchanged while it is in use.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  // execve finds the end of the array by this null pointer; no count is passed.
  out.push_back(nullptr);
  return out;
}

// Turns the map into KEY=value strings. Callers keep the result in a named variable, because
// CStrings only points into it.
std::vector<std::string> EnvStrings(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// A status of -1 means there is no exit code: the setup failed or a signal ended the process.
struct TerminalRun {
  int status = -1;
  std::string out;       // standard output: a pipe
  std::string terminal;  // what standard error, a terminal, showed
};

// Runs zori with standard error on a pseudo-terminal, as at an
// interactive shell, and standard output on a pipe.
TerminalRun RunWithTerminalStderr(std::vector<std::string> args,
                                  const std::map<std::string, std::string>& env,
                                  const std::string& cwd) {
  TerminalRun run;
  int master = -1, slave = -1;
  // Without a terminal or a pipe nothing has been started yet, so the caller gets the untouched
  // result with status -1.
  if (!OpenRawTerminal(master, slave)) return run;
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);  // the child keeps only the terminal's other side
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Right after the spawn the parent closes its own copies of the slave and of the pipe's write
  // end. While it held them, the reads below would not report an end even after the child had
  // gone.
  pid_t pid = SpawnChild(args, {.env = env, .cwd = cwd}, devnull, out_pipe[1], slave);
  ::close(devnull);
  ::close(slave);
  ::close(out_pipe[1]);
  // Bounds the whole collection, so a child that hangs is killed below and shows up as status -1
  // instead of stalling the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool out_open = true, tty_open = true;
  char buf[65536];
  while ((out_open || tty_open) && std::chrono::steady_clock::now() < deadline) {
    // A stream that has ended asks for no events. poll may still report its hang-up, in which case
    // the read just finds the end again.
    pollfd fds[2] = {{out_pipe[0], static_cast<short>(out_open ? POLLIN : 0), 0},
                     {master, static_cast<short>(tty_open ? POLLIN : 0), 0}};
    // On a timeout or an interrupted wait there is nothing to read; going round again checks the
    // deadline, at most about a second late.
    if (::poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any reported event leads to a read, not just POLLIN: a hang-up can come alone, and it is
      // the failing or empty read that marks the stream as ended.
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // A terminal whose other side has closed reads as EIO, not as EOF.
      if (n <= 0)
        (i == 0 ? out_open : tty_open) = false;
      else
        (i == 0 ? run.out : run.terminal).append(buf, static_cast<size_t>(n));
    }
  }
  ::kill(pid, SIGKILL);  // no-op when it has ended
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // Only a normal exit has a code; after a kill the status stays -1, which matches none of the
  // expected values.
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  ::close(master);
  ::close(out_pipe[0]);
  return run;
}

// peak_kib tells how far the tracing got: -1 means no stop after exec was seen, 0 means that stop
// came but no figure was read at exit, and a positive value is the peak itself.
struct MeasuredRun {
  int status = -1;
  long peak_kib = -1;  // VmHWM just before the process ended
  std::string out, err;
};

// Runs zori under ptrace and reads its peak resident memory as it exits:
// the figure belongs to zori alone, not to the test process it was forked
// from, whatever that holds. Output goes to files, so nothing blocks.
MeasuredRun RunMeasuringPeak(std::vector<std::string> args, std::map<std::string, std::string> env,
                             const std::string& dir) {
  MeasuredRun run;
  // LeakSanitizer cannot work in a process that is being traced, so its check is switched off. env
  // is this function's own copy, and the caller's map keeps its value.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  std::string out_path = dir + "/measured.out", err_path = dir + "/measured.err";
  args.insert(args.begin(), ZORI_BINARY);
  // The strings and pointer arrays are built before the fork, so the child has nothing to
  // allocate. After a fork in a process with several threads the child may only make
  // async-signal-safe calls until it execs.
  std::vector<std::string> env_strings = EnvStrings(env);
  auto argv = CStrings(args);
  auto envp = CStrings(env_strings);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Both files are opened before the chdir, so their paths resolve as they do in the parent,
    // which reads them back later.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // A failed chdir ends with 126 and a failed exec with 127. _exit skips the exit handlers and
    // stream buffers copied from the test process, which must not run twice.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  auto started = std::chrono::steady_clock::now();
  // Each wait returns an exit, a death by signal or a stop. The first two end the loop; a stopped
  // child stays frozen until the PTRACE_CONT at the bottom lets it go on.
  for (;;) {
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, 0) != pid) break;
    if (WIFEXITED(wstatus)) {
      run.status = WEXITSTATUS(wstatus);
      break;
    }
    if (WIFSIGNALED(wstatus)) break;
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) {
      ::kill(pid, SIGKILL);
      continue;
    }
    // The signal of an ordinary stop is kept and handed on by PTRACE_CONT, so the child receives
    // the signals it would have got without tracing.
    int sig = WSTOPSIG(wstatus);
    // Event stops carry their number above bit 16. The exit stop, for example, reports 0x6057f:
    // the stop signal is 5, SIGTRAP, and the event is 6, PTRACE_EVENT_EXIT.
    int event = wstatus >> 16;
    // After PTRACE_TRACEME a successful execve stops the child with a plain SIGTRAP. The test for
    // -1 limits this branch to the first one; a later SIGTRAP is passed on like other signals.
    if (sig == SIGTRAP && event == 0 && run.peak_kib == -1) {
      // Stopped after exec: ask to stop once more at exit.
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
      run.peak_kib = 0;
      // The trap exists for the tracer alone. Delivered to the child, it would end it by default.
      sig = 0;
    } else if (event == PTRACE_EVENT_EXIT) {
      // At the exit stop the process still has its memory, so the kernel can still report the
      // peak. Once it has exited the figure is gone.
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(status, line);) {
        // The label is six characters long. From a rest such as "   5120 kB" stol skips the
        // blanks, stops at the unit and returns 5120.
        if (line.starts_with("VmHWM:")) run.peak_kib = std::stol(line.substr(6));
      }
      sig = 0;
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
  }
  // Both files are read after the loop, when the child has ended and can write no more.
  run.out = ReadTextFile(out_path);
  run.err = ReadTextFile(err_path);
  return run;
}

class FileTest : public E2eTest {};

// ---- list ----

TEST_F(FileTest, ListSendsPrefixOnlyWhenGivenAndPrintsTheFiles) {
  client::Credentials creds = Login();
  platform_.On(
      "GET", "/projects/proj1/files",
      Reply::Json(200, R"({"files":[{"path":"docs/a.txt","content_type":"text/plain",)"
                       R"("size_bytes":1048576,"is_public":false,"updated_at":"2024-05-01"},)"
                       R"({"path":"b","size_bytes":3,"is_public":true}]})"));
  // An empty prefix counts as none and sends no query. The last case pins form encoding: the slash
  // becomes %2F and the blank a plus sign.
  for (const auto& [flags, query] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, ""}, {{"--prefix", ""}, ""}, {{"--prefix", "docs/a b"}, "prefix=docs%2Fa+b"}}) {
    SCOPED_TRACE(query);
    // The reply is scripted once before the loop, while Clear drops the request of the previous
    // round, so that Single finds exactly one.
    platform_.Clear();
    std::vector<std::string> args = {"file", "list", "ignored"};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // 1048576 prints in exponent form, 3 as it is, and an absent field as <nil>. Columns are as
    // wide as their longest cell, here 12 for the size, and the last one is padded too, hence the
    // blanks after <nil>.
    EXPECT_EQ(r.out,
              "PATH        CONTENT_TYPE  SIZE_BYTES    IS_PUBLIC  UPDATED_AT\n"
              "----------  ------------  ------------  ---------  ----------\n"
              "docs/a.txt  text/plain    1.048576e+06  false      2024-05-01\n"
              "b           <nil>         3             true       <nil>     \n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.raw_query, query);
    EXPECT_TRUE(Signed(req, "/projects/proj1/files", creds.PublicKey));
  }
}

TEST_F(FileTest, ListPrintsOnlyTheFileObjectsOfAFilesArray) {
  Login();
  // An answer without a files array prints nothing at all, whereas an array that yields no rows
  // prints a notice. Both count as success.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", ""},
      {"not json", ""},
      {R"({"files":{"a":1}})", ""},
      {R"({"files":[]})", "(no results)\n"},
      // Elements that are not files are no rows at all, not rows of <nil>.
      {R"({"files":[1,null,"x",[],true]})", "(no results)\n"},
      {R"({"files":[1,{"path":"a","size_bytes":2},null]})",
       "PATH  CONTENT_TYPE  SIZE_BYTES  IS_PUBLIC  UPDATED_AT\n"
       "----  ------------  ----------  ---------  ----------\n"
       "a     <nil>         2           <nil>      <nil>     \n"},
  };
  for (const auto& [body, out] : cases) {
    SCOPED_TRACE(body);
    platform_.On("GET", "/projects/proj1/files", Reply::Json(200, body));
    RunResult r = Run({"file", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(FileTest, ReadingCommandsReportErrorStatusesOnStandardError) {
  Login();
  platform_.Default(
      [](const RecordedRequest&) { return Reply::Json(403, R"({"error":"denied"})"); });
  // The get with -o is in the list because a refused download must not create its target, which
  // the check after the loop confirms.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"file", "list"},
                                             {"file", "get", "a"},
                                             {"file", "get", "a", "-o", "x"},
                                             {"file", "cat", "a"},
                                             {"file", "log"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "HTTP 403: {\"error\":\"denied\"}\n");
  }
  EXPECT_FALSE(FileExists(home_ / "x"));
}

// There is no Login here: the base URL comes from the environment and no project is set. The
// command does not stop on its own account; the empty id leaves two slashes in a row and the
// platform's 404 is reported.
TEST_F(FileTest, WithoutAProjectTheRequestGoesOutWithAnEmptySegment) {
  env_["ZORI_BASE_URL"] = platform_.base_url();
  platform_.On("GET", "/projects//files", Reply::Json(404, R"({"error":"no project"})"));
  RunResult r = Run({"file", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "HTTP 404: {\"error\":\"no project\"}\n");
  EXPECT_EQ(platform_.Single().path, "/projects//files");
}

// ---- upload ----

TEST_F(FileTest, UploadSendsTheBytesWithATypeFromTheLocalName) {
  client::Credentials creds = Login();
  platform_.Default(
      [](const RecordedRequest&) { return Reply::Json(201, R"({"path":"x","id":1})"); });
  // The type follows the local extension whatever its case. The remote name ends in .bin
  // throughout and has no influence, and the dot in dir.d belongs to a directory, so that file
  // counts as having no extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"logo.PNG", "image/png"},
      {"page.html", "text/html; charset=utf-8"},
      {"data.json", "application/json"},
      {"doc.pdf", "application/pdf"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"archive.unknownext", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    platform_.Clear();
    std::string content = "content of " + name;
    WriteTextFile(home_ / name, content);
    RunResult r = Run({"file", "upload", name, "docs/remote.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The answer is printed indented with its keys sorted: the server sends path before id, the
    // output shows id first.
    EXPECT_EQ(r.out, "{\n  \"id\": 1,\n  \"path\": \"x\"\n}\n");
    EXPECT_EQ(r.err, "");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/projects/proj1/files/docs/remote.bin");
    EXPECT_EQ(req.Header("Content-Type"), type);
    EXPECT_EQ(req.body, content);
    EXPECT_TRUE(Signed(req, "/projects/proj1/files/docs/remote.bin", creds.PublicKey));
  }
}

TEST_F(FileTest, UploadAddsIsPublicOnlyWithThePublicSwitch) {
  Login();
  WriteTextFile(home_ / "a.txt", "x");
  platform_.Default([](const RecordedRequest&) { return Reply::Json(200, "{}"); });
  // --public=false behaves like no switch at all: the parameter is left out, not sent as false.
  for (const auto& [flags, query] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, ""}, {{"--public"}, "is_public=true"}, {{"--public=false"}, ""}}) {
    SCOPED_TRACE(query);
    platform_.Clear();
    std::vector<std::string> args = {"file", "upload", "a.txt", "a.txt"};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.target, query.empty() ? "/projects/proj1/files/a.txt"
                                        : "/projects/proj1/files/a.txt?" + query);
  }
}

TEST_F(FileTest, UploadOfAnUnreadableLocalFileSendsNothing) {
  Login();
  std::filesystem::create_directories(home_ / "adir");
  // The verbs differ because a missing file fails on open, while a directory can be opened and
  // fails only on the first read. The path appears as the user typed it, absolute or relative.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {home_ / "missing.txt", "open " + home_ / "missing.txt" + ": no such file or directory\n"},
      {"adir", "read adir: is a directory\n"},
  };
  for (const auto& [path, err] : cases) {
    SCOPED_TRACE(path);
    RunResult r = Run({"file", "upload", path, "remote"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(FileTest, UploadErrorStatusPrintsTheBodyAndExitsOne) {
  Login();
  WriteTextFile(home_ / "a.txt", "x");
  platform_.On("POST", "/projects/proj1/files/a.txt", Reply::Json(413, R"({"error":"too big"})"));
  RunResult r = Run({"file", "upload", "a.txt", "a.txt"});
  EXPECT_EQ(r.status, 1);
  // Unlike the reading commands, upload prints the body of an error answer on standard output;
  // only the status tells it from a success.
  EXPECT_EQ(r.out, "{\n  \"error\": \"too big\"\n}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(FileTest, UploadReadsAPipeThatCannotBeReadTwice) {
  client::Credentials creds = Login();
  platform_.Default([](const RecordedRequest&) { return Reply::Json(200, "{}"); });
  // A pipe has neither a known size nor a way back to its start, so the body must come out right
  // from a single pass. The name /dev/stdin has no extension, hence the generic type checked
  // below.
  RunResult r = Run({"file", "upload", "/dev/stdin", "piped.bin"}, "bytes from a pipe");
  EXPECT_EQ(r.status, 0) << r.err;
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.body, "bytes from a pipe");
  EXPECT_EQ(req.Header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(Signed(req, "/projects/proj1/files/piped.bin", creds.PublicKey));
}

// ---- get ----

TEST_F(FileTest, EveryByteValueRoundTripsThroughUploadAndGet) {
  Login();
  // 768 bytes, each value three times, so NUL bytes, line ends and bytes that are not valid UTF-8
  // all pass through both directions.
  std::string all;
  for (int rep = 0; rep < 3; ++rep) {
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  }
  WriteTextFile(home_ / "all.bin", all);
  std::string stored;
  // The two handlers share stored: the upload fills it and the downloads return it. The upload
  // must therefore succeed first, which is why it is asserted.
  platform_.On("POST", "/projects/proj1/files/all.bin", [&](const RecordedRequest& req) {
    stored = req.body;
    return Reply::Json(200, "{}");
  });
  platform_.On("GET", "/projects/proj1/files/all.bin", [&](const RecordedRequest&) {
    return Reply{200, stored, {{"Content-Type", "application/octet-stream"}}};
  });
  ASSERT_EQ(Run({"file", "upload", "all.bin", "all.bin"}).status, 0);
  EXPECT_EQ(stored, all);

  RunResult to_stdout = Run({"file", "get", "all.bin"});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, all);
  EXPECT_EQ(to_stdout.err, "");

  RunResult to_file = Run({"file", "get", "all.bin", "-o", "copy.bin"});
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "Saved to copy.bin\n");
  EXPECT_EQ(to_file.err, "");
  EXPECT_EQ(ReadTextFile(home_ / "copy.bin"), all);
  // The mask can only be read by setting it, so it is put back at once.
  mode_t umask = ::umask(0);
  ::umask(umask);
  // A new file gets the mode an ordinary create would give: 0644 under a mask of 022, 0600 under
  // 077.
  EXPECT_EQ(FileMode(home_ / "copy.bin"), static_cast<int>(0644 & ~umask));
}

TEST_F(FileTest, GetOutputReplacesAnExistingFileAndKeepsItsMode) {
  Login();
  // The old content is longer than the new one, so a write that failed to shorten the file would
  // leave a visible tail. The mode differs from the default for new files to show that it is kept.
  WriteTextFile(home_ / "out.txt", "old and longer content", 0600);
  platform_.On("GET", "/projects/proj1/files/a", Reply::Text(200, "new"));
  RunResult r = Run({"file", "get", "a", "--output", home_ / "out.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Saved to " + home_ / "out.txt" + "\n");
  EXPECT_EQ(ReadTextFile(home_ / "out.txt"), "new");
  EXPECT_EQ(FileMode(home_ / "out.txt"), 0600);
  // .zori comes from Login. A leftover temporary file would appear as a third entry.
  EXPECT_EQ(DirEntries(home_.path()), (std::vector<std::string>{".zori", "out.txt"}));
}

TEST_F(FileTest, GetOutputWritesDevicesAndPipesDirectly) {
  Login();
  platform_.On("GET", "/projects/proj1/files/a", Reply::Text(200, "through the pipe"));
  RunResult null = Run({"file", "get", "a", "-o", "/dev/null"});
  EXPECT_EQ(null.status, 0) << null.err;
  EXPECT_EQ(null.out, "Saved to /dev/null\n");

  std::string fifo = home_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO blocks until the other side is open too, so the reader has to run in its own
  // thread before the command starts. received may be looked at only after the join.
  std::thread reader([&] { received = ReadTextFile(fifo); });
  RunResult piped = Run({"file", "get", "a", "-o", fifo});
  reader.join();
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(received, "through the pipe");
}

TEST_F(FileTest, GetOutputIntoAMissingDirectoryNamesThePath) {
  Login();
  platform_.On("GET", "/projects/proj1/files/a", Reply::Text(200, "x"));
  RunResult r = Run({"file", "get", "a", "-o", "nodir/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "open nodir/x: no such file or directory\n");
}

TEST_F(FileTest, FailedDownloadLeavesThePreviousFileIntact) {
  // The server promises 1 MiB, sends half of it and hangs up.
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(524288, 'n'));
  });
  // Server and project come from the environment instead of Login, so no .zori directory appears
  // and the listing below can demand a single entry.
  env_["ZORI_BASE_URL"] = server.url();
  env_["ZORI_PROJECT_ID"] = "proj1";
  WriteTextFile(home_ / "keep.bin", "previous content");
  RunResult r = Run({"file", "get", "big.bin", "-o", "keep.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unexpected EOF\n");
  EXPECT_EQ(ReadTextFile(home_ / "keep.bin"), "previous content");
  EXPECT_EQ(DirEntries(home_.path()), std::vector<std::string>{"keep.bin"});

  // Without -o an answer of this size is held until it is whole, so none
  // of it reaches standard output.
  RunResult held = Run({"file", "get", "big.bin"});
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.out, "");
  EXPECT_EQ(held.err, "unexpected EOF\n");
}

TEST_F(FileTest, ABigDownloadToStandardOutputThatBreaksOffIsCutBackFromTheFile) {
  // Past 64 MiB the answer streams; a regular file that receives it is cut
  // back to what it held before this command wrote, whole answers stay.
  const std::string body = PatternBytes((65u << 20) + 123, 7);
  struct Case {
    const char* name;
    bool cut;
    bool append;  // opened as `>>` opens it, else at an offset as `>` after earlier writes
  };
  for (const Case& c :
       {Case{"broken off, appending", true, true}, Case{"broken off, at an offset", true, false},
        Case{"whole", false, true}}) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawConnection& conn) {
      conn.ReadRequest();
      if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n")) {
        return;
      }
      conn.Write(c.cut ? std::string_view(body).substr(0, body.size() - (1u << 20)) : body);
    });
    env_["ZORI_BASE_URL"] = server.url();
    env_["ZORI_PROJECT_ID"] = "proj1";
    const std::string path = home_ / "out.bin";
    WriteTextFile(path, "earlier output\n");
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (c.append ? O_APPEND : 0));
    ASSERT_GE(fd, 0);
    // Without O_APPEND a fresh descriptor starts at 0 and the download would overwrite the earlier
    // line. Moving to the end puts it where a shell's `>` would be after earlier commands had
    // written.
    if (!c.append) ::lseek(fd, 0, SEEK_END);
    RunOptions options{.env = env_, .cwd = cwd_, .timeout = std::chrono::seconds(100)};
    options.stdout_fd = fd;
    RunResult r = RunProcess({"file", "get", "big.bin"}, options);
    ::close(fd);
    if (c.cut) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "unexpected EOF\n");
      // The earlier line must survive exactly: truncating to zero would lose it, and leaving the
      // partial body would pass off a broken download as output.
      EXPECT_EQ(ReadTextFile(path), "earlier output\n");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 65 MiB strings on a
      // mismatch.
      EXPECT_TRUE(ReadTextFile(path) == "earlier output\n" + body);
    }
  }
}

TEST_F(FileTest, GetOutputOfABodyArrivingInUnevenPiecesIsExactOrFailsWhole) {
  // Part of the body comes with the head and the rest in odd-sized writes
  // with pauses between them; a cut one must still fail and keep the old file.
  const std::string body = PatternBytes((5u << 20) + 4321, 11);
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "broken off" : "whole");
    RawServer server([&](RawConnection& conn) {
      conn.ReadRequest();
      // The head still promises the full length, so the missing 777 bytes are the only sign that
      // the answer was cut.
      size_t end = cut ? body.size() - 777 : body.size();
      std::string_view rest(body.data(), end);
      if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + std::string(rest.substr(0, 1000)))) {
        return;
      }
      rest.remove_prefix(1000);
      // Sizes run 3, 22, 155, 1086, 7603 and so on. The remainder keeps them at 1000003 or less
      // and the added 1 keeps them above zero, so each round makes progress.
      for (size_t piece = 3; !rest.empty(); piece = piece * 7 % 1000003 + 1) {
        size_t n = std::min(rest.size(), piece);
        if (!conn.Write(rest.substr(0, n))) return;
        rest.remove_prefix(n);
        // Sizes divisible by 5, the first being 155, are followed by a short pause, which gives
        // the client a chance to read a partial piece.
        if (piece % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    env_["ZORI_BASE_URL"] = server.url();
    env_["ZORI_PROJECT_ID"] = "proj1";
    WriteTextFile(home_ / "out.bin", "previous content");
    RunResult r = Run({"file", "get", "big.bin", "-o", "out.bin"});
    if (cut) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "unexpected EOF\n");
      EXPECT_EQ(ReadTextFile(home_ / "out.bin"), "previous content");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "Saved to out.bin\n");
      EXPECT_TRUE(ReadTextFile(home_ / "out.bin") == body);
    }
    EXPECT_EQ(DirEntries(home_.path()), std::vector<std::string>{"out.bin"});
  }
}

TEST_F(FileTest, AnInterruptedDownloadLeavesNoTemporaryFile) {
  // Half a body, then silence: the download is in progress when the user
  // presses Ctrl-C.
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(4096, 'n'));
    // Keeps the connection open. If the handler returned, the client would see the end of the
    // stream and fail by itself before the signal arrived.
    c.WaitForPeerClose();
  });
  env_["ZORI_BASE_URL"] = server.url();
  env_["ZORI_PROJECT_ID"] = "proj1";
  WriteTextFile(home_ / "keep.bin", "previous content");
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Run would wait for the end; the test needs the process id while the download is still going
  // on.
  pid_t pid = SpawnChild({"file", "get", "x", "-o", "keep.bin"}, {.env = env_, .cwd = cwd_},
                         devnull, devnull, devnull);
  ::close(devnull);
  // Wait for the temporary file to appear: the body is arriving.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Two entries mean keep.bin and the temporary file. Signalling earlier could hit the command
  // before there was anything to clean up, and the test would prove nothing.
  while (DirEntries(home_.path()).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(DirEntries(home_.path()).size(), 2u);
  ::kill(pid, SIGINT);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // The process must die of SIGINT itself, not exit with a code, so that a calling shell can tell
  // that it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT);
  EXPECT_EQ(DirEntries(home_.path()), std::vector<std::string>{"keep.bin"});
  EXPECT_EQ(ReadTextFile(home_ / "keep.bin"), "previous content");
}

// ---- big files: flat memory ----

// Tests that move tens of mebibytes do so at full size in the plain build;
// under the sanitizers, where every byte costs many times more, at a
// smaller size that still goes past the limits they exercise.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// 64 MiB (40 under the sanitizers) made of one patterned mebibyte, each
// copy stamped with its index, so a lost, repeated or misplaced piece shows.
constexpr uint32_t kBigMiB = kSanitizedBuild ? 40 : 64;

std::string BigContent() {
  const std::string block = PatternBytes(1u << 20, 1);
  std::string out;
  out.reserve(size_t{kBigMiB} << 20);
  for (uint32_t part = 0; part < kBigMiB; ++part) {
    out += block;
    // Overwrites the first four bytes of the copy just added. For part 2 the string is 3 MiB long,
    // and taking off one block gives offset 2 MiB.
    std::memcpy(out.data() + out.size() - block.size(), &part, sizeof part);
  }
  return out;
}

std::string ReadWhole(const std::string& path) {
  // Opening at the end makes tellg return the size, so the string is allocated once. The file must
  // exist; the caller asserts the command's success first.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::string data(static_cast<size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

TEST_F(FileTest, BigUploadAndDownloadKeepMemoryFlat) {
  Login();
  const std::string expected = BigContent();
  {
    // The inner block closes the stream, which flushes the file before a command reads it.
    std::ofstream f(home_ / "big.bin", std::ios::binary);
    f.write(expected.data(), static_cast<std::streamsize>(expected.size()));
  }
  WriteTextFile(home_ / "small.bin", "small");

  size_t uploaded_size = 0;
  bool uploaded_same = false;
  // The comparison is made in the handler, so only a size and a flag have to outlive the request,
  // not a second copy of the body.
  platform_.On("POST", "/projects/proj1/files/big.bin", [&](const RecordedRequest& req) {
    uploaded_size = req.body.size();
    uploaded_same = req.body == expected;
    return Reply::Json(200, "{}");
  });
  platform_.On("POST", "/projects/proj1/files/small.bin", Reply::Json(200, "{}"));
  platform_.On("GET", "/projects/proj1/files/big.bin", [&](const RecordedRequest&) {
    return Reply{200, expected, {{"Content-Type", "application/octet-stream"}}};
  });
  platform_.On("GET", "/projects/proj1/files/small.bin", Reply::Text(200, "small"));

  // The small transfer is the baseline: it covers the program and its libraries, so the difference
  // to the big run is what the size of the file costs.
  MeasuredRun small_up =
      RunMeasuringPeak({"file", "upload", "small.bin", "small.bin"}, env_, home_.path());
  // No positive figure means tracing is not permitted in this environment or gave no reading; the
  // memory limits cannot be judged then.
  if (small_up.peak_kib <= 0) GTEST_SKIP() << "cannot trace child processes here: " << small_up.err;
  MeasuredRun big_up =
      RunMeasuringPeak({"file", "upload", "big.bin", "big.bin"}, env_, home_.path());
  ASSERT_EQ(big_up.status, 0) << big_up.err;
  EXPECT_EQ(uploaded_size, expected.size());
  EXPECT_TRUE(uploaded_same);

  MeasuredRun small_down =
      RunMeasuringPeak({"file", "get", "small.bin", "-o", "small.out"}, env_, home_.path());
  MeasuredRun big_down =
      RunMeasuringPeak({"file", "get", "big.bin", "-o", "big.out"}, env_, home_.path());
  ASSERT_EQ(big_down.status, 0) << big_down.err;
  EXPECT_EQ(big_down.out, "Saved to big.out\n");
  EXPECT_TRUE(ReadWhole(home_ / "big.out") == expected);

  // Holding the file would add 40 MiB or more; streaming adds a few buffers.
  constexpr long kSlackKib = 16 * 1024;
  // Both sides are in KiB. A 64 MiB file held in memory would add 65536, four times the slack of
  // 16384.
  EXPECT_LT(big_up.peak_kib, small_up.peak_kib + kSlackKib)
      << "upload peak " << big_up.peak_kib << " KiB vs " << small_up.peak_kib;
  EXPECT_LT(big_down.peak_kib, small_down.peak_kib + kSlackKib)
      << "download peak " << big_down.peak_kib << " KiB vs " << small_down.peak_kib;
}

// ---- progress ----

TEST_F(FileTest, ProgressShowsOnATerminalAndIsClearedAfterwards) {
  Login();
  std::string content = PatternBytes(1u << 20, 7);
  WriteTextFile(home_ / "up.bin", content);
  platform_.On("POST", "/projects/proj1/files/up.bin", Reply::Json(200, R"({"ok":true})"));
  platform_.On("GET", "/projects/proj1/files/up.bin", Reply{200, content, {}});

  const struct {
    std::vector<std::string> args;
    std::string label;
    std::string out;
  } cases[] = {
      {{"file", "upload", "up.bin", "up.bin"}, "Uploading", "{\n  \"ok\": true\n}\n"},
      {{"file", "get", "up.bin", "-o", "down.bin"}, "Downloading", "Saved to down.bin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TerminalRun run = RunWithTerminalStderr(c.args, env_, cwd_);
    EXPECT_EQ(run.status, 0) << run.terminal;
    EXPECT_EQ(run.out, c.out);
    EXPECT_TRUE(run.terminal.starts_with("\r" + c.label + "  ")) << run.terminal;
    EXPECT_NE(run.terminal.find("1.0 MiB / 1.0 MiB  100%"), std::string::npos) << run.terminal;
    // Ends by blanking its own line and returning to the margin.
    size_t last = run.terminal.rfind('\r', run.terminal.size() - 2);
    // The search for a carriage return starts one character before the final one, so it finds the
    // return that begins the blanking. For a tail of "\r    \r", six characters long, the line
    // between must be four blanks.
    ASSERT_NE(last, std::string::npos);
    std::string tail = run.terminal.substr(last);
    EXPECT_EQ(tail, "\r" + std::string(tail.size() - 2, ' ') + "\r");
    // A line feed would leave the progress behind in the scrollback; it has to stay on the one
    // line that is rewritten.
    EXPECT_EQ(run.terminal.find('\n'), std::string::npos);
  }
  EXPECT_EQ(ReadTextFile(home_ / "down.bin"), content);

  // Downloads to standard output carry no progress, even at a terminal.
  TerminalRun plain = RunWithTerminalStderr({"file", "get", "up.bin"}, env_, cwd_);
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(plain.out == content);
  EXPECT_EQ(plain.terminal, "");
}

TEST_F(FileTest, AFailureAfterProgressIsReportedOnACleanLine) {
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(4096, 'n'));
  });
  env_["ZORI_BASE_URL"] = server.url();
  env_["ZORI_PROJECT_ID"] = "proj1";
  TerminalRun run = RunWithTerminalStderr({"file", "get", "x", "-o", "x.bin"}, env_, cwd_);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  ASSERT_TRUE(run.terminal.starts_with("\rDownloading  ")) << run.terminal;
  // 4096 of 1048576 bytes is about 0.4 percent, shown as 0. The number is right-aligned to three
  // places, hence four blanks here where 100% has two.
  EXPECT_NE(run.terminal.find(" / 1.0 MiB    0%"), std::string::npos) << run.terminal;
  // The blank and the return are the end of the clearing, so the message starts at the margin of
  // an empty line.
  EXPECT_TRUE(run.terminal.ends_with(" \runexpected EOF\n")) << run.terminal;
  EXPECT_FALSE(FileExists(home_ / "x.bin"));
}

// ---- delete, cat, edit, log ----

TEST_F(FileTest, DeletePrintsTheAnswer) {
  client::Credentials creds = Login();
  // An empty 204 has no body to print and becomes Done. An error answer goes to standard output
  // like a success and differs by its status.
  const std::vector<std::tuple<Reply, int, std::string>> cases = {
      {Reply::Json(200, R"({"deleted":"docs/a.txt"})"), 0, "{\n  \"deleted\": \"docs/a.txt\"\n}\n"},
      {Reply{204, "", {}}, 0, "Done.\n"},
      {Reply::Json(404, R"({"error":"missing"})"), 1, "{\n  \"error\": \"missing\"\n}\n"},
  };
  for (const auto& [reply, status, out] : cases) {
    SCOPED_TRACE(out);
    platform_.Clear();
    platform_.On("DELETE", "/projects/proj1/files/docs/a.txt", reply);
    RunResult r = Run({"file", "delete", "docs/a.txt"});
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out);
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.body, "");
    EXPECT_FALSE(req.HasHeader("Content-Type"));
    EXPECT_TRUE(Signed(req, "/projects/proj1/files/docs/a.txt", creds.PublicKey));
  }
}

TEST_F(FileTest, CatPrintsTextContentAsItIs) {
  Login();
  // Only the JSON value true marks a file as binary; the string "true" does not, and its content
  // is shown. Content that is no string, or an answer that is no JSON, prints nothing and still
  // succeeds.
  const std::vector<std::tuple<std::string, int, std::string, std::string>> cases = {
      {R"({"content":"no final newline","is_binary":false})", 0, "no final newline", ""},
      {R"({"content":"line\n"})", 0, "line\n", ""},
      {R"({"content":42})", 0, "", ""},
      {"not json", 0, "", ""},
      {R"({"content":"secret","is_binary":true})", 1, "",
       "(Binary file \u2014 use 'file get' to download)\n"},
      {R"({"content":"shown","is_binary":"true"})", 0, "shown", ""},
  };
  for (const auto& [body, status, out, err] : cases) {
    SCOPED_TRACE(body);
    platform_.Clear();
    platform_.On("GET", "/projects/proj1/files/notes.md", Reply::Json(200, body));
    RunResult r = Run({"file", "cat", "notes.md"});
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(platform_.Single().raw_query, "view=true");
  }
}

TEST_F(FileTest, EditSendsContentFromAFileOrStandardInput) {
  client::Credentials creds = Login();
  WriteTextFile(home_ / "content.txt", "from <file> & more");
  // A lone 0xe9 is Latin-1 for an accented e but not valid UTF-8, so it reaches the server as one
  // replacement character.
  WriteTextFile(home_ / "latin1.txt", "caf\xe9");
  platform_.On("PUT", "/projects/proj1/files/docs/a.txt", Reply::Json(200, R"({"ok":true})"));
  const struct {
    std::vector<std::string> flags;
    std::string stdin_data, body, err;
  } cases[] = {
      {{"--content-file", "content.txt"},
       "ignored",
       R"({"content":"from \u003cfile\u003e \u0026 more"})",
       ""},
      {{}, "typed\n", R"({"content":"typed\n"})", "Reading from stdin...\n"},
      {{}, "", R"({"content":""})", "Reading from stdin...\n"},
      {{"--content-file", "latin1.txt"}, "", R"({"content":"caf\ufffd"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    platform_.Clear();
    std::vector<std::string> args = {"file", "edit", "docs/a.txt"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args, c.stdin_data);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
    EXPECT_EQ(r.err, c.err);
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_TRUE(Signed(req, "/projects/proj1/files/docs/a.txt", creds.PublicKey));
  }
}

TEST_F(FileTest, EditWithAnUnreadableContentFileSendsNothing) {
  Login();
  RunResult r = Run({"file", "edit", "a", "--content-file", "nope.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "open nope.txt: no such file or directory\n");
  // The content is read before a request is made, so a wrong file name cannot touch the remote
  // file.
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(FileTest, LogPrintsOneLinePerCommitWithTheDateCut) {
  Login();
  platform_.On(
      "GET", "/projects/proj1/repo/commits",
      Reply::Json(200, R"([{"sha":"9f1c2e","date":"2024-05-01T10:00:00Z","author":"alice",)"
                       R"("message":"Add docs"},{"sha":"77aa","date":"2024-04-30",)"
                       R"("author":"bob","message":"Init"}])"));
  RunResult r = Run({"file", "log", "extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The first date loses its time part and the second, already ten characters long, stays as it
  // is. Fields are separated by two blanks without being aligned, so hashes of different length
  // shift the rest.
  EXPECT_EQ(r.out,
            "  9f1c2e  2024-05-01  alice  Add docs\n"
            "  77aa  2024-04-30  bob  Init\n");
  EXPECT_EQ(platform_.Single().target, "/projects/proj1/repo/commits");

  platform_.On("GET", "/projects/proj1/repo/commits", Reply::Json(200, "[]"));
  RunResult empty = Run({"file", "log"});
  EXPECT_EQ(empty.status, 0);
  // Unlike file list, an empty log prints no notice.
  EXPECT_EQ(empty.out, "");
}

TEST_F(FileTest, ArgumentCountsAreChecked) {
  Login();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"file", "upload", "a"}, "Error: accepts 2 arg(s), received 1\n"},
      {{"file", "get"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"file", "cat", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
  };
  for (const auto& [args, first_line] : cases) {
    SCOPED_TRACE(first_line);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    // Only the beginning is compared, so more text may follow the error line.
    EXPECT_TRUE(r.err.starts_with(first_line)) << r.err;
  }
  EXPECT_EQ(platform_.count(), 0u);
}

}  // namespace
}  // namespace zori::testing
