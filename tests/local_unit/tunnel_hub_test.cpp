// The tunnel hub in process: connectors are fake links that record what
// the hub sends them and whether it closed them.

#include "local/tunnel_hub.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "output/json.h"
#include "support/manual_clock.h"

namespace zori::local {
namespace {

// Close only records the reason and does not detach the link, so what the hub does with its own
// state after closing a link is entirely the hub's doing.
class FakeLink : public TunnelLink {
 public:
  void Send(std::string message) override { sent.push_back(std::move(message)); }
  void Close(std::string_view reason) override { closes.emplace_back(reason); }

  // The id of the last request sent on this link.
  std::string LastId() const {
    // An empty id stands for both "nothing was sent" and "what was sent is not JSON", so compare
    // it with a real id rather than with another LastId().
    if (sent.empty()) return "";
    auto parsed = output::ParseJSON(sent.back());
    return parsed ? parsed->GetString("id") : "";
  }

  std::vector<std::string> sent;
  std::vector<std::string> closes;
};

// A connector's answer to request `id`.
std::string Answer(const std::string& id, int status, std::string_view body,
                   std::string_view headers = "{}") {
  // The id and the headers go into the message as they are, without escaping: the id must need
  // none, and `headers` must already be a JSON object. The body may hold any bytes, as it is
  // encoded.
  return R"({"id":")" + id + R"(","status":)" + std::to_string(status) + R"(,"headers":)" +
         std::string(headers) + R"(,"body":")" + Base64Encode(body) + R"("})";
}

// Gives an empty string when the body is not JSON, so a test that expects a text fails instead of
// crashing.
std::string ErrorText(const Reply& reply) {
  auto parsed = output::ParseJSON(reply.body);
  return parsed ? parsed->GetString("error") : "";
}

class TunnelHubTest : public ::testing::Test {
 protected:
  // The hub gets the manual clock before any link attaches, which makes connected_at a value the
  // tests can write out.
  TunnelHubTest() { hub_.SetClock(clock_); }

  // The link comes back even when the hub refuses it, so that a test can look at what was done to
  // it; attached_ok_ tells how the latest attach went.
  std::shared_ptr<FakeLink> Attach(const std::string& user, bool take_over = false,
                                   const TunnelKey& key = {"prj_1", "web"}) {
    auto link = std::make_shared<FakeLink>();
    attached_ok_ = hub_.Attach(key, link, "127.0.0.1", user, take_over);
    return link;
  }

  // Relays one request; the answer, once there, lands in `*answer`.
  Result<std::string> Relay(std::optional<Reply>* answer, const TunnelKey& key = {"prj_1", "web"}) {
    RelayRequest request{.method = "GET",
                         .path = "/x",
                         .query = "",
                         .headers = {},
                         .body = "",
                         .client_ip = "127.0.0.1",
                         .host = "127.0.0.1"};
    // The callback writes through `answer`, which must stay alive for as long as the request is
    // pending. The result is the request's id, or an error when there is no connector to send it
    // to, in which case the test reads that error and not `*answer`.
    return hub_.Relay(key, request, [answer](Reply reply) { *answer = std::move(reply); });
  }

