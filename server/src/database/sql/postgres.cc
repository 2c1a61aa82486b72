// The PostgreSQL driver: one libpq connection per connection, text-format parameters and
// results, values converted by their column type.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <string>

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

class PostgresConnection final : public Connection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  Engine engine() const override { return Engine::Postgres; }

  bool is_broken() const override {
    return Connection::is_broken() || PQstatus(conn_) != CONNECTION_OK;
  }

  Result<ExecResult, Error> execute(std::string_view sql, std::span<const Value> params) override {
    auto result = run(sql, params);
    if (!result) return unexpected(std::move(result).error());
    ExecResult out;
    const char* tuples = PQcmdTuples(result->get());
    if (tuples && *tuples) out.rows_affected = std::strtoull(tuples, nullptr, 10);
    return out;
  }

  Result<std::vector<Row>, Error> query(std::string_view sql,
                                        std::span<const Value> params) override {
    auto result = run(sql, params);
    if (!result) return unexpected(std::move(result).error());
    PGresult* res = result->get();
    int columns = PQnfields(res);
    auto names = std::make_shared<std::vector<std::string>>();
    std::vector<Oid> types;
    for (int c = 0; c < columns; ++c) {
      // Names come back as the server spelled them; we compare them exactly.
      names->emplace_back(PQfname(res, c));
      types.push_back(PQftype(res, c));
    }
    std::vector<Row> rows;
    int count = PQntuples(res);
    rows.reserve(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
      std::vector<Value> values;
      values.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(res, r, c)) {
          values.emplace_back(Null{});
          continue;
        }
        std::string_view text(PQgetvalue(res, r, c),
                              static_cast<std::size_t>(PQgetlength(res, r, c)));
        auto value = convert(text, types[static_cast<std::size_t>(c)]);
        if (!value) {
          return unexpected(
              Error::decode((*names)[static_cast<std::size_t>(c)], std::move(value).error()));
        }
        values.push_back(std::move(*value));
      }
      rows.emplace_back(names, std::move(values));
    }
    return rows;
  }

 private:
  static Result<Value, std::string> convert(std::string_view text, Oid type) {
    switch (type) {
      case kBoolOid:
        return Value(text == "t");
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid:
      case kOidOid: {
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || ptr != text.data() + text.size()) {
          return unexpected(std::string("invalid integer text"));
        }
        return Value(v);
      }
      case kFloat4Oid:
      case kFloat8Oid:
        return Value(std::strtod(std::string(text).c_str(), nullptr));
      case kTimestampOid:
      case kTimestamptzOid: {
        auto t = parse_timestamp(text);
        if (!t) return unexpected(std::string("invalid timestamp text"));
        return Value(*t);
      }
      default:
        return Value(std::string(text));
    }
  }

  Result<ResultPtr, Error> run(std::string_view sql, std::span<const Value> params) {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> pointers(params.size());
    std::vector<Oid> types(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      bool null = false;
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>) {
              null = true;
              types[i] = 0;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              texts[i] = std::to_string(x);
              types[i] = kInt8Oid;
            } else if constexpr (std::is_same_v<T, double>) {
              texts[i] = fmt::format("{}", x);
              types[i] = kFloat8Oid;
            } else if constexpr (std::is_same_v<T, bool>) {
              texts[i] = x ? "true" : "false";
              types[i] = kBoolOid;
            } else if constexpr (std::is_same_v<T, std::string>) {
              pointers[i] = x.c_str();  // the parameter outlives the call: no copy
              types[i] = 0;  // let the server infer text, varchar or char from the context
            } else {
              texts[i] = format_timestamp(x) + "+00";
              types[i] = kTimestamptzOid;
            }
          },
          v);
      if (null) {
        pointers[i] = nullptr;
      } else if (pointers[i] == nullptr) {
        pointers[i] = texts[i].c_str();
      }
    }
    std::string text(sql);
    ResultPtr result(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()),
                                  params.empty() ? nullptr : types.data(),
                                  params.empty() ? nullptr : pointers.data(), nullptr, nullptr, 0));
    if (!result) {
      mark_broken();
      return unexpected(Error::connection(trim_message(PQerrorMessage(conn_))));
    }
    ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const char* sqlstate = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    if (PQstatus(conn_) != CONNECTION_OK || sqlstate == nullptr) {
      mark_broken();
      return unexpected(Error::connection(trim_message(PQerrorMessage(conn_))));
    }
    // Only the primary message: the detail line can quote the offending values.
    const char* primary = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
    return unexpected(
        Error::database(sqlstate, classify(sqlstate), trim_message(primary ? primary : "")));
  }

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
