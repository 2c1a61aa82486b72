// Access time updates of concurrent NAR downloads on PostgreSQL, sent together: the updates
// waiting while one group is at the server go as the next group, one statement that sets the
// access time of every object in it. Each update keeps its own outcome: an object id that
// no row has fails only its own update, and a group whose statement fails is run again update
// by update. A download alone goes at once, as a group of one.
// Thread-safety: safe for concurrent use from any task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "database/sql/error.h"
#include "database/sql/link.h"
#include "kelvor/core/result.h"

namespace kelvor::server::database {

namespace asio = boost::asio;

class KelvorDatabase;

namespace detail {
struct AccessTimesState;
}  // namespace detail

// Sets last_accessed_at of each object of `object_ids` to the current UTC time in one
// statement outside any transaction (it commits on its own, without waiting for the disk).
// Returns, in the order of `object_ids`, whether a row with that id was updated; fails when the
// statement fails. PostgreSQL only.
Result<std::vector<bool>, sql::Error> bump_last_accessed_together(
    sql::Link& link, std::span<const std::int64_t> object_ids);

// The update groups of one pool; copies of a KelvorDatabase share them.
class AccessTimes {
 public:
  AccessTimes();

  // Sets last_accessed_at of the object to now, in a group with the updates waiting beside
  // it. True once it is committed; false when no row has the id (nothing was written); the
  // statement's or the pool's error otherwise. A caller that stops waiting does not stop the
  // update.
  asio::awaitable<Result<bool, sql::Error>> bump(const KelvorDatabase& database,
                                                 std::int64_t object_id) const;

  // How many statements have carried the updates, and how many updates they carried.
  struct Counts {
    std::uint64_t statements = 0;
    std::uint64_t updates = 0;
  };
  Counts counts_for_test() const;

 private:
  std::shared_ptr<detail::AccessTimesState> state_;
};

}  // namespace kelvor::server::database
