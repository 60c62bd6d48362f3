#include <gtest/gtest.h>

#include "commands/registry.h"

namespace zori::commands {
namespace {

TEST(RegistryHost, IsTheBaseUrlWithoutItsScheme) {
  struct Case {
    const char* base_url;
    std::string host;
  } cases[] = {
      {"https://api.example.net", "api.example.net"},
      {"http://10.0.0.5:9555", "10.0.0.5:9555"},
      {"https://api.example.net/v1", "api.example.net/v1"},
      {"api.example.net:443", "api.example.net:443"},
      {"ftp://x", "ftp://x"},
      // Only a scheme, or nothing at all: the platform's public host.
      {"https://", ZORI_PUBLIC_HOST},
      {"", ZORI_PUBLIC_HOST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    EXPECT_EQ(RegistryHostFor(c.base_url), c.host);
  }
}

}  // namespace
}  // namespace zori::commands
