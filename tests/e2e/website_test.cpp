/*
 * Drives the `website` subcommands against the test platform and pins the path, body and signature
 * they send and how they render each kind of answer. Project-scoped paths take their segment from
 * the login, `proj1` unless a test passes another. Tests that loop over cases share one login and
 * platform, so they clear the platform before each pass.
 */
#include "support/e2e.h"

namespace zori::testing {
namespace {

class WebsiteTest : public E2eTest {};

TEST_F(WebsiteTest, CreateSendsNameAndDescription) {
  client::Credentials creds = Login();
  platform_.On("POST", "/projects/proj1/websites",
               Reply::Json(201, R"({"name":"blog","status":"building"})"));
  RunResult r = Run({"website", "create", "blog", "My <blog> & notes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"blog\",\n  \"status\": \"building\"\n}\n");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.body, R"({"description":"My \u003cblog\u003e \u0026 notes","name":"blog"})");
  EXPECT_TRUE(Signed(req, "/projects/proj1/websites", creds.PublicKey));

  r = Run({"website", "create", "blog"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: accepts 2 arg(s), received 1\n")) << r.err;
}

TEST_F(WebsiteTest, GetPrintsTheAnswerIndented) {
  client::Credentials creds = Login();
  platform_.On("GET", "/projects/proj1/websites/blog",
               Reply::Json(200, R"({"url":"https://blog.example","name":"blog"})"));
  RunResult r = Run({"website", "get", "blog"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"blog\",\n  \"url\": \"https://blog.example\"\n}\n");
  EXPECT_TRUE(Signed(platform_.Single(), "/projects/proj1/websites/blog", creds.PublicKey));
}

TEST_F(WebsiteTest, DeleteSaysWebsiteDeletedOnlyForNoContent) {
  Login();
  // Only an empty 204 gives the fixed message; a 200 or 404 with a body prints that body indented,
  // and the 404 also sets status 1.
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string out;
  } cases[] = {
      {"204", Reply{204, "", {}}, 0, "Website deleted\n"},
      {"200 with a body", Reply::Json(200, R"({"deleted":true})"), 0,
       "{\n  \"deleted\": true\n}\n"},
      {"404", Reply::Json(404, R"({"error":"no such website"})"), 1,
       "{\n  \"error\": \"no such website\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, requests from earlier cases would still be recorded and `Single()` would not
    // see just one.
    platform_.Clear();
    platform_.On("DELETE", "/projects/proj1/websites/blog", c.reply);
    RunResult r = Run({"website", "delete", "blog"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(platform_.Single().method, "DELETE");
  }
}

TEST_F(WebsiteTest, EditLinkPrintsTheUrlOrElseTheWholeBody) {
  client::Credentials creds = Login();
  // An empty url is still text, so it prints as a blank line. A number, a missing url or a body
  // that isn't JSON falls back to the body as received, not re-indented.
  struct Case {
    const char* name;
    std::string body;
    std::string out;
  } cases[] = {
      {"text url", R"({"url":"https://edit.example/t/abc","expires":1})",
       "https://edit.example/t/abc\n"},
      {"empty url", R"({"url":""})", "\n"},
      {"numeric url", R"({"url":42})", "{\"url\":42}\n"},
      {"no url", R"({"link":"x"})", "{\"link\":\"x\"}\n"},
      {"not json", "plain link text", "plain link text\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Clear();
    platform_.On("POST", "/projects/proj1/websites/blog/edit-link", Reply::Json(200, c.body));
    RunResult r = Run({"website", "edit-link", "blog"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.body, "");
    EXPECT_TRUE(Signed(req, "/projects/proj1/websites/blog/edit-link", creds.PublicKey));
  }
  // No `Clear()` here, so this reply has to replace the 200 left by the last case for the same
  // method and path.
  platform_.On("POST", "/projects/proj1/websites/blog/edit-link", Reply::Text(403, "forbidden"));
  RunResult r = Run({"website", "edit-link", "blog"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 403: forbidden\n");
}

TEST_F(WebsiteTest, ListPrintsATableAndIgnoresExtraArguments) {
  Login();
  platform_.On("GET", "/projects/proj1/websites",
               Reply::Json(200, R"([{"name":"blog","url":"https://b.example","status":"live",)"
                                R"("description":"notes","created_at":"2024-01-02"}])"));
  RunResult r = Run({"website", "list", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each column is as wide as its longest cell, header included, with two spaces between: URL gets
  // 17 from the address, STATUS gets 6 from its header.
  EXPECT_EQ(r.out,
            "NAME  URL                STATUS  DESCRIPTION  CREATED_AT\n"
            "----  -----------------  ------  -----------  ----------\n"
            "blog  https://b.example  live    notes        2024-01-02\n");
}

TEST_F(WebsiteTest, WithoutAProjectTheRequestGoesOutWithAnEmptySegment) {
  Login("alice", "");
  RunResult r = Run({"website", "get", "blog"});
  EXPECT_EQ(r.status, 1);
  // No reply was registered, so this is the test platform's own answer to an unknown path.
  EXPECT_EQ(r.out, "{\n  \"error\": \"not found\"\n}\n");
  EXPECT_EQ(platform_.Single().path, "/projects//websites/blog");
}

}  // namespace
}  // namespace zori::testing
