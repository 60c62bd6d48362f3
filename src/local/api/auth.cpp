/*
 * Handles accounts: registering, reading and changing one's own user, and proving an e-mail
 * address with a six-digit code. Registration and a changed address both go through
 * SendVerificationCode, which stores the code's hash and writes the mail to a file; VerifyEmail
 * later compares a given code with that hash. Changes run inside Platform::Transact, where
 * returning an error undoes the database work but not a file already written. State between calls
 * lives in the users row: the hash, the failure count and the verified flag.
 */
#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "base/crypto_init.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "local/api/fields.h"
#include "local/api/groups.h"
#include "local/mail_file.h"
#include "local/signature.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

// The public key and the verification hash are left out, so replies built from this list don't
// carry them.
constexpr const char* kUserColumns =
    "SELECT id, username, email, email_verified, is_verified, is_admin, default_project_id, "
    "created_at, updated_at FROM users";

Result<Value> UserJson(Database& db, const std::string& id) {
  ZORI_TRY_ASSIGN(auto row, db.SelectOne(std::string(kUserColumns) + " WHERE id = ?", {id}));
  if (!row) return Refuse(404, "user not found");
  Value user(std::move(*row));
  // The flags come from the database as integers; this turns them into JSON booleans, which
  // ResendCode relies on when it tests is_bool.
  Booleans(user, {"email_verified", "is_verified", "is_admin"});
  return user;
}

bool ValidUsername(const std::string& name) {
  // The empty test has to come before name[0] is read. The cast matters because isalnum is
  // undefined for negative values, which a plain char can hold for bytes above 0x7f.
  if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0]))) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

bool ValidEmail(const std::string& email) {
  // A check of shape only: "a@b" passes, "@b" fails because the sign is at 0, and "a@" fails
  // because nothing follows it. Blanks, line breaks and angle brackets are refused anywhere.
  size_t at = email.find('@');
  return email.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < email.size() &&
         email.find_first_of(" \t\r\n<>") == std::string::npos;
}

// The database holds this hex digest rather than the code, so the code in clear appears only in
// the mail.
std::string CodeHash(std::string_view code) { return HexLower(Sha256(code)); }

// Wrong codes allowed before a new one has to be sent: a six-digit code
// must not be guessable by trying them all.
constexpr int64_t kMaxCodeFailures = 5;

