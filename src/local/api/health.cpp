/*
 * Answers GET /health on a public route by running a real query, counting the rows of `users`, and
 * turns the reply into a 503 carrying the database's message when that query fails.
 */
#include "local/api/groups.h"

namespace zori::local {

void RegisterHealth(Router& router, Platform& platform) {
  router.Add(
      "GET", "/health",
      [&platform](Call&) -> Result<Reply> {
        // The answer says whether the store answers, not just the socket.
        auto users = platform.db().SelectInt("SELECT count(*) FROM users");
        output::Object health{{"service", output::Value("zori-local")},
                              {"version", output::Value(ZORI_VERSION)},
                              {"time", output::Value(platform.NowText())}};
        // Only the query's success matters here: the count is dropped, so an empty table still
        // reports "ok".
        if (!users) {
          health["status"] = output::Value("error");
          health["error"] = output::Value(users.error().message);
          return Reply::Json(503, output::Value(std::move(health)));
        }
        health["status"] = output::Value("ok");
        health["database"] = output::Value("ok");
        return Reply::Json(output::Value(std::move(health)));
      },
      Admission::kPublic);
}

}  // namespace zori::local
