/*
 * Runs the email subcommands against a test server, covering accounts, sending and replying, the
 * paged inbox and sent tables, and the display of one message. Replies are registered with
 * platform_.On before Run, and the recorded request is read afterwards through platform_.Single,
 * with Clear in between when a test inspects more than one. Routes start at /email/accounts and
 * have no project segment. The message views tolerate odd data: wrong types, missing fields and
 * unparsable bodies turn into defaults such as 0, <nil> or (no subject) with exit status 0. HTTP
 * failures in those views go to stderr.
 */
#include <string>
#include <vector>

#include "support/e2e.h"

namespace zori::testing {
namespace {

class EmailTest : public E2eTest {};

// The line that separates headers from body in the read output. The parentheses matter: with
// braces, 60 and the dash would become two characters instead of 60 dashes.
const std::string kRule(60, '-');

TEST_F(EmailTest, ListCreateGetDelete) {
  client::Credentials creds = Login();
  platform_.On("GET", "/email/accounts",
               Reply::Json(200, R"([{"id":"a1","address":"me@x.io","display_name":"Me",)"
                                R"("created_at":"2024"},{"id":"a22","address":"b@x.io"}])"));
  RunResult r = Run({"email", "list", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID   ADDRESS  DISPLAY_NAME  CREATED_AT\n"
            "---  -------  ------------  ----------\n"
            "a1   me@x.io  Me            2024      \n"
            "a22  b@x.io   <nil>         <nil>     \n");
  EXPECT_TRUE(Signed(platform_.Single(), "/email/accounts", creds.PublicKey));

  // Forgets the list request so that Single finds the create request. From the get command onward
  // just the output is checked, so no further Clear is needed.
  platform_.Clear();
  platform_.On("POST", "/email/accounts", Reply::Json(201, R"({"id":"a3"})"));
  r = Run({"email", "create", "new@x.io"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"a3\"\n}\n");
  EXPECT_EQ(platform_.Single().body, R"({"address":"new@x.io"})");

  platform_.Clear();
  platform_.On("POST", "/email/accounts", Reply::Json(201, R"({"id":"a4"})"));
  r = Run({"email", "create", "n@x.io", "--display-name", "N & co"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform_.Single().body, R"({"address":"n@x.io","display_name":"N \u0026 co"})");

  platform_.On("GET", "/email/accounts/a1", Reply::Json(200, R"({"id":"a1"})"));
  r = Run({"email", "get", "a1"});
  EXPECT_EQ(r.out, "{\n  \"id\": \"a1\"\n}\n");

  platform_.On("DELETE", "/email/accounts/a1", Reply{204, "", {}});
  r = Run({"email", "delete", "a1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");

  platform_.On("DELETE", "/email/accounts/a1/inbox/m1", Reply::Json(404, R"({"error":"gone"})"));
  r = Run({"email", "delete-message", "a1", "m1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"gone\"\n}\n");
}

// Accounts are not tied to a project, so --project is an unknown flag here and stops the command
// before a request is sent.
TEST_F(EmailTest, GroupHasNoProjectFlag) {
  Login();
  RunResult r = Run({"email", "list", "--project", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: unknown flag: --project\n", 0), 0u) << r.err;
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(EmailTest, SendKeepsRecipientsAsTyped) {
  Login();
  platform_.On("POST", "/email/accounts/a1/send", Reply::Json(200, R"({"id":"m9"})"));
  RunResult r = Run({"email", "send", "a1", "--to", "Doe, Jane <j@x.io>", "--to", "k@x.io", "-s",
                     "Hi", "-b", "Body text"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"m9\"\n}\n");
  EXPECT_EQ(
      platform_.Single().body,
      R"({"body":"Body text","subject":"Hi","to":["Doe, Jane \u003cj@x.io\u003e","k@x.io"]})");

  platform_.Clear();
  platform_.On("POST", "/email/accounts/a1/send", Reply::Json(200, R"({"id":"m10"})"));
  // An empty --subject counts as given, so it satisfies the required flag and is sent as an empty
  // string.
  r = Run({"email", "send", "a1", "--to", "a@x.io", "--cc", "c@x.io", "--cc", "d@x.io", "--subject",
           "", "--body", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform_.Single().body,
            R"({"body":"b","cc":["c@x.io","d@x.io"],"subject":"","to":["a@x.io"]})");
}

// Missing flags are named together in alphabetical order: body, subject, to. Short forms count as
// set, which is why -s leaves body as the one flag missing in the second run.
TEST_F(EmailTest, MissingRequiredFlagsAreRefusedBeforeSending) {
  Login();
  RunResult r = Run({"email", "send", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: required flag(s) \"body\", \"subject\", \"to\" not set\n", 0), 0u)
      << r.err;
  r = Run({"email", "send", "a1", "--to", "x@y.z", "-s", "s"});
  EXPECT_EQ(r.err.rfind("Error: required flag(s) \"body\" not set\n", 0), 0u) << r.err;
  r = Run({"email", "reply", "a1", "m1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: required flag(s) \"body\" not set\n", 0), 0u) << r.err;
  r = Run({"email", "inbox", "a1", "--page", "two"});
  EXPECT_EQ(r.status, 1);
  // The expected prefix stops after the colon, so the wording of the number parser's own complaint
  // is not fixed.
  EXPECT_EQ(r.err.rfind("Error: invalid argument \"two\" for \"--page\" flag: ", 0), 0u) << r.err;
  // Covers the four runs above, since nothing clears the server between them.
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(EmailTest, ReplySendsTheBody) {
  Login();
  platform_.On("POST", "/email/accounts/a1/inbox/m1/reply", Reply::Json(200, R"({"ok":true})"));
  RunResult r = Run({"email", "reply", "a1", "m1", "-b", "Thanks!"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(platform_.Single().body, R"({"body":"Thanks!"})");
}

// Zero and negative values are left out of the query, so --page 0 --per-page -5 sends none.
// Numbers may be written in hexadecimal: 0x10 arrives as per_page=16.
TEST_F(EmailTest, InboxSendsOnlyPositivePagingParameters) {
  Login();
  platform_.On("GET", "/email/accounts/a1/inbox", Reply::Json(200, R"({"total":0,"page":1})"));
  struct Case {
    std::vector<std::string> flags;
    std::string query;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--page", "0", "--per-page", "-5"}, ""},
      {{"--page", "2"}, "page=2"},
      {{"--page", "3", "--per-page", "0x10"}, "page=3&per_page=16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Drops the recorded requests, but the reply registered before the loop must survive, because
    // it is not registered again.
    platform_.Clear();
    std::vector<std::string> args = {"email", "inbox", "a1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.raw_query, c.query);
    // With no parameters the target must not even end in a bare question mark.
    EXPECT_EQ(req.target.find('?') == std::string::npos, c.query.empty());
  }
}

// The sender falls back to from_address when from is null, as in m2, and to <nil> when both are
// missing. A subject that is empty or not a string, such as 7, shows as (no subject). The entry
// that is not an object is skipped, so four entries give three rows. The Total line repeats the
// server's 42 and does not count rows.
TEST_F(EmailTest, InboxPrintsHeaderAndRows) {
  Login();
  const std::string sixty(60, 's');
  platform_.On("GET", "/email/accounts/a1/inbox",
               Reply::Json(200, R"({"total":42,"page":1,
    "messages":[
      {"id":"m1","from":"Ann","from_address":"ann@x.io","subject":")" +
                                    sixty + R"(",
       "is_read":true,"received_at":"t1"},
      {"id":"m2","from":null,"from_address":"bob@x.io","subject":"","is_read":false},
      "not a message",
      {"id":3,"subject":7}]})"));
  RunResult r = Run({"email", "inbox", "a1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Subjects are cut to 50 characters in the table, so 10 of the 60 are lost and the SUBJECT
  // column is 50 wide.
  const std::string fifty(50, 's');
  EXPECT_EQ(
      r.out,
      "Total: 42  Page: 1\n"
      "ID  FROM      SUBJECT                                             READ   RECEIVED_AT\n"
      "--  --------  --------------------------------------------------  -----  -----------\n"
      "m1  Ann       " +
          fifty +
          "  true   t1         \n"
          "m2  bob@x.io  (no subject)                                        false  <nil>      \n"
          "3   <nil>     (no subject)                                        <nil>  <nil>      \n");
}

// A total that is not a number reads as 0, and 2.5 loses its fraction and prints as 2. A messages
// value that is an object, missing or in an unparsable body counts as an empty page. The header
// line is still printed, and the closing text differs between inbox and sent.
TEST_F(EmailTest, EmptyPagesSaySo) {
  Login();
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string body;
    std::string out;
  };
  const Case cases[] = {
      {{"email", "inbox", "a1"},
       "/email/accounts/a1/inbox",
       R"({"total":42,"page":1,"messages":[]})",
       "Total: 42  Page: 1\n(inbox empty)\n"},
      {{"email", "inbox", "a1"},
       "/email/accounts/a1/inbox",
       R"({"total":"x"})",
       "Total: 0  Page: 0\n(inbox empty)\n"},
      {{"email", "inbox", "a1"},
       "/email/accounts/a1/inbox",
       "not json",
       "Total: 0  Page: 0\n(inbox empty)\n"},
      {{"email", "sent", "a1"},
       "/email/accounts/a1/sent",
       R"({"total":2.5,"page":3,"messages":{}})",
       "Total: 2  Page: 3\n(no sent messages)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Several cases use the same inbox path, so each registration takes over from the one before.
    platform_.On("GET", c.path, Reply::Json(200, c.body));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }

  platform_.On("GET", "/email/accounts/a1/inbox", Reply::Text(500, "oops"));
  RunResult r = Run({"email", "inbox", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 500: oops\n");
}

// The recipients of s1 are joined with a comma and a space. In s2 the to field is a plain string
// and not an array, so its cell stays blank.
TEST_F(EmailTest, SentJoinsRecipientsAndCutsSubjects) {
  Login();
  // 49 ASCII bytes and a two-byte character: a 50-byte cut would split it.
  const std::string accented = std::string(49, 'a') + "\xC3\xA9" + "tail";
  platform_.On("GET", "/email/accounts/a1/sent", Reply::Json(200, R"({"total":2,"page":1,
    "messages":[
      {"id":"s1","to":["x@y.io","z@y.io"],"subject":")" + accented + R"(","received_at":"t"},
      {"id":"s2","to":"x@y.io"}]})"));
  RunResult r = Run({"email", "sent", "a1", "--page", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform_.Single().raw_query, "page=1");
  // The subject is 55 bytes long. Byte 50 is the first half of the accented character, so the cut
  // moves back to 49 and the output remains valid UTF-8.
  const std::string kept(49, 'a');
  EXPECT_EQ(
      r.out,
      "Total: 2  Page: 1\n"
      "ID  TO              SUBJECT                                            RECEIVED_AT\n"
      "--  --------------  -------------------------------------------------  -----------\n"
      "s1  x@y.io, z@y.io  " +
          kept +
          "  t          \n"
          "s2                  (no subject)                                       <nil>      \n");
}

// The subject is printed in full here, without the 50-byte cut of the tables. A missing to field
// drops the To line, while an empty list keeps it with no names; an empty cc drops the CC line.
// The plain text body is preferred, an empty one gives way to the HTML body as it stands, and with
// neither the output is (empty body).
TEST_F(EmailTest, ReadPrintsHeadersRuleAndBody) {
  Login();
  const std::string sixty(60, 's');
  struct Case {
    const char* name;
    std::string message;
    std::string out;
  };
  const Case cases[] = {
      {"full message",
       R"({"from":"Ann <ann@x.io>","to":["me@x.io","you@x.io"],"cc":["c@x.io"],"subject":")" +
           sixty +
           R"(","received_at":"2024-05-01","body_text":"Hello\nthere","body_html":"<p>x</p>"})",
       "From:    Ann <ann@x.io>\nTo:      me@x.io, you@x.io\nCC:      c@x.io\nSubject: " + sixty +
           "\nDate:    2024-05-01\n" + kRule + "\nHello\nthere\n"},
      {"address fallback, empty lists, HTML body",
       R"({"from":null,"from_address":"bob@x.io","to":[],"cc":[],"body_text":"","body_html":"<b>hi</b>"})",
       "From:    bob@x.io\nTo:      \nSubject: (no subject)\nDate:    <nil>\n" + kRule +
           "\n<b>hi</b>\n"},
      {"nothing at all", "{}",
       "From:    <nil>\nSubject: (no subject)\nDate:    <nil>\n" + kRule + "\n(empty body)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.On("GET", "/email/accounts/a1/inbox/m1", Reply::Json(200, c.message));
    RunResult r = Run({"email", "read", "a1", "m1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }

  // A failed read prints no header lines at all: stdout stays empty and the plain text body goes
  // to stderr after the status.
  platform_.On("GET", "/email/accounts/a1/inbox/m2", Reply::Text(404, "no such message"));
  RunResult r = Run({"email", "read", "a1", "m2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 404: no such message\n");

  // Both the account and the message id are needed, so one argument is refused.
  r = Run({"email", "read", "a1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: accepts 2 arg(s), received 1\n", 0), 0u) << r.err;
}

}  // namespace
}  // namespace zori::testing
