/*
 * Looks up objects with their caches, NARs and chunks, takes holds on NAR and chunk rows, updates
 * access times and starts the schema migrations, all through one connection pool. Work that needs
 * several statements on the same connection is packed into a unit, a callable that is given a
 * sql::Link; the download lookup works this way and decodes its rows after the unit has ended.
 * Long chunk lists stay in memory for a short time, tagged with a change generation, so that
 * repeated downloads can skip reading them. Locking a row yields a guard tied to a HoldBatch, and
 * dropping the guard gives up its share of the hold.
 */
#include "database/mod.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <list>
#include <mutex>

#include "database/changes.h"
#include "database/migration/migrator.h"
#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server::database {

using sql::quote_ident;
using sql::Value;

// Keeps the text of the error but not its kind, so code that must tell RecordNotUpdated from other
// failures has to look at the sql::Error before calling this.
ServerError database_error(const sql::Error& error) {
  return ServerError::database_error(error.to_string());
}

asio::awaitable<Result<KelvorDatabase, sql::Error>> KelvorDatabase::connect(std::string url) {
  auto pool = co_await sql::open_pool(std::move(url));
  if (!pool) co_return unexpected(std::move(pool).error());
  co_return KelvorDatabase(std::move(*pool));
}

asio::awaitable<Result<sql::ExecResult, sql::Error>> KelvorDatabase::execute(
    std::string sql, std::vector<Value> params) {
  // The unit owns the text and the parameters. They are const inside the lambda, so a run leaves
  // them intact for another one.
  auto unit = [sql = std::move(sql), params = std::move(params)](sql::Link& link) {
    return link.execute(sql, params);
  };
  auto running = pool_->run(std::move(unit));
  co_return co_await std::move(running);
}

// The keyword has to be read before the lambda takes over the text, because sql is moved from
// after that. A statement whose keyword is not exactly SELECT, such as an UPDATE, runs as
// ReadWrite.
asio::awaitable<Result<std::vector<sql::Row>, sql::Error>> KelvorDatabase::query_all(
    std::string sql, std::vector<Value> params) {
  // A plain SELECT may share a read transaction with the lookups queued beside it.
  sql::UnitAccess access = sql::statement_keyword(sql) == "SELECT" ? sql::UnitAccess::ReadOnly
                                                                   : sql::UnitAccess::ReadWrite;
  // The rows come back compact and become Rows here, off the connection's thread.
  auto unit = [sql = std::move(sql), params = std::move(params)](sql::Link& link) {
    return link.query_compact(sql, params);
  };
  auto running = pool_->run(std::move(unit), access);
  auto rows = co_await std::move(running);
  if (!rows) co_return unexpected(std::move(rows).error());
  co_return rows->to_rows();
}

asio::awaitable<Result<sql::Transaction, sql::Error>> KelvorDatabase::begin() {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return unexpected(std::move(lease).error());
  // The lease moves into shared ownership so that the transaction, and not this coroutine's frame,
  // decides how long the connection stays leased.
  auto shared = std::make_shared<sql::PooledConnection>(std::move(*lease));
  co_return co_await sql::Transaction::begin_on(std::move(shared), true);
}

// Leases one connection without starting a transaction. Settings made on that connection therefore
// hold for the later statements of the same session.
asio::awaitable<Result<sql::Session, sql::Error>> KelvorDatabase::session() {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return unexpected(std::move(lease).error());
  co_return sql::Session(std::move(*lease));
}

// The tables share column names such as id, so each gets its own alias prefix, and the decoders
// pick the models out by these prefixes; both sides must change together. With chunks there is one
// row per chunkref, repeating the object, cache and NAR columns. The inner join means that a NAR
// without any chunkref gives no row, while the left join keeps a reference whose chunk is gone,
// with null CH_ columns.
std::string KelvorDatabase::build_cache_object_nar_query(bool include_chunks) {
  std::string select =
      fmt::format("{}, {}, {}", entity::select_list(object::kTable, object::kColumnNames, "O_"),
                  entity::select_list(cache::kTable, cache::kColumnNames, "C_"),
                  entity::select_list(nar::kTable, nar::kColumnNames, "N_"));
  std::string from =
      fmt::format("FROM \"object\" INNER JOIN \"cache\" ON {} INNER JOIN \"nar\" ON {}",
                  object::join_condition(object::Relation::Cache),
                  object::join_condition(object::Relation::Nar));
  if (include_chunks) {
    select +=
        fmt::format(", {}, {}", entity::select_list(chunk::kTable, chunk::kColumnNames, "CH_"),
                    entity::select_list(chunkref::kTable, chunkref::kColumnNames, "CHR_"));
    from += fmt::format(" INNER JOIN \"chunkref\" ON {} LEFT JOIN \"chunk\" ON {}",
                        nar::join_condition(nar::Relation::Chunkref),
                        chunkref::join_condition(chunkref::Relation::Chunk));
  }
  return fmt::format("SELECT {} {}", select, from);
}

