// The dashboard's pages over the platform database: projects and members,
// keys and values, queues, tunnels, cron jobs and the audit log.

#include <ctime>
#include <mutex>

#include "local/api/cron_schedule.h"
#include "local/api/fields.h"
#include "local/dashboard/html.h"
#include "local/dashboard/pages.h"

namespace zori::local::dashboard {

using output::Object;
using output::Value;

namespace {

Value Text(std::string_view text) { return Value(text); }
Value Int(int64_t n) { return Value(n); }

// A string is taken as its bare characters; every other kind of value goes through output::Render.
std::string Str(const Value& v) { return v.is_string() ? v.as_string() : output::Render(v); }

// A page of a listing: the rows of `rows` up to kPageSize, and whether
// there were more (the statement asks for one row beyond the page).
bool TrimPage(Rows& rows) {
  // The statements ask for kPageSize + 1 rows. Getting the extra one proves that a next page
  // exists without a count query; it is then cut off, so it appears only on that page.
  bool more = rows.rows.size() > static_cast<size_t>(kPageSize);
  if (more) rows.rows.resize(static_cast<size_t>(kPageSize));
  return more;
}

// Page 1 starts at row 0 and page 3 at 2 * kPageSize. PageNumber returns at least 1, so the offset
// cannot be negative.
int64_t Offset(const Call& call) { return (PageNumber(call) - 1) * kPageSize; }

Result<Reply> Shown(std::string_view title,
                    const std::vector<std::pair<std::string, std::string>>& trail,
                    std::string_view body) {
  return HtmlReply(200, RenderPage(title, trail, body));
}

}  // namespace

// Anything that is not a plain number falls back to page 1 instead of failing the request, and so
// do "0" and "000".
int64_t PageNumber(const Call& call) {
  std::string text = call.Query("page");
  // The empty check is needed because the digit search finds nothing wrong with an empty string,
  // while stoll throws on one. Seven digits keep the number at 9999999 or less, well within
  // int64_t.
  if (text.empty() || text.size() > 7 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return 1;
  }
  int64_t n = std::stoll(text);
  return n < 1 ? 1 : n;
}

// Runs one statement and returns its column names and at most `max_rows` rows. The arguments are
// bound in order to the "?" marks, so a value used twice in the SQL must be passed twice.
Result<Rows> QueryRows(Database& db, std::string_view sql, const std::vector<Value>& args,
                       size_t max_rows) {
  // The handle is shared with the network thread: statements of others
  // must not land in the middle of this one, nor this one in a change.
  std::lock_guard lock(db.mutex());
  // Declared after the lock, so the statement is destroyed before the mutex is released.
  ZORI_TRY_ASSIGN(auto stmt, db.Prepare(sql));
  if (!stmt) return Refuse(500, "empty statement");
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, the vector from 0.
    if (BindValue(stmt.get(), static_cast<int>(i + 1), args[i]) != SQLITE_OK) {
      // The message is read while the lock is held, because SQLite keeps the last error per
      // connection and another statement could replace it.
      return Refuse(500, db.LastError());
    }
  }
  Rows rows;
  int count = sqlite3_column_count(stmt.get());
  // The names come from the prepared statement, so they are filled in even when no row follows.
  for (int c = 0; c < count; ++c) rows.columns.emplace_back(sqlite3_column_name(stmt.get(), c));
  for (;;) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Refuse(500, db.LastError());
    // The check comes after the step, so a row beyond the limit is fetched but not stored. The
    // caller is not told about it, which is why the paged queries pass kPageSize + 1 here.
    if (rows.rows.size() >= max_rows) break;
    std::vector<Value> row;
    for (int c = 0; c < count; ++c) {
      // The type is asked before any value is read, since SQLite leaves it undefined after a
      // conversion. A blob is replaced by its size, for example "(blob, 12 bytes)", so binary data
      // does not reach a page.
      if (sqlite3_column_type(stmt.get(), c) == SQLITE_BLOB) {
        row.emplace_back("(blob, " + std::to_string(sqlite3_column_bytes(stmt.get(), c)) +
                         " bytes)");
      } else {
        row.push_back(ColumnValue(stmt.get(), c));
      }
    }
    rows.rows.push_back(std::move(row));
  }
  return rows;
}

