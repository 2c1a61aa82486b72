// The SQLite driver: one sqlite3 handle per connection.
#include <fmt/format.h>
#include <sqlite3.h>

#include <cctype>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "database/sql/connection.h"

namespace kelvor::server::database::sql {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// The size of the write-ahead log, in pages, at which a commit checkpoints it (the engine's
// own default for its automatic checkpoints).
constexpr int kCheckpointPages = 1000;

Error::Constraint classify(int extended_code) {
  switch (extended_code) {
    case SQLITE_CONSTRAINT_UNIQUE:
      return Error::Constraint::Unique;
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return Error::Constraint::PrimaryKey;
    case SQLITE_CONSTRAINT_NOTNULL:
      return Error::Constraint::NotNull;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return Error::Constraint::ForeignKey;
    case SQLITE_CONSTRAINT_CHECK:
      return Error::Constraint::Check;
    default:
      return Error::Constraint::None;
  }
}

Error error_of(sqlite3* db, int code) {
  int extended = db ? sqlite3_extended_errcode(db) : code;
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error::database(std::to_string(extended), classify(extended), std::move(message));
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Statements kept prepared per connection, least recently used first out.
constexpr std::size_t kStatementCacheSize = 128;
// Texts longer than this (lists of thousands of values) are one-offs, not kept: a kept one
// would hold its large program for nothing.
constexpr std::size_t kKeptTextLimit = 16 * 1024;

// Statements that change the schema: afterwards the cached statements are prepared anew, so
// that none keeps the column list of a table as it was.
bool changes_schema(std::string_view keyword) {
  return keyword == "CREATE" || keyword == "ALTER" || keyword == "DROP";
}

bool only_blanks(const char* text, const char* end) {
  for (; text < end; ++text) {
    if (!std::isspace(static_cast<unsigned char>(*text)) && *text != ';') return false;
  }
  return true;
}

// A prepared statement with what its executions share: the parameter each placeholder
// binds and the result's column names.
struct Prepared {
  StatementPtr statement;
  std::vector<std::size_t> parameter_of;  // placeholder i+1 binds params[parameter_of[i]-1]
  std::shared_ptr<const std::vector<std::string>> names;
};

// Where the rows of a statement go: Rows, compact rows, or nowhere (an execute).
struct Sink {
  std::vector<Row>* rows = nullptr;
  CompactRows* compact = nullptr;
  bool wanted() const { return rows != nullptr || compact != nullptr; }
};

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    cache_.clear();
    index_.clear();
    sqlite3_close_v2(db_);
  }

  Engine engine() const override { return Engine::Sqlite; }

  Result<ExecResult, Error> execute(std::string_view sql, std::span<const Value> params) override {
    ExecResult result;
    auto rows = run(sql, params, Sink{});
    if (!rows) return unexpected(std::move(rows).error());
    result.rows_affected = static_cast<std::uint64_t>(sqlite3_changes64(db_));
    result.last_insert_id = sqlite3_last_insert_rowid(db_);
    return result;
  }

  Result<std::vector<Row>, Error> query(std::string_view sql,
                                        std::span<const Value> params) override {
    std::vector<Row> rows;
    auto status = run(sql, params, Sink{&rows, nullptr});
    if (!status) return unexpected(std::move(status).error());
    return rows;
  }

  Result<CompactRows, Error> query_compact(std::string_view sql,
                                           std::span<const Value> params) override {
    CompactRows rows;
    auto status = run(sql, params, Sink{nullptr, &rows});
    if (!status) return unexpected(std::move(status).error());
    return rows;
  }

  bool begin_without_waiting() override {
    sqlite3_busy_timeout(db_, 0);
    without_waiting_ = true;
    met_lock_ = false;
    return true;
  }

  void end_without_waiting() override {
    without_waiting_ = false;
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }

  bool met_lock() const override { return met_lock_; }
  bool checkpoint_due() const override { return checkpoint_due_; }