namespace {

// The joined lookup with its conditions (parameters: cache name, store-path hash, the Valid
// NAR state and, with chunks, the Valid chunk state).
std::string lookup_statement(bool include_chunks) {
  std::string sql = KelvorDatabase::build_cache_object_nar_query(include_chunks);
  sql +=
      " WHERE \"cache\".\"name\" = $1 AND \"cache\".\"deleted_at\" IS NULL AND "
      "\"object\".\"store_path_hash\" = $2 AND \"nar\".\"state\" = $3";
  if (include_chunks) {
    // The NULL case lets through a reference without a chunk, so the row count can still match
    // num_chunks. A chunk in another state loses its row, which the count check in decode_chunks
    // then notices. Sorting by seq makes the position in the result the position in the NAR.
    sql +=
        " AND (\"chunk\".\"state\" = $4 OR \"chunk\".\"state\" IS NULL)"
        " ORDER BY \"chunkref\".\"seq\" ASC";
  }
  return sql;
}

// The lookup of a live cache by name (parameter: the name).
std::string find_cache_statement() {
  std::string columns;
  for (std::string_view column : cache::kColumnNames) {
    if (!columns.empty()) columns += ", ";
    // There is no alias here, so the result has the plain column names that find_cache decodes
    // with an empty prefix.
    columns += fmt::format("\"cache\".{}", quote_ident(column));
  }
  return fmt::format(
      "SELECT {} FROM \"cache\" WHERE \"cache\".\"name\" = $1 AND "
      "\"cache\".\"deleted_at\" IS NULL LIMIT 1",
      columns);
}

}  // namespace

asio::awaitable<ServerResult<ObjectLookup>>
KelvorDatabase::find_object_and_chunks_by_store_path_hash(const CacheName& cache_name,
                                                          const StorePathHash& store_path_hash,
                                                          bool include_chunks) {
  // This overload is not a coroutine: it copies both names into the by-value parameters of the
  // string overload before it returns, so the awaitable does not refer to the caller's arguments.
  return find_object_and_chunks_by_store_path_hash(cache_name.as_str(), store_path_hash.as_str(),
                                                   include_chunks);
}

namespace {

// Declared ahead because the download unit calls it before its definition further down.
Result<void, sql::Error> bump_last_accessed_in(sql::Link& link, std::int64_t object_id);

// The statement of the joined lookup, made once for each form.
const std::string& lookup_statement_of(bool include_chunks) {
  // Static locals are initialized once even when several threads arrive together, and the returned
  // reference stays valid while the program runs.
  static const std::string kWithoutChunks = lookup_statement(false);
  static const std::string kWithChunks = lookup_statement(true);
  return include_chunks ? kWithChunks : kWithoutChunks;
}

// The order must match $1 to $4 of the statement. The chunk state comes last so that the first
// three values alone also fit the statement without chunks, which the download unit relies on.
std::vector<Value> lookup_params(std::string cache_name, std::string store_path_hash,
                                 bool include_chunks) {
  std::vector<Value> params;
  params.reserve(4);
  params.emplace_back(std::move(cache_name));
  params.emplace_back(std::move(store_path_hash));
  params.emplace_back(std::string(entity::state_code(NarState::Valid)));
  if (include_chunks) params.emplace_back(std::string(entity::state_code(ChunkState::Valid)));
  return params;
}

// The positions of the columns whose names start with `prefix`, and those names.
struct ColumnsOf {
  std::vector<std::size_t> positions;
  std::shared_ptr<const std::vector<std::string>> names;
};
ColumnsOf columns_of(const sql::CompactRows& rows, std::string_view prefix) {
  ColumnsOf out;
  auto names = std::make_shared<std::vector<std::string>>();
  if (rows.names()) {
    for (std::size_t i = 0; i < rows.names()->size(); ++i) {
      const std::string& name = (*rows.names())[i];
      // The underscore is part of the prefix and keeps similar ones apart: of O_id, CH_id and
      // CHR_seq, the prefix CH_ matches CH_id alone, giving positions {1} and names {CH_id}. An
      // empty prefix takes every column.
      if (prefix.empty() || name.starts_with(prefix)) {
        out.positions.push_back(i);
        names->push_back(name);
      }
    }
  }
  out.names = std::move(names);
  return out;
}

// The chunk entries from their rows (chunk columns prefixed "CH_"), checked against the NAR's
// chunk count.
ServerResult<std::vector<std::optional<chunk::Model>>> decode_chunks(const sql::CompactRows& rows,
                                                                     std::int64_t expected) {
  if (rows.size() == 0) return unexpected(ServerError(ErrorKind::NoSuchObject));
  auto got = static_cast<std::int64_t>(rows.size());
  // For a NAR recorded with 3 chunks, one of which is in a state other than Valid, the query
  // returns 2 rows and this fails with "Expected 3, got 2" instead of handing out a list with a
  // silent gap.
  if (expected != got) {
    return unexpected(ServerError::database_error(fmt::format(
        "Database returned the wrong number of chunks: Expected {}, got {}", expected, got)));
  }
  ColumnsOf columns = columns_of(rows, "CH_");
  std::vector<std::optional<chunk::Model>> chunks;
  chunks.reserve(rows.size());
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const sql::Row row = rows.row(index, columns.positions, columns.names);
    auto chunk_id = row.get<std::optional<std::int64_t>>("CH_id");
    if (!chunk_id) return unexpected(database_error(chunk_id.error()));
    // A null id means that the left join found no chunk. The empty entry keeps its place, so the
    // entries after it stay at their own positions.
    if (!*chunk_id) {
      chunks.emplace_back(std::nullopt);
      continue;
    }
    auto chunk_row = chunk::Model::from_query_result(row, "CH_");
    if (!chunk_row) return unexpected(database_error(chunk_row.error()));
    chunks.emplace_back(std::move(*chunk_row));
  }
  return chunks;
}