std::string Cell(const Value& value, size_t limit) {
  if (value.is_null()) return "";
  // Clipped first and escaped afterwards. The other way round, the cut could fall inside a
  // reference such as "&amp;" and leave half of it on the page.
  return Html(Clip(Str(value), limit));
}

// The project pages call this first, so an unknown id ends in a 404 before other queries run.
Result<Object> FindProject(Platform& platform, const std::string& id) {
  ZORI_TRY_ASSIGN(
      auto row,
      platform.db().SelectOne(
          "SELECT id, name, slug, description, created_at FROM projects WHERE id = ?", {id}));
  if (!row) return Refuse(404, "There is no project " + id + ".");
  return std::move(*row);
}

// Only `id` is encoded. `rest` is appended as it is and must already be a path such as "/kv", or
// empty for the project's own page.
std::string ProjectPath(std::string_view id, std::string_view rest) {
  return "/_dashboard/projects/" + UrlEncode(id) + std::string(rest);
}

// The single step back to the project. RenderPage puts the link to the start page in front, and
// deeper pages add their parent after it. The project must hold "id" and "name" as strings.
std::vector<std::pair<std::string, std::string>> ProjectTrail(const Object& project) {
  const std::string& id = project.at("id").as_string();
  return {{ProjectPath(id), project.at("name").as_string()}};
}

// The members are counted in a subquery, so a project without members is still listed, with 0.
// Sorting by id after the creation time fixes the order of projects made at the same moment, which
// keeps pages from overlapping.
Result<Reply> HomePage(Platform& platform, const Dashboard&, const Call& call) {
  ZORI_TRY_ASSIGN(auto rows,
                  QueryRows(platform.db(),
                            "SELECT p.id, p.name, p.slug, p.description, p.created_at, "
                            "(SELECT count(*) FROM members m WHERE m.project_id = p.id) AS members "
                            "FROM projects p ORDER BY p.created_at, p.id LIMIT ? OFFSET ?",
                            {Int(kPageSize + 1), Int(Offset(call))}, kPageSize + 1));
  bool more = TrimPage(rows);
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows.rows) {
    // The cells follow the table header and not the SELECT: the member count, r[5], comes before
    // the creation time, r[4], and the id, r[0], comes last.
    cells.push_back({Anchor(ProjectPath(Str(r[0])), Str(r[1])), Cell(r[2]), Cell(r[3]), Cell(r[5]),
                     Cell(r[4]), Cell(r[0])});
  }
  std::string body = "<ul class=\"sections\"><li>" + Anchor("/_dashboard/mail", "Caught mail") +
                     "</li><li>" + Anchor("/_dashboard/audit", "Audit log") + "</li></ul>\n";
  body += "<h2>Projects</h2>\n";
  body += RenderTable({"Name", "Slug", "Description", "Members", "Created", "Id"}, cells,
                      "No projects yet.");
  // The start page lives at "/", so its pager links go there and not below "/_dashboard".
  body += RenderPager("/", {}, PageNumber(call), more);
  return Shown("Projects", {}, body);
}