// The default lets the column be added to a table that already has users; they start with no
// failures.
const Schema kAuthSchema{"auth", {R"sql(
ALTER TABLE users ADD COLUMN verification_failures INTEGER NOT NULL DEFAULT 0;
)sql"}};

// Who the platform's own mail comes from.
constexpr const char* kSystemSender = "no-reply@zori-local";
constexpr const char* kSystemSenderName = "zori-local";

// The local platform sends no mail: the message is caught in the data
// directory's outbox like any other (readable by its owner only), and the
// console says where. Its id starts with the time in milliseconds, so
// verification mail sorts by when it was sent even within one second.
Result<std::string> SendVerificationCode(Platform& platform, Database& db, const std::string& id,
                                         const std::string& username, const std::string& email) {
  InitCrypto();
  char code[8];
  // The draw is uniform over 0 to 999999 and padded with zeros, so 42 is sent as 000042. Six
  // digits and the terminator fit the eight bytes.
  std::snprintf(code, sizeof code, "%06u", randombytes_uniform(1000000));
  // Overwriting the hash makes an earlier code useless, and the count goes back to zero because it
  // belongs to the code being replaced. A caller who was locked out by wrong tries can therefore
  // start again.
  ZORI_TRY(
      db.Exec("UPDATE users SET verification_code_hash = ?, verification_failures = 0 WHERE id = ?",
              {CodeHash(code), id}));
  int64_t now_ms = platform.NowMs();
  char stamp[32];
  // Padding to 13 digits makes text order equal to time order. The prefix and digits take 20
  // characters of the 32.
  std::snprintf(stamp, sizeof stamp, "verify_%013lld", static_cast<long long>(now_ms));
  CaughtMail mail{.id = Platform::NewId(stamp),
                  .date = now_ms / 1000,
                  .from = {kSystemSender, kSystemSenderName},
                  .to = {email},
                  .subject = "Your verification code",
                  .body_text = "Hello " + username + ",\n\nyour e-mail verification code is " +
                               code + ".\nRun: zori auth verify-email " + code + "\n"};
  // Written after the hash is stored, so a failed UPDATE leaves no mail behind. The file is not
  // part of the caller's transaction; the path is returned so that a caller can name it in its
  // answer or remove it.
  ZORI_TRY_ASSIGN(auto path, WriteCaughtMail(platform.data_dir() + "/outbox", mail));
  std::fprintf(stderr, "zori-local: verification mail for %s written to %s\n", username.c_str(),
               path.c_str());
  return path;
}

// Creates the user, their default project, the verification mail and the audit entry as one unit.
// The very first user becomes administrator. Input is checked before the transaction begins, and
// whatever depends on stored data is checked inside it.
Result<Reply> Register(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto username, RequiredText(body, "username"));
  ZORI_TRY_ASSIGN(auto email, RequiredText(body, "email"));
  ZORI_TRY_ASSIGN(auto key_pem, RequiredText(body, "public_key"));
  ZORI_TRY_ASSIGN(auto referral, OptionalText(body, "referral_code"));
  // A code in the body wins; the query parameter is looked at only when the body brings none.
  if (!referral && call.HasQuery("referral_code")) referral = call.Query("referral_code");
  if (!ValidUsername(username)) {
    return Refuse(400,
                  "username must be 1 to 64 letters, digits, '-', '_' or '.', starting with a "
                  "letter or digit");
  }
  if (!ValidEmail(email)) return Refuse(400, "email is not an e-mail address");
  // Parsed only to refuse a key that can't be read; the PEM text itself is what gets stored.
  ZORI_TRY(ParsePublicKeyPEM(key_pem));

  std::string mail_path;
  auto reply = platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto users, db.SelectInt("SELECT count(*) FROM users"));
    bool first = users == 0;
    // A missing setting reads as '1', so registration is open until someone turns it off.
    auto open = db.SelectInt(
        "SELECT coalesce((SELECT value FROM settings WHERE key = 'registration_enabled'), '1')");
    ZORI_TRY(open);

    std::optional<std::string> referral_id;
    // A code that was given has to be good even while registration is open. A good one also skips
    // the registration_enabled check, since that sits in the else branch.
    if (referral && !referral->empty()) {
      ZORI_TRY_ASSIGN(auto found,
                      db.SelectOne("SELECT id FROM referrals WHERE code = ? AND status = 'active' "
                                   "AND (expires_at IS NULL OR expires_at > ?)",
                                   {*referral, platform.NowText()}));
      if (!found)
        return Refuse(403, "referral code is not valid (unknown, used, revoked or expired)");
      referral_id = Value(std::move(*found)).GetString("id");
    } else if (!first && *open == 0) {
      // The first account can always be made: someone has to administer.
      return Refuse(403, "registration is disabled; ask an administrator for a referral code");
    }

    // Alice and alice would be told apart by the platform but not by the
    // people reading their names.
    ZORI_TRY_ASSIGN(
        auto taken,
        db.SelectInt("SELECT count(*) FROM users WHERE username = ? COLLATE NOCASE", {username}));
    if (taken) return Refuse(409, "username already taken: " + username);

    std::string id = Platform::NewId("usr");
    std::string now = platform.NowText();
    ZORI_TRY(db.Exec(
        "INSERT INTO users (id, username, email, public_key, is_admin, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, username, email, key_pem, first, now, now}));
    User user{id, username, first};
    call.user = user;  // the new user is the actor of what follows
    // The user row is inserted before the project because the project is made for that user; the
    // project's id is then written back into the row.
    ZORI_TRY_ASSIGN(auto project,
                    CreateProject(platform, call, user, "default", "", ProjectKind::kDefault));
    std::string project_id = project.GetString("id");
    ZORI_TRY(db.Exec("UPDATE users SET default_project_id = ? WHERE id = ?", {project_id, id}));
    // Marked as used in the same transaction as the insert, so a registration that fails further
    // on leaves the code active for another try.
    if (referral_id) {
      ZORI_TRY(
          db.Exec("UPDATE referrals SET status = 'used', used_by = ?, used_at = ? WHERE id = ?",
                  {id, now, *referral_id}));
    }
    ZORI_TRY_ASSIGN(auto mail, SendVerificationCode(platform, db, id, username, email));
    // Kept outside the lambda so the cleanup after the transaction can find the file.
    mail_path = mail;
    ZORI_TRY(platform.Audit(call, "", "register_user", "user", username,
                            first ? "first user: administrator" : ""));

    std::string message = "Registered on the local platform";
    if (first) message += " as its administrator";
    message += ". The local platform sends no mail: the e-mail verification code was written to " +
               mail + ".";
    return Reply::Json(201, Value(Object{{"user_id", Value(id)},
                                         {"username", Value(username)},
                                         {"default_project_id", Value(project_id)},
                                         {"is_admin", Value(first)},
                                         {"message", Value(message)}}));
  });
  // The rollback takes the hash away with the user, so the mail would hold a code for an account
  // that doesn't exist. The path is empty when the failure came before the mail was written.
  if (!reply && !mail_path.empty()) std::remove(mail_path.c_str());
  return reply;
}