// The lookup's answer from its rows. Every row but the first is read for its chunk columns
// only, so a NAR of many chunks does not make every column of every row into a value.
ServerResult<ObjectLookup> decode_lookup(const sql::CompactRows& rows, bool include_chunks) {
  if (rows.size() == 0) return unexpected(ServerError(ErrorKind::NoSuchObject));
  ColumnsOf all = columns_of(rows, "");
  // The object, cache and NAR columns are the same in each row of the join, so the first row is
  // enough for all three models.
  const sql::Row first = rows.row(0, all.positions, all.names);
  auto object_row = object::Model::from_query_result(first, "O_");
  if (!object_row) return unexpected(database_error(object_row.error()));
  auto cache_row = cache::Model::from_query_result(first, "C_");
  if (!cache_row) return unexpected(database_error(cache_row.error()));
  auto nar_row = nar::Model::from_query_result(first, "N_");
  if (!nar_row) return unexpected(database_error(nar_row.error()));

  std::vector<std::optional<chunk::Model>> chunks;
  // Without chunks the list stays empty whatever num_chunks says, and no count is checked.
  if (include_chunks) {
    auto decoded = decode_chunks(rows, static_cast<std::int64_t>(nar_row->num_chunks));
    if (!decoded) return unexpected(std::move(decoded).error());
    chunks = std::move(*decoded);
  }
  return ObjectLookup(std::move(*object_row), std::move(*cache_row), std::move(*nar_row),
                      std::move(chunks));
}

}  // namespace

asio::awaitable<ServerResult<ObjectLookup>>
KelvorDatabase::find_object_and_chunks_by_store_path_hash(std::string cache_name,
                                                          std::string store_path_hash,
                                                          bool include_chunks) {
  auto running = pool_->query(
      lookup_statement_of(include_chunks),
      lookup_params(std::move(cache_name), std::move(store_path_hash), include_chunks));
  auto rows = co_await std::move(running);
  if (!rows) co_return unexpected(database_error(rows.error()));
  co_return decode_lookup(*rows, include_chunks);
}

namespace detail {

// Complete chunk lists of Valid NARs, by NAR id, most recently used first. Only lists of at
// least kMinChunks entries are kept (shorter ones cost little to read), at most kMaxChunks
// entries in all (a few NARs of a GiB), each for at most kMaxAge, and none across a change
// this process made that may delete NARs (a collection run, a cache destroyed).
class ChunkLists {
 public:
  static constexpr std::size_t kMinChunks = 64;
  static constexpr std::size_t kMaxChunks = 32768;
  static constexpr std::chrono::seconds kMaxAge{10};

  // The list kept for this NAR, if it still has `num_chunks` entries and is fresh.
  ChunkList find(std::int64_t nar_id, std::int64_t num_chunks) {
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t generation = changes::all();
    std::lock_guard lock(mutex_);
    // A linear walk is bounded by the limits above: with at least 64 chunks in a list and at most
    // 32768 in all, there can be no more than 512 entries.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->nar_id != nar_id) continue;
      // An entry that fails any of these checks is removed at once, and the caller reads the rows
      // anew. The size is compared with the count from the NAR row just read, so a list that no
      // longer fits its NAR is not returned.
      if (now - it->stored > kMaxAge || it->generation != generation ||
          static_cast<std::int64_t>(it->list->size()) != num_chunks) {
        erase(it);
        return nullptr;
      }
      // Splicing moves the node to the front without copying it, which keeps the order of use that
      // eviction in store depends on. The caller shares ownership of the list, so a later eviction
      // does not take it away.
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().list;
    }
    return nullptr;
  }

  // Whether a fresh list was kept for the store path `path` ("<cache>/<hash>").
  bool kept_for(std::string_view path) {
    // The answer is a hint: nothing is reordered or removed here, and the entry may expire or be
    // evicted before find is called, so the caller needs another way to get the chunks. It goes by
    // path because it is asked before the NAR id has been read.
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t generation = changes::all();
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.path == path)
        return now - entry.stored <= kMaxAge && entry.generation == generation;
    }
    return false;
  }

  // Keeps `list`, read under the change generation `generation`, dropping the least
  // recently used lists beyond the bound.
  void store(std::int64_t nar_id, std::string path, std::uint64_t generation, ChunkList list) {
    // The upper check also bounds the eviction loop below: a list that passes it fits on its own,
    // so the loop ends before it reaches the entry just added at the front.
    if (list->size() < kMinChunks || list->size() > kMaxChunks) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->nar_id == nar_id || it->path == path) {
        erase(it);
        break;
      }
    }
    // The size is added before the list is moved into its entry, since the pointer is empty
    // afterwards. With 32700 chunks kept and a new list of 100, the sum is 32800, so lists are
    // dropped from the back until it is 32768 or less.
    chunks_ += list->size();
    entries_.push_front(Entry{nar_id, std::move(path), generation, now, std::move(list)});
    while (chunks_ > kMaxChunks) erase(std::prev(entries_.end()));
  }

 private:
  struct Entry {
    std::int64_t nar_id;
    std::string path;  // the store path it was read for
    // The value of changes::all() from before the rows were read, compared for equality with the
    // current one.
    std::uint64_t generation;
    std::chrono::steady_clock::time_point stored;
    ChunkList list;
  };
  // Must be called with mutex_ held. The size is subtracted first, because erasing destroys the
  // entry that the iterator points to.
  void erase(std::list<Entry>::iterator it) {
    chunks_ -= it->list->size();
    entries_.erase(it);
  }

  // Guards entries_ and chunks_, which have to change together.
  std::mutex mutex_;
  std::list<Entry> entries_;
  // The sum of the list sizes in entries_.
  std::size_t chunks_ = 0;
};

std::shared_ptr<ChunkLists> make_chunk_lists() { return std::make_shared<ChunkLists>(); }

}  // namespace detail

