#pragma once

// A Platform opened on a data directory of its own, for the tests of the
// server's core in process.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "local/clock.h"
#include "local/platform.h"
#include "local/router.h"
#include "support/process.h"

namespace zori::local {

class PlatformFixture : public ::testing::Test {
 protected:
  enum class Routes { kNone, kAll };

  // Opens the platform on dir_, reading `clock` when one is given; with
  // Routes::kAll every route group is registered on router_ and its tables
  // are made. Fails the test when any of it does not work, so call it as
  // ASSERT_NO_FATAL_FAILURE(OpenPlatform(...)).
  void OpenPlatform(Routes routes = Routes::kNone, std::shared_ptr<const Clock> clock = nullptr);

  // A project row `id`, named and slugged `name`.
  void AddProject(const std::string& id, const std::string& name);

  testing::TempDir dir_;
  std::unique_ptr<Platform> platform_;
  Router router_;
};

}  // namespace zori::local
