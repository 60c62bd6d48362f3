/*
 * Builds the `tunnel` command group. List, create, get, update and delete resolve the project,
 * send one request and show the answer, while connect collects what the long-running connector
 * needs and then hands over to it. The path helpers at the top are shared by all of them.
 * RegisterTunnel binds each handler to its arguments, flags and completion, and the handlers rely
 * on those declarations: they index args and read flags by name without checking again.
 */
#include "client/credentials.h"
#include "client/keys.h"
#include "commands/common.h"
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"
#include "tunnel/connector.h"
#include "tunnel/messages.h"

namespace zori::commands {
namespace {

// The collection path, used as it is by list, create and connect and extended by TunnelPath.
// Project "p1" gives "/projects/p1/tunnels".
std::string TunnelsPath(const std::string& project) { return "/projects/" + project + "/tunnels"; }

// One tunnel's path: project "p1" and name "web" give "/projects/p1/tunnels/web".
std::string TunnelPath(const std::string& project, const std::string& name) {
  return TunnelsPath(project) + "/" + name;
}

// Request and CheckResponse can each fail, and both have to pass before there is a body to parse
// into rows.
void RunTunnelList(cli::Command&, const cli::Args&) {
  std::string project = RequireProject();
  auto response = OrDie(client::Request("GET", TunnelsPath(project)));
  std::string body = OrDie(client::CheckResponse(response));
  // An answer that is not a list shows as no rows.
  output::PrintTable(output::ParseJSONArray(body), {"name", "redirect_address", "connected",
                                                    "connected_at", "client_ip", "created_at"});
}

// args[0] exists because the command is registered with ExactArgs(1). The address flag is marked
// required there too, so no check for a missing one is made here, unlike in RunTunnelUpdate.
void RunTunnelCreate(cli::Command& cmd, const cli::Args& args) {
  std::string project = RequireProject();
  output::Object body{{"name", output::Value(args[0])},
                      {"redirect_address", output::Value(cmd.GetString("address"))}};
  auto response =
      OrDie(client::Request("POST", TunnelsPath(project), client::RequestBody::Json(body)));
  PrintJSON(response);
}

void RunTunnelGet(cli::Command&, const cli::Args& args) {
  std::string project = RequireProject();
  auto response = OrDie(client::Request("GET", TunnelPath(project, args[0])));
  PrintJSON(response);
}

// Sends only the address, the one property this command can change.
void RunTunnelUpdate(cli::Command& cmd, const cli::Args& args) {
  std::string project = RequireProject();
  const std::string& address = cmd.GetString("address");
  // The flag's default is the empty string, so leaving --address out and passing an empty value
  // look the same. Both end here with a note and no request.
  if (address.empty()) {
    Note("Nothing to update.\n");
    return;
  }
  output::Object body{{"redirect_address", output::Value(address)}};
  auto response = OrDie(
      client::Request("PATCH", TunnelPath(project, args[0]), client::RequestBody::Json(body)));
  PrintJSON(response);
}

// The delete goes out at once, without a prompt, and the answer is printed like that of the other
// calls.
void RunTunnelDelete(cli::Command&, const cli::Args& args) {
  std::string project = RequireProject();
  auto response = OrDie(client::Request("DELETE", TunnelPath(project, args[0])));
  PrintJSON(response);
}

// Start-up of the connector: every failure here ends the process before a
// single tunnel is dialled.
void runTunnelConnect(const std::string& filterName) {
  // Read before the credentials and the network, so a setting that cannot be used stops the
  // command before any request is made.
  auto observe = tunnel::ObserveSettingsFromEnvironment();
  if (!observe) Die("Error: " + observe.error().message);
  // Loaded here explicitly because the credentials themselves, and the private key in them, are
  // needed further down for the connector.
  auto creds = client::LoadCredentials();
  if (!creds) Die("Not logged in: " + creds.error().message);
  std::string project = OrDie(client::ResolveProject(projectFlag));

  auto response = client::Request("GET", TunnelsPath(project));
  if (!response) Die("Failed to list tunnels: " + response.error().message);
  // Both this failure and the one above carry the same prefix: to the user each means that the
  // list could not be had.
  auto body = client::CheckResponse(*response);
  if (!body) Die("Failed to list tunnels: " + body.error().message);
  // An answer that does not decode is fatal here, while `tunnel list` shows it as no rows.
  // Treating it as empty would report "No tunnels found" for a project that may have some.
  auto tunnels = tunnel::DecodeTunnelList(*body);
  if (!tunnels) Die("Failed to parse tunnels: " + tunnels.error().message);
  // Keeps exact matches only. With tunnels web and api, the filter "web" leaves one entry and the
  // filter "we" leaves none. An empty filter skips the step and keeps them all.
  if (!filterName.empty()) {
    std::erase_if(*tunnels, [&](const tunnel::tunnelInfo& t) { return t.Name != filterName; });
  }
  // Reached both when the project has no tunnels and when the filter matched none of them; the
  // message is the same.
  if (tunnels->empty()) {
    Die("No tunnels found. Create one with: zori tunnel create <name> --address <host:port>");
  }
  // The PEM text is parsed once, and the resulting key serves all the tunnels passed to
  // RunTunnels.
  auto key = client::ParsePrivateKeyPEM(creds->PrivateKey);
  if (!key) Die("Failed to parse private key: " + key.error().message);

  // The count is taken after filtering, so it is the number of tunnels about to be dialled.
  Print("Connecting " + std::to_string(tunnels->size()) + " tunnel(s)...\n");
  // RunTunnels is long-running, so without the flush this line could sit in the output buffer
  // while the connector works.
  FlushOut();
  tunnel::RunTunnels(*creds, *key, project, *tunnels, *observe);
}

// Adapts the command signature: the flag's value, empty when not given, becomes the filter.
void RunTunnelConnect(cli::Command& cmd, const cli::Args&) {
  runTunnelConnect(cmd.GetString("tunnel"));
}

constexpr const char* kConnectLong =
    "Authenticates with the server, lists all tunnels for the active project,\n"
    "and opens a WebSocket connection for each one. Inbound HTTP requests are\n"
    "forwarded to the configured redirect_address on the local machine.\n"
    "\n"
    "Use --tunnel to connect only a single named tunnel.";

}  // namespace

// Flags are attached to the reference Add returns and read back by the same names in the handlers
// ("address", "tunnel"), so a renamed flag has to change in both places.
void RegisterTunnel(cli::Command& root) {
  cli::Command& group = root.Add({.use = "tunnel", .short_help = "Tunnel management"});
  // Set once on the group, since all its subcommands work on a project.
  addProjectFlag(group);

  group.Add({.use = "list", .short_help = "List tunnels"}, RunTunnelList);

  // No completion for the name here, unlike get, update and delete: a tunnel to be created is not
  // yet among the existing names.
  cli::Command& create = group.Add(
      {.use = "create <name>", .short_help = "Create a tunnel", .args = cli::ExactArgs(1)},
      RunTunnelCreate);
  create.String("address", 0, "", "Local address to forward traffic to (e.g. 127.0.0.1:5000)");
  create.MarkRequired("address");

  group.Add({.use = "get <name>",
             .short_help = "Get a tunnel",
             .args = cli::ExactArgs(1),
             .arg_values = {TunnelNames()}},
            RunTunnelGet);

  cli::Command& update = group.Add({.use = "update <name>",
                                    .short_help = "Update a tunnel",
                                    .args = cli::ExactArgs(1),
                                    .arg_values = {TunnelNames()}},
                                   RunTunnelUpdate);
  // Not marked required, because RunTunnelUpdate answers a missing address with a note of its own.
  update.String("address", 0, "", "New local redirect address");

  group.Add({.use = "delete <name>",
             .short_help = "Delete a tunnel",
             .args = cli::ExactArgs(1),
             .arg_values = {TunnelNames()}},
            RunTunnelDelete);

  cli::Command& connect =
      group.Add({.use = "connect",
                 .short_help = "Connect tunnels to local services (long-running daemon)",
                 .long_help = kConnectLong},
                RunTunnelConnect);
  // The empty default is what runTunnelConnect takes as "no filter", so it must stay empty for a
  // plain `tunnel connect` to serve the whole project.
  connect.String("tunnel", 0, "", "Connect only this tunnel (default: all tunnels in project)")
      .CompleteWith(TunnelNames());

  // Passed as a function, so the page text is put together when it is called and not while the
  // commands are registered.
  group.SetManSections([] {
    return GroupManSections(
        {{"Expose a server running on this machine:",
          "zori tunnel create web --address 127.0.0.1:5000"},
         {"", "zori tunnel connect --tunnel web"}},
        {{.title = "Environment",
          .items = {
              {"ZORI_TUNNEL_INSPECT",
               "HOST:PORT on a loopback address (127.0.0.1, [::1] or localhost; port 0 picks a "
               "free one). tunnel connect serves a web inspector there and writes its address, "
               "with a key, on one line of standard error beginning \"Inspector: \". Opening it "
               "trades the key for a cookie. It lists the requests relayed on each tunnel, newest "
               "first and as they arrive, shows each one's headers and bodies (Authorization, "
               "Cookie, Set-Cookie and Proxy-Authorization values hidden until revealed) and "
               "replays a request to the local service, as recorded or edited. The same list is "
               "JSON at /api/requests, and one request at /api/requests/ID, with the cookie "
               "zori_inspect_PORT=KEY."},
              {"ZORI_TUNNEL_INSPECT_MAX_REQUESTS",
               "How many requests the inspector keeps (default 500); the oldest go first."},
              {"ZORI_TUNNEL_INSPECT_MAX_BODY_MB",
               "How many mebibytes of bodies the inspector keeps (default 32); the oldest "
               "requests go first."},
              {"ZORI_TUNNEL_METRICS",
               "HOST:PORT on a loopback address where /metrics answers in the Prometheus text "
               "format: requests per tunnel and status class, requests in flight, body bytes in "
               "and out, dial attempts, dial failures, reconnects, whether each tunnel is "
               "connected, and a histogram of the local service's answer times. Its address is "
               "written on standard error beginning \"Metrics: \". The inspector serves /metrics "
               "too, behind its cookie."}}}});
  });
}

}  // namespace zori::commands