Result<Reply> ProjectPage(Platform& platform, const Dashboard&, const Call& call) {
  ZORI_TRY_ASSIGN(auto project, FindProject(platform, call.Param("project")));
  const std::string& id = call.Param("project");
  // The join leaves out a member whose user row does not exist. The list has no pager and stops at
  // 1000.
  ZORI_TRY_ASSIGN(auto members, QueryRows(platform.db(),
                                          "SELECT u.username, m.role, m.added_at FROM members m "
                                          "JOIN users u ON u.id = m.user_id WHERE m.project_id = ? "
                                          "ORDER BY m.added_at, u.username LIMIT 1000",
                                          {Text(id)}, 1000));
  // The text after a section's name: " (3)" for three rows, " (0)" for none, and nothing when
  // CountIfTable gives no number. The table name and the condition are SQL text, so they must stay
  // literals; the project id is passed as an argument.
  auto count = [&](std::string_view table, std::string_view where) -> std::string {
    auto n = platform.CountIfTable(table, where, {id});
    return n ? " (" + std::to_string(*n) + ")" : "";
  };
  std::string body;
  if (!Str(project["description"]).empty()) {
    body += "<p>" + Html(Str(project["description"])) + "</p>\n";
  }
  body += "<p class=\"note\">Id " + Html(id) + ", slug " + Html(Str(project["slug"])) +
          ", created " + Html(Str(project["created_at"])) + "</p>\n";
  body += "<ul class=\"sections\">";
  // Appends to `body` directly, so the order of the calls is the order on the page, and they must
  // stand between the opening and closing list tags.
  auto section = [&](std::string_view rest, std::string_view name, std::string suffix) {
    body += "<li>" + Anchor(ProjectPath(id, rest), name) + Html(suffix) + "</li>";
  };
  section("/kv", "Keys and values", count("kv", "project_id = ?"));
  section("/sql", "SQL tables", "");
  // Only files on the branch "main" are counted.
  section("/files", "Files", count("repo_files", "project_id = ? AND branch = 'main'"));
  section("/queues", "Queues", count("queues", "project_id = ?"));
  section("/tunnels", "Tunnels", count("tunnels", "project_id = ?"));
  section("/cron", "Cron jobs", count("cron_jobs", "project_id = ?"));
  // Written out because `section` builds paths below the project, while the audit log is one page
  // for all projects, narrowed by a query parameter.
  body += "<li>" + Anchor(Link("/_dashboard/audit", {{"project", id}}), "Audit log") + "</li>";
  body += "</ul>\n<h2>Members</h2>\n";
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : members.rows) cells.push_back({Cell(r[0]), Cell(r[1]), Cell(r[2])});
  body += RenderTable({"User", "Role", "Added"}, cells, "No members.");
  // No trail: this page is directly below the start page, which RenderPage links to by itself.
  return Shown(Str(project["name"]), {}, body);
}

// Lists the keys that have no expiry or whose expiry is later than now; one that expires at this
// very millisecond is already left out.
Result<Reply> KvPage(Platform& platform, const Dashboard&, const Call& call) {
  ZORI_TRY_ASSIGN(auto project, FindProject(platform, call.Param("project")));
  const std::string& id = call.Param("project");
  // Expired keys are gone for every reader, this one too; the API drops
  // them, the dashboard (which changes nothing) leaves them out.
  ZORI_TRY_ASSIGN(
      auto rows, QueryRows(platform.db(),
                           "SELECT key, value, expires_at_ms, updated_at FROM kv "
                           "WHERE project_id = ? AND (expires_at_ms IS NULL OR expires_at_ms > ?) "
                           "ORDER BY key LIMIT ? OFFSET ?",
                           {Text(id), Int(platform.NowMs()), Int(kPageSize + 1), Int(Offset(call))},
                           kPageSize + 1));
  bool more = TrimPage(rows);
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows.rows) {
    std::string expires;
    // Milliseconds are rounded up to whole seconds, so the time shown is not before the real
    // expiry: 1500 gives 2, and 2000 stays 2. A key without an expiry has NULL here and gets an
    // empty cell.
    if (r[2].is_number()) expires = Platform::TimeText((r[2].as_int() + 999) / 1000);
    cells.push_back({Cell(r[0]), Cell(r[1], 2000), Html(expires), Cell(r[3])});
  }
  std::string body = RenderTable({"Key", "Value", "Expires", "Updated"}, cells, "No keys.");
  body += RenderPager(ProjectPath(id, "/kv"), {}, PageNumber(call), more);
  return Shown("Keys and values", ProjectTrail(project), body);
}

// One row per queue with its messages counted by state. The LEFT JOIN keeps queues without
// messages, and count() skips the NULL that CASE gives when the state differs, so such a queue
// shows zeros.
Result<Reply> QueuesPage(Platform& platform, const Dashboard&, const Call& call) {
  ZORI_TRY_ASSIGN(auto project, FindProject(platform, call.Param("project")));
  const std::string& id = call.Param("project");
  ZORI_TRY_ASSIGN(
      auto rows,
      QueryRows(
          platform.db(),
          "SELECT q.name, q.visibility_seconds, q.max_attempts, "
          "count(CASE WHEN m.status = 'pending' THEN 1 END), "
          "count(CASE WHEN m.status = 'processing' THEN 1 END), "
          "count(CASE WHEN m.status = 'done' THEN 1 END), "
          "count(CASE WHEN m.status = 'dead' THEN 1 END) "
          "FROM queues q LEFT JOIN queue_messages m ON m.project_id = q.project_id "
          "AND m.queue = q.name WHERE q.project_id = ? GROUP BY q.name ORDER BY q.name LIMIT 1000",
          {Text(id)}, 1000));
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows.rows) {
    std::string name = Str(r[0]);
    // The number of dead letters is itself a link, to the queue's page already filtered to that
    // state.
    std::string dead =
        Anchor(Link(ProjectPath(id, "/queue"), {{"name", name}, {"status", "dead"}}), Str(r[6]));
    cells.push_back({Anchor(Link(ProjectPath(id, "/queue"), {{"name", name}}), name), Cell(r[3]),
                     Cell(r[4]), Cell(r[5]), dead, Cell(r[1]) + " s", Cell(r[2])});
  }
  std::string body = RenderTable(
      {"Queue", "Pending", "Processing", "Done", "Dead letters", "Visibility", "Attempts"}, cells,
      "No queues.");
  return Shown("Queues", ProjectTrail(project), body);
}

