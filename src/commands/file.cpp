/*
 * Manages a project's remote files over the platform's HTTP API: listing, uploading, downloading,
 * viewing, editing and showing the commit log. RegisterFile binds the subcommands to handlers,
 * which send their request under the current project and end the command through OrDie on failure.
 * Uploads go through UploadBody, which picks between streaming and memory. Downloads go either to
 * SaveBody for a named file or to WriteBodyToStdout, and both take care that a transfer that
 * breaks off does not pass for a whole file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/content_type.h"
#include "base/os.h"
#include "base/unique_fd.h"
#include "commands/common.h"
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"
#include "commands/transfer.h"

namespace zori::commands {
namespace {

std::string FilePath(const std::string& project, const std::string& remote) {
  return "/projects/" + project + "/files/" + remote;
}

// The body for an upload. Regular files stream from disk; anything else
// (a pipe, /dev/stdin) can be read only once, so it is read into memory.
client::RequestBody UploadBody(const std::string& local, const std::string& content_type) {
  UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) Die(OsError("open", local, errno).message);
  // Zeroed so that a failed fstat leaves a mode that is neither regular nor a directory; the input
  // then takes the path that reads it into memory.
  struct stat st {};
  bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  bool directory = S_ISDIR(st.st_mode);
  fd.Reset();
  // Opening a directory read-only succeeds, so it has to be caught here; EISDIR is the error that
  // reading it would give.
  if (directory) Die(OsError("read", local, EISDIR).message);
  if (regular) return client::RequestBody::File(local, content_type);
  return client::RequestBody::Raw(OrDie(ReadFile(local)), content_type);
}

// Streams an answer into the --output file; the file is only replaced
// once the whole body is in.
Expected<void> SaveBody(client::Response& resp, const std::string& path) {
  ZORI_TRY_ASSIGN(auto file, DownloadFile::Open(path));
  auto progress = StderrProgress("Downloading");
  // Handed to ReadTo by address, so it has to live until that call returns.
  client::DirectTarget target = file.Target();
  auto read = resp.ReadTo([&](std::string_view piece) { return file.Write(piece); },
                          ProgressCallback(progress.get()), &target);
  if (progress) progress->Finish();
  if (!read) return read;
  return file.Commit();
}

// Answers up to this size are held in memory and written only once they
// are whole, so a download that breaks off leaves nothing behind.
constexpr uint64_t kHeldDownloadBytes = uint64_t{64} << 20;

// The answer on standard output. Past kHeldDownloadBytes it streams; if it
// then breaks off and standard output is a regular file, the file is cut
// back to where this command began writing, so no partial download stays.
Expected<void> WriteBodyToStdout(client::Response& resp) {
  // WriteAll works on the descriptor directly, so text still buffered has to go out first; it
  // could otherwise land after the body and be missed by the start offset taken below.
  FlushOut();
  auto write_error = [] { return zori::unexpected(OsError("write", "/dev/stdout", errno)); };
  // Where this command starts writing: the end for a file opened to append
  // (its offset means nothing until the first write), else the offset.
  struct stat st {};
  // Stays -1 when there is no place to cut back to: standard output is a pipe or a terminal, or
  // its offset could not be read.
  off_t start = -1;
  if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    // A file of 100 bytes opened to append may still have offset 0; start becomes 100, so cutting
    // back keeps what was there before.
    start = flags >= 0 && (flags & O_APPEND) ? st.st_size : ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
  }
  bool streaming = resp.content_length && *resp.content_length > kHeldDownloadBytes;
  std::string held;
  if (!streaming && resp.content_length) held.reserve(static_cast<size_t>(*resp.content_length));
  auto read = resp.ReadTo([&](std::string_view piece) -> Expected<void> {
    if (!streaming) {
      // Covers answers whose length was not announced. With 60 MiB held and a 5 MiB piece, 65
      // exceeds 64, so the held bytes are written first, and then this piece and the later ones go
      // straight out in order.
      if (held.size() + piece.size() <= kHeldDownloadBytes) {
        held.append(piece);
        return {};
      }
      streaming = true;
      bool written = WriteAll(STDOUT_FILENO, held);
      // Swapping with a temporary gives the memory back, which clear() need not do.
      std::string().swap(held);
      if (!written) return write_error();
    }
    if (!WriteAll(STDOUT_FILENO, piece)) return write_error();
    return {};
  });
  if (!read) {
    if (streaming && start >= 0) {
      // Cutting the file back may itself set errno, so the value from the failed read is kept for
      // the caller.
      int saved = errno;
      // ftruncate leaves the offset where it was; without the seek, a later write through the same
      // descriptor could leave a gap of zeros.
      if (::ftruncate(STDOUT_FILENO, start) == 0) ::lseek(STDOUT_FILENO, start, SEEK_SET);
      errno = saved;
    }
    return read;
  }
  if (!streaming && !WriteAll(STDOUT_FILENO, held)) return write_error();
  return {};
}

// A --content-file wins over standard input. The note comes before the read because that read may
// wait for someone to type.
std::string ReadContent(cli::Command& cmd) {
  const std::string& content_file = cmd.GetString("content-file");
  if (!content_file.empty()) return OrDie(ReadFile(content_file));
  Note("Reading from stdin...\n");
  return ReadStdin();
}

void RunFileList(cli::Command& cmd, const cli::Args&) {
  std::string project = ProjectOrEmpty();
  client::Query query;
  if (const std::string& prefix = cmd.GetString("prefix"); !prefix.empty())
    query["prefix"] = prefix;
  auto resp = OrDie(client::Request("GET", "/projects/" + project + "/files", {}, query));
  std::string body = OrDie(client::CheckResponse(resp));
  output::Value answer = output::ParseJSONObject(body);
  const output::Value& files = answer["files"];
  // An answer without a files array prints nothing at all, whereas an empty array still goes to
  // PrintTable.
  if (!files.is_array()) return;
  // Something that is not an object describes no file; it gets no row.
  output::Array rows;
  for (const output::Value& file : files.as_array()) {
    if (file.is_object()) rows.push_back(file);
  }
  output::PrintTable(rows, {"path", "content_type", "size_bytes", "is_public", "updated_at"});
}

void RunFileUpload(cli::Command& cmd, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  const std::string& local = args[0];
  // Built before the request, so a local file that cannot be opened ends the command before
  // anything is sent.
  client::RequestBody body = UploadBody(local, ContentTypeFor(local));
  client::Query query;
  if (cmd.GetBool("public")) query["is_public"] = "true";
  auto progress = StderrProgress("Uploading");
  auto resp = client::Request("POST", FilePath(project, args[1]), body, query,
                              {.upload_progress = ProgressCallback(progress.get())});
  // Progress is ended before OrDie looks at the result, so that it is finished on failure too. The
  // pointer may be null.
  if (progress) progress->Finish();
  auto answer = OrDie(std::move(resp));
  PrintJSON(answer);
}

void RunFileGet(cli::Command& cmd, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  auto resp = OrDie(client::Request("GET", FilePath(project, args[0])));
  // CheckResponse hands back the body as a string, so it is called only for errors here; a good
  // answer is left unread for the streaming below.
  if (resp.status >= 400) OrDie(client::CheckResponse(resp));
  const std::string& output_path = cmd.GetString("output");
  if (output_path.empty()) {
    OrDie(WriteBodyToStdout(resp));
    return;
  }
  OrDie(SaveBody(resp, output_path));
  // Said only on this branch, because without --output standard output carries the file itself.
  Println("Saved to " + output_path);
}

void RunFileDelete(cli::Command&, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  auto resp = OrDie(client::Request("DELETE", FilePath(project, args[0])));
  PrintJSON(resp);
}

void RunFileCat(cli::Command&, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  auto resp = OrDie(client::Request("GET", FilePath(project, args[0]), {}, {{"view", "true"}}));
  std::string body = OrDie(client::CheckResponse(resp));
  output::Value answer = output::ParseJSONObject(body);
  // Only a boolean true counts as binary; a missing or differently typed flag goes on to the
  // content, which is printed only if it is a string.
  const output::Value& binary = answer["is_binary"];
  if (binary.is_bool() && binary.as_bool()) {
    Die("(Binary file \u2014 use 'file get' to download)");
  }
  if (const output::Value& content = answer["content"]; content.is_string())
    PrintContent(content.as_string());
}

void RunFileEdit(cli::Command& cmd, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  // Read in full before the request, so a --content-file that cannot be read ends the command with
  // nothing sent.
  std::string content = ReadContent(cmd);
  auto resp =
      OrDie(client::Request("PUT", FilePath(project, args[0]),
                            client::RequestBody::Json(output::Object{{"content", content}})));
  PrintJSON(resp);
}

// Takes no path: the log covers the commits of the project's repository, not those of a single
// file.
void RunFileLog(cli::Command&, const cli::Args&) {
  std::string project = ProjectOrEmpty();
  auto resp = OrDie(client::Request("GET", "/projects/" + project + "/repo/commits"));
  Print(FormatCommits(OrDie(client::CheckResponse(resp))));
}

}  // namespace

void RegisterFile(cli::Command& root) {
  cli::Command& group = root.Add({.use = "file", .short_help = "File management"});
  addProjectFlag(group);

  group.Add({.use = "list", .short_help = "List files"}, RunFileList)
      .String("prefix", 0, "", "Filter by path prefix")
      .CompleteWith(FilePaths());
  group
      .Add({.use = "upload <local-file> <remote-path>",
            .short_help = "Upload a file",
            .args = cli::ExactArgs(2),
            .arg_values = {LocalPath(), FilePaths()}},
           RunFileUpload)
      .Bool("public", 0, false, "Make file publicly accessible");
  group
      .Add({.use = "get <remote-path>",
            .short_help = "Download a file",
            .args = cli::ExactArgs(1),
            .arg_values = {FilePaths()}},
           RunFileGet)
      .String("output", 'o', "", "Save to file")
      .CompleteWith(LocalPath());
  group.Add({.use = "delete <remote-path>",
             .short_help = "Delete a file",
             .args = cli::ExactArgs(1),
             .arg_values = {FilePaths()}},
            RunFileDelete);
  group.Add({.use = "cat <remote-path>",
             .short_help = "View file content",
             .args = cli::ExactArgs(1),
             .arg_values = {FilePaths()}},
            RunFileCat);
  group
      .Add({.use = "edit <remote-path>",
            .short_help = "Create/update file content",
            .args = cli::ExactArgs(1),
            .arg_values = {FilePaths()}},
           RunFileEdit)
      .String("content-file", 0, "", "Read content from file (default: stdin)")
      .CompleteWith(LocalPath());
  group.Add({.use = "log", .short_help = "File commit history"}, RunFileLog);

  group.SetManSections([] {
    return GroupManSections(
        {{"Upload a file and read it back:",
          "zori file upload ./report.pdf reports/2026/report.pdf"},
         {"", "zori file get reports/2026/report.pdf -o report-copy.pdf"},
         {"Write a file from standard input:", "echo hello | zori file edit notes/hello.txt"},
         {"List what lies under a prefix:", "zori file list --prefix reports/"}});
  });
}

}  // namespace zori::commands
