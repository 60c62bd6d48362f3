/*
 * Follows a file name on its way to a MIME type, one table for each stage. The extension is cut
 * from the name, then looked up among built-in types or in text laid out like the system's
 * mime.types file. The last test takes the whole path at once. Where a lookup may find nothing,
 * value_or turns the missing type into the word "none", so the tables can list hits and misses
 * together.
 */
#include "base/content_type.h"

#include <gtest/gtest.h>

#include <string>

namespace zori {
namespace {

TEST(ContentType, FileExtensionIsFromTheLastDotOfTheLastElement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"logo.PNG", ".PNG"},
      {"a/b/c.tar.gz", ".gz"},
      {"noext", ""},
      {"dir.d/noext", ""},
      {".bashrc", ".bashrc"},
      {"trailing.", "."},
      {"/abs/x.json", ".json"},
      {"", ""},
  };
  for (const auto& [name, ext] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FileExtension(name), ext);
  }
}

TEST(ContentType, BuiltInTypesIgnoreCaseAndKeepTheirCharset) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".PnG", "image/png"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : cases) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(BuiltInMimeType(ext).value_or("none"), type);
  }
  // The empty string and the lone dot are both results FileExtension can give ("noext",
  // "trailing."), so the lookup must answer them with no value.
  EXPECT_FALSE(BuiltInMimeType(".no-such-extension"));
  EXPECT_FALSE(BuiltInMimeType(""));
  EXPECT_FALSE(BuiltInMimeType("."));
}

TEST(ContentType, MimeDatabaseLinesAreReadLikeTheSystemFile) {
  const std::string db =
      "# comment line with text/x-nothing abc\n"
      "application/x-zorit\tzrt ZRX  # trailing comment\n"
      "text/x-zori-notes zn\r\n"
      "Application/X-First dup\n"
      "application/x-second dup\n"
      "nonsense line\n"
      "application/only-type\n";
  // ".comment" finds nothing because # ends the line before it. ".zn" must shed the \r of its line
  // ending and gains a charset as a text type. "dup" stands on two lines: the first wins, with its
  // type in lower case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".zrt", "application/x-zorit"},
      {".ZRT", "application/x-zorit"},
      {".zrx", "application/x-zorit"},
      {".zn", "text/x-zori-notes; charset=utf-8"},
      {".dup", "application/x-first"},
      {".abc", "none"},
      {".comment", "none"},
      {".line", "none"},
      {".only-type", "none"},
      {"zrt", "none"},
      {".", "none"},
  };
  for (const auto& [ext, type] : cases) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(MimeTypeFromDatabase(db, ext).value_or("none"), type);
  }
}

TEST(ContentType, ContentTypeFallsBackToOctetStream) {
  EXPECT_EQ(ContentTypeFor("dir.d/noext"), "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("x.no-such-extension-anywhere"), "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("photo.JPG"), "image/jpeg");
}

}  // namespace
}  // namespace zori
