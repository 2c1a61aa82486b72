// The access time update of NAR downloads on PostgreSQL: one statement, outside any
// transaction, that sets the access time of the objects it names and tells which rows were
// there. A download's update is a write of the pool (Pool::write): from an I/O thread it goes
// on the thread's pipelined connection, among the thread's queries, without a hand-off to a
// connection's thread; the updates of one thread's downloads leave together in one flush.
// Each update keeps its own outcome: an object id that no row has fails only its own update.
// Thread-safety: plain functions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "database/sql/error.h"
#include "database/sql/link.h"
#include "kelvor/core/result.h"

namespace kelvor::server::database {

namespace asio = boost::asio;

namespace sql {
class Pool;
}  // namespace sql

// Sets last_accessed_at of each object of `object_ids` to the current UTC time in one
// statement outside any transaction (it commits on its own, without waiting for the disk).
// Returns, in the order of `object_ids`, whether a row with that id was updated; fails when the
// statement fails. PostgreSQL only.
Result<std::vector<bool>, sql::Error> bump_last_accessed_together(
    sql::Link& link, std::span<const std::int64_t> object_ids);
// The same statement as a write of the pool, which runs again when its answer was lost with
// its connection (it only sets the same rows' time to now, so a second run does no harm).
// `object_ids` must stay valid until the call has ended.
asio::awaitable<Result<std::vector<bool>, sql::Error>> bump_last_accessed_together(
    sql::Pool& pool, std::span<const std::int64_t> object_ids);

}  // namespace kelvor::server::database
