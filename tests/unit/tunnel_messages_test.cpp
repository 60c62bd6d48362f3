#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "client/keys.h"
#include "output/json.h"
#include "tunnel/gzip.h"
#include "tunnel/messages.h"

namespace zori::tunnel {
namespace {

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// "hello, gzip", "second" and "named" (the last with a file name in its
// header), as the gzip tool writes them.
const std::string kHelloGz = Bytes(
    {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7,
     0x51, 0x48, 0xaf, 0xca, 0x2c, 0x00, 0x00, 0x4a, 0x9b, 0xb1, 0x5c, 0x0b, 0x00, 0x00, 0x00});
const std::string kSecondGz =
    Bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x2b, 0x4e, 0x4d,
           0xce, 0xcf, 0x4b, 0x01, 0x00, 0x69, 0x11, 0x1f, 0xb6, 0x06, 0x00, 0x00, 0x00});
const std::string kNamedGz =
    Bytes({0x1f, 0x8b, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0x6e, 0x6f,
           0x74, 0x65, 0x2e, 0x74, 0x78, 0x74, 0x00, 0xcb, 0x4b, 0xcc, 0x4d, 0x4d,
           0x01, 0x00, 0x87, 0xcc, 0xe0, 0x71, 0x05, 0x00, 0x00, 0x00});

TEST(TunnelRequestDecode, ReadsAllFieldsInAnyLetterCase) {
  auto req = DecodeTunnelRequest(
      R"({"ID":"r1","Method":"POST","PATH":"/a","query":"x=1","Headers":{"X-A":"1","b":""},)"
      R"("body":"aGk=","extra":[1,2]})");
  ASSERT_TRUE(req) << req.error().message;
  EXPECT_EQ(req->ID, "r1");
  EXPECT_EQ(req->Method, "POST");
  EXPECT_EQ(req->Path, "/a");
  EXPECT_EQ(req->Query, "x=1");
  EXPECT_EQ(req->Headers, (std::map<std::string, std::string>{{"X-A", "1"}, {"b", ""}}));
  EXPECT_EQ(req->Body, "aGk=");
}

TEST(TunnelRequestDecode, MissingAndNullFieldsStayEmpty) {
  for (const char* text : {"{}", R"({"id":null,"headers":null})", "null"}) {
    SCOPED_TRACE(text);
    auto req = DecodeTunnelRequest(text);
    ASSERT_TRUE(req) << req.error().message;
    EXPECT_EQ(req->ID, "");
    EXPECT_TRUE(req->Headers.empty());
  }
}

TEST(TunnelRequestDecode, WrongTypesMakeTheMessageUndecodable) {
  for (const char* text :
       {R"({"path":5})", R"({"id":true})", R"({"headers":[]})", R"({"headers":{"a":1}})",
        R"({"body":{}})", "[]", R"("text")", "not json", R"({"id":"x"} trailing)", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeTunnelRequest(text));
  }
}

// The connector decodes a body straight out of its message; whatever the
// message looks like, it must read it as the plain JSON reading would.
TEST(TunnelRequestDecode, TheBodyDecodedInPlaceMatchesTheJsonReading) {
  for (std::string message : {
           std::string(R"({"id":"r1","method":"POST","path":"/x","body":"aGVsbG8="})"),
           std::string(R"({ "BODY" : "aGVs\r\nbG8=" , "id" : "r2" })"),
           std::string(R"({"headers":{"body":"bm8="},"body":"eWVz","id":"r3"})"),
           std::string(R"({"body":"aGVsbG8\u003d","id":"escaped"})"),
           std::string(R"({"body":"aGk=","Body":"eWVz"})"),
           std::string(R"({"body":"!!not base64","id":"r4"})"),
           std::string(R"({"body":null,"query":"a=\"}\""})"),
           std::string(R"({"body":"aGk=","method":7})"),
           std::string(R"({"body":"aGk=")"),
           std::string(R"([1,2])"),
       }) {
    SCOPED_TRACE(message);
    std::string body = "left over";
    auto fast = DecodeTunnelRequest(message, body);
    auto slow = DecodeTunnelRequest(message);
    ASSERT_EQ(fast.has_value(), slow.has_value());
    if (!slow) continue;
    auto want = Base64Decode(slow->Body, Base64Reading::kTolerant);
    EXPECT_EQ(body, want ? *want : "");
    EXPECT_EQ(fast->Body, "");
    EXPECT_EQ(fast->ID, slow->ID);
    EXPECT_EQ(fast->Method, slow->Method);
    EXPECT_EQ(fast->Query, slow->Query);
    EXPECT_EQ(fast->Headers, slow->Headers);
  }
}

