// E-mail against the real local platform: mail between local accounts is
// delivered, mail to outside addresses is kept but said to be undelivered,
// and an account is its owner's alone.

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "local/local_platform.h"
#include "output/json.h"

namespace zori::testing {
namespace {

class EmailTest : public LocalTest {
 protected:
  void SetUp() override { Register("alice"); }

  // Creates an account and returns its id, which the other commands take in place of the address.
  // An empty profile means the default one, alice's; --display-name is passed only when there is a
  // name.
  std::string NewAccount(const std::string& address, const std::string& profile = "",
                         const std::string& name = "") {
    std::vector<std::string> args{"email", "create", address};
    if (!name.empty()) args.insert(args.end(), {"--display-name", name});
    return Json(args, profile).GetString("id");
  }

  // The id in the first row of an inbox or sent listing.
  static std::string FirstId(const std::string& listing) {
    // A row starts with its id, so the newline before msg_ skips the lines above the rows. The id
    // is taken as 20 characters, msg_ and 16 more; a change in its length would break this.
    // Without a row the result is empty.
    size_t row = listing.find("\nmsg_");
    return row == std::string::npos ? "" : listing.substr(row + 1, 20);
  }
};

TEST_F(EmailTest, MailBetweenLocalAccountsIsDeliveredReadAndRepliedTo) {
  std::string mine = NewAccount("alice@dev.test", "", "Alice A");
  Register("bob", "bob");
  std::string bobs = NewAccount("bob@dev.test", "bob");

  output::Value sent = Json({"email", "send", mine, "--to", "BOB@dev.test", "--cc",
                             "carol@elsewhere.example", "-s", "Hello", "-b", "Line one\nLine two"});
  // One of the two recipients is local, hence partly; with none local the status is not_delivered,
  // with all local delivered.
  EXPECT_EQ(sent.GetString("status"), "partly_delivered");
  const output::Array& delivery = sent["delivery"].as_array();
  ASSERT_EQ(delivery.size(), 2u);
  EXPECT_EQ(delivery[0].GetString("status"), "delivered");
  EXPECT_EQ(delivery[1].GetString("address"), "carol@elsewhere.example");
  EXPECT_EQ(delivery[1].GetString("status"), "not_delivered");
  EXPECT_NE(delivery[1].GetString("reason").find("sends no mail"), std::string::npos);

  Restart();
  RunResult inbox = Ok({"email", "inbox", bobs}, "bob");
  EXPECT_TRUE(inbox.out.starts_with("Total: 1  Page: 1\nID  ")) << inbox.out;
  // The subject column is at least seven wide: Hello is padded by two, and two more spaces divide
  // the columns, which makes four. Re: Hello, nine long, has only the dividing two.
  EXPECT_NE(inbox.out.find("Alice A <alice@dev.test>  Hello    false"), std::string::npos)
      << inbox.out;
  std::string id = FirstId(inbox.out);
  RunResult read = Ok({"email", "read", bobs, id}, "bob");
  EXPECT_TRUE(
      read.out.starts_with("From:    Alice A <alice@dev.test>\n"
                           "To:      BOB@dev.test\n"
                           "CC:      carol@elsewhere.example\n"
                           "Subject: Hello\n"
                           "Date:    "))
      << read.out;
  EXPECT_TRUE(read.out.ends_with(std::string(60, '-') + "\nLine one\nLine two\n")) << read.out;
  // Reading marked it read.
  EXPECT_NE(Ok({"email", "inbox", bobs}, "bob").out.find("Hello    true"), std::string::npos);
  EXPECT_EQ(Json({"email", "get", bobs}, "bob")["unread"], output::Value(0.0));

  // Neither recipient nor subject is given: the reply goes to the sender of the message, and Re:
  // is put before its subject.
  output::Value reply = Json({"email", "reply", bobs, id, "-b", "Thanks"}, "bob");
  EXPECT_EQ(reply.GetString("subject"), "Re: Hello");
  EXPECT_EQ(reply.GetString("status"), "delivered");
  RunResult back = Ok({"email", "inbox", mine});
  EXPECT_NE(back.out.find("bob@dev.test  Re: Hello  false"), std::string::npos) << back.out;
  RunResult sent_list = Ok({"email", "sent", mine});
  EXPECT_NE(sent_list.out.find("  BOB@dev.test  Hello    20"), std::string::npos) << sent_list.out;

  EXPECT_EQ(Json({"email", "delete-message", bobs, id}, "bob")["deleted"], output::Value(true));
  EXPECT_EQ(Ok({"email", "inbox", bobs}, "bob").out, "Total: 0  Page: 1\n(inbox empty)\n");
  // The sender's copy is the sender's own.
  EXPECT_NE(Ok({"email", "sent", mine}).out.find("Hello"), std::string::npos);
}

TEST_F(EmailTest, OutsideMailIsKeptButNotDelivered) {
  std::string mine = NewAccount("me@dev.test");
  // An empty subject is allowed and listed as (no subject).
  output::Value sent =
      Json({"email", "send", mine, "--to", "someone@example.org", "--subject", "", "--body", "hi"});
  EXPECT_EQ(sent.GetString("status"), "not_delivered");
  EXPECT_NE(sent.GetString("note").find("sends no outside mail"), std::string::npos);
  RunResult list = Ok({"email", "sent", mine});
  EXPECT_NE(list.out.find("someone@example.org  (no subject)"), std::string::npos) << list.out;
  EXPECT_EQ(Ok({"email", "inbox", mine}).out, "Total: 0  Page: 1\n(inbox empty)\n");
}

// The caught messages in the outbox (verification mail aside).
std::vector<std::string> CaughtFiles(const std::string& outbox) {
  std::vector<std::string> names;
  // With an error code the iterator for a missing directory is simply the end, so an outbox not
  // yet made gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(outbox, ec)) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".eml" && name.find("Z-verify_") == std::string::npos) {
      names.push_back(name);
    }
  }
  return names;
}

