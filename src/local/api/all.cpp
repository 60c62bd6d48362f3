#include "local/api/groups.h"

#include <stdexcept>
#include <string>

namespace zori::local {

void RegisterAll(Router& router, Platform& platform) {
  RegisterHealth(router, platform);
  RegisterAuth(router, platform);
  RegisterAdmin(router, platform);
  RegisterProjects(router, platform);
  RegisterKv(router, platform);
  RegisterDb(router, platform);
  RegisterFiles(router, platform);
  RegisterRepo(router, platform);
  RegisterQueues(router, platform);
  RegisterAudit(router, platform);
  RegisterTunnels(router, platform);
  RegisterDomains(router, platform);
  RegisterWebsites(router, platform);
  RegisterCron(router, platform);
  RegisterAgents(router, platform);
  RegisterEmail(router, platform);
  RegisterIam(router, platform);
  RegisterServices(router, platform);
  RegisterRegistry(router, platform);

  // Project SQL and uploads may run for seconds, and a key's value may be
  // large enough to take a while to parse, store or send; they run on the
  // worker threads so that the network thread keeps answering everyone
  // else, and the workers are shared out between users.
  static constexpr std::pair<const char*, const char*> kSlow[] = {
      {"GET", "/projects/{project}/kv"},
      {"GET", "/projects/{project}/kv/{key...}"},
      {"PUT", "/projects/{project}/kv/{key...}"},
      {"POST", "/projects/{project}/kv/{key...}"},
      {"DELETE", "/projects/{project}/kv/{key...}"},
      {"POST", "/projects/{project}/db/query"},
      {"POST", "/projects/{project}/db/execute"},
      {"POST", "/projects/{project}/files/{path...}"},
      {"PUT", "/projects/{project}/files/{path...}"},
      {"PUT", "/projects/{project}/repo/files/{path...}"},
      {"POST", "/projects/{project}/registry/push"},
  };
  for (const auto& [method, pattern] : kSlow) {
    if (!router.RunOnWorkers(method, pattern)) {
      throw std::logic_error(std::string("no route ") + method + " " + pattern);
    }
  }
}

}  // namespace zori::local
