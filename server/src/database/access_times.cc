#include "database/access_times.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "database/mod.h"
#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"
#include "kelvor/core/sync.h"

namespace kelvor::server::database {

namespace detail {

// One update waiting for its group, and what became of it.
struct PendingAccess {
  explicit PendingAccess(std::int64_t object_id)
      : object_id(object_id), span(log::current_span()) {}
  std::int64_t object_id;
  // The submitter's span: the statement of a group is logged inside its first update's.
  log::SpanRef span;
  std::optional<Result<bool, sql::Error>> result;
  std::shared_ptr<Semaphore> done = Semaphore::create(0);
};

struct AccessTimesState {
  std::mutex mutex;
  std::deque<std::shared_ptr<PendingAccess>> queue;
  bool draining = false;
  std::atomic<std::uint64_t> statements{0};
  std::atomic<std::uint64_t> updates{0};
};

}  // namespace detail

namespace {

using detail::AccessTimesState;
using detail::PendingAccess;

// Updates carried by one statement at most: bounds the statement's array and its answer.
constexpr std::size_t kMaxUpdatesPerGroup = 64;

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

// Runs the group's statement; when it fails for a group of several, every update runs again
// alone, so that each gets the outcome of its own row.
void run_group_on(sql::Link& link, AccessTimesState& state,
                  const std::vector<std::shared_ptr<PendingAccess>>& group) {
  std::vector<std::int64_t> ids;
  ids.reserve(group.size());
  for (const auto& pending : group) ids.push_back(pending->object_id);
  ++state.statements;
  Result<std::vector<bool>, sql::Error> together = [&] {
    log::SpanScope scope(group.front()->span);
    return bump_last_accessed_together(link, ids);
  }();
  if (together) {
    for (std::size_t i = 0; i < group.size(); ++i) group[i]->result.emplace((*together)[i]);
    return;
  }
  if (group.size() == 1) {
    group.front()->result.emplace(unexpected(std::move(together).error()));
    return;
  }
  for (const auto& pending : group) {
    ++state.statements;
    log::SpanScope scope(pending->span);
    std::int64_t id = pending->object_id;
    auto alone = bump_last_accessed_together(link, std::span<const std::int64_t>(&id, 1));
    if (alone) {
      pending->result.emplace(alone->front());
    } else {
      pending->result.emplace(unexpected(std::move(alone).error()));
    }
  }
}

asio::awaitable<void> run_group(std::shared_ptr<AccessTimesState> state, KelvorDatabase database,
                                std::vector<std::shared_ptr<PendingAccess>> group) {
  state->updates += group.size();
  // The unit owns what it uses: it runs to its end even when this task is gone.
  auto unit = [state, group](sql::Link& link) -> Result<void, sql::Error> {
    run_group_on(link, *state, group);
    return {};
  };
  auto ran = co_await database.pool()->run(std::move(unit), sql::UnitAccess::LightWrite);
  if (!ran) {
    // No connection came (time-out, failed connect): every update of the group fails with it.
    for (const auto& pending : group) pending->result.emplace(unexpected(ran.error()));
  }
}

// Runs groups while updates wait; the last one out leaves the state idle.
asio::awaitable<void> drain(std::shared_ptr<AccessTimesState> state, KelvorDatabase database) {
  for (;;) {
    std::vector<std::shared_ptr<PendingAccess>> group;
    {
      std::lock_guard lock(state->mutex);
      if (state->queue.empty()) {
        state->draining = false;
        break;
      }
      while (!state->queue.empty() && group.size() < kMaxUpdatesPerGroup) {
        group.push_back(std::move(state->queue.front()));
        state->queue.pop_front();
      }
    }
    co_await run_group(state, database, group);
    for (const auto& pending : group) SemaphorePermit(pending->done).release();
  }
}

}  // namespace

Result<std::vector<bool>, sql::Error> bump_last_accessed_together(
    sql::Link& link, std::span<const std::int64_t> object_ids) {
  // One text for every group size, so that it is prepared once. The update commits on its
  // own and sets synchronous_commit off for itself alone (a local setting ends with the
  // transaction, after its commit read it).
  static constexpr std::string_view kUpdate =
      "UPDATE \"object\" SET \"last_accessed_at\" = $1 WHERE \"object\".\"id\" = "
      "ANY(CAST($2 AS bigint[])) AND set_config('synchronous_commit', 'off', true) IS NOT NULL "
      "RETURNING \"object\".\"id\" AS \"id\"";
  std::array<sql::Value, 2> params{sql::Value(sql::now_utc()), sql::Value(array_text(object_ids))};
  KELVOR_ASSIGN_OR_RETURN(sql::CompactRows rows, link.query_compact(kUpdate, params));
  std::vector<std::int64_t> updated;
  updated.reserve(rows.size());
  std::vector<sql::Row> decoded = rows.to_rows();
  for (const sql::Row& row : decoded) {
    KELVOR_ASSIGN_OR_RETURN(std::int64_t id, row.get<std::int64_t>("id"));
    updated.push_back(id);
  }
  std::sort(updated.begin(), updated.end());
  std::vector<bool> out;
  out.reserve(object_ids.size());
  for (std::int64_t id : object_ids) {
    out.push_back(std::binary_search(updated.begin(), updated.end(), id));
  }
  return out;
}

AccessTimes::AccessTimes() : state_(std::make_shared<AccessTimesState>()) {}

asio::awaitable<Result<bool, sql::Error>> AccessTimes::bump(const KelvorDatabase& database,
                                                            std::int64_t object_id) const {
  auto pending = std::make_shared<PendingAccess>(object_id);
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(pending);
    start = !state_->draining;
    state_->draining = true;
  }
  // The groups run in a task of their own: a waiter that goes away stops nothing. It runs on
  // this task's executor, where the first group's answer is wanted, so that the answer comes
  // back in one hop from the connection's thread.
  if (start) {
    auto executor = co_await asio::this_coro::executor;
    // The groups belong to no request; each group's statement enters a submitter's span.
    log::SpanScope no_request(nullptr);
    spawn_detached(executor, drain(state_, database), std::string(kLogTarget));
  }
  SemaphorePermit finished = co_await pending->done->acquire();
  if (!pending->result) co_return unexpected(sql::Error::other("the update did not run"));
  co_return std::move(*pending->result);
}

AccessTimes::Counts AccessTimes::counts_for_test() const {
  return Counts{state_->statements.load(), state_->updates.load()};
}

}  // namespace kelvor::server::database