namespace {

// The chunk entries of one NAR in chunk order, chunk columns only (parameters: the NAR id and
// the Valid chunk state): the chunk half of the joined lookup with chunks.
const std::string& nar_chunks_statement() {
  // The rows must agree with the chunk part of the joined lookup in filter, join and order,
  // because decode_chunks and chunk_rows_complete treat both results alike.
  static const std::string kStatement = fmt::format(
      "SELECT {} FROM \"chunkref\" LEFT JOIN \"chunk\" ON {} WHERE \"chunkref\".\"nar_id\" = $1 "
      "AND (\"chunk\".\"state\" = $2 OR \"chunk\".\"state\" IS NULL) ORDER BY "
      "\"chunkref\".\"seq\" ASC",
      entity::select_list(chunk::kTable, chunk::kColumnNames, "CH_"),
      chunkref::join_condition(chunkref::Relation::Chunk));
  return kStatement;
}

// The columns of the object, cache and NAR row that a download decides on.
struct DownloadHead {
  std::int64_t object_id = 0;
  std::int64_t nar_id = 0;
  std::int64_t num_chunks = 0;
  bool is_public = false;
};
std::optional<DownloadHead> download_head(const sql::CompactRows& rows) {
  // An empty result, a missing column and an unreadable value all give nullopt without saying
  // which it was; the caller learns the actual error when the same rows are decoded in full.
  if (rows.size() == 0 || !rows.names()) return std::nullopt;
  static constexpr std::array<std::string_view, 4> kNames = {"O_id", "N_id", "N_num_chunks",
                                                             "C_is_public"};
  std::array<std::size_t, 4> columns{};
  // The position found for kNames[k] goes into columns[k], and kHeadNames repeats the same order,
  // so the row built below pairs each value with its right name.
  for (std::size_t k = 0; k < kNames.size(); ++k) {
    const auto& names = *rows.names();
    auto at = std::find(names.begin(), names.end(), kNames[k]);
    if (at == names.end()) return std::nullopt;
    columns[k] = static_cast<std::size_t>(at - names.begin());
  }
  // Shared by all calls, so that a download does not build the vector of names again.
  static const auto kHeadNames = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>(kNames.begin(), kNames.end()));
  const sql::Row head = rows.row(0, columns, kHeadNames);
  auto object_id = head.get<std::int64_t>("O_id");
  auto nar_id = head.get<std::int64_t>("N_id");
  auto num_chunks = head.get<std::int64_t>("N_num_chunks");
  auto is_public = head.get<bool>("C_is_public");
  if (!object_id || !nar_id || !num_chunks || !is_public) return std::nullopt;
  return DownloadHead{*object_id, *nar_id, *num_chunks, *is_public};
}

// Whether every chunk row read has a chunk id, and their number is `expected`.
bool chunk_rows_complete(const sql::CompactRows& rows, std::int64_t expected) {
  // With 3 chunks expected, 2 rows fail here, and 3 rows of which one has a null CH_id fail in the
  // loop below.
  if (static_cast<std::int64_t>(rows.size()) != expected || !rows.names()) return false;
  const auto& names = *rows.names();
  auto at = std::find(names.begin(), names.end(), "CH_id");
  if (at == names.end()) return false;
  std::array<std::size_t, 1> column{static_cast<std::size_t>(at - names.begin())};
  static const auto kIdName =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"CH_id"});
  for (std::size_t index = 0; index < rows.size(); ++index) {
    auto id = rows.row(index, column, kIdName).get<std::optional<std::int64_t>>("CH_id");
    if (!id || !*id) return false;
  }
  return true;
}

}  // namespace

