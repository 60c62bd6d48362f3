#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/os.h"

namespace zori::client {

// The value of the root's persistent --profile flag.
extern std::string ProfileFlag;

// The default base URL: plain HTTP to the loopback host name.
inline constexpr const char* kDefaultBaseURL = "http://localhost:9555";

struct Credentials {
  std::string BaseURL;
  std::string ActiveProjectID;
  std::string DefaultProjectID;
  std::string Username;
  std::string UserID;
  std::string PrivateKey;
  std::string PublicKey;
};

// Where the active profile name came from, for messages about it.
struct ProfileChoice {
  std::string name;    // empty: the default credentials file
  std::string source;  // "--profile", "ZORI_PROFILE", "/path/.qorvprofile"
};

std::string ZoriDir();
std::string ProfileDir();
std::string ProfilePath(const std::string& name);

// Checks that a profile name addresses a file inside the profiles
// directory; `source` names where the name came from.
Expected<void> ValidateProfileName(const std::string& name, const std::string& source);

// The active profile: --profile, then ZORI_PROFILE, then the nearest
// .qorvprofile, else none. A name that would leave the profiles directory
// is an error.
Expected<ProfileChoice> ResolveProfile();
// The same choice without that check, for a command that only compares the
// name with the files there are (profile list): a name it would refuse
// matches none of them, so it need not stop the command.
ProfileChoice ChooseProfile();
std::string findProfileFile();
// Like findProfileFile, with the path of the pointer file that held it.
ProfileChoice FindProfilePointer();

Expected<std::string> CredsPath();

// Serialised as the credentials file holds it (no trailing newline).
std::string SerializeCredentials(const Credentials& creds);
// Parses a credentials file; unknown keys are ignored.
Expected<Credentials> ParseCredentials(std::string_view text);

// Writes the record to CredsPath() atomically: a temporary file beside it,
// flushed and renamed over the old one, so a failure never leaves a
// truncated file. New files get 0600, existing ones keep their mode.
Expected<void> SaveCredentials(const Credentials& creds);
// The copy of a replaced file that a save made, so that a caller that puts
// the old file back can take the copy away too.
struct SavedBackup {
  std::string path;       // empty: no copy was made
  bool made_dir = false;  // BackupDir() was created for it
};
// Same, to an explicit path. When the file there holds a different private
// key, it is first copied under BackupDir() (see BackupCredentialsFile) and
// the copy is reported in `backup`. A symbolic link at `path` stays: the
// file it leads to is the one replaced.
Expected<void> SaveCredentialsTo(const std::string& path, const Credentials& creds,
                                 SavedBackup* backup = nullptr);

// ~/.zori/backups: copies of credentials files that a save replaced.
std::string BackupDir();
// Removes a copy that SaveCredentialsTo made, and BackupDir() when that
// save created it and nothing else has come into it since.
Expected<void> DiscardBackup(const SavedBackup& backup);
// Keeps `content`, the credentials file at `path`, as
// BackupDir()/<profile>-<UTC time>.json (mode 0600; "-2", "-3", ... when
// that name is taken); the profile is "default" for the credentials file.
// Returns the copy's path.
Expected<std::string> BackupCredentialsFile(const std::string& path, std::string_view content,
                                            std::time_t now);

Expected<Credentials> LoadCredentials();
Expected<Credentials> envFallback();
Expected<std::vector<std::string>> ListProfiles();
Expected<std::string> ResolveProject(const std::string& explicit_id);
std::string ActiveProjectID();

}  // namespace zori::client
