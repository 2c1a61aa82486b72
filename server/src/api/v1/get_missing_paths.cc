/*
 * Tells a client which of the store path hashes it lists are not yet complete in a cache. The
 * handler reads the body, checks the push permission, removes duplicate hashes, looks the rest up
 * in batches and then subtracts the found ones from the request in memory. A hash counts as
 * present when the named cache has an object for it whose nar has its completeness hint set.
 * Duplicate removal and subtraction both use a small hash set that views texts owned by others, so
 * the lists behind it must stay unchanged while it is in use.
 */
#include "api/v1/get_missing_paths.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

#include "access/http.h"
#include "api/mod.h"
#include "kelvor/core/api.h"
#include "kelvor/core/log.h"
#include "middleware.h"

namespace kelvor::server::api::v1::get_missing_paths {
namespace {

using database::sql::Value;

// The handler's INFO span, a child of the current (request) span; each handler enters it
// for the rest of its run. Its `payload` field is declared
// without a value, so it is not shown.
log::SpanRef handler_span() {
  return log::make_span(log::Level::Info, kLogTarget, "get_missing_paths");
}

// The check that the handler hands to access::auth_cache. The cache row is not needed, as the
// permission alone decides.
ServerResult<void> require_push(database::cache::Model, token::CachePermission& permission) {
  Result<void, token::Error> allowed = permission.require_push();
  if (!allowed) return fail(ServerError(allowed.error()));
  return {};
}

// A set of texts viewed in place, by open addressing over a table of positions: no
// allocation per element, which matters for requests of tens of thousands of hashes.
class ViewSet {
 public:
  // Finds the smallest power of two that is at least 16 and at least twice `expected`, so 10
  // elements get 32 slots. The power of two lets a bit mask replace the modulo, and the spare half
  // keeps probe runs short.
  explicit ViewSet(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, kEmpty);
    views_.reserve(expected);
  }

  // Adds `view` (which must outlive the set) unless it is in the set; whether it was added.
  bool insert(std::string_view view) {
    std::size_t slot = find(view);
    if (slots_[slot] != kEmpty) return false;
    // Keeps at least half of the slots empty. With 16 slots the eighth element still fits, while
    // the ninth gives 18 > 16 and doubles the table first.
    if ((views_.size() + 1) * 2 > slots_.size()) {
      grow();
      // Growing moves the elements, so the slot found before no longer applies.
      slot = find(view);
    }
    // The position is the size before the push, so this line must come before push_back.
    slots_[slot] = static_cast<std::uint32_t>(views_.size());
    views_.push_back(view);
    return true;
  }

  bool contains(std::string_view view) const { return slots_[find(view)] != kEmpty; }

 private:
  // Marks a free slot, so it can never serve as a position in views_.
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

  // The slot holding `view`, or the empty slot where it belongs.
  std::size_t find(std::string_view view) const {
    // Works because the table size is a power of two. The probe loop below wraps around with the
    // same mask and is sure to end, because insert() always leaves empty slots.
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = std::hash<std::string_view>()(view) & mask;
    while (slots_[slot] != kEmpty && views_[slots_[slot]] != view) slot = (slot + 1) & mask;
    return slot;
  }

  // Rebuilds the table from views_ at twice the size. The views are already distinct, so looking
  // for a free slot is enough and no texts are compared.
  void grow() {
    slots_.assign(slots_.size() * 2, kEmpty);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < views_.size(); ++i) {
      std::size_t slot = std::hash<std::string_view>()(views_[i]) & mask;
      while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
      slots_[slot] = static_cast<std::uint32_t>(i);
    }
  }

  // Each slot holds a position in views_ or kEmpty.
  std::vector<std::uint32_t> slots_;
  std::vector<std::string_view> views_;
};

// The requested hashes as texts, each once, in the order of first occurrence.
std::vector<std::string> distinct_texts(const std::vector<StorePathHash>& hashes) {
  // Dropping repeats before the query saves statement parameters: A, B, A is looked up as A, B.
  ViewSet seen(hashes.size());
  std::vector<std::string> texts;
  texts.reserve(hashes.size());
  for (const StorePathHash& hash : hashes) {
    if (seen.insert(hash.as_str())) texts.push_back(hash.as_str());
  }
  return texts;
}

Result<std::vector<StorePathHashOnly>, database::sql::Error> read_rows(
    const std::vector<database::sql::Row>& rows) {
  std::vector<StorePathHashOnly> out;
  out.reserve(rows.size());
  for (const database::sql::Row& row : rows) {
    auto hash = row.get<std::string>("store_path_hash");
    // One unreadable row fails the whole lookup; skipping it would report a present path as
    // missing.
    if (!hash) return fail(std::move(hash).error());
    out.push_back(StorePathHashOnly{std::move(*hash)});
  }
  return out;
}

// One batch: the statement and its parameters.
struct Batch {
  std::string sql;
  // In the order of the placeholder numbers in `sql`.
  std::vector<Value> params;
};

// Moves hashes [begin, end) into the batch.
Batch make_batch(const std::string& cache_name, std::vector<std::string>& hashes, std::size_t begin,
                 std::size_t end) {
  Batch batch;
  // Leaves moved-from strings behind in `hashes`, so a range must not be used for a second batch.
  std::vector<std::string> slice(
      std::make_move_iterator(hashes.begin() + static_cast<std::ptrdiff_t>(begin)),
      std::make_move_iterator(hashes.begin() + static_cast<std::ptrdiff_t>(end)));
  batch.sql = present_paths_statement(cache_name, std::move(slice), batch.params);
  return batch;
}

