#pragma once

// The route groups of the local platform, one source each. A group adds
// its routes to the router and its tables to the platform's schema.

#include <string>

#include "local/platform.h"
#include "local/router.h"

namespace zori::local {

void RegisterHealth(Router& router, Platform& platform);
void RegisterAuth(Router& router, Platform& platform);  // /auth/* and /users/me
void RegisterAdmin(Router& router, Platform& platform);
void RegisterProjects(Router& router, Platform& platform);
void RegisterKv(Router& router, Platform& platform);
void RegisterDb(Router& router, Platform& platform);
void RegisterFiles(Router& router, Platform& platform);  // also the tables of RegisterRepo
void RegisterRepo(Router& router, Platform& platform);
void RegisterQueues(Router& router, Platform& platform);
void RegisterAudit(Router& router, Platform& platform);
void RegisterTunnels(Router& router, Platform& platform);  // also the public /t/ paths
void RegisterDomains(Router& router, Platform& platform);
void RegisterWebsites(Router& router, Platform& platform);
void RegisterCron(Router& router, Platform& platform);
void RegisterAgents(Router& router, Platform& platform);  // also /projects/{project}/skills
void RegisterEmail(Router& router, Platform& platform);
void RegisterIam(Router& router, Platform& platform);
void RegisterServices(Router& router, Platform& platform);
void RegisterRegistry(Router& router, Platform& platform);  // also /auth/registry-token

// Every group, in the order above.
void RegisterAll(Router& router, Platform& platform);

// Creates a project with `owner` as its owner (inside the caller's
// transaction) and records it; the project as the API shows it. A user's
// default project (made at sign-up) takes its slug from the user name.
enum class ProjectKind { kOrdinary, kDefault };
Result<output::Value> CreateProject(Platform& platform, const Call& call, const User& owner,
                                    const std::string& name, const std::string& description,
                                    ProjectKind kind);

}  // namespace zori::local