// The messages of one queue, in the order of `seq`, optionally limited to one state. The queue's
// name comes from the query string and not from the path.
Result<Reply> QueuePage(Platform& platform, const Dashboard&, const Call& call) {
  ZORI_TRY_ASSIGN(auto project, FindProject(platform, call.Param("project")));
  const std::string& id = call.Param("project");
  std::string name = call.Query("name");
  std::string status = call.Query("status");
  // An empty state means all messages. An unknown one is refused, as it would otherwise look like
  // a queue without messages.
  if (!status.empty() && status != "pending" && status != "processing" && status != "done" &&
      status != "dead") {
    return Refuse(404, "There is no message state " + status + ".");
  }
  ZORI_TRY_ASSIGN(auto exists,
                  platform.db().SelectInt(
                      "SELECT count(*) FROM queues WHERE project_id = ? AND name = ?", {id, name}));
  // Without this check a mistyped queue name would show an empty table instead of a 404.
  if (exists == 0) return Refuse(404, "There is no queue " + name + " in this project.");
  // The state is bound twice: once to switch the filter off when it is empty and once to compare.
  ZORI_TRY_ASSIGN(
      auto rows,
      QueryRows(
          platform.db(),
          "SELECT id, status, attempts, payload, last_error, created_at, updated_at "
          "FROM queue_messages WHERE project_id = ? AND queue = ? "
          "AND (? = '' OR status = ?) ORDER BY seq LIMIT ? OFFSET ?",
          {Text(id), Text(name), Text(status), Text(status), Int(kPageSize + 1), Int(Offset(call))},
          kPageSize + 1));
  bool more = TrimPage(rows);
  std::string body = "<p>";
  for (const auto& [value, label] :
       std::vector<std::pair<std::string, std::string>>{{"", "All"},
                                                        {"pending", "Pending"},
                                                        {"processing", "Processing"},
                                                        {"done", "Done"},
                                                        {"dead", "Dead letters"}}) {
    // The filter links carry no page number, so changing the state starts again at page 1. "All"
    // leaves the status out.
    std::vector<std::pair<std::string, std::string>> q{{"name", name}};
    if (!value.empty()) q.emplace_back("status", value);
    // The current choice is shown as bold text and the others as links.
    body += (value == status ? "<strong>" + Html(label) + "</strong>"
                             : Anchor(Link(ProjectPath(id, "/queue"), q), label)) +
            " ";
  }
  body += "</p>\n";
  if (status == "dead") body += "<h2>Dead letters</h2>\n";
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows.rows) {
    cells.push_back(
        {Cell(r[0]), Cell(r[1]), Cell(r[2]), Cell(r[3], 2000), Cell(r[4]), Cell(r[5]), Cell(r[6])});
  }
  body += RenderTable({"Id", "State", "Attempts", "Payload", "Last error", "Sent", "Updated"},
                      cells, "No messages.");
  // The pager must repeat the name and the state, or the next page would lose the queue or show
  // messages of every state.
  std::vector<std::pair<std::string, std::string>> q{{"name", name}};
  if (!status.empty()) q.emplace_back("status", status);
  body += RenderPager(ProjectPath(id, "/queue"), q, PageNumber(call), more);
  auto trail = ProjectTrail(project);
  trail.emplace_back(ProjectPath(id, "/queues"), "Queues");
  return Shown("Queue " + name, trail, body);
}

