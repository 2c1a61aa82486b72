// The PostgreSQL driver: one libpq connection per connection, text-format parameters and
// results, values converted by their column type.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "database/sql/connection.h"
#include "kelvor/core/log.h"

namespace kelvor::server::database::sql {
namespace {

// Type OIDs of pg_type that we bind or read specially.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestamptzOid = 1184;

Error::Constraint classify(std::string_view sqlstate) {
  if (sqlstate == "23505") return Error::Constraint::Unique;
  if (sqlstate == "23502") return Error::Constraint::NotNull;
  if (sqlstate == "23503") return Error::Constraint::ForeignKey;
  if (sqlstate == "23514") return Error::Constraint::Check;
  return Error::Constraint::None;
}

std::string trim_message(const char* text) {
  std::string message = text ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

void forward_notice(void*, const char* message) {
  // Only warnings and above reach here (client_min_messages); keep them off stderr.
  KELVOR_WARN("kelvor_server::database", "{}", trim_message(message));
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

class PostgresConnection final : public Connection, public PipelinedQueries {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  Engine engine() const override { return Engine::Postgres; }

  bool is_broken() const override {
    return Connection::is_broken() || PQstatus(conn_) != CONNECTION_OK;
  }

  Result<ExecResult, Error> execute(std::string_view sql, std::span<const Value> params) override {
    auto result = run(sql, params, nullptr);
    if (!result) return unexpected(std::move(result).error());
    ExecResult out;
    const char* tuples = PQcmdTuples(result->get());
    if (tuples && *tuples) out.rows_affected = std::strtoull(tuples, nullptr, 10);
    return out;
  }

  Result<std::vector<Row>, Error> query(std::string_view sql,
                                        std::span<const Value> params) override {
    CompactRows compact;
    auto read = query_into(sql, params, compact);
    if (!read) return unexpected(std::move(read).error());
    return compact.to_rows();
  }

  Result<CompactRows, Error> query_compact(std::string_view sql,
                                           std::span<const Value> params) override {
    CompactRows compact;
    auto read = query_into(sql, params, compact);
    if (!read) return unexpected(std::move(read).error());
    return compact;
  }

  PipelinedQueries* pipelined() override { return this; }

  Result<int, Error> begin() override {
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) {
      return unexpected(Error::other("the connection is not idle"));
    }
    if (PQsetnonblocking(conn_, 1) != 0) {
      return unexpected(Error::connection(trim_message(PQerrorMessage(conn_))));
    }
    if (PQenterPipelineMode(conn_) != 1) {
      PQsetnonblocking(conn_, 0);
      return unexpected(Error::connection(trim_message(PQerrorMessage(conn_))));
    }
    int socket = PQsocket(conn_);
    if (socket < 0) {
      end();
      return unexpected(Error::connection("the connection has no socket"));
    }
    return socket;
  }

  void end() override {
    if (!in_flight_.empty()) {
      in_flight_.clear();
      mark_broken();
    }
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF && PQexitPipelineMode(conn_) != 1) {
      mark_broken();
    }
    if (PQsetnonblocking(conn_, 0) != 0) mark_broken();
  }

  Result<std::uint64_t, Error> send(BatchQuery query) override {
    std::uint64_t ticket = next_ticket_++;
    auto sent = send_one(query, ticket, false);
    if (!sent) return unexpected(std::move(sent).error());
    return ticket;
  }

  Result<bool, Error> flush() override {
    int flushed = PQflush(conn_);
    if (flushed < 0) {
      mark_broken();
      return unexpected(Error::connection(trim_message(PQerrorMessage(conn_))));
    }
    return flushed == 1;
  }

  Result<void, Error> receive(std::vector<PipelinedAnswer>& out) override {
    if (PQconsumeInput(conn_) != 1) return lose(out);
    while (!in_flight_.empty() && PQisBusy(conn_) == 0) {
      ResultPtr result(PQgetResult(conn_));
      auto step = advance(in_flight_.front(), std::move(result));
      if (!step) return lose(out);
      if (!*step) continue;
      InFlight done = std::move(in_flight_.front());
      in_flight_.pop_front();
      const Error* error = done.answer->has_value() ? nullptr : &done.answer->error();
      if (error && !done.retried && (error->code == "0A000" || error->code == "26000")) {
        // The kept statement no longer fits the schema, or its preparation failed after the
        // query went out: the query goes again, with the text prepared anew. A write may go
        // again too: it failed in an implicit transaction of its own, which kept nothing.
        if (auto found = index_.find(done.key); found != index_.end()) forget(found->second);
        auto again = send_one(done.query, done.ticket, true);
        if (!again) {
          out.push_back(PipelinedAnswer{done.ticket, unexpected(std::move(again).error())});
          return lose(out);
        }
        continue;
      }
      out.push_back(PipelinedAnswer{done.ticket, std::move(*done.answer)});
    }
    if (PQstatus(conn_) != CONNECTION_OK) return lose(out);
    return {};
  }

  std::size_t in_flight() const override { return in_flight_.size(); }

  // The queries go out in pipeline mode behind one sync, as kept statements, and their
  // results come back in one stream. Statements between two syncs share one implicit
  // transaction, in which the server skips everything after a statement that failed; the
  // skipped ones go out again in a further round, so that a failure stays with its own query.
  std::vector<std::optional<Result<CompactRows, Error>>> query_compact_batch(
      std::span<const BatchQuery> queries) override {
    bool all_keepable = true;
    for (const BatchQuery& query : queries) all_keepable = all_keepable && keepable(query.sql);
    if (queries.size() < 2 || !all_keepable || PQtransactionStatus(conn_) != PQTRANS_IDLE ||
        PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) {
      return Connection::query_compact_batch(queries);
    }
    deallocate_dropped();
    std::vector<std::optional<Result<CompactRows, Error>>> results(queries.size());
    std::vector<Outgoing> outgoing(queries.size());
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      Outgoing& out = outgoing[i];
      out.bound = bind(queries[i].params);
      out.key = cache_key(queries[i].sql, out.bound.types);
      // A text that comes in a batch is run often: it is kept at once. Those kept already move
      // to the front, so that keeping the others does not drop them.
      if (auto found = index_.find(out.key); found != index_.end()) {
        cache_.splice(cache_.begin(), cache_, found->second);
      } else {
        auto kept = keep(queries[i].sql, out.key, static_cast<int>(queries[i].params.size()),
                         queries[i].params.empty() ? nullptr : out.bound.types.data());
        if (!kept) {
          results[i].emplace(unexpected(std::move(kept).error()));
          if (is_broken()) break;
          continue;
        }
      }
      todo.push_back(i);
    }
    if (is_broken()) todo.clear();
    while (!todo.empty()) todo = pipeline_round(queries, outgoing, todo, results);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      if (results[i] && !*results[i] && results[i]->error().code == "0A000" && !is_broken()) {
        // The schema changed under the kept statement: the text runs again unprepared.
        if (auto found = index_.find(outgoing[i].key); found != index_.end()) {
          forget(found->second);
        }
        results[i].emplace(query_compact(queries[i].sql, queries[i].params));
      }
    }
    return results;
  }