// Does its database work in one unit on one connection: it reads the rows and, when the chunks are
// complete and the access settings ask for it, updates the access time in the same visit. Decoding
// and keeping the chunk list follow after the unit has ended. A failed access-time update does not
// fail the lookup; its error is returned beside the result, and an empty recorded field means that
// no update was tried.
asio::awaitable<ServerResult<DownloadLookup>> KelvorDatabase::find_nar_and_bump_last_accessed(
    const CacheName& cache_name, const StorePathHash& store_path_hash, PullAccess access) {
  // The joined lookup with chunks, in one statement; for a store path whose NAR's list is
  // kept, the object, cache and NAR row alone, then the NAR's chunk rows (chunk columns only)
  // unless the list kept is that NAR's.
  struct Found {
    // Tells whether head holds the rows with chunk columns. The decoding after the unit has to
    // follow the same choice.
    bool joined = false;
    sql::CompactRows head;
    // Set when the chunk rows were read by their own statement, that is, neither joined nor taken
    // from a kept list.
    std::optional<sql::CompactRows> chunk_rows;
    ChunkList kept;
    std::uint64_t generation = 0;
    // Empty when no update was attempted, otherwise the outcome of the update.
    std::optional<Result<void, sql::Error>> recorded;
  };
  std::string path = fmt::format("{}/{}", cache_name.as_str(), store_path_hash.as_str());
  // The unit has its own copy of path, which is still needed below to store the list, and shares
  // ownership of the kept lists. Results go into a Found made anew on each run, so a repeated run
  // starts from nothing.
  auto unit = [path,
               params = lookup_params(std::string(cache_name.as_str()),
                                      std::string(store_path_hash.as_str()), true),
               lists = chunk_lists_, access](sql::Link& link) -> Result<Found, sql::Error> {
    Found found;
    // Read before any row. If a change that may delete NARs falls between this and the queries,
    // the list is stored under the old generation and find rejects it. Read afterwards, the new
    // generation could be attached to rows from before the change.
    found.generation = changes::all();
    found.joined = !lists->kept_for(path);
    if (found.joined) {
      KELVOR_ASSIGN_OR_RETURN(found.head, link.query_compact(lookup_statement_of(true), params));
    } else {
      // The statement without chunks has no $4, so the chunk state at the end of the parameters is
      // left out.
      std::span<const Value> head_params(params.data(), 3);
      KELVOR_ASSIGN_OR_RETURN(found.head,
                              link.query_compact(lookup_statement_of(false), head_params));
    }
    std::optional<DownloadHead> head = download_head(found.head);
    // With no usable head there is nothing to complete or record. The rows go back as they are,
    // and decode_lookup turns them into NoSuchObject or a decoding error.
    if (!head) return found;
    bool complete = false;
    if (found.joined) {
      complete = chunk_rows_complete(found.head, head->num_chunks);
    } else if ((found.kept = lists->find(head->nar_id, head->num_chunks))) {
      // A kept list needs no further check: lists with a missing chunk are never stored, and find
      // has compared the size with num_chunks.
      complete = true;
    } else {
      // Reached when kept_for saw a fresh list for this path but find did not return one, for
      // example because the path now leads to another NAR or the list passed its maximum age in
      // between.
      std::array<Value, 2> chunk_params{Value(head->nar_id),
                                        Value(std::string(entity::state_code(ChunkState::Valid)))};
      KELVOR_ASSIGN_OR_RETURN(sql::CompactRows rows,
                              link.query_compact(nar_chunks_statement(), chunk_params));
      complete = chunk_rows_complete(rows, head->num_chunks);
      found.chunk_rows.emplace(std::move(rows));
    }
    // An object with missing chunks does not count as accessed. The cache's public flag picks
    // which of the caller's two settings applies. The result of the update is stored and not
    // returned from the unit, so its failure leaves the rows usable.
    if (complete && (head->is_public ? access.if_public : access.if_private)) {
      found.recorded.emplace(bump_last_accessed_in(link, head->object_id));
    }
    return found;
  };
  // Safe to run again from the start, as a LightWrite unit must be.
  auto running = pool_->run(std::move(unit), sql::UnitAccess::LightWrite);
  auto found = co_await std::move(running);
  if (!found) co_return unexpected(database_error(found.error()));
  // Passing joined keeps decode_lookup from looking for chunk columns that the short statement
  // does not select; the chunk part of the lookup is then empty.
  ServerResult<ObjectLookup> lookup = decode_lookup(found->head, found->joined);
  if (!lookup) co_return unexpected(std::move(lookup).error());
  // A kept list moves straight into the answer. A null one means that the chunks must still be
  // built from the rows.
  DownloadLookup out{std::move(*lookup), std::move(found->kept), std::nullopt};
  if (!out.chunks) {
    const nar::Model& nar_row = std::get<2>(out.found);
    std::vector<std::optional<chunk::Model>> chunks;
    if (found->joined) {
      chunks = std::move(std::get<3>(out.found));
      // A moved-from vector has an unspecified content, so it is cleared to make sure the chunks
      // are found in out.chunks alone.
      std::get<3>(out.found).clear();
    } else {
      // Having neither a kept list nor chunk rows means that the unit stopped early because it
      // could not read the head.
      if (!found->chunk_rows) co_return unexpected(ServerError(ErrorKind::NoSuchObject));
      auto decoded = decode_chunks(*found->chunk_rows, nar_row.num_chunks);
      if (!decoded) co_return unexpected(std::move(decoded).error());
      chunks = std::move(*decoded);
    }
    auto list = std::make_shared<const std::vector<std::optional<chunk::Model>>>(std::move(chunks));
    // A list with a missing chunk still goes to the caller but is not kept. The next download
    // therefore queries again, and the unit may treat any kept list as complete.
    const bool complete = std::all_of(list->begin(), list->end(),
                                      [](const auto& entry) { return entry.has_value(); });
    // The generation is the one read at the start of the unit, not the current one. The list is
    // shared between the store and the answer, not copied.
    if (complete) chunk_lists_->store(nar_row.id, std::move(path), found->generation, list);
    out.chunks = std::move(list);
  }
  if (found->recorded) {
    if (*found->recorded) {
      out.recorded.emplace();
    } else {
      out.recorded.emplace(unexpected(database_error(found->recorded->error())));
    }
  }
  co_return out;
}

asio::awaitable<ServerResult<cache::Model>> KelvorDatabase::find_cache(const CacheName& name) {
  return find_cache(name.as_str());
}

// The statement filters out caches marked as deleted, so these give NoSuchCache just like a name
// that never existed.
asio::awaitable<ServerResult<cache::Model>> KelvorDatabase::find_cache(std::string name) {
  static const std::string kStatement = find_cache_statement();
  std::vector<Value> params;
  params.emplace_back(std::move(name));
  auto row = co_await query_one(kStatement, std::move(params));
  if (!row) co_return unexpected(database_error(row.error()));
  if (!*row) co_return unexpected(ServerError(ErrorKind::NoSuchCache));
  auto model = cache::Model::from_query_result(**row, "");
  if (!model) co_return unexpected(database_error(model.error()));
  co_return std::move(*model);
}

namespace {

// Runs detached, after the guard that started it may be gone, so its parameters are taken by
// value. Nobody awaits a result, which is why a failure is logged and not returned.
asio::awaitable<void> unlock(KelvorDatabase database, std::string table, std::int64_t id,
                             std::string message) {
  KELVOR_DEBUG(kLogTarget, "{}", message);
  std::string quoted = quote_ident(table);
  std::vector<Value> params;
  params.emplace_back(id);
  // The subtraction happens inside the statement, on the current value of the row. Writing back a
  // count computed here could overwrite the change of another holder.
  auto result = co_await database.execute(
      fmt::format("UPDATE {0} SET \"holders_count\" = \"holders_count\" - 1 WHERE {0}.\"id\" = $1",
                  quoted),
      std::move(params));
  if (!result) {
    KELVOR_WARN(kLogTarget, "Failed to decrement holders count: {}", result.error().to_string());
  }
}

}  // namespace

// The hash is turned into an owned string before the coroutine is created, so the awaitable keeps
// no reference to it. The overloads that take a batch do refer to the caller's batch, which must
// live until they finish.
asio::awaitable<ServerResult<std::optional<NarGuard>>> KelvorDatabase::find_and_lock_nar(
    const Hash& nar_hash) {
  return find_and_lock_nar(nar_hash.to_typed_base16());
}

