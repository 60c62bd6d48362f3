#include "commands/man_sections.h"

namespace zori::commands {
namespace {

using cli::ManSection;
using Examples = std::vector<std::pair<std::string, std::string>>;

ManSection ExamplesSection(Examples items) {
  return {.title = "Examples", .items = std::move(items), .style = ManSection::Style::kExamples};
}

ManSection ExitStatus() {
  return {.title = "Exit status",
          .items = {{"0", "The command did what was asked (or printed help)."},
                    {"1",
                     "Any failure: a usage error, a missing profile or project, a refused or "
                     "failed request, a file that could not be read or written. The reason "
                     "is written to standard error."}}};
}

}  // namespace

std::vector<cli::ManSection> RootManSections() {
  return {
      ExamplesSection({
          {"Register on a platform running on this machine, and check who you are:",
           "zori auth register alice alice@example.com --server http://127.0.0.1:9555"},
          {"", "zori auth whoami"},
          {"Keep a second identity in its own profile and use it for one command:",
           "zori --profile work auth login alice ./alice-key.pem --server http://127.0.0.1:9555"},
          {"", "zori --profile work project list"},
          {"Load completion for the running bash:", "source <(zori completion bash)"},
      }),
      ExitStatus(),
      {.title = "Environment",
       .items = {{"ZORI_PROFILE", "The credential profile to use when --profile is not given."},
                 {"ZORI_BASE_URL", "The platform's base URL when the profile gives none."},
                 {"ZORI_PROJECT_ID",
                  "The project when neither --project nor the profile names one."},
                 {"ZORI_DEBUG",
                  "When set to 1, every request, redirect and tunnel dial writes a line to "
                  "standard error before it is sent (\"zori: > \" with the method, URL, "
                  "profile and whether it is signed) and one when it ends (\"zori: < \" with "
                  "the status, body bytes read and milliseconds, or the error). Signatures "
                  "and keys are never shown."},
                 {"HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
                  "The proxy for requests, and the hosts reached directly; loopback addresses "
                  "never go through a proxy."},
                 {"SSL_CERT_FILE, SSL_CERT_DIR", "Trusted certificates, instead of the system's."},
                 {"XDG_CACHE_HOME",
                  "Where shell completion keeps the names it fetched, for 30 seconds, in "
                  "zori/ (default ~/.cache/zori)."}}},
      {.title = "Files",
       .items = {{"~/.zori/credentials.json", "The default profile."},
                 {"~/.zori/profiles/NAME.json", "The profile NAME."},
                 {".qorvprofile",
                  "Names the profile for commands run in its directory and below; the nearest "
                  "one above the working directory counts."},
                 {"~/.zori/backups/",
                  "Before auth register or auth login replaces a profile whose key differs, the "
                  "old file is kept here as PROFILE-TIME.json (TIME in UTC), mode 0600."},
                 {"~/.cache/zori/", "Names fetched for shell completion (see XDG_CACHE_HOME)."}}},
  };
}

std::map<std::string, std::vector<cli::ManSection>> GroupManSections() {
  std::map<std::string, Examples> examples = {
      {"admin",
       {{"Show the platform's figures:", "zori admin stats"},
        {"Let a named person join while registration is closed:",
         "zori admin referral create --note \"for Bob\" --expires 2027-01-31T00:00:00Z"},
        {"List the links not used yet:", "zori admin referral list --status active"}}},
      {"agent",
       {{"Create an agent that may use two skills from _skills/:",
         "zori agent create reviewer --type claude --skills lint,tests"},
        {"Give it a task on a branch, then read its runs:",
         "zori agent run reviewer \"Review the last commit\" --branch main"},
        {"", "zori agent runs reviewer"}}},
      {"audit",
       {{"The last 20 changes made by alice:", "zori audit list --actor alice -n 20"},
        {"Everything that touched services:", "zori audit list --resource-type service"}}},
      {"auth",
       {{"Register, then confirm the e-mail address with the code it was sent:",
         "zori auth register alice alice@example.com --server http://127.0.0.1:9555"},
        {"", "zori auth verify-email 123456"},
        {"Sign in on another machine with a saved key:",
         "zori auth login alice ./alice-key.pem --server http://127.0.0.1:9555"},
        {"Show who you are:", "zori auth whoami"}}},
      {"completion",
       {{"Load completion into the running shell:", "source <(zori completion bash)"},
        {"Install it for zsh, for every new shell:",
         "zori completion zsh > \"${fpath[1]}/_zori\""}}},
      {"cron",
       {{"Call a service's /cleanup every night at 03:00:",
         "zori cron create nightly \"0 3 * * *\" api --path /cleanup --method POST"},
        {"Give an agent a task every Monday:",
         "zori cron create weekly @weekly --type agent --agent reviewer --task \"Summarise the "
         "week\""},
        {"Run a job now and see its history:", "zori cron trigger JOB_ID"},
        {"", "zori cron runs JOB_ID"}}},
      {"db",
       {{"Create a table and add a row:",
         "zori db execute \"CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)\""},
        {"", "zori db execute \"INSERT INTO notes (body) VALUES ('hello')\""},
        {"Read it back:", "zori db query \"SELECT * FROM notes\""}}},
      {"domain",
       {{"Serve a service under a subdomain:",
         "zori domain create shop --type service --service api"},
        {"Point a subdomain at a tunnel instead:",
         "zori domain create dev --type tunnel --tunnel web"},
        {"Check a custom domain's DNS record:", "zori domain verify DOMAIN_ID"}}},
      {"email",
       {{"Create a mailbox and send from it:",
         "zori email create hello@example.com --display-name \"Hello Team\""},
        {"", "zori email send ACCOUNT_ID --to bob@example.com -s \"Hi\" -b \"First message\""},
        {"Read the inbox:", "zori email inbox ACCOUNT_ID"}}},
      {"file",
       {{"Upload a file and read it back:",
         "zori file upload ./report.pdf reports/2026/report.pdf"},
        {"", "zori file get reports/2026/report.pdf -o report-copy.pdf"},
        {"Write a file from standard input:", "echo hello | zori file edit notes/hello.txt"},
        {"List what lies under a prefix:", "zori file list --prefix reports/"}}},
      {"git",
       {{"Save the SSH identity and print the block for ~/.ssh/config:", "zori git config"},
        {"Clone a project's repository:", "zori git clone my-project"}}},
      {"health", {{"Check that the platform answers:", "zori health"}}},
      {"iam",
       {{"A role that may read everything under reports/:",
         "zori iam role create reader --ops read --resource \"reports/*\""},
        {"Grant it to a group and put bob in the group:", "zori iam group create readers"},
        {"", "zori iam group bind readers reader"},
        {"", "zori iam group add-member readers bob"},
        {"Ask whether the caller may do something:", "zori iam check read reports/q1.pdf"}}},
      {"kv",
       {{"Store a value for an hour, read it, count with it:",
         "zori kv set session:42 active --ttl 3600"},
        {"", "zori kv get session:42"},
        {"", "zori kv incr visits --by 5"},
        {"List the keys under a prefix:", "zori kv list --prefix session: -n 100"}}},
      {"profile",
       {{"See the profiles and which one is active:", "zori profile list"},
        {"Use the profile work for every command run in this directory:", "zori profile use work"},
        {"Show what a profile holds (without its key):", "zori profile show work"}}},
      {"project",
       {{"Create a project and make it the active one:",
         "zori project create shop -d \"The web shop\""},
        {"", "zori project use PROJECT_ID"},
        {"Add a member to another project:",
         "zori project add-member bob --role admin --project PROJECT_ID"}}},
      {"queue",
       {{"Create a queue, push a message, take it and acknowledge it:",
         "zori queue create jobs --visibility 60"},
        {"", "zori queue push jobs '{\"task\":\"resize\"}'"},
        {"", "zori queue receive jobs"},
        {"", "zori queue ack jobs MESSAGE_ID"},
        {"List the messages that failed for good:", "zori queue messages jobs --status dead"}}},
      {"registry",
       {{"Push an image saved with docker save:", "zori registry push-tar ./app.tar app --tag v1"},
        {"See its tags:", "zori registry get app"}}},
      {"service",
       {{"Run an image as a public service on port 8080:",
         "zori service create api nginx:1.27 -p 8080 --access public -e MODE=production"},
        {"Follow what it did:", "zori service logs api -n 50"},
        {"A token for a private service, valid ten minutes:", "zori service token api --ttl 600"}}},
      {"tunnel",
       {{"Expose a server running on this machine:",
         "zori tunnel create web --address 127.0.0.1:5000"},
        {"", "zori tunnel connect --tunnel web"}}},
      {"user",
       {{"Change your e-mail address:", "zori user update --email alice@example.org"},
        {"Replace your public key:", "zori user update --public-key-file ./new-key.pub"}}},
      {"website",
       {{"Describe a website and have it built:",
         "zori website create blog \"A blog about sourdough baking\""},
        {"", "zori website get blog"}}},
  };
  std::map<std::string, std::vector<cli::ManSection>> out;
  for (auto& [group, items] : examples) {
    out[group] = {ExamplesSection(std::move(items)), ExitStatus()};
  }
  out["tunnel"].push_back(
      {.title = "Environment",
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
            "too, behind its cookie."}}});
  return out;
}

}  // namespace zori::commands