  // 1700000000000 ms after the epoch is 2023-11-14T22:13:20Z, the time the connected_at checks
  // start from.
  std::shared_ptr<testing::ManualClock> clock_ =
      std::make_shared<testing::ManualClock>(1'700'000'000'000);
  TunnelHub hub_;
  bool attached_ok_ = false;
};

TEST_F(TunnelHubTest, TheNewestConnectorTakesRequestsAndTheOlderTakesOverWhenItGoes) {
  auto first = Attach("usr_a");
  clock_->Advance(60'000);
  auto second = Attach("usr_a");
  ASSERT_TRUE(attached_ok_);
  // The second link attached 60000 ms after the first, so 22:13:20 has become 22:14:20: the status
  // tells of the newest link.
  EXPECT_EQ(hub_.Status({"prj_1", "web"})->connected_at, "2023-11-14T22:14:20Z");

  std::optional<Reply> answer;
  ASSERT_TRUE(Relay(&answer));
  EXPECT_TRUE(first->sent.empty());
  ASSERT_EQ(second->sent.size(), 1u);

  // The older link was kept all along, so the tunnel stays up, and its status goes back to the
  // time when that link attached.
  hub_.Detach(second.get());
  EXPECT_EQ(hub_.Status({"prj_1", "web"})->connected_at, "2023-11-14T22:13:20Z");
  ASSERT_TRUE(Relay(&answer));
  EXPECT_EQ(first->sent.size(), 1u);
  EXPECT_TRUE(first->closes.empty());
  EXPECT_TRUE(second->closes.empty()) << "a link that detaches itself is not closed again";
}

TEST_F(TunnelHubTest, ADetachedConnectorsRequestsAreAnsweredWith502AndTheReason) {
  auto link = Attach("usr_a");
  std::optional<Reply> with_reason, without_reason;
  ASSERT_TRUE(Relay(&with_reason));
  hub_.Detach(link.get(), "read: connection reset");
  // The answer is given before Detach returns, so nothing has to be waited for.
  ASSERT_TRUE(with_reason);
  EXPECT_EQ(with_reason->status, 502);
  EXPECT_EQ(ErrorText(*with_reason),
            "the tunnel's connector went away before answering: read: connection reset");
  EXPECT_EQ(hub_.pending(), 0u);

  auto again = Attach("usr_a");
  ASSERT_TRUE(Relay(&without_reason));
  hub_.Detach(again.get());
  ASSERT_TRUE(without_reason);
  EXPECT_EQ(ErrorText(*without_reason), "the tunnel's connector went away before answering");

  // Nothing attached now: the caller hears how to start a connector.
  auto none = Relay(&without_reason);
  // Relay itself fails here, so there is no id and nothing stays pending.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 502);
  EXPECT_EQ(none.error().message,
            "tunnel web has no connector; start one with: zori tunnel connect --tunnel web");
  hub_.Detach(again.get());  // harmless when no longer attached
}

// Walks through a refused attach, a second link of the same user and then a take-over. A refusal
// must change nothing for the links and requests already there; a take-over must close all the
// links of the user who held the tunnel.
TEST_F(TunnelHubTest, AnotherUsersConnectorIsRefusedUnlessItTakesOver) {
  auto alice = Attach("usr_a");
  std::optional<Reply> pending;
  ASSERT_TRUE(Relay(&pending));

  auto refused = Attach("usr_b", /*take_over=*/false);
  EXPECT_FALSE(attached_ok_);
  EXPECT_TRUE(alice->closes.empty());
  EXPECT_FALSE(pending);
  EXPECT_EQ(hub_.Status({"prj_1", "web"})->user_id, "usr_a");

  // The same user's second connector is no take-over.
  auto alice_again = Attach("usr_a", /*take_over=*/false);
  EXPECT_TRUE(attached_ok_);

  auto bob = Attach("usr_b", /*take_over=*/true);
  EXPECT_TRUE(attached_ok_);
  const std::string why = "the tunnel was taken over by another user's connector";
  EXPECT_EQ(alice->closes, std::vector<std::string>{why});
  EXPECT_EQ(alice_again->closes, std::vector<std::string>{why});
  // The take-over also ends the request waiting on alice's link, and the caller is told the same
  // reason that the link was closed with.
  ASSERT_TRUE(pending);
  EXPECT_EQ(ErrorText(*pending), "the tunnel's connector went away before answering: " + why);
  EXPECT_EQ(hub_.Status({"prj_1", "web"})->user_id, "usr_b");

  // Another tunnel of the project is nobody's business here.
  auto other = Attach("usr_a", false, {"prj_1", "api"});
  EXPECT_TRUE(attached_ok_);
  // Ownership is kept per tunnel: usr_a may hold "api" while usr_b holds "web" in the same
  // project.
  EXPECT_TRUE(bob->closes.empty());
}

TEST_F(TunnelHubTest, OnlyTheAskedLinkAnswersAndEachRequestOnce) {
  auto first = Attach("usr_a", false, {"prj_1", "web"});
  auto second = Attach("usr_a", false, {"prj_1", "api"});
  std::optional<Reply> web, api;
  auto web_id = Relay(&web, {"prj_1", "web"});
  auto api_id = Relay(&api, {"prj_1", "api"});
  ASSERT_TRUE(web_id && api_id);
  // Ids differ across tunnels, so one can never stand for requests on two links.
  EXPECT_NE(*web_id, *api_id);
  EXPECT_EQ(first->LastId(), *web_id);

  // Another connector's answer, an unknown id and non-answers are dropped.
  hub_.Received(second.get(), Answer(*web_id, 200, "wrong link"));
  hub_.Received(first.get(), Answer("req_unknown", 200, "nobody asked"));
  hub_.Received(first.get(), "not json");
  hub_.Received(first.get(), R"({"status":200})");
  EXPECT_FALSE(web);
  // Both requests still wait, which shows that a dropped message does not use up the request it
  // named.
  EXPECT_EQ(hub_.pending(), 2u);

  // Answers come in any order.
  hub_.Received(second.get(), Answer(*api_id, 201, "api", R"({"X-Kind":"api"})"));
  hub_.Received(first.get(), Answer(*web_id, 200, "web"));
  ASSERT_TRUE(web && api);
  EXPECT_EQ(web->body, "web");
  EXPECT_EQ(api->status, 201);
  EXPECT_EQ(api->body, "api");
  EXPECT_EQ(api->headers, (std::vector<std::pair<std::string, std::string>>{{"X-Kind", "api"}}));

  // A second answer to the same id finds nothing waiting.
  web.reset();
  hub_.Received(first.get(), Answer(*web_id, 200, "again"));
  EXPECT_FALSE(web);
  EXPECT_EQ(hub_.pending(), 0u);
}

// After Cancel the callback must not run again, since its caller may be gone. Both things that
// would otherwise call it are tried: a late answer, and the detach that answers pending requests
// with 502.
TEST_F(TunnelHubTest, ACancelledRequestIsNeverAnswered) {
  auto link = Attach("usr_a");
  std::optional<Reply> answer;
  auto id = Relay(&answer);
  ASSERT_TRUE(id);
  hub_.Cancel(*id);
  EXPECT_EQ(hub_.pending(), 0u);
  hub_.Received(link.get(), Answer(*id, 200, "late"));
  hub_.Detach(link.get(), "gone");
  EXPECT_FALSE(answer);
}

TEST_F(TunnelHubTest, AnswersOverTheLimitBecome502) {
  hub_.set_answer_limit(8);
  // A message needs more room than the body it carries: 8 bytes take 12 characters of Base64, and
  // the JSON around them comes on top.
  EXPECT_GT(hub_.message_limit(), 8u);
  auto link = Attach("usr_a");
  std::optional<Reply> fits, over;
  auto fits_id = Relay(&fits);
  auto over_id = Relay(&over);
  ASSERT_TRUE(fits_id && over_id);
  // The limit counts decoded bytes and includes its own value, so 8 bytes pass and 9 do not.
  hub_.Received(link.get(), Answer(*fits_id, 200, "12345678"));
  hub_.Received(link.get(), Answer(*over_id, 200, "123456789"));
  ASSERT_TRUE(fits && over);
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->body, "12345678");
  EXPECT_EQ(over->status, 502);
  EXPECT_EQ(ErrorText(*over),
            "the tunnel's connector sent an answer that cannot be passed on: body too large");
}

// The body is decoded straight out of the message when it is a plain
// string; every form of answer must read as the plain JSON reading would.
TEST(DecodeRelayAnswerTest, ReadsTheBodyWhereItLiesOrTheSlowWay) {
  // Each refusal starts with this text; the cases give only the reason that follows.
  const std::string bad = "the tunnel's connector sent an answer that cannot be passed on: ";
  struct Case {
    std::string message;
    int status;
    std::string body;  // or the error's reason after `bad`
  };
  // All cases are decoded with a limit of 4 bytes. "aGk=" gives 2 and fits, while eight characters
  // with one "=" give 5 and do not. Members named "body" inside the headers, or "Body" in another
  // case, must not be taken for the body, and a 204 drops the body it came with.
  const Case cases[] = {
      {R"({"id":"a","status":200,"headers":{"Content-Type":"text/plain"},"body":"aGk="})", 200,
       "hi"},
      {R"({"body":"aGk=","id":"a","status":201})", 201, "hi"},
      {R"({ "id" : "a" , "status" : 200 , "body" : "aG
k=" })",
       200, "hi"},
      {R"({"id":"a","status":200,"body":"aGk="})", 200, "hi"},
      {R"({"id":"a","status":200,"headers":{"body":"eWVz"},"body":"aGk="})", 200, "hi"},
      {R"({"id":"a","status":200,"Body":"eWVz","body":"aGk="})", 200, "hi"},
      // A connector that hides a second body behind an escaped key is read
      // the slow way, as the parser reads it: the later member wins.
      {R"({"id":"a","status":200,"body":"eWVz","bo\u0064y":"aGk="})", 200, "hi"},
      {R"({"id":"a","status":200,"body":""})", 200, ""},
      {R"({"id":"a","status":204,"body":"aGk="})", 204, ""},
      {R"({"id":"a","status":200,"body":"!!"})", 502, "body is not Base64"},
      {R"({"id":"a","status":200,"body":5})", 502, "bad body"},
      {R"({"id":"a","status":200,"body":"aGVsbG8="})", 502, "body too large"},
      {R"({"id":"a","status":99,"body":"aGk="})", 502, "bad status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto answer = DecodeRelayAnswer(c.message, 4);
    // An answer that cannot be used still yields its id along with a 502, so the request waiting
    // for it can be ended instead of hanging.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, "a");
    EXPECT_EQ(answer->second.status, c.status);
    // Here 502 stands for a refused answer, so it selects whether the error text or the body is
    // compared. A case with a genuine 502 from the connector would not fit this table.
    EXPECT_EQ(c.status == 502 ? ErrorText(answer->second) : answer->second.body,
              c.status == 502 ? bad + c.body : c.body);
  }
  // With no id, no object or a message cut off before its closing brace, there is no request to
  // answer, so nothing is returned at all.
  for (const char* text : {R"({"status":200,"body":"aGk="})", "[]", R"({"id":"a","body":"aGk=")"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeRelayAnswer(text, 4));
  }
}

// The relay writes its message by hand around the body's Base64; it must
// be exactly what the canonical writer makes of the same request.
TEST(EncodeRelayRequestTest, IsTheCanonicalJsonOfTheRequest) {
  // The bodies vary the Base64 ending: none for the empty one, two "=" for 1 byte, no padding for
  // 6 bytes, and two again for 100000, which is 3 x 33333 + 1. The 6 has to be given because the
  // text starts with a zero byte.
  for (std::string body :
       {std::string(), std::string("a"), std::string("\0\xff<>&\"", 6), std::string(100000, 'z')}) {
    RelayRequest request{.method = "PUT",
                         .path = "/a b/<c>",
                         .query = "q=\"1\"&x=<y>",
                         .headers = {{"X-Thing", "v\\w"}, {"Content-Type", "text/plain"}},
                         .body = body,
                         .client_ip = "127.0.0.1",
                         .host = "web--prj_1.localhost"};
    output::Object headers;
    // The headers pass through the same ForwardHeaders the relay uses, so this test checks how
    // they are written and not which ones are forwarded.
    for (auto& [name, value] : ForwardHeaders(request)) headers.emplace(name, output::Value(value));
    std::string want = output::WriteCompact(output::Value(output::Object{
        {"id", output::Value("req_1")},
        {"method", output::Value("PUT")},
        {"path", output::Value("/a b/<c>")},
        {"query", output::Value("q=\"1\"&x=<y>")},
        {"headers", output::Value(std::move(headers))},
        {"body", output::Value(Base64Encode(body))},
    }));
    // The whole text is compared, so the order of members, the spacing and the escaping of
    // characters such as quotes and "<" must all agree with the writer.
    EXPECT_EQ(EncodeRelayRequest("req_1", request), want);
  }
}

// The three links separate the two scopes: "api" shares the project with the closed tunnel, and
// "elsewhere" shares only its name.
TEST_F(TunnelHubTest, ClosingATunnelOrProjectDropsItsConnectors) {
  auto web = Attach("usr_a", false, {"prj_1", "web"});
  auto api = Attach("usr_a", false, {"prj_1", "api"});
  auto elsewhere = Attach("usr_a", false, {"prj_2", "web"});
  std::optional<Reply> answer;
  ASSERT_TRUE(Relay(&answer, {"prj_1", "web"}));

  hub_.Close({"prj_1", "web"});
  EXPECT_EQ(web->closes, std::vector<std::string>{"the tunnel was deleted"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(ErrorText(*answer),
            "the tunnel's connector went away before answering: the tunnel was deleted");
  // Closing forgets the tunnel's links as well, so it has no status any more, although FakeLink
  // never detached itself.
  EXPECT_FALSE(hub_.Status({"prj_1", "web"}));

  // Only links still attached in prj_1 are closed, with a reason of their own; prj_2 keeps its
  // tunnel of the same name.
  hub_.CloseProject("prj_1");
  EXPECT_EQ(api->closes, std::vector<std::string>{"the project was deleted"});
  EXPECT_TRUE(elsewhere->closes.empty());
  EXPECT_TRUE(hub_.Status({"prj_2", "web"}));
}

// A link whose send fails at once detaches itself, as the server's does;
// the request is answered and the hub is left consistent.
TEST_F(TunnelHubTest, ALinkThatFailsWhileSendingAnswersTheRequest) {
  class FailingLink : public TunnelLink {
   public:
    explicit FailingLink(TunnelHub& hub) : hub_(hub) {}
    // This calls back into the hub while its Relay is still sending. The hub must therefore have
    // registered the request before it calls Send, and must not rely on the link or the request
    // being there afterwards.
    void Send(std::string) override { hub_.Detach(this, "write: broken pipe"); }
    void Close(std::string_view) override {}
    TunnelHub& hub_;
  };
  auto link = std::make_shared<FailingLink>(hub_);
  ASSERT_TRUE(hub_.Attach({"prj_1", "web"}, link, "127.0.0.1", "usr_a", false));
  std::optional<Reply> answer;
  // Relay still counts as successful: the failure reaches the caller through the callback, which
  // has already run when Relay returns.
  ASSERT_TRUE(Relay(&answer));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 502);
  // Neither the request nor the link may be left behind, or the tunnel would look connected with
  // nobody to answer.
  EXPECT_EQ(hub_.pending(), 0u);
  EXPECT_FALSE(hub_.Status({"prj_1", "web"}));
}

}  // namespace
}  // namespace zori::local