asio::awaitable<ServerResult<std::optional<NarGuard>>> KelvorDatabase::find_and_lock_nar(
    std::string nar_hash_base16) {
  // A batch of its own: the guard is its only owner and releases it when dropped.
  HoldBatch batch(*this);
  std::vector<Value> params;
  params.emplace_back(std::move(nar_hash_base16));
  params.emplace_back(std::string(entity::state_code(NarState::Valid)));
  auto row = co_await lock_row(nar::kTable, "\"nar\".\"nar_hash\" = $1 AND \"nar\".\"state\" = $2",
                               std::move(params), batch);
  if (!row) co_return unexpected(std::move(row).error());
  // No matching row is a normal answer and not an error, so callers have two levels to check: the
  // result first, then the optional inside it.
  if (!*row) co_return std::optional<NarGuard>();
  auto model = nar::Model::from_query_result(**row, "");
  // If decoding fails, the local batch is dropped on return, and a hold taken through it goes with
  // it.
  if (!model) co_return unexpected(database_error(model.error()));
  co_return std::optional<NarGuard>(std::in_place, std::move(batch), std::move(*model));
}

// The guard gets a copy of the caller's batch, so dropping the guard alone does not end the hold
// while the caller keeps its own copy. Use this form to release many rows together.
asio::awaitable<ServerResult<std::optional<NarGuard>>> KelvorDatabase::find_and_lock_nar(
    const Hash& nar_hash, HoldBatch& batch) {
  std::vector<Value> params;
  params.emplace_back(nar_hash.to_typed_base16());
  params.emplace_back(std::string(entity::state_code(NarState::Valid)));
  auto row = co_await lock_row(nar::kTable, "\"nar\".\"nar_hash\" = $1 AND \"nar\".\"state\" = $2",
                               std::move(params), batch);
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return std::optional<NarGuard>();
  auto model = nar::Model::from_query_result(**row, "");
  if (!model) co_return unexpected(database_error(model.error()));
  co_return std::optional<NarGuard>(std::in_place, batch, std::move(*model));
}

// Works like the overload above but also passes the address of locked_elsewhere to lock_row, so
// that variable must stay alive until the await has finished.
asio::awaitable<ServerResult<std::optional<NarGuard>>> KelvorDatabase::find_and_lock_nar(
    const Hash& nar_hash, HoldBatch& batch, bool& locked_elsewhere) {
  std::vector<Value> params;
  params.emplace_back(nar_hash.to_typed_base16());
  params.emplace_back(std::string(entity::state_code(NarState::Valid)));
  bool* elsewhere = &locked_elsewhere;
  auto row = co_await lock_row(nar::kTable, "\"nar\".\"nar_hash\" = $1 AND \"nar\".\"state\" = $2",
                               std::move(params), batch, elsewhere);
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return std::optional<NarGuard>();
  auto model = nar::Model::from_query_result(**row, "");
  if (!model) co_return unexpected(database_error(model.error()));
  co_return std::optional<NarGuard>(std::in_place, batch, std::move(*model));
}

asio::awaitable<ServerResult<std::optional<ChunkGuard>>> KelvorDatabase::find_and_lock_chunk(
    const Hash& chunk_hash, Compression compression) {
  return find_and_lock_chunk(chunk_hash.to_typed_base16(), compression);
}

namespace {

// The compression takes part in the match: a chunk with the same hash but stored under another
// compression is not found. The order of the parameters is the one chunk_lock_params produces.
constexpr std::string_view kChunkLockConditions =
    "\"chunk\".\"chunk_hash\" = $1 AND \"chunk\".\"state\" = $2 AND \"chunk\".\"compression\" = $3";

std::vector<Value> chunk_lock_params(std::string chunk_hash_base16, Compression compression) {
  std::vector<Value> params;
  params.emplace_back(std::move(chunk_hash_base16));
  params.emplace_back(std::string(entity::state_code(ChunkState::Valid)));
  params.emplace_back(std::string(narinfo::compression_name(compression)));
  return params;
}

}  // namespace

asio::awaitable<ServerResult<std::optional<ChunkGuard>>> KelvorDatabase::find_and_lock_chunk(
    std::string chunk_hash_base16, Compression compression) {
  HoldBatch batch(*this);
  auto row = co_await lock_row(chunk::kTable, std::string(kChunkLockConditions),
                               chunk_lock_params(std::move(chunk_hash_base16), compression), batch);
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return std::optional<ChunkGuard>();
  auto model = chunk::Model::from_query_result(**row, "");
  if (!model) co_return unexpected(database_error(model.error()));
  co_return std::optional<ChunkGuard>(std::in_place, std::move(batch), std::move(*model));
}

asio::awaitable<ServerResult<std::optional<ChunkGuard>>> KelvorDatabase::find_and_lock_chunk(
    const Hash& chunk_hash, Compression compression, HoldBatch& batch) {
  auto row = co_await lock_row(chunk::kTable, std::string(kChunkLockConditions),
                               chunk_lock_params(chunk_hash.to_typed_base16(), compression), batch);
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return std::optional<ChunkGuard>();
  auto model = chunk::Model::from_query_result(**row, "");
  if (!model) co_return unexpected(database_error(model.error()));
  co_return std::optional<ChunkGuard>(std::in_place, batch, std::move(*model));
}