 private:
  // Appends one value of the result, read by its column type, to `out`.
  static Result<void, std::string> append(std::string_view text, Oid type, CompactRows& out) {
    switch (type) {
      case kBoolOid:
        out.add_bool(text == "t");
        return {};
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid:
      case kOidOid: {
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || ptr != text.data() + text.size()) {
          return unexpected(std::string("invalid integer text"));
        }
        out.add_integer(v);
        return {};
      }
      case kFloat4Oid:
      case kFloat8Oid:
        out.add_real(std::strtod(std::string(text).c_str(), nullptr));
        return {};
      case kTimestampOid:
      case kTimestamptzOid: {
        auto t = parse_timestamp(text);
        if (!t) return unexpected(std::string("invalid timestamp text"));
        out.add_time(*t);
        return {};
      }
      default:
        out.add_text(text);
        return {};
    }
  }

  // Runs a query and reads its rows into `out`.
  Result<void, Error> query_into(std::string_view sql, std::span<const Value> params,
                                 CompactRows& out) {
    std::shared_ptr<const std::vector<std::string>>* kept_names = nullptr;
    auto result = run(sql, params, &kept_names);
    if (!result) return unexpected(std::move(result).error());
    return read_rows(result->get(), kept_names, out);
  }

  // Reads the rows of a successful result into `out`; `kept_names` (may be null) holds the
  // column names kept with the statement, and gets them when it has none.
  static Result<void, Error> read_rows(PGresult* res,
                                       std::shared_ptr<const std::vector<std::string>>* kept_names,
                                       CompactRows& out) {
    int columns = PQnfields(res);
    std::shared_ptr<const std::vector<std::string>> names;
    if (kept_names && *kept_names && (*kept_names)->size() == static_cast<std::size_t>(columns)) {
      names = *kept_names;
    } else {
      auto list = std::make_shared<std::vector<std::string>>();
      // Names come back as the server spelled them; we compare them exactly.
      for (int c = 0; c < columns; ++c) list->emplace_back(PQfname(res, c));
      names = std::move(list);
      if (kept_names) *kept_names = names;
    }
    std::vector<Oid> types;
    types.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) types.push_back(PQftype(res, c));
    out = CompactRows(names);
    int count = PQntuples(res);
    for (int r = 0; r < count; ++r) {
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(res, r, c)) {
          out.add_null();
          continue;
        }
        std::string_view text(PQgetvalue(res, r, c),
                              static_cast<std::size_t>(PQgetlength(res, r, c)));
        auto appended = append(text, types[static_cast<std::size_t>(c)], out);
        if (!appended) {
          return unexpected(
              Error::decode((*names)[static_cast<std::size_t>(c)], std::move(appended).error()));
        }
      }
      out.end_row();
    }
    return {};
  }

  // A statement kept prepared on this connection under `name`, with its result's names.
  struct Prepared {
    std::string name;
    std::shared_ptr<const std::vector<std::string>> names;
  };
  using Cache = std::list<std::pair<std::string, Prepared>>;

  // The text and type list of the parameters, as libpq takes them.
  struct Bound {
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
    std::vector<Oid> types;
  };

  static Bound bind(std::span<const Value> params) {
    Bound bound;
    bound.texts.resize(params.size());
    bound.pointers.resize(params.size());
    bound.types.resize(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      bool null = false;
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>) {
              null = true;
              bound.types[i] = 0;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              bound.texts[i] = std::to_string(x);
              bound.types[i] = kInt8Oid;
            } else if constexpr (std::is_same_v<T, double>) {
              bound.texts[i] = fmt::format("{}", x);
              bound.types[i] = kFloat8Oid;
            } else if constexpr (std::is_same_v<T, bool>) {
              bound.texts[i] = x ? "true" : "false";
              bound.types[i] = kBoolOid;
            } else if constexpr (std::is_same_v<T, std::string>) {
              bound.pointers[i] = x.c_str();  // the parameter outlives the call: no copy
              bound.types[i] = 0;  // let the server infer text, varchar or char from the context
            } else {
              bound.texts[i] = format_timestamp(x) + "+00";
              bound.types[i] = kTimestamptzOid;
            }
          },
          v);
      if (null) {
        bound.pointers[i] = nullptr;
      } else if (bound.pointers[i] == nullptr) {
        bound.pointers[i] = bound.texts[i].c_str();
      }
    }
    return bound;
  }

  // A query of a batch on its way out.
  struct Outgoing {
    Bound bound;
    std::string key;
  };

  // One round of a batch: sends the queries numbered `todo` behind one sync and reads their
  // answers into `results`. Returns the numbers of those the server skipped after one that
  // failed. When the connection is lost, the query whose answer was awaited gets the error and
  // those after it get none.
  std::vector<std::size_t> pipeline_round(
      std::span<const BatchQuery> queries, const std::vector<Outgoing>& outgoing,
      const std::vector<std::size_t>& todo,
      std::vector<std::optional<Result<CompactRows, Error>>>& results) {
    auto lost = [&](std::optional<std::size_t> awaited) {
      mark_broken();
      if (awaited && !results[*awaited]) {
        results[*awaited].emplace(
            unexpected(Error::connection(trim_message(PQerrorMessage(conn_)))));
      }
      return std::vector<std::size_t>();
    };
    if (PQenterPipelineMode(conn_) != 1) {
      for (std::size_t i : todo) {
        results[i].emplace(query_compact(queries[i].sql, queries[i].params));
        if (is_broken()) break;
      }
      return {};
    }
    for (std::size_t i : todo) {
      const BatchQuery& query = queries[i];
      auto found = index_.find(outgoing[i].key);
      int count = static_cast<int>(query.params.size());
      const char* const* values = count == 0 ? nullptr : outgoing[i].bound.pointers.data();
      if (found == index_.end() || PQsendQueryPrepared(conn_, found->second->second.name.c_str(),
                                                       count, values, nullptr, nullptr, 0) != 1) {
        return lost(todo.front());
      }
    }
    if (PQpipelineSync(conn_) != 1) return lost(todo.front());
    std::vector<std::size_t> skipped;
    for (std::size_t i : todo) {
      ResultPtr result(PQgetResult(conn_));
      if (!result) return lost(i);
      ExecStatusType status = PQresultStatus(result.get());
      if (status == PGRES_PIPELINE_ABORTED) {
        skipped.push_back(i);
      } else if (auto error = failure(result.get())) {
        results[i].emplace(unexpected(std::move(*error)));
        if (is_broken()) return lost(std::nullopt);
      } else {
        auto found = index_.find(outgoing[i].key);
        CompactRows rows;
        auto read = read_rows(result.get(),
                              found == index_.end() ? nullptr : &found->second->second.names, rows);
        if (read) {
          results[i].emplace(std::move(rows));
        } else {
          results[i].emplace(unexpected(std::move(read).error()));
        }
      }
      // Each query's results end with a null.
      ResultPtr end(PQgetResult(conn_));
      if (end) return lost(std::nullopt);
    }
    // The first query of a round is never skipped; a round that skipped them all is not a
    // server we understand.
    if (skipped.size() == todo.size()) return lost(todo.front());
    ResultPtr sync(PQgetResult(conn_));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
        PQexitPipelineMode(conn_) != 1) {
      return lost(std::nullopt);
    }
    return skipped;
  }

  // A query sent by send(): what it waits for next, and its answer once known.
  struct InFlight {
    enum class Stage { Prepared, PreparedEnd, Executed, ExecutedEnd, Synced };
    std::uint64_t ticket = 0;
    BatchQuery query;
    std::string key;   // its kept statement's key, when it runs as one
    std::string name;  // the kept statement prepared with it, if any
    Stage stage = Stage::Executed;
    std::optional<Result<CompactRows, Error>> answer;
    bool retried = false;
  };

  // Queues one query behind a sync of its own, so that a failure ends only its implicit
  // transaction. A text kept already runs as its statement; another one that may be kept is
  // prepared in the same message flow, just before it runs.
  Result<void, Error> send_one(BatchQuery query, std::uint64_t ticket, bool retried) {
    Bound bound = bind(query.params);
    int count = static_cast<int>(query.params.size());
    const Oid* types = count == 0 ? nullptr : bound.types.data();
    const char* const* values = count == 0 ? nullptr : bound.pointers.data();
    InFlight entry;
    entry.ticket = ticket;
    entry.query = query;
    entry.retried = retried;
    int sent = 0;
    if (keepable(query.sql)) {
      entry.key = cache_key(query.sql, bound.types);
      auto found = index_.find(entry.key);
      if (found == index_.end()) {
        entry.name = fmt::format("kelvor_{}", next_name_++);
        if (PQsendPrepare(conn_, entry.name.c_str(), std::string(query.sql).c_str(), count,
                          types) != 1) {
          return lost_on_send();
        }
        entry.stage = InFlight::Stage::Prepared;
        seen_.erase(std::hash<std::string>()(entry.key));
        cache_.emplace_front(entry.key, Prepared{entry.name, nullptr});
        index_.emplace(cache_.front().first, cache_.begin());
        // Dropped statements are deallocated at the next blocking use.
        while (cache_.size() > kStatementCacheSize) forget(std::prev(cache_.end()));
        found = index_.find(entry.key);
      } else {
        cache_.splice(cache_.begin(), cache_, found->second);
      }
      sent = PQsendQueryPrepared(conn_, found->second->second.name.c_str(), count, values, nullptr,
                                 nullptr, 0);
    } else {
      sent = PQsendQueryParams(conn_, std::string(query.sql).c_str(), count, types, values, nullptr,
                               nullptr, 0);
    }
    if (sent != 1 || PQpipelineSync(conn_) != 1) return lost_on_send();
    in_flight_.push_back(std::move(entry));
    return {};
  }

  Result<void, Error> lost_on_send() {
    mark_broken();
    return unexpected(Error::connection(trim_message(PQerrorMessage(conn_))));
  }

  // Takes the next result (null between a query's results) of `entry`: true when the entry
  // is complete, an error when the stream is not what was sent.
  Result<bool, Error> advance(InFlight& entry, ResultPtr result) {
    using Stage = InFlight::Stage;
    auto unexpected_result = [] {
      return unexpected(Error::connection("unexpected result in the pipeline"));
    };
    switch (entry.stage) {
      case Stage::Prepared:
        if (!result) return unexpected_result();
        if (auto error = failure(result.get())) {
          entry.answer.emplace(unexpected(std::move(*error)));
          // Only the statement of this preparation is dropped, not a newer one of the text.
          auto found = index_.find(entry.key);
          if (found != index_.end() && found->second->second.name == entry.name) {
            Cache::iterator kept = found->second;
            index_.erase(found);
            cache_.erase(kept);
          }
          if (is_broken()) return unexpected_result();
        }
        entry.stage = Stage::PreparedEnd;
        return false;
      case Stage::PreparedEnd:
      case Stage::ExecutedEnd:
        if (result) return unexpected_result();
        entry.stage = entry.stage == Stage::PreparedEnd ? Stage::Executed : Stage::Synced;
        return false;
      case Stage::Executed: {
        if (!result) return unexpected_result();
        ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_PIPELINE_ABORTED) {
          // Skipped after its preparation failed, whose error it has.
          if (!entry.answer)
            entry.answer.emplace(unexpected(Error::other("the query was skipped")));
        } else if (auto error = failure(result.get())) {
          entry.answer.emplace(unexpected(std::move(*error)));
        } else {
          std::shared_ptr<const std::vector<std::string>>* names = nullptr;
          if (!entry.key.empty()) {
            if (auto found = index_.find(entry.key); found != index_.end()) {
              names = &found->second->second.names;
            }
          }
          CompactRows rows;
          auto read = read_rows(result.get(), names, rows);
          if (read) {
            entry.answer.emplace(std::move(rows));
          } else {
            entry.answer.emplace(unexpected(std::move(read).error()));
          }
        }
        entry.stage = Stage::ExecutedEnd;
        return false;
      }
      case Stage::Synced:
        if (!result || PQresultStatus(result.get()) != PGRES_PIPELINE_SYNC) {
          return unexpected_result();
        }
        return true;
    }
    return unexpected_result();
  }

  // The connection is lost: the statement whose answer was awaited gets its failure, when
  // that was read already, or else the connection's error (rows read before the end of its
  // implicit transaction was seen do not show that it committed); the others are dropped
  // unanswered.
  Result<void, Error> lose(std::vector<PipelinedAnswer>& out) {
    mark_broken();
    Error error = Error::connection(trim_message(PQerrorMessage(conn_)));
    if (!in_flight_.empty()) {
      InFlight& front = in_flight_.front();
      if (front.answer && !front.answer->has_value()) {
        out.push_back(PipelinedAnswer{front.ticket, std::move(*front.answer)});
      } else {
        out.push_back(PipelinedAnswer{front.ticket, unexpected(error)});
      }
    }
    in_flight_.clear();
    return unexpected(std::move(error));
  }

  // The cache key: the text and the parameter types it is prepared for.
  static std::string cache_key(std::string_view sql, const std::vector<Oid>& types) {
    std::string key(sql);
    key.push_back('\0');
    for (Oid type : types) key += std::to_string(type) + ",";
    return key;
  }

  // The error of a result that failed (null for success).
  std::optional<Error> failure(const PGresult* result) {
    if (!result) {
      mark_broken();
      return Error::connection(trim_message(PQerrorMessage(conn_)));
    }
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return std::nullopt;
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (PQstatus(conn_) != CONNECTION_OK || sqlstate == nullptr) {
      mark_broken();
      return Error::connection(trim_message(PQerrorMessage(conn_)));
    }
    // Only the primary message: the detail line can quote the offending values.
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    return Error::database(sqlstate, classify(sqlstate), trim_message(primary ? primary : ""));
  }

  // Drops every kept statement: on the server once no failed transaction is open.
  void forget_all() {
    for (auto& entry : cache_) to_deallocate_.push_back(std::move(entry.second.name));
    index_.clear();
    cache_.clear();
  }

  void forget(Cache::iterator it) {
    to_deallocate_.push_back(std::move(it->second.name));
    index_.erase(it->first);
    cache_.erase(it);
  }

  // Deallocates dropped statements; in a failed transaction that has to wait.
  void deallocate_dropped() {
    if (to_deallocate_.empty() || PQtransactionStatus(conn_) == PQTRANS_INERROR) return;
    std::string sql;
    for (const std::string& name : to_deallocate_) sql += "DEALLOCATE \"" + name + "\";";
    to_deallocate_.clear();
    ResultPtr result(PQexec(conn_, sql.c_str()));
    if (failure(result.get())) {
      KELVOR_WARN("kelvor_server::database", "Failed to deallocate prepared statements");
    }
  }

  // Prepares `sql` for the parameter types of `key` and keeps it, dropping the least recently
  // used kept statements beyond the bound.
  Result<void, Error> keep(std::string_view sql, const std::string& key, int count,
                           const Oid* types) {
    std::string name = fmt::format("kelvor_{}", next_name_++);
    ResultPtr prepared(PQprepare(conn_, name.c_str(), std::string(sql).c_str(), count, types));
    if (auto error = failure(prepared.get())) return unexpected(std::move(*error));
    seen_.erase(std::hash<std::string>()(key));
    cache_.emplace_front(key, Prepared{std::move(name), nullptr});
    index_.emplace(cache_.front().first, cache_.begin());
    while (cache_.size() > kStatementCacheSize) forget(std::prev(cache_.end()));
    return {};
  }

  // Whether a text may be kept prepared. Long texts (lists of thousands of values) are
  // one-offs: kept, they would hold server memory for nothing.
  static bool keepable(std::string_view sql) {
    std::string keyword = statement_keyword(sql);
    return (keyword == "SELECT" || keyword == "INSERT" || keyword == "UPDATE" ||
            keyword == "DELETE" || keyword == "WITH") &&
           sql.size() <= kKeptTextLimit;
  }

  // Texts run often are prepared once per connection and then only executed, so that the
  // server does not plan them again each time. A text is prepared on its second run, so
  // that one-off texts cost no extra round trip.
  Result<ResultPtr, Error> run(std::string_view sql, std::span<const Value> params,
                               std::shared_ptr<const std::vector<std::string>>** names) {
    deallocate_dropped();
    Bound bound = bind(params);
    int count = static_cast<int>(params.size());
    const Oid* types = params.empty() ? nullptr : bound.types.data();
    const char* const* values = params.empty() ? nullptr : bound.pointers.data();
    std::string keyword = statement_keyword(sql);
    std::string key;
    if (keepable(sql)) {
      key = cache_key(sql, bound.types);
      auto found = index_.find(key);
      std::size_t hash = std::hash<std::string>()(key);
      if (found == index_.end() && seen_.contains(hash)) {
        auto kept = keep(sql, key, count, types);
        if (!kept) return unexpected(std::move(kept).error());
        found = index_.find(key);
      }
      if (found != index_.end()) {
        cache_.splice(cache_.begin(), cache_, found->second);
        Prepared& kept = found->second->second;
        bool idle = PQtransactionStatus(conn_) == PQTRANS_IDLE;
        ResultPtr result(
            PQexecPrepared(conn_, kept.name.c_str(), count, values, nullptr, nullptr, 0));
        auto error = failure(result.get());
        if (!error) {
          if (names) *names = &kept.names;
          return result;
        }
        // The schema changed under the kept statement; outside a transaction the text runs
        // again unprepared, inside one the error stands (the transaction has failed).
        if (error->code != "0A000" || !idle) return unexpected(std::move(*error));
        forget(found->second);
        deallocate_dropped();
      } else {
        if (seen_.size() >= kSeenLimit) seen_.clear();
        seen_.insert(hash);
      }
    }
    std::string text(sql);
    ResultPtr result(PQexecParams(conn_, text.c_str(), count, types, values, nullptr, nullptr, 0));
    if (auto error = failure(result.get())) return unexpected(std::move(*error));
    if (keyword == "CREATE" || keyword == "ALTER" || keyword == "DROP") forget_all();
    return result;
  }

  static constexpr std::size_t kStatementCacheSize = 128;
  // Texts longer than this are not kept prepared.
  static constexpr std::size_t kKeptTextLimit = 16 * 1024;
  static constexpr std::size_t kSeenLimit = 4096;

  Cache cache_;
  std::unordered_map<std::string_view, Cache::iterator> index_;
  std::unordered_set<std::size_t> seen_;  // hashes of keys run once
  std::vector<std::string> to_deallocate_;
  std::uint64_t next_name_ = 0;
  std::deque<InFlight> in_flight_;  // sent by send(), oldest first
  std::uint64_t next_ticket_ = 1;
  PGconn* conn_;
};

}  // namespace

Result<std::unique_ptr<Connection>, Error> open_postgres(std::string_view url) {
  std::string dbname(url);
  // Keywords are applied in order, so a connect_timeout in the URL wins over this default.
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"30", dbname.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) return unexpected(Error::connection("out of memory"));
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = trim_message(PQerrorMessage(conn));
    PQfinish(conn);
    return unexpected(Error::connection(message));
  }
  PQsetNoticeProcessor(conn, forward_notice, nullptr);
  auto connection = std::make_unique<PostgresConnection>(conn);
  auto set = connection->execute("SET client_min_messages TO warning", {});
  if (!set) return unexpected(std::move(set).error());
  return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace kelvor::server::database::sql