TEST(TunnelListDecode, ReadsNamesAndAddresses) {
  auto list = DecodeTunnelList(
      R"([{"name":"web","redirect_address":"127.0.0.1:5000","connected":true},null,)"
      R"({"NAME":"api","Redirect_Address":"localhost:8080"}])");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "web");
  EXPECT_EQ((*list)[0].RedirectAddress, "127.0.0.1:5000");
  EXPECT_EQ((*list)[1].Name, "");
  EXPECT_EQ((*list)[2].Name, "api");
  EXPECT_EQ((*list)[2].RedirectAddress, "localhost:8080");
}

TEST(TunnelListDecode, NullIsEmptyAndOtherShapesFail) {
  auto empty = DecodeTunnelList("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{}", "json: cannot unmarshal object into a list of tunnels"},
      {"[1]", "json: cannot unmarshal number into value of type tunnelInfo"},
      {R"([{"name":7}])",
       "json: cannot unmarshal number into field tunnelInfo.name of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto list = DecodeTunnelList(c.body);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, c.error);
  }
  EXPECT_FALSE(DecodeTunnelList("<html>"));
}

TEST(TunnelResponseEncode, WritesKeysInProtocolOrderWithCanonicalEscaping) {
  tunnelResponse r;
  r.ID = "a<b>&\"c\"";
  r.Status = 201;
  r.Headers = {{"Z-Last", "1"}, {"Content-Type", "text/html; a=<x>"}};
  r.Body = "aGk=";
  EXPECT_EQ(
      EncodeTunnelResponse(r),
      R"({"id":"a\u003cb\u003e\u0026\"c\"","status":201,)"
      R"("headers":{"Content-Type":"text/html; a=\u003cx\u003e","Z-Last":"1"},"body":"aGk="})");
  EXPECT_EQ(EncodeTunnelResponse(tunnelResponse{}),
            R"({"id":"","status":0,"headers":{},"body":""})");
}

// A local answer's bytes are encoded into the message as it is written:
// the same message as from their Base64.
TEST(TunnelResponseEncode, BytesAreWrittenAsTheirBase64) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  for (const std::string& bytes : {std::string("h"), std::string("hi!"), all}) {
    tunnelResponse raw{.ID = "r", .Status = 200, .Headers = {{"A", "b"}}, .raw = bytes};
    tunnelResponse text{
        .ID = "r", .Status = 200, .Headers = {{"A", "b"}}, .Body = Base64Encode(bytes)};
    EXPECT_EQ(EncodeTunnelResponse(raw), EncodeTunnelResponse(text));
  }
}

TEST(ErrResponse, BodyIsValidJsonWhateverTheMessageHolds) {
  std::string msg = "Local service unreachable: Get \"http://x/a\\b\": <bad>\n\ttab\x01";
  tunnelResponse r = errResponse("id9", 502, msg);
  EXPECT_EQ(r.ID, "id9");
  EXPECT_EQ(r.Status, 502);
  EXPECT_EQ(r.Headers, (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
  auto body = Base64Decode(r.Body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            "{\"error\":\"Local service unreachable: Get \\\"http://x/a\\\\b\\\": <bad>\\n\\ttab"
            "\\u0001\"}");
  auto parsed = output::ParseJSON(*body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["error"].as_string(), msg);
  EXPECT_EQ(parsed->as_object().size(), 1u);
}

TEST(Gunzip, DecodesMembersAndChecksThem) {
  EXPECT_EQ(Gunzip(kHelloGz, 100).value(), "hello, gzip");
  EXPECT_EQ(Gunzip(kNamedGz, 100).value(), "named");
  EXPECT_EQ(Gunzip(kHelloGz + kSecondGz, 100).value(), "hello, gzipsecond");
  EXPECT_EQ(Gunzip("", 100).value(), "");

  std::string bad_crc = kHelloGz;
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  struct Case {
    std::string name;
    std::string data;
    std::string error;
    uint64_t limit = 100;
  } cases[] = {
      {"not gzip", "plain text", "gzip: invalid header"},
      {"trailing garbage", kHelloGz + "x", "gzip: invalid header"},
      {"truncated body", kHelloGz.substr(0, 15), "unexpected EOF"},
      {"truncated trailer", kHelloGz.substr(0, kHelloGz.size() - 3), "unexpected EOF"},
      {"bad checksum", bad_crc, "gzip: invalid checksum"},
      // "hello, gzip" is 11 bytes; the second member's 6 take it to 17.
      {"one byte over the limit", kHelloGz, "body limit exceeded", 10},
      {"over the limit in a later member", kHelloGz + kSecondGz, "body limit exceeded", 16},
  };
  EXPECT_EQ(Gunzip(kHelloGz + kSecondGz, 17).value(), "hello, gzipsecond");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Gunzip(c.data, c.limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }
}

}  // namespace
}  // namespace zori::tunnel