// Joins two sources: the tunnels' definitions come from the database, the connection and the
// recent requests from the TunnelHub. A tunnel that is defined but has no connector is therefore
// still listed.
Result<Reply> TunnelsPage(Platform& platform, const Dashboard&, const Call& call) {
  ZORI_TRY_ASSIGN(auto project, FindProject(platform, call.Param("project")));
  const std::string& id = call.Param("project");
  ZORI_TRY_ASSIGN(auto rows, QueryRows(platform.db(),
                                       "SELECT name, redirect_address, created_at FROM tunnels "
                                       "WHERE project_id = ? ORDER BY name LIMIT 1000",
                                       {Text(id)}, 1000));
  std::string body;
  if (rows.rows.empty()) body = "<p class=\"empty\">No tunnels.</p>\n";
  TunnelHub& hub = platform.tunnels();
  for (const auto& r : rows.rows) {
    // The hub is asked by project id and tunnel name together, so tunnels of the same name in two
    // projects stay apart.
    TunnelKey key{id, Str(r[0])};
    body += "<h2>" + Html(key.name) + "</h2>\n<p>Forwards to " + Html(Str(r[1])) + ". ";
    if (auto status = hub.Status(key)) {
      // QueryRows has returned by now and no longer holds the database mutex.
      auto user =
          platform.db().SelectOne("SELECT username FROM users WHERE id = ?", {status->user_id});
      // The first test is for a failed query, the second for a missing row. In both cases the
      // user's id is shown instead, so the page does not fail over a name.
      std::string who = user && *user ? Str((**user)["username"]) : status->user_id;
      body += "<span class=\"ok\">Connected</span> since " + Html(status->connected_at) + " from " +
              Html(status->client_ip) + " (" + Html(who) + "'s connector).";
    } else {
      body += "<span class=\"bad\">No connector</span>.";
    }
    body +=
        " Public address: " + Html("http://" + TunnelHostName(key) + PortOf(call) + "/") + "</p>\n";
    std::vector<std::vector<std::string>> cells;
    for (const RelayRecord& rec : hub.Recent(key)) {
      cells.push_back({Html(rec.at), Html(rec.method), Html(Clip(rec.path, 300)),
                       Html(std::to_string(rec.status)),
                       Html(std::to_string(rec.duration_ms) + " ms")});
    }
    body += RenderTable({"Time", "Method", "Path", "Status", "Took"}, cells,
                        "No requests relayed since zori-local started.");
  }
  return Shown("Tunnels", ProjectTrail(project), body);
}

// Lists the project's jobs with the time each would run next, worked out from the schedule while
// the page is built.
Result<Reply> CronPage(Platform& platform, const Dashboard&, const Call& call) {
  ZORI_TRY_ASSIGN(auto project, FindProject(platform, call.Param("project")));
  const std::string& id = call.Param("project");
  ZORI_TRY_ASSIGN(auto rows,
                  QueryRows(platform.db(),
                            "SELECT id, name, schedule, target_type, target_service, http_method, "
                            "target_path, target_agent, enabled, last_run_at, last_run_status "
                            "FROM cron_jobs WHERE project_id = ? ORDER BY name LIMIT 1000",
                            {Text(id)}, 1000));
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows.rows) {
    // An agent job reads "agent NAME". Any other target is written as method, service and path,
    // such as "POST web /tick".
    std::string target =
        Str(r[3]) == "agent" ? "agent " + Str(r[7]) : Str(r[5]) + " " + Str(r[4]) + " " + Str(r[6]);
    // Anything but a number other than 0 counts as disabled, NULL included.
    bool enabled = r[8].is_number() && r[8].as_int() != 0;
    std::string next;
    // The cell stays empty for a disabled job, for a schedule that does not parse and for one
    // without a next run.
    if (enabled) {
      if (auto schedule = cron::ParseSchedule(Str(r[2]))) {
        if (auto at = cron::NextRun(*schedule, platform.Now())) next = Platform::TimeText(*at);
      }
    }
    cells.push_back({Anchor(Link(ProjectPath(id, "/cron/job"), {{"id", Str(r[0])}}), Str(r[1])),
                     Cell(r[2]), Html(target), enabled ? "yes" : "no", Html(next), Cell(r[9]),
                     Cell(r[10])});
  }
  std::string body =
      RenderTable({"Job", "Schedule", "Target", "Enabled", "Next run", "Last run", "Last status"},
                  cells, "No cron jobs.");
  return Shown("Cron jobs", ProjectTrail(project), body);
}

