/*
 * Hands the same router and platform to one register function per API group; the groups keep
 * references to the platform in their route handlers, so it has to live as long as the router
 * serves requests.
 */
#include "local/api/groups.h"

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
}

}  // namespace zori::local
