// Values bound to and read from SQL statements, UTC timestamps and their text forms, and
// result rows read by column name. Thread-safety: plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "database/sql/error.h"
#include "kelvor/core/result.h"

namespace kelvor::server::database::sql {

// The database engine behind a connection.
enum class Engine { Sqlite, Postgres };

// A UTC instant at microsecond precision.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// The current UTC time, truncated to microseconds.
Timestamp now_utc();

// The stored text form of a timestamp on SQLite: "YYYY-MM-DD HH:MM:SS.ffffff" in UTC, always
// 26 characters with six fraction digits, so that text order equals time order.
std::string format_timestamp(Timestamp time);

// Reads "YYYY-MM-DD HH:MM:SS[.f...]" (or with "T" between date and time), optionally followed
// by "Z" or an offset "+HH", "+HH:MM", "+HHMM" (also "-"). Digits beyond microseconds are
// dropped. Returns nullopt for any other text.
std::optional<Timestamp> parse_timestamp(std::string_view text);

struct Null {
  friend bool operator==(Null, Null) = default;
};

// A bound parameter or a column value read from a result.
using Value = std::variant<Null, std::int64_t, double, bool, std::string, Timestamp>;

// Column values of an insert or update, by column name, in column order.
using ColumnValues = std::vector<std::pair<std::string, Value>>;

// Parameter helpers: optional values bind as NULL when absent.
template <class T>
Value to_value(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return Value(std::string(std::string_view(v)));
  } else {
    return Value(v);
  }
}
template <class T>
Value to_value(const std::optional<T>& v) {
  return v ? to_value(*v) : Value(Null{});
}

// One row of a result. Columns are found by their exact name (as the statement named them).
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  const std::vector<std::string>& names() const { return *names_; }
  const std::vector<Value>& values() const { return values_; }
  // The value of the column `name`, or null when the row has no such column.
  const Value* find(std::string_view name) const;

  // Typed reads. A missing column fails with ColumnNotFound; NULL in a non-optional read and
  // a value that does not convert fail with Decode naming the column.
  template <class T>
  Result<T, Error> get(std::string_view name) const;

 private:
  Result<std::int64_t, Error> get_i64(std::string_view name, bool* is_null) const;
  Result<double, Error> get_f64(std::string_view name, bool* is_null) const;
  Result<bool, Error> get_bool(std::string_view name, bool* is_null) const;
  Result<std::string, Error> get_text(std::string_view name, bool* is_null) const;
  Result<Timestamp, Error> get_time(std::string_view name, bool* is_null) const;

  template <class T>
  Result<T, Error> get_inner(std::string_view name, bool* is_null) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
  mutable std::size_t next_ = 0;  // where find() looks first
};

// Rows kept compactly as a driver read them: the values' text in one buffer and one small
// cell per value. A connection's thread fills it; the task that asked turns it into Rows, so
// that the many allocations of the values happen there, not on the connection's thread.
class CompactRows {
 public:
  CompactRows() = default;
  explicit CompactRows(std::shared_ptr<const std::vector<std::string>> names)
      : names_(std::move(names)) {}

  const std::shared_ptr<const std::vector<std::string>>& names() const { return names_; }
  void set_names(std::shared_ptr<const std::vector<std::string>> names) {
    names_ = std::move(names);
  }

  void add_null() { cells_.push_back(Cell{Kind::Null, {}}); }
  void add_integer(std::int64_t v) {
    Cell cell{Kind::Integer, {}};
    cell.integer = v;
    cells_.push_back(cell);
  }
  void add_real(double v) {
    Cell cell{Kind::Real, {}};
    cell.real = v;
    cells_.push_back(cell);
  }
  void add_bool(bool v) {
    Cell cell{Kind::Bool, {}};
    cell.integer = v ? 1 : 0;
    cells_.push_back(cell);
  }
  void add_time(Timestamp v) {
    Cell cell{Kind::Time, {}};
    cell.integer = v.time_since_epoch().count();
    cells_.push_back(cell);
  }
  void add_text(std::string_view text) {
    Cell cell{Kind::Text, {}};
    cell.text = {static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(text.size())};
    text_.append(text);
    cells_.push_back(cell);
  }
  // Ends a row of `names().size()` values.
  void end_row() { ++rows_; }
  std::size_t size() const { return rows_; }

  // The rows, each with the shared column names.
  std::vector<Row> to_rows() const;
  // Row `index` (below size()) with only the columns at the positions `columns` of names(),
  // in that order, named by `names` (one name per position). For callers that read a few
  // columns of many rows.
  Row row(std::size_t index, std::span<const std::size_t> columns,
          std::shared_ptr<const std::vector<std::string>> names) const;

 private:
  enum class Kind : std::uint8_t { Null, Integer, Real, Bool, Time, Text };
  struct TextSpan {
    std::uint32_t offset;
    std::uint32_t size;
  };
  struct Cell {
    Kind kind;
    union {
      std::int64_t integer;
      double real;
      TextSpan text;
    };
  };
  Value value_of(const Cell& cell) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::string text_;
  std::vector<Cell> cells_;
  std::size_t rows_ = 0;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Result<T, Error> Row::get_inner(std::string_view name, bool* is_null) const {
  if constexpr (std::is_same_v<T, bool>) {
    return get_bool(name, is_null);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return get_i64(name, is_null);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    auto v = get_i64(name, is_null);
    if (!v) return unexpected(std::move(v).error());
    if (*is_null) return 0;
    if (*v < INT32_MIN || *v > INT32_MAX) {
      return unexpected(Error::decode(std::string(name), "integer out of range for int32"));
    }
    return static_cast<std::int32_t>(*v);
  } else if constexpr (std::is_same_v<T, double>) {
    return get_f64(name, is_null);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return get_text(name, is_null);
  } else {
    static_assert(std::is_same_v<T, Timestamp>, "unsupported column type");
    return get_time(name, is_null);
  }
}

template <class T>
Result<T, Error> Row::get(std::string_view name) const {
  bool is_null = false;
  if constexpr (IsOptional<T>::value) {
    auto v = get_inner<typename T::value_type>(name, &is_null);
    if (!v) return unexpected(std::move(v).error());
    if (is_null) return T{};
    return T{std::move(*v)};
  } else {
    auto v = get_inner<T>(name, &is_null);
    if (!v) return unexpected(std::move(v).error());
    if (is_null) return unexpected(Error::decode(std::string(name), "unexpected null"));
    return std::move(*v);
  }
}

}  // namespace kelvor::server::database::sql