TEST_F(EmailTest, OutsideMailIsCaughtAsOneFileAMailReaderOpens) {
  std::string mine = NewAccount("me@dev.test", "", "Zoë Dev");
  Register("bob", "bob");
  std::string bobs = NewAccount("bob@dev.test", "bob");
  // The text is hard to encode: letters outside ASCII, quotes, a subject part that already looks
  // like an encoded word and must not be decoded, and 100 equals signs. In quoted-printable = is
  // the escape character and becomes three characters, so that line would grow to 300, far over
  // the limit of 76, and would have to be folded.
  output::Value sent =
      Json({"email", "send", mine, "--to", "bob@dev.test", "--to", "out@example.org", "--cc",
            "cc@example.net", "-s", "Grüße = \"quoted\" =?UTF-8?B?eA==?=", "-b",
            "Line one\nLine two é\n" + std::string(100, '=') + "\nend"});
  // The answer is what it was before mail was caught.
  EXPECT_EQ(sent.GetString("status"), "partly_delivered");
  EXPECT_TRUE(Ok({"email", "inbox", bobs}, "bob").out.starts_with("Total: 1 "))
      << "delivered locally";

  std::vector<std::string> caught = CaughtFiles(data_ / "outbox");
  // One file per message, not per recipient, though two of the three addresses are outside.
  ASSERT_EQ(caught.size(), 1u);
  // The whole name must match: date and time in UTC, then the id that send returned.
  EXPECT_TRUE(std::regex_match(caught[0],
                               std::regex(R"(\d{8}T\d{6}Z-)" + sent.GetString("id") + R"(\.eml)")))
      << caught[0];
  std::string path = data_ / ("outbox/" + caught[0]);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Python's mail parser reads it back as it was sent.
  RunOptions python;
  python.program = "/usr/bin/python3";
  // The default policy decodes the headers, so they print as plain text, and get_content decodes
  // the body. Line ends are turned from CRLF to LF before the comparison.
  RunResult parsed = RunProcess(
      {"-c",
       "import email, sys\n"
       "from email import policy\n"
       "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)\n"
       "for h in ('From', 'To', 'Cc', 'Subject'): print(h + ': ' + str(m[h]))\n"
       "print(m.get_content_type())\n"
       "print(m.get_content().replace('\\r\\n', '\\n'), end='')\n",
       path},
      python);
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.out,
            "From: Zoë Dev <me@dev.test>\n"
            "To: bob@dev.test, out@example.org\n"
            "Cc: cc@example.net\n"
            "Subject: Grüße = \"quoted\" =?UTF-8?B?eA==?=\n"
            "text/plain\n"
            "Line one\nLine two é\n" +
                std::string(100, '=') + "\nend\n");

  // Mail between local accounts alone is not caught.
  Json({"email", "send", mine, "--to", "bob@dev.test", "-s", "local", "-b", "x"});
  EXPECT_EQ(CaughtFiles(data_ / "outbox").size(), 1u);
}