  void run_due_checkpoint() override {
    if (!checkpoint_due_) return;
    checkpoint_due_ = false;
    // As the engine's own automatic checkpoint: passive, its outcome not looked at (the next
    // commit past the limit tries again).
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  // Checkpoints the write-ahead log after a commit that left it at kCheckpointPages or more,
  // in place of the engine's automatic checkpoint; while the connection must not wait, only
  // notes that one is due.
  void watch_log() { sqlite3_wal_hook(db_, &SqliteConnection::on_commit, this); }

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int pages) {
    auto* connection = static_cast<SqliteConnection*>(self);
    if (pages < kCheckpointPages) return SQLITE_OK;
    if (connection->without_waiting_) {
      connection->checkpoint_due_ = true;
      return SQLITE_OK;
    }
    connection->checkpoint_due_ = false;
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }

  // The error of a failed call; a lock met while the connection must not wait is noted.
  Error failure(int rc) {
    if (without_waiting_) {
      int primary = rc & 0xff;
      if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) met_lock_ = true;
    }
    return error_of(db_, rc);
  }

  using Cache = std::list<std::pair<std::string, Prepared>>;

  // Takes the parameter numbers of the statement's anonymous placeholders from the front of
  // `numbers` (placeholder i binds params[numbers[i] - 1]; positions, not names, as a lookup
  // by name scans the statement's parameter list each time) and its column names.
  Result<void, Error> describe(Prepared& prepared, std::span<const std::size_t>& numbers) {
    sqlite3_stmt* stmt = prepared.statement.get();
    const auto count = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
    if (count > numbers.size()) {
      return unexpected(Error::other(fmt::format(
          "statement has {} placeholders but only {} were written as $N", count, numbers.size())));
    }
    prepared.parameter_of.assign(numbers.begin(), numbers.begin() + count);
    numbers = numbers.subspan(count);
    auto names = std::make_shared<std::vector<std::string>>();
    int columns = sqlite3_column_count(stmt);
    for (int c = 0; c < columns; ++c) names->emplace_back(sqlite3_column_name(stmt, c));
    prepared.names = std::move(names);
    return {};
  }

  Result<void, Error> bind(Prepared& prepared, std::span<const Value> params) {
    sqlite3_stmt* stmt = prepared.statement.get();
    for (std::size_t slot = 0; slot < prepared.parameter_of.size(); ++slot) {
      std::size_t index = prepared.parameter_of[slot];
      int i = static_cast<int>(slot + 1);
      if (index == 0 || index > params.size()) {
        return unexpected(Error::other(fmt::format(
            "statement expects parameter {} but only {} were given", index, params.size())));
      }
      const Value& v = params[index - 1];
      int rc = std::visit(
          [&](const auto& x) -> int {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>) {
              return sqlite3_bind_null(stmt, i);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              return sqlite3_bind_int64(stmt, i, x);
            } else if constexpr (std::is_same_v<T, double>) {
              return sqlite3_bind_double(stmt, i, x);
            } else if constexpr (std::is_same_v<T, bool>) {
              return sqlite3_bind_int64(stmt, i, x ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::string>) {
              // The parameters outlive the statement's execution.
              return sqlite3_bind_text64(stmt, i, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
            } else {
              std::string text = format_timestamp(x);
              return sqlite3_bind_text64(stmt, i, text.data(), text.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            }
          },
          v);
      if (rc != SQLITE_OK) return unexpected(error_of(db_, rc));
    }
    return {};
  }

  // Steps `prepared` to its end; rows go to `sink`. Leaves it reset.
  Result<void, Error> step_all(Prepared& prepared, std::span<const Value> params, Sink sink) {
    sqlite3_stmt* stmt = prepared.statement.get();
    struct Reset {
      sqlite3_stmt* stmt;
      ~Reset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
      }
    } reset{stmt};
    auto bound = bind(prepared, params);
    if (!bound) return bound;
    if (sink.rows) sink.rows->clear();
    if (sink.compact) *sink.compact = CompactRows(prepared.names);
    bool first = true;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return unexpected(failure(rc));
      if (!sink.wanted()) continue;
      int columns = sqlite3_column_count(stmt);
      // A schema change by another connection makes the first step prepare a kept
      // statement again, and "*" may then stand for other columns.
      if (first && (prepared.names == nullptr ||
                    prepared.names->size() != static_cast<std::size_t>(columns))) {
        auto names = std::make_shared<std::vector<std::string>>();
        for (int c = 0; c < columns; ++c) names->emplace_back(sqlite3_column_name(stmt, c));
        prepared.names = std::move(names);
        if (sink.compact) sink.compact->set_names(prepared.names);
      }
      first = false;
      if (sink.compact) {
        for (int c = 0; c < columns; ++c) {
          switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER:
              sink.compact->add_integer(sqlite3_column_int64(stmt, c));
              break;
            case SQLITE_FLOAT:
              sink.compact->add_real(sqlite3_column_double(stmt, c));
              break;
            case SQLITE_NULL:
              sink.compact->add_null();
              break;
            default: {
              const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
              int size = sqlite3_column_bytes(stmt, c);
              sink.compact->add_text(
                  std::string_view(data ? data : "", static_cast<std::size_t>(size)));
            }
          }
        }
        sink.compact->end_row();
        continue;
      }
      std::vector<Value> values;
      values.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER:
            values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)));
            break;
          case SQLITE_FLOAT:
            values.emplace_back(sqlite3_column_double(stmt, c));
            break;
          case SQLITE_NULL:
            values.emplace_back(Null{});
            break;
          default: {
            const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            int size = sqlite3_column_bytes(stmt, c);
            values.emplace_back(std::string(data ? data : "", static_cast<std::size_t>(size)));
          }
        }
      }
      sink.rows->emplace_back(prepared.names, std::move(values));
    }
    return {};
  }

  // The cached statement of `sql`, moved to the front, or null.
  Prepared* cached(std::string_view sql) {
    auto found = index_.find(sql);
    if (found == index_.end()) return nullptr;
    cache_.splice(cache_.begin(), cache_, found->second);
    return &found->second->second;
  }

  Prepared* remember(std::string_view sql, Prepared prepared) {
    cache_.emplace_front(std::string(sql), std::move(prepared));
    index_.emplace(cache_.front().first, cache_.begin());
    while (cache_.size() > kStatementCacheSize) {
      index_.erase(cache_.back().first);
      cache_.pop_back();
    }
    return &cache_.front().second;
  }

  void forget_all() {
    index_.clear();
    cache_.clear();
  }

  // Runs every statement of `sql` in turn; rows of the last one go to `sink`. A text of one
  // statement is prepared once and kept for the next run.
  Result<void, Error> run(std::string_view sql, std::span<const Value> params, Sink sink) {
    if (Prepared* prepared = cached(sql)) return step_all(*prepared, params, sink);
    std::string keyword = statement_keyword(sql);
    const SqliteStatementText text = to_sqlite_placeholders(sql);
    std::span<const std::size_t> numbers(text.params);
    const char* tail = text.sql.c_str();
    const char* end = text.sql.c_str() + text.sql.size();
    bool first = true;
    while (tail < end) {
      sqlite3_stmt* raw = nullptr;
      // Kept statements are prepared for long use; one-off texts are not kept (below).
      int rc = sqlite3_prepare_v3(db_, tail, static_cast<int>(end - tail),
                                  sql.size() <= kKeptTextLimit ? SQLITE_PREPARE_PERSISTENT : 0,
                                  &raw, &tail);
      if (rc != SQLITE_OK) return unexpected(failure(rc));
      if (raw == nullptr) break;  // only whitespace or comments remained
      Prepared prepared;
      prepared.statement.reset(raw);
      auto described = describe(prepared, numbers);
      if (!described) return described;
      bool single = first && only_blanks(tail, end);
      first = false;
      if (single && !changes_schema(keyword) && sql.size() <= kKeptTextLimit) {
        return step_all(*remember(sql, std::move(prepared)), params, sink);
      }
      auto stepped = step_all(prepared, params, sink);
      if (!stepped) return stepped;
    }
    if (changes_schema(keyword)) forget_all();
    return {};
  }

  sqlite3* db_;
  bool without_waiting_ = false;
  bool met_lock_ = false;
  bool checkpoint_due_ = false;
  Cache cache_;
  std::unordered_map<std::string_view, Cache::iterator> index_;
};