// A synchronous form for use inside a unit, on the link the unit was given. It returns the bare
// row and no guard, so the caller must keep the batch for as long as it needs the hold. Errors
// stay sql::Error here, as the unit's own result type expects.
Result<std::optional<chunk::Model>, sql::Error> KelvorDatabase::find_and_lock_chunk_in(
    sql::Link& link, const Hash& chunk_hash, Compression compression, HoldBatch& batch) const {
  auto row = lock_row_in(link, chunk::kTable, std::string(kChunkLockConditions),
                         chunk_lock_params(chunk_hash.to_typed_base16(), compression), batch);
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<chunk::Model>();
  auto model = chunk::Model::from_query_result(**row, "");
  if (!model) return unexpected(std::move(model).error());
  return std::optional<chunk::Model>(std::move(*model));
}

// Success has one of two outcomes: found holds the locked row, or inserted_id holds the id of a
// new row made from otherwise. Outside PostgreSQL these are two steps on the same link, a lookup
// and then an insert; on PostgreSQL one lock_row_pg call is given the values to insert and covers
// both.
Result<KelvorDatabase::ChunkFoundOrInserted, sql::Error>
KelvorDatabase::find_and_lock_chunk_or_insert_in(sql::Link& link, const Hash& chunk_hash,
                                                 Compression compression, HoldBatch& batch,
                                                 const chunk::ActiveModel& otherwise) const {
  ChunkFoundOrInserted result;
  if (link.engine() != sql::Engine::Postgres) {
    auto found = find_and_lock_chunk_in(link, chunk_hash, compression, batch);
    if (!found) return unexpected(std::move(found).error());
    if (found->has_value()) {
      result.found = std::move(*found);
      return result;
    }
    auto inserted = link.insert(otherwise);
    if (!inserted) return unexpected(std::move(inserted).error());
    result.inserted_id = *inserted;
    return result;
  }
  auto locked = lock_row_pg(link, chunk::kTable, std::string(kChunkLockConditions),
                            chunk_lock_params(chunk_hash.to_typed_base16(), compression), batch,
                            LockExtra::InsertOtherwise, otherwise.values());
  if (!locked) return unexpected(std::move(locked).error());
  if (locked->row) {
    auto model = chunk::Model::from_query_result(*locked->row, "");
    if (!model) return unexpected(std::move(model).error());
    result.found = std::move(*model);
    return result;
  }
  // Zero stands for no insert. Together with the absent row it means that the call did neither, so
  // it becomes an error and is not passed on as an id.
  if (locked->inserted_id == 0) return unexpected(sql::Error::other("the insert returned no row"));
  result.inserted_id = locked->inserted_id;
  return result;
}

namespace {

// The access time update. Its commit does not wait for the disk, as a download must not cost
// a sync, and an access time lost to a power failure only lets the object expire a little
// earlier. On SQLite it runs in a LightWrite unit, which the pool commits with
// synchronous=NORMAL together with the updates queued beside it. On PostgreSQL it is one
// statement in its own implicit transaction, which sets synchronous_commit off for itself
// alone (a local setting ends with the transaction, after its commit read it), and names the
// row it updated.
constexpr std::string_view kBumpLastAccessed =
    "UPDATE \"object\" SET \"last_accessed_at\" = $1 WHERE \"object\".\"id\" = $2";
// The set_config call returns the value just set, so the IS NOT NULL test holds and filters
// nothing out; the condition is there for its side effect. Its last argument, true, limits the
// setting to the current transaction.
constexpr std::string_view kBumpLastAccessedWithoutSync =
    "UPDATE \"object\" SET \"last_accessed_at\" = $1 WHERE \"object\".\"id\" = $2 AND "
    "set_config('synchronous_commit', 'off', true) IS NOT NULL RETURNING \"object\".\"id\"";

// The order matches both update statements: the time is $1 and the object id is $2. The time is
// taken when the parameters are built, not when the statement runs.
std::vector<Value> bump_last_accessed_params(std::int64_t object_id) {
  std::vector<Value> params;
  params.reserve(2);
  params.emplace_back(sql::now_utc());
  params.emplace_back(object_id);
  return params;
}

// The update inside a unit (units run outside any transaction, so on PostgreSQL the
// statement commits on its own). RecordNotUpdated when no row has the id.
Result<void, sql::Error> bump_last_accessed_in(sql::Link& link, std::int64_t object_id) {
  std::vector<Value> params = bump_last_accessed_params(object_id);
  if (link.engine() == sql::Engine::Postgres) {
    KELVOR_ASSIGN_OR_RETURN(sql::CompactRows rows,
                            link.query_compact(kBumpLastAccessedWithoutSync, params));
    // RETURNING gives one row per updated object, so an empty result plays the part that
    // rows_affected has in the other branch.
    if (rows.size() == 0) return unexpected(sql::Error::record_not_updated());
    return {};
  }
  KELVOR_ASSIGN_OR_RETURN(sql::ExecResult result, link.execute(kBumpLastAccessed, params));
  if (result.rows_affected == 0) return unexpected(sql::Error::record_not_updated());
  return {};
}

}  // namespace

// The strict form of the update: an object that no longer exists is an error here, while the
// function below reports it as false.
asio::awaitable<ServerResult<void>> KelvorDatabase::bump_object_last_accessed(
    std::int64_t object_id) {
  auto updated = co_await bump_object_last_accessed_if_present(object_id);
  if (!updated) co_return unexpected(std::move(updated).error());
  if (!*updated) co_return unexpected(database_error(sql::Error::record_not_updated()));
  co_return ServerResult<void>();
}