// The runs of one job, with the highest `seq` first.
Result<Reply> CronJobPage(Platform& platform, const Dashboard&, const Call& call) {
  ZORI_TRY_ASSIGN(auto project, FindProject(platform, call.Param("project")));
  const std::string& id = call.Param("project");
  std::string job_id = call.Query("id");
  // This lookup ties the job to the project. The query for the runs below filters by job id alone,
  // so without it a job of another project could be shown under this one.
  ZORI_TRY_ASSIGN(
      auto job,
      platform.db().SelectOne(
          "SELECT name, schedule FROM cron_jobs WHERE project_id = ? AND id = ?", {id, job_id}));
  if (!job) return Refuse(404, "There is no cron job " + job_id + " in this project.");
  // Every column the runs have, whatever the scheduler records.
  ZORI_TRY_ASSIGN(auto rows,
                  QueryRows(platform.db(),
                            "SELECT * FROM cron_runs WHERE job_id = ? ORDER BY seq DESC "
                            "LIMIT ? OFFSET ?",
                            {Text(job_id), Int(kPageSize + 1), Int(Offset(call))}, kPageSize + 1));
  bool more = TrimPage(rows);
  std::vector<std::string> header;
  // The indexes of the columns kept, in step with `header`. If the query returns seq, job_id, a
  // and b, `header` is a, b and `shown` is 2, 3, so each cell lands below its own name.
  std::vector<size_t> shown;
  for (size_t c = 0; c < rows.columns.size(); ++c) {
    if (rows.columns[c] == "seq" || rows.columns[c] == "job_id") continue;
    header.push_back(rows.columns[c]);
    shown.push_back(c);
  }
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows.rows) {
    std::vector<std::string> line;
    for (size_t c : shown) line.push_back(Cell(r[c], 1000));
    cells.push_back(std::move(line));
  }
  std::string body = "<p>Schedule " + Html(Str((*job)["schedule"])) + "</p>\n<h2>Runs</h2>\n";
  body += RenderTable(header, cells, "No runs yet.");
  // The job's id must go along, since this page finds its job by that parameter.
  body += RenderPager(ProjectPath(id, "/cron/job"), {{"id", job_id}}, PageNumber(call), more);
  auto trail = ProjectTrail(project);
  trail.emplace_back(ProjectPath(id, "/cron"), "Cron jobs");
  return Shown("Cron job " + Str((*job)["name"]), trail, body);
}

// Serves the log of all projects, or of one when "project" is in the query. In the second case the
// project must exist, and its link is put in the trail.
Result<Reply> AuditPage(Platform& platform, const Dashboard&, const Call& call) {
  std::string project_id = call.Query("project");
  std::vector<std::pair<std::string, std::string>> trail;
  if (!project_id.empty()) {
    ZORI_TRY_ASSIGN(auto project, FindProject(platform, project_id));
    trail = ProjectTrail(project);
  }
  // The empty string switches the filter off, so one statement serves both views. The highest id
  // comes first.
  ZORI_TRY_ASSIGN(
      auto rows,
      QueryRows(platform.db(),
                "SELECT created_at, actor_name, operation, resource_type, resource, "
                "detail, project_id FROM audit_log WHERE ? = '' OR project_id = ? "
                "ORDER BY id DESC LIMIT ? OFFSET ?",
                {Text(project_id), Text(project_id), Int(kPageSize + 1), Int(Offset(call))},
                kPageSize + 1));
  bool more = TrimPage(rows);
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows.rows) {
    // An entry without a project gets an empty cell instead of a link. The cell is already HTML,
    // because Anchor escapes the id.
    std::string project = r[6].is_string() ? Anchor(ProjectPath(Str(r[6])), Str(r[6])) : "";
    cells.push_back(
        {Cell(r[0]), Cell(r[1]), Cell(r[2]), Cell(r[3]) + " " + Cell(r[4]), Cell(r[5]), project});
  }
  std::string body = RenderTable({"Time", "User", "Operation", "Resource", "Detail", "Project"},
                                 cells, "Nothing recorded yet.");
  std::vector<std::pair<std::string, std::string>> q;
  // Keeps the project filter while paging; the log of all projects needs no parameter besides the
  // page.
  if (!project_id.empty()) q.emplace_back("project", project_id);
  body += RenderPager("/_dashboard/audit", q, PageNumber(call), more);
  return Shown("Audit log", trail, body);
}

}  // namespace zori::local::dashboard
