#include "client/credentials.h"
#include "client/http.h"
#include "commands/common.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

void RunHealth(cli::Command&, const cli::Args&) {
  auto creds = OrDie(client::LoadCredentials());
  // The health check is unsigned and goes to the base URL as typed.
  client::HttpRequest req;
  req.method = "GET";
  req.url = OrDie(client::ParseUrl(creds.BaseURL + "/health"));
  req.timeout = client::kHealthTimeout;
  auto response = OrDie(client::Send(std::move(req)));
  PrintJSON(response);
}

}  // namespace

void RegisterHealth(cli::Command& root) {
  root.Add({.use = "health", .short_help = "Platform health check"}, RunHealth).SetManSections([] {
    return GroupManSections({{"Check that the platform answers:", "zori health"}});
  });
}

}  // namespace zori::commands
