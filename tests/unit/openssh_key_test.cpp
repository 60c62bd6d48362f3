#include "commands/openssh_key.h"
#include "base/pem.h"

#include <gtest/gtest.h>

#include <string>

#include "client/keys.h"

namespace zori::commands {
namespace {

// Reads the SSH wire format back, independently of the writer.
struct Reader {
  std::string_view data;
  bool ok = true;

  uint32_t U32() {
    if (data.size() < 4) {
      ok = false;
      return 0;
    }
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
    uint32_t v = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    data.remove_prefix(4);
    return v;
  }
  std::string Str() {
    uint32_t n = U32();
    if (!ok || data.size() < n) {
      ok = false;
      return "";
    }
    std::string s(data.substr(0, n));
    data.remove_prefix(n);
    return s;
  }
};

client::PrivateKey FixedKey() {
  std::string seed;
  for (int i = 0; i < 32; ++i) seed += static_cast<char>(i);
  return client::KeyFromSeed(seed);
}

std::string DecodeFile(const std::string& pem) {
  PemBlock block;
  EXPECT_TRUE(DecodePEM(pem, &block));
  EXPECT_EQ(block.type, "OPENSSH PRIVATE KEY");
  return block.bytes;
}

TEST(OpenSSHKey, WritesOneUnencryptedKeyFieldByField) {
  client::PrivateKey key = FixedKey();
  std::string pem = MarshalOpenSSHPrivateKey(key, "zodador", 0xdeadbeef);
  std::string file = DecodeFile(pem);

  std::string_view magic("openssh-key-v1\0", 15);
  ASSERT_EQ(file.substr(0, magic.size()), magic);
  Reader r{std::string_view(file).substr(magic.size())};
  EXPECT_EQ(r.Str(), "none");  // cipher
  EXPECT_EQ(r.Str(), "none");  // kdf
  EXPECT_EQ(r.Str(), "");      // kdf options
  EXPECT_EQ(r.U32(), 1u);

  std::string expected_public =
      std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(key.Public());
  EXPECT_EQ(r.Str(), expected_public);

  std::string section = r.Str();
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(section.size() % 8, 0u);

  Reader s{section};
  EXPECT_EQ(s.U32(), 0xdeadbeefu);
  EXPECT_EQ(s.U32(), 0xdeadbeefu);
  EXPECT_EQ(s.Str(), "ssh-ed25519");
  EXPECT_EQ(s.Str(), std::string(key.Public()));
  std::string secret = s.Str();
  EXPECT_EQ(secret, std::string(key.Seed()) + std::string(key.Public()));
  EXPECT_EQ(s.Str(), "zodador");
  ASSERT_TRUE(s.ok);
  // Padding counts up from 1 and stops at the block boundary.
  EXPECT_LT(s.data.size(), 8u);
  for (size_t i = 0; i < s.data.size(); ++i) {
    EXPECT_EQ(static_cast<uint8_t>(s.data[i]), i + 1) << "padding byte " << i;
  }
}

TEST(OpenSSHKey, PemBodyIsInLinesOf64) {
  std::string pem = MarshalOpenSSHPrivateKey(FixedKey(), "zodador", 7);
  ASSERT_TRUE(pem.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  ASSERT_TRUE(pem.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
  std::string_view body(pem);
  body.remove_prefix(body.find('\n') + 1);
  body.remove_suffix(std::string_view("-----END OPENSSH PRIVATE KEY-----\n").size());
  std::vector<size_t> lengths;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    ASSERT_NE(nl, std::string_view::npos);
    lengths.push_back(nl);
    body.remove_prefix(nl + 1);
  }
  ASSERT_GE(lengths.size(), 2u);
  for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 64u);
  EXPECT_GT(lengths.back(), 0u);
  EXPECT_LE(lengths.back(), 64u);
}

TEST(OpenSSHKey, CheckNumbersAreEqualWithinAFileAndRandomAcrossFiles) {
  client::PrivateKey key = FixedKey();
  auto checks = [&](const std::string& pem) {
    std::string file = DecodeFile(pem);
    Reader r{std::string_view(file).substr(15)};
    r.Str();
    r.Str();
    r.Str();
    r.U32();
    r.Str();
    std::string section = r.Str();
    Reader s{section};
    uint32_t a = s.U32();
    uint32_t b = s.U32();
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(a, b);
    return a;
  };
  // Two draws of 32 random bits agree once in four billion runs.
  EXPECT_NE(checks(MarshalOpenSSHPrivateKey(key, "zodador")),
            checks(MarshalOpenSSHPrivateKey(key, "zodador")));
}

}  // namespace
}  // namespace zori::commands