http::Response answer(const std::vector<StorePathHash>& requested,
                      const std::vector<StorePathHashOnly>& found) {
  GetMissingPathsResponse response{missing_paths(requested, found)};
  return json_response(response);
}

}  // namespace

std::string present_paths_statement(std::string cache_name, std::vector<std::string> hashes,
                                    std::vector<Value>& params) {
  // Each placeholder takes its number from the size of `params` right after its value is appended,
  // so the order of these steps fixes the numbering. With `params` empty at the start, the cache
  // name is $1.
  params.emplace_back(std::move(cache_name));
  std::string cache_condition = fmt::format("\"cache\".\"name\" = ${}", params.size());
  std::vector<Value> values;
  values.reserve(hashes.size());
  for (std::string& hash : hashes) values.emplace_back(std::move(hash));
  std::string hash_condition =
      database::sql::in_list("\"object\".\"store_path_hash\"", std::move(values), params);
  params.emplace_back(true);
  std::string complete_condition =
      fmt::format("\"nar\".\"completeness_hint\" = ${}", params.size());
  // The inner joins drop an object that has no matching nar row, so its hash is reported as
  // missing.
  return fmt::format(
      "SELECT \"object\".\"store_path_hash\" AS \"store_path_hash\" FROM \"object\" "
      "INNER JOIN \"cache\" ON \"object\".\"cache_id\" = \"cache\".\"id\" "
      "INNER JOIN \"nar\" ON \"object\".\"nar_id\" = \"nar\".\"id\" "
      "WHERE {} AND {} AND {}",
      cache_condition, hash_condition, complete_condition);
}

asio::awaitable<ServerResult<std::vector<StorePathHashOnly>>> find_present_paths(
    database::KelvorDatabase database, std::string cache_name, std::vector<std::string> hashes,
    std::size_t batch_size) {
  // Zero stands for the engine's own limit on hashes per statement.
  if (batch_size == 0) {
    batch_size = database.engine() == database::sql::Engine::Postgres
                     ? kMaxHashesPerPostgresStatement
                     : kMaxHashesPerStatement;
  }
  std::vector<StorePathHashOnly> found;
  std::size_t begin = 0;
  // The ranges are half-open: 5 hashes with a batch size of 2 give [0,2), [2,4) and [4,5). An
  // empty list still runs one statement, and then the loop ends because 0 < 0 is false.
  do {
    std::size_t end = std::min(hashes.size(), begin + batch_size);
    Batch batch = make_batch(cache_name, hashes, begin, end);
    auto rows = co_await database.query_all(std::move(batch.sql), std::move(batch.params));
    // A failed batch discards what earlier batches found, since a partial result would make
    // present paths look missing.
    if (!rows) co_return fail(database::database_error(rows.error()));
    auto read = read_rows(*rows);
    if (!read) co_return fail(database::database_error(read.error()));
    found.insert(found.end(), std::make_move_iterator(read->begin()),
                 std::make_move_iterator(read->end()));
    begin = end;
  } while (begin < hashes.size());
  co_return found;
}

std::vector<StorePathHash> missing_paths(const std::vector<StorePathHash>& requested,
                                         const std::vector<StorePathHashOnly>& found) {
  // Requested A, B, A, C with B found gives A, C: `present` filters out the found hashes, `listed`
  // the repeats, and the order of the request is kept.
  ViewSet present(found.size());
  for (const StorePathHashOnly& row : found) present.insert(row.store_path_hash);
  ViewSet listed(requested.size());
  std::vector<StorePathHash> missing;
  for (const StorePathHash& hash : requested) {
    if (present.contains(hash.as_str())) continue;
    if (listed.insert(hash.as_str())) missing.push_back(hash);
  }
  return missing;
}

asio::awaitable<ServerResult<http::Response>> get_missing_paths(http::Request& request) {
  std::shared_ptr<StateInner> state = state_of(request);
  std::shared_ptr<RequestStateInner> request_state = request_state_of(request);
  if (!state || !request_state) co_return fail(ServerError(ErrorKind::InternalServerError));
  Result<GetMissingPathsRequest, http::Response> body =
      co_await json_body<GetMissingPathsRequest>(request);
  // The error here is a finished HTTP response, so it is returned as the handler's result and not
  // as a ServerError.
  if (!body) co_return std::move(body).error();
  log::SpanRef span = handler_span();
  log::SpanScope entered(span);

  ServerResult<database::KelvorDatabase> database = co_await state->database();
  if (!database) co_return fail(std::move(database).error());
  // Comes before the lookup, so a caller without push permission learns nothing about which paths
  // exist.
  ServerResult<void> allowed =
      co_await access::auth_cache(request_state->auth, *database, body->cache, require_push);
  if (!allowed) co_return fail(std::move(allowed).error());

  // distinct_texts makes copies, which the batches may move from; the hashes in `body` stay intact
  // for the subtraction in answer().
  ServerResult<std::vector<StorePathHashOnly>> found = co_await find_present_paths(
      *database, body->cache.to_string(), distinct_texts(body->store_path_hashes));
  if (!found) co_return fail(std::move(found).error());
  co_return answer(body->store_path_hashes, *found);
}

}  // namespace kelvor::server::api::v1::get_missing_paths