// Percent-decodes a URL component.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

namespace {

Result<std::unique_ptr<Connection>, Error> open_sqlite_as(std::string_view url, bool reader) {
  std::string_view rest = url.substr(std::string_view("sqlite:").size());
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string path = percent_decode(rest);
  int flags = SQLITE_OPEN_READWRITE;
  bool memory = path == ":memory:";
  // The driver's own URL parameters: mode=ro|rw|rwc|memory and cache=shared|private.
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (key == "mode") {
      if (value == "ro") {
        flags = SQLITE_OPEN_READONLY;
      } else if (value == "rw") {
        flags = SQLITE_OPEN_READWRITE;
      } else if (value == "rwc") {
        flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      } else if (value == "memory") {
        memory = true;
      } else {
        return unexpected(Error::configuration(
            fmt::format("unknown value \"{}\" for `mode` in the SQLite URL", value)));
      }
    } else if (key == "cache") {
      if (value == "shared") {
        flags |= SQLITE_OPEN_SHAREDCACHE;
      } else if (value == "private") {
        flags |= SQLITE_OPEN_PRIVATECACHE;
      } else {
        return unexpected(Error::configuration(
            fmt::format("unknown value \"{}\" for `cache` in the SQLite URL", value)));
      }
    } else {
      return unexpected(
          Error::configuration(fmt::format("unknown query parameter `{}` in the SQLite URL", key)));
    }
  }
  if (memory) {
    flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
    if (path.empty()) path = ":memory:";
  }
  if (reader &&
      (memory || (flags & SQLITE_OPEN_READONLY) != 0 || (flags & SQLITE_OPEN_SHAREDCACHE) != 0)) {
    // A memory database is private to its connection, a read-only URL needs no second
    // connection, and a shared cache locks tables between its connections.
    return unexpected(Error::configuration("this SQLite URL does not take reading connections"));
  }
  if (reader) flags = (flags & ~SQLITE_OPEN_CREATE);
  // A connection is used by one thread at a time (the pool lends it exclusively), so the
  // library's own per-call locking is not needed; neither is its memory accounting, which
  // takes a process-wide lock on every allocation.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return unexpected(Error::connection(message));
  }
  auto connection = std::make_unique<SqliteConnection>(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The schema's cascading deletes rely on foreign-key enforcement on every connection.
  auto pragma = connection->execute("PRAGMA foreign_keys = ON", {});
  if (!pragma) return unexpected(std::move(pragma).error());
  if (!memory && (flags & SQLITE_OPEN_READONLY) == 0) {
    // A file database keeps a write-ahead log, synced at every commit: one sync per
    // transaction instead of the rollback journal's several, and readers do not wait for
    // the writer. The file stays an ordinary SQLite database.
    auto journal = connection->query("PRAGMA journal_mode = WAL", {});
    if (!journal) return unexpected(std::move(journal).error());
    auto synchronous = connection->execute("PRAGMA synchronous = FULL", {});
    if (!synchronous) return unexpected(std::move(synchronous).error());
    connection->watch_log();
  }
  if (reader) {
    // Reading beside the writing connection without waiting for it needs the write-ahead
    // log; a reading connection never writes.
    auto journal = connection->query("PRAGMA journal_mode", {});
    if (!journal) return unexpected(std::move(journal).error());
    std::optional<std::string> mode;
    if (!journal->empty() && !journal->front().values().empty()) {
      if (const auto* text = std::get_if<std::string>(&journal->front().values().front())) {
        mode = *text;
      }
    }
    if (mode != "wal") {
      return unexpected(
          Error::configuration("the SQLite database does not keep a write-ahead log"));
    }
    auto query_only = connection->execute("PRAGMA query_only = ON", {});
    if (!query_only) return unexpected(std::move(query_only).error());
  }
  return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace

Result<std::unique_ptr<Connection>, Error> open_sqlite(std::string_view url) {
  return open_sqlite_as(url, false);
}

Result<std::unique_ptr<Connection>, Error> open_sqlite_reader(std::string_view url) {
  return open_sqlite_as(url, true);
}

}  // namespace kelvor::server::database::sql
