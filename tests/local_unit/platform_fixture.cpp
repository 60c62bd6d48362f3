/*
 * Opens a Platform over the fixture's temporary directory and puts project rows straight into its
 * database; OpenPlatform must succeed before AddProject, which works through platform_.
 */
#include "local_unit/platform_fixture.h"

#include <utility>

#include "local/api/groups.h"

namespace zori::local {

void PlatformFixture::OpenPlatform(Routes routes, std::shared_ptr<const Clock> clock) {
  auto opened = Platform::Open(dir_.path());
  ASSERT_TRUE(opened) << opened.error().message;
  platform_ = std::move(*opened);
  // The clock goes in before Migrate, so whatever reads the time while tables are made sees the
  // test's clock.
  if (clock) platform_->SetClock(std::move(clock));
  if (routes == Routes::kAll) {
    RegisterAll(router_, *platform_);
    auto migrated = platform_->Migrate();
    ASSERT_TRUE(migrated) << migrated.error().message;
  }
}

void PlatformFixture::AddProject(const std::string& id, const std::string& name) {
  auto added = platform_->db().Exec(
      "INSERT INTO projects (id, name, slug, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      {id, name, name, "2026-12-15T00:00:00Z", "2026-12-15T00:00:00Z"});
  ASSERT_TRUE(added) << added.error().message;
}

}  // namespace zori::local
