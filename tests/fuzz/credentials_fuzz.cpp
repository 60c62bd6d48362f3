// Credentials files and profile names.
//
// Input: one byte of options, then the text. With bit 0 clear the text is
// a credentials file; with bit 0 set it is a profile name (from --profile,
// ZORI_PROFILE or a pointer file, all outside input), checked under one of
// four home directories that bits 1-2 pick.
//
// Checked: a file that parses serialises to JSON that parses to the same
// record; a name that is accepted addresses a file directly inside the
// profiles directory, named after it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/credentials.h"
#include "output/json.h"

namespace {

namespace client = zori::client;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 4000)),
               detail.data());
  std::abort();
}

bool Same(const client::Credentials& a, const client::Credentials& b) {
  return a.BaseURL == b.BaseURL && a.ActiveProjectID == b.ActiveProjectID &&
         a.DefaultProjectID == b.DefaultProjectID && a.Username == b.Username &&
         a.UserID == b.UserID && a.PrivateKey == b.PrivateKey && a.PublicKey == b.PublicKey;
}

void CheckFile(std::string_view text) {
  auto creds = client::ParseCredentials(text);
  if (!creds) return;
  std::string saved = client::SerializeCredentials(*creds);
  auto doc = zori::output::ParseJSON(saved);
  if (!doc || !doc->is_object()) Fail("saved record is not a JSON object", saved);
  for (const auto& [key, value] : doc->as_object()) {
    if (!value.is_string()) Fail("saved record holds a value that is not text", saved);
  }
  auto again = client::ParseCredentials(saved);
  if (!again) Fail("saved record does not parse", saved);
  if (!Same(*creds, *again)) Fail("saved record reads back differently", saved);
  if (client::SerializeCredentials(*again) != saved) Fail("saving is not stable", saved);
}

void CheckProfileName(const std::string& name, int home) {
  static const char* const kHomes[] = {"/home/fuzz", "", "/", "relative/home"};
  ::setenv("HOME", kHomes[home], 1);
  if (!client::ValidateProfileName(name, "fuzz")) return;
  std::string dir = client::ProfileDir();
  std::string path = client::ProfilePath(name);
  std::string prefix = dir == "." ? "" : dir + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) Fail("accepted name leaves the directory", path);
  if (path.substr(prefix.size()) != name + ".json") {
    Fail("accepted name is not the file name", path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    CheckProfileName(std::string(rest), (data[0] >> 1) & 3);
  } else {
    CheckFile(rest);
  }
  return 0;
}