// Returns false when no row has the id and an error for other failures. PostgreSQL tells the two
// apart by the number of returned rows, the unit by the kind of its error.
asio::awaitable<ServerResult<bool>> KelvorDatabase::bump_object_last_accessed_if_present(
    std::int64_t object_id) {
  if (pool_->engine() == sql::Engine::Postgres) {
    // A write of the pool: from an I/O thread it goes on the thread's pipelined connection,
    // without a hand-off to a connection's thread. Safe to run twice: it only sets the same
    // row's time to now.
    auto writing = pool_->write(kBumpLastAccessedWithoutSync, bump_last_accessed_params(object_id),
                                sql::Rerun::Safe);
    Result<sql::CompactRows, sql::Error> rows = co_await std::move(writing);
    if (!rows) co_return unexpected(database_error(rows.error()));
    co_return rows->size() > 0;
  }
  auto unit = [object_id](sql::Link& link) { return bump_last_accessed_in(link, object_id); };
  auto running = pool_->run(std::move(unit), sql::UnitAccess::LightWrite);
  Result<void, sql::Error> updated = co_await std::move(running);
  if (!updated) {
    // The kind has to be checked here, on the sql::Error itself, before the conversion below
    // reduces it to text.
    if (updated.error().kind == sql::Error::Kind::RecordNotUpdated) co_return false;
    co_return unexpected(database_error(updated.error()));
  }
  co_return true;
}

namespace {

// These overloads let the one RowGuard template choose its log message and table by model type.
// Another model would need both overloads and an explicit instantiation below.
std::string_view unlock_message(const nar::Model&) { return "Unlocking NAR"; }
std::string_view unlock_message(const chunk::Model&) { return "Unlocking chunk"; }
std::string_view table_of(const nar::Model&) { return nar::kTable; }
std::string_view table_of(const chunk::Model&) { return chunk::kTable; }

}  // namespace

// A guard made this way sets no database_, so releasing it drops its copy of the batch and starts
// no update of its own.
template <typename Model>
RowGuard<Model>::RowGuard(HoldBatch batch, Model row)
    : batch_(std::move(batch)), row_(std::move(row)) {}

template <typename Model>
RowGuard<Model>::RowGuard(RowGuard&& other) noexcept
    : database_(std::move(other.database_)),
      batch_(std::move(other.batch_)),
      row_(std::move(other.row_)) {
  // A moved-from optional still counts as holding a value. Without these resets the destructor of
  // the old guard would try to release a hold that now belongs to the new one.
  other.database_.reset();
  other.batch_.reset();
}

template <typename Model>
RowGuard<Model>& RowGuard<Model>::operator=(RowGuard&& other) noexcept {
  if (this != &other) {
    // The row held so far is given up before the other guard's row takes its place, otherwise its
    // hold would lose its owner. The self-check above keeps a guard from releasing the very row it
    // is meant to keep.
    release();
    database_ = std::move(other.database_);
    batch_ = std::move(other.batch_);
    row_ = std::move(other.row_);
    other.database_.reset();
    other.batch_.reset();
  }
  return *this;
}

template <typename Model>
RowGuard<Model>::~RowGuard() {
  release();
}

// Valid while the guard still holds something. After a release or a move both optionals are empty,
// and there is no database to refer to.
template <typename Model>
const KelvorDatabase& RowGuard<Model>::database() const {
  return batch_ ? batch_->database() : *database_;
}

template <typename Model>
void RowGuard<Model>::release() {
  // A batched hold goes with its batch, when the batch is released or its last copy dropped.
  batch_.reset();
  // Makes repeated calls harmless: after an explicit release the destructor finds both members
  // empty and does nothing.
  if (!database_) return;
  // The handle is taken out and the member reset before the update starts, so one hold cannot
  // lower the count twice.
  KelvorDatabase database = std::move(*database_);
  database_.reset();
  // A destructor cannot await, so the update runs as a detached coroutine and the count may still
  // be unchanged when this returns. The id and the strings are copied because the guard may be
  // destroyed first.
  kelvor::spawn_detached(unlock(std::move(database), std::string(table_of(row_)), row_.id,
                                std::string(unlock_message(row_))),
                         std::string(kLogTarget));
}

// The member templates are defined in this source file, so other sources can link against these
// two instantiations and no others.
template class RowGuard<nar::Model>;
template class RowGuard<chunk::Model>;

asio::awaitable<ServerResult<KelvorDatabase>> open_database(const DatabaseConfig& config) {
  auto database = co_await KelvorDatabase::connect(config.url);
  if (!database) co_return unexpected(database_error(database.error()));
  co_return std::move(*database);
}

namespace {

asio::awaitable<Result<void, sql::Error>> migrate(KelvorDatabase& database) {
  if (database.engine() == sql::Engine::Postgres) {
    // One transaction encloses the whole run: a failure leaves the schema as it was.
    auto txn = co_await database.begin();
    if (!txn) co_return unexpected(std::move(txn).error());
    // An error returns from here before the commit, so the bookkeeping rows of the run are given
    // up together with its schema changes.
    KELVOR_CO_TRY(co_await migration::apply_pending(*txn, migration::migrator()));
    co_return co_await txn->commit();
  }
  // SQLite: no enclosing transaction (the rebuild of `nar` needs foreign keys off, which
  // SQLite ignores inside one), and one connection for the whole run.
  auto session = co_await database.session();
  if (!session) co_return unexpected(std::move(session).error());
  // Without an enclosing transaction, steps that were recorded before a failure stay in place, and
  // the next run continues with the first one not recorded.
  auto result = co_await migration::apply_pending(*session, migration::migrator());
  // A failed migration may leave per-connection settings changed: do not reuse it.
  if (!result) session->connection()->mark_broken();
  co_return result;
}

}  // namespace

// Can be called on a database that is already up to date: the run then makes sure that the
// bookkeeping table exists, reads it and applies nothing.
asio::awaitable<Result<void, GeneralError>> run_pending_migrations(KelvorDatabase& database) {
  auto result = co_await migrate(database);
  if (!result) co_return unexpected(GeneralError{result.error().to_string(), {}});
  co_return Result<void, GeneralError>();
}

}  // namespace kelvor::server::database
