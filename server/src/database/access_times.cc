#include "database/access_times.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "database/sql/pool.h"

namespace kelvor::server::database {

namespace {

// The ids as a PostgreSQL array text ("{1,2,3}").
std::string array_text(std::span<const std::int64_t> ids) {
  std::string text = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(ids[i]);
  }
  text += '}';
  return text;
}

// One text for any number of ids, so that it is prepared once. The update commits on its own
// and sets synchronous_commit off for itself alone (a local setting ends with the
// transaction, after its commit read it).
constexpr std::string_view kUpdate =
    "UPDATE \"object\" SET \"last_accessed_at\" = $1 WHERE \"object\".\"id\" = "
    "ANY(CAST($2 AS bigint[])) AND set_config('synchronous_commit', 'off', true) IS NOT NULL "
    "RETURNING \"object\".\"id\" AS \"id\"";

std::vector<sql::Value> update_params(std::span<const std::int64_t> ids) {
  std::vector<sql::Value> params;
  params.reserve(2);
  params.emplace_back(sql::now_utc());
  params.emplace_back(array_text(ids));
  return params;
}

// For each id asked for, whether the update's rows name it.
Result<std::vector<bool>, sql::Error> updated_of(const sql::CompactRows& rows,
                                                 std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> updated;
  updated.reserve(rows.size());
  std::vector<sql::Row> decoded = rows.to_rows();
  for (const sql::Row& row : decoded) {
    KELVOR_ASSIGN_OR_RETURN(std::int64_t id, row.get<std::int64_t>("id"));
    updated.push_back(id);
  }
  std::sort(updated.begin(), updated.end());
  std::vector<bool> out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) out.push_back(std::binary_search(updated.begin(), updated.end(), id));
  return out;
}

}  // namespace

Result<std::vector<bool>, sql::Error> bump_last_accessed_together(
    sql::Link& link, std::span<const std::int64_t> object_ids) {
  std::vector<sql::Value> params = update_params(object_ids);
  KELVOR_ASSIGN_OR_RETURN(sql::CompactRows rows, link.query_compact(kUpdate, params));
  return updated_of(rows, object_ids);
}

asio::awaitable<Result<std::vector<bool>, sql::Error>> bump_last_accessed_together(
    sql::Pool& pool, std::span<const std::int64_t> object_ids) {
  // Safe to run twice: it only sets the time of the same rows to now.
  auto writing = pool.write(kUpdate, update_params(object_ids), sql::Rerun::Safe);
  Result<sql::CompactRows, sql::Error> rows = co_await std::move(writing);
  if (!rows) co_return unexpected(std::move(rows).error());
  co_return updated_of(*rows, object_ids);
}

}  // namespace kelvor::server::database
