#pragma once

// The dashboard's pages, behind its gate. Each reads what it shows with
// bounded queries and answers a whole HTML page; every value goes through
// Html on its way in.

#include <string>
#include <string_view>
#include <vector>

#include "local/api_error.h"
#include "local/dashboard/dashboard.h"
#include "local/platform.h"
#include "local/router.h"
#include "output/json.h"

namespace zori::local::dashboard {

// Rows per page of every listing.
inline constexpr int64_t kPageSize = 50;

// The listing page a request asks for (?page=N), 1 when absent or invalid.
int64_t PageNumber(const Call& call);

// Rows with their columns in the statement's order.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<output::Value>> rows;
};
// Runs a read statement of this program with `args` bound, keeping at most
// `max_rows` rows.
Result<Rows> QueryRows(Database& db, std::string_view sql, const std::vector<output::Value>& args,
                       size_t max_rows);

// A value as a table cell: text clipped to `limit` bytes, null as an empty
// cell, blobs by their size; escaped.
std::string Cell(const output::Value& value, size_t limit = 500);

// The project's row (id, name, slug, description, created_at), or 404.
Result<output::Object> FindProject(Platform& platform, const std::string& id);
// "/_dashboard/projects/<id>" plus `rest`.
std::string ProjectPath(std::string_view id, std::string_view rest = "");
// The trail back to the project's page.
std::vector<std::pair<std::string, std::string>> ProjectTrail(const output::Object& project);

using Page = Result<Reply> (*)(Platform&, const Dashboard&, const Call&);

Result<Reply> HomePage(Platform&, const Dashboard&, const Call&);
Result<Reply> ProjectPage(Platform&, const Dashboard&, const Call&);
Result<Reply> KvPage(Platform&, const Dashboard&, const Call&);
Result<Reply> QueuesPage(Platform&, const Dashboard&, const Call&);
Result<Reply> QueuePage(Platform&, const Dashboard&, const Call&);
Result<Reply> TunnelsPage(Platform&, const Dashboard&, const Call&);
Result<Reply> CronPage(Platform&, const Dashboard&, const Call&);
Result<Reply> CronJobPage(Platform&, const Dashboard&, const Call&);
Result<Reply> AuditPage(Platform&, const Dashboard&, const Call&);

// Project SQL, files and caught mail (data_pages.cpp).
Result<Reply> SqlPage(Platform&, const Dashboard&, const Call&);
Result<Reply> SqlTablePage(Platform&, const Dashboard&, const Call&);
Result<Reply> FilesPage(Platform&, const Dashboard&, const Call&);
Result<Reply> FilePage(Platform&, const Dashboard&, const Call&);
Result<Reply> FileImage(Platform&, const Dashboard&, const Call&);
Result<Reply> MailPage(Platform&, const Dashboard&, const Call&);
Result<Reply> MailMessagePage(Platform&, const Dashboard&, const Call&);

}  // namespace zori::local::dashboard