Result<Reply> UpdateMe(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto email, OptionalText(body, "email"));
  ZORI_TRY_ASSIGN(auto key_pem, OptionalText(body, "public_key"));
  if (email && !ValidEmail(*email)) return Refuse(400, "email is not an e-mail address");
  if (key_pem) {
    ZORI_TRY(ParsePublicKeyPEM(*key_pem));
  }
  // Refused here so that an empty update neither touches updated_at nor leaves an audit entry.
  if (!email && !key_pem) return Refuse(400, "nothing to update: send email or public_key");
  return platform.Transact([&](Database& db) -> Result<Reply> {
    const User& me = call.Me();
    std::string now = platform.NowText();
    std::vector<std::string> changed;
    if (email) {
      // A new address has to be verified again.
      ZORI_TRY(
          db.Exec("UPDATE users SET email = ?, email_verified = 0, updated_at = ? WHERE id = ?",
                  {*email, now, me.id}));
      // This replaces the stored hash, so a code mailed to the previous address can't verify the
      // new one.
      ZORI_TRY(SendVerificationCode(platform, db, me.id, me.username, *email));
      changed.push_back("email");
    }
    if (key_pem) {
      ZORI_TRY(db.Exec("UPDATE users SET public_key = ?, updated_at = ? WHERE id = ?",
                       {*key_pem, now, me.id}));
      changed.push_back("public_key");
    }
    // The audit entry names the changed fields, for example "email, public_key", and leaves their
    // values out.
    std::string detail;
    for (const std::string& field : changed) detail += (detail.empty() ? "" : ", ") + field;
    ZORI_TRY(platform.Audit(call, "", "update_user", "user", me.username, detail));
    // Read again after the updates, so the answer shows the new updated_at and, for a changed
    // address, email_verified as false.
    ZORI_TRY_ASSIGN(auto user, UserJson(db, me.id));
    return Reply::Json(user);
  });
}