TEST_F(EmailTest, InboxPagesNewestFirst) {
  std::string mine = NewAccount("me@dev.test");
  for (const char* subject : {"one", "two", "three"}) {
    Json({"email", "send", mine, "--to", "me@dev.test", "-s", subject, "-b", "x"});
  }
  // Newest first with two a page, page 1 holds three and two, page 2 holds one; Total stays 3 on
  // both.
  RunResult first = Ok({"email", "inbox", mine, "--per-page", "2"});
  EXPECT_TRUE(first.out.starts_with("Total: 3  Page: 1\n")) << first.out;
  EXPECT_LT(first.out.find("three"), first.out.find("two"));
  EXPECT_EQ(first.out.find("one"), std::string::npos) << first.out;
  RunResult second = Ok({"email", "inbox", mine, "--per-page", "2", "--page", "2"});
  EXPECT_TRUE(second.out.starts_with("Total: 3  Page: 2\n")) << second.out;
  EXPECT_NE(second.out.find("one"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("two"), std::string::npos) << second.out;
  EXPECT_EQ(Ok({"email", "inbox", mine, "--page", "9"}).out, "Total: 3  Page: 9\n(inbox empty)\n");
}

TEST_F(EmailTest, AccountsAreTheirOwnersAlone) {
  std::string mine = NewAccount("alice@dev.test");
  Json({"email", "send", mine, "--to", "alice@dev.test", "-s", "secret", "-b", "x"});
  // A real message id, so that bob's read, reply and delete-message are refused for the account
  // and not for an unknown message.
  std::string message = FirstId(Ok({"email", "inbox", mine}).out);
  Register("bob", "bob");
  EXPECT_EQ(Ok({"email", "list"}, "bob").out, "(no results)\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"email", "get", mine},
           {"email", "send", mine, "--to", "bob@dev.test", "-s", "forged", "-b", "x"},
           {"email", "inbox", mine},
           {"email", "read", mine, message},
           {"email", "reply", mine, message, "-b", "x"},
           {"email", "delete-message", mine, message},
           {"email", "delete", mine},
       }) {
    SCOPED_TRACE(args[1]);
    RunResult r = Zori(args, "bob");
    EXPECT_EQ(r.status, 1);
    // The error may be in out or in err depending on the command, so both are searched.
    EXPECT_NE((r.out + r.err).find("account not found: " + mine), std::string::npos)
        << r.out << r.err;
  }
  // The address is taken, whatever its case.
  RunResult taken = Zori({"email", "create", "Alice@DEV.test"}, "bob");
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.out.find("address already in use"), std::string::npos) << taken.out;
  // Nothing above changed alice's mail.
  output::Value account = Json({"email", "get", mine});
  // The mail alice sent herself counts once in the inbox and once as sent; the delete below counts
  // both copies, which gives 2.
  EXPECT_EQ(account["inbox"], output::Value(1.0));
  EXPECT_EQ(account["sent"], output::Value(1.0));

  output::Value deleted = Json({"email", "delete", mine});
  EXPECT_EQ(deleted["messages"], output::Value(2.0));
  EXPECT_EQ(Ok({"email", "list"}).out, "(no results)\n");
}

TEST_F(EmailTest, BadRequestsAreRefused) {
  std::string mine = NewAccount("me@dev.test");
  // A space, a second @ and a missing @ are all refused. A comma does not split one --to into two
  // addresses; more recipients take a --to each.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"email", "create", "not-an-address"},
           {"email", "create", "two@at@dev.test"},
           {"email", "create", "a b@dev.test"},
           {"email", "send", mine, "--to", "x@dev.test, y@dev.test", "-s", "s", "-b", "b"},
           {"email", "send", mine, "--to", "nobody", "-s", "s", "-b", "b"},
       }) {
    SCOPED_TRACE(args[2] + " " + args.back());
    RunResult r = Zori(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not an e-mail address"), std::string::npos) << r.out << r.err;
  }
  // In a mail header the line break would start a line of its own, here Bcc, so such a subject is
  // refused with the same message that states its length.
  RunResult header =
      Zori({"email", "send", mine, "--to", "x@dev.test", "-s", "a\r\nBcc: y", "-b", "b"});
  EXPECT_EQ(header.status, 1);
  EXPECT_NE(header.out.find("subject is up to"), std::string::npos) << header.out;
  RunResult missing = Zori({"email", "read", mine, "msg_0000"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("message not found: msg_0000"), std::string::npos) << missing.err;
  // None of the refused sends left a copy behind.
  EXPECT_EQ(Ok({"email", "sent", mine}).out, "Total: 0  Page: 1\n(no sent messages)\n");
}

}  // namespace
}  // namespace zori::testing