Result<Reply> VerifyEmail(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto code, RequiredText(body, "code"));
  // A wrong code is counted, and the count must outlive the refusal, so
  // the refusal leaves the change as a value and is answered after it.
  std::optional<ApiError> refused;
  auto reply = platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(
        auto row,
        db.SelectOne("SELECT email_verified, coalesce(verification_code_hash, '') AS hash, "
                     "verification_failures FROM users WHERE id = ?",
                     {call.Me().id}));
    if (!row) return Refuse(404, "user not found");
    Value user(std::move(*row));
    // Answered before the code is looked at, so a repeated call succeeds with any code and counts
    // no failure.
    if (user["email_verified"].as_int() != 0) {
      return Reply::Json(Value(Object{{"email_verified", Value(true)},
                                      {"message", Value("E-mail address already verified.")}}));
    }
    // Tested before the comparison: with the limit at 5, five wrong codes are counted and the
    // sixth try gets 429 even if it is right. A new code resets the count.
    if (user["verification_failures"].as_int() >= kMaxCodeFailures) {
      return Refuse(429,
                    "too many wrong verification codes; ask for a new code with: zori auth "
                    "resend-code");
    }
    std::string hash = user.GetString("hash");
    std::string given = CodeHash(code);
    // The sizes are compared first because sodium_memcmp takes one length for both buffers and
    // would read past a shorter one. With no code stored the hash is empty, differs in size from
    // any digest, and counts as a wrong try. The comparison's time doesn't depend on where the
    // digests differ.
    if (hash.size() != given.size() || sodium_memcmp(hash.data(), given.data(), hash.size()) != 0) {
      ZORI_TRY(
          db.Exec("UPDATE users SET verification_failures = verification_failures + 1 WHERE id = ?",
                  {call.Me().id}));
      refused = ApiError{400, "invalid verification code"};
      // A success value, so that Transact keeps the raised count; this empty reply is replaced
      // below and not sent.
      return Reply::Json(Value());
    }
    // Clearing the hash along with setting the flag makes the code good for one use.
    ZORI_TRY(
        db.Exec("UPDATE users SET email_verified = 1, verification_code_hash = NULL, "
                "verification_failures = 0, updated_at = ? WHERE id = ?",
                {platform.NowText(), call.Me().id}));
    ZORI_TRY(platform.Audit(call, "", "verify_email", "user", call.Me().username, ""));
    return Reply::Json(Value(
        Object{{"email_verified", Value(true)}, {"message", Value("E-mail address verified.")}}));
  });
  // The refusal is given only when the transaction succeeded; if storing the count failed, that
  // error is returned instead.
  if (reply && refused) return zori::unexpected(*refused);
  return reply;
}

Result<Reply> ResendCode(Platform& platform, Call& call) {
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto user, UserJson(db, call.Me().id));
    if (user["email_verified"].is_bool() && user["email_verified"].as_bool()) {
      return Reply::Json(Value(Object{{"email_verified", Value(true)},
                                      {"message", Value("E-mail address already verified.")}}));
    }
    // The address comes from the stored row, not from the request, so the code goes to the one
    // that is to be verified.
    ZORI_TRY_ASSIGN(auto mail, SendVerificationCode(platform, db, call.Me().id, call.Me().username,
                                                    user.GetString("email")));
    return Reply::Json(Value(Object{{"email_verified", Value(false)},
                                    {"message", Value("A new code was written to " + mail +
                                                      " (the local platform sends no mail).")}}));
  });
}

// There is nobody to talk to on a local platform; accounts are verified
// when they are made, and the answer says so instead of pretending.
Result<Reply> Challenge(Platform&, Call& call) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  // The message has to be there, though its text has no effect on the answer.
  ZORI_TRY(RequiredText(body, "message"));
  return Reply::Json(Value(Object{
      {"is_verified", Value(true)},
      {"completed", Value(true)},
      {"reply", Value("The local platform has no conversation challenge: accounts are verified "
                      "when they are registered.")}}));
}

}  // namespace

void RegisterAuth(Router& router, Platform& platform) {
  platform.AddSchema(kAuthSchema);
  // Registration is public because its caller has no account yet to act as.
  router.Add(
      "POST", "/auth/register", [&](Call& c) { return Register(platform, c); }, Admission::kPublic);
  router.Add("POST", "/auth/verify-email", [&](Call& c) { return VerifyEmail(platform, c); });
  router.Add("POST", "/auth/verify-email/resend", [&](Call& c) { return ResendCode(platform, c); });
  router.Add("POST", "/auth/challenge/chat", [&](Call& c) { return Challenge(platform, c); });
  router.Add("GET", "/users/me", [&](Call& c) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto user, UserJson(platform.db(), c.Me().id));
    return Reply::Json(user);
  });
  router.Add("PUT", "/users/me", [&](Call& c) { return UpdateMe(platform, c); });
}

}  // namespace zori::local
