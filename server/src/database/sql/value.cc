/*
 * Converts column values between their stored form and typed C++ values. Timestamps are formatted
 * to and parsed from text, and the flat cells of `CompactRows` are expanded into `Row` objects
 * whose values are variants. A typed read then runs from `Row::get` in the header to one of the
 * `get_*` methods here, which locates the column through `find`, reports NULL through a flag and
 * turns a missing column or wrong type into an `Error`. Text found where a time is wanted goes
 * back through `parse_timestamp`.
 */
#include "database/sql/value.h"

#include <fmt/format.h>

#include <charconv>

namespace kelvor::server::database::sql {

using namespace std::chrono;

Timestamp now_utc() { return floor<microseconds>(system_clock::now()); }

// Rounding down, not toward zero, keeps the clock part non-negative before 1970: one microsecond
// before the epoch falls on day -1 and prints as "1969-12-31 23:59:59.999999".
std::string format_timestamp(Timestamp time) {
  auto day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss<microseconds> clock{time - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

namespace {

// Reads exactly `width` decimal digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  // The length check keeps every index below in bounds. `pos` and `out` change only on success;
  // "07" with width 2 gives 7 and moves `pos` by 2.
  if (pos + width > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// Walks the text once with `pos`, each helper moving it past what it accepted, and gives up at the
// first mismatch. Ranges are checked only after the whole text has been consumed.
std::optional<Timestamp> parse_timestamp(std::string_view text) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != ' ' && text[pos] != 'T')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, s)) {
    return std::nullopt;
  }
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the sixth are consumed but not added, and the loop below scales short
      // fractions up: ".5" becomes 5, then 500000, while ".1234567" stays at 123456.
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 6; ++i) micros *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size()) {
    char sign = text[pos];
    // "Z" counts only as the last character; with anything after it the text ends up in the
    // rejecting branch.
    if (sign == 'Z' && pos + 1 == text.size()) {
      ++pos;
    } else if (sign == '+' || sign == '-') {
      ++pos;
      int oh = 0, om = 0;
      if (!read_digits(text, pos, 2, oh)) return std::nullopt;
      if (pos < text.size()) {
        if (text[pos] == ':') ++pos;
        if (!read_digits(text, pos, 2, om)) return std::nullopt;
      }
      // The sign covers hours and minutes together, so "-0530" gives -330, not -270.
      offset_minutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  if (pos != text.size()) return std::nullopt;
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // `ok()` knows month lengths and leap years, so 30 February is refused. Second 60 is let through
  // for leap seconds and rolls over in the sum: 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  Timestamp result = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
  // The text shows local time, so the offset is taken away to reach UTC: 03:04:05+02:00 becomes
  // 01:04:05.
  return result - minutes{offset_minutes};
}

// `kind` decides which union member may be read. Booleans and times share `integer`, times as
// microseconds since the epoch; text is copied out of the shared buffer by offset and size.
Value CompactRows::value_of(const Cell& cell) const {
  switch (cell.kind) {
    case Kind::Null:
      return Null{};
    case Kind::Integer:
      return cell.integer;
    case Kind::Real:
      return cell.real;
    case Kind::Bool:
      return cell.integer != 0;
    case Kind::Time:
      return Timestamp(std::chrono::microseconds(cell.integer));
    case Kind::Text:
      return std::string(text_, cell.text.offset, cell.text.size);
  }
  return Null{};
}

// Cells lie row after row without separators, so `next` simply runs on: with 3 columns the second
// row takes cells 3 to 5. A row filled with one cell too few would shift all rows after it.
std::vector<Row> CompactRows::to_rows() const {
  std::vector<Row> rows;
  rows.reserve(rows_);
  std::size_t columns = names_ ? names_->size() : 0;
  std::size_t next = 0;
  for (std::size_t r = 0; r < rows_; ++r) {
    std::vector<Value> values;
    values.reserve(columns);
    for (std::size_t c = 0; c < columns && next < cells_.size(); ++c, ++next) {
      values.push_back(value_of(cells_[next]));
    }
    rows.emplace_back(names_, std::move(values));
  }
  return rows;
}

Row CompactRows::row(std::size_t index, std::span<const std::size_t> columns,
                     std::shared_ptr<const std::vector<std::string>> names) const {
  const std::size_t width = names_ ? names_->size() : 0;
  std::vector<Value> values;
  values.reserve(columns.size());
  for (std::size_t column : columns) {
    // With 3 columns, row 2 and column 1 this is cell 7. The `column < width` test matters because
    // column 3 would otherwise land on the first cell of row 3; a position out of range reads as
    // NULL.
    std::size_t at = index * width + column;
    values.push_back(column < width && at < cells_.size() ? value_of(cells_[at]) : Value(Null{}));
  }
  return Row(std::move(names), std::move(values));
}

// After a hit `next_` points behind the found column; a miss leaves it alone. Reading in another
// order still works, at the cost of a scan from the start. The returned pointer refers into this
// row's `values_`.
const Value* Row::find(std::string_view name) const {
  const auto& names = *names_;
  // Row models read their columns in select order: try the one after the last found first.
  if (next_ < names.size() && names[next_] == name) return &values_[next_++];
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      next_ = i + 1;
      return &values_[i];
    }
  }
  return nullptr;
}

namespace {

std::string type_name(const Value& v) {
  // The indexes follow the order of alternatives in `Value`, so the two must change together.
  switch (v.index()) {
    case 0:
      return "NULL";
    case 1:
      return "INTEGER";
    case 2:
      return "REAL";
    case 3:
      return "BOOLEAN";
    case 4:
      return "TEXT";
    default:
      return "TIMESTAMP";
  }
}

Error mismatch(std::string_view name, const Value& v, std::string_view wanted) {
  return Error::decode(
      std::string(name),
      fmt::format("mismatched types; {} is not compatible with {}", type_name(v), wanted));
}

}  // namespace

// On NULL the returned 0 is only a filler: the caller must look at `is_null` first. The flag is
// set but never cleared here, so it has to start as false. The other typed reads share this
// contract.
Result<std::int64_t, Error> Row::get_i64(std::string_view name, bool* is_null) const {
  const Value* v = find(name);
  if (!v) return unexpected(Error::column_not_found(std::string(name)));
  if (std::holds_alternative<Null>(*v)) {
    *is_null = true;
    return 0;
  }
  if (auto* i = std::get_if<std::int64_t>(v)) return *i;
  return unexpected(mismatch(name, *v, "INTEGER"));
}

Result<double, Error> Row::get_f64(std::string_view name, bool* is_null) const {
  const Value* v = find(name);
  if (!v) return unexpected(Error::column_not_found(std::string(name)));
  if (std::holds_alternative<Null>(*v)) {
    *is_null = true;
    return 0.0;
  }
  if (auto* d = std::get_if<double>(v)) return *d;
  // Integers are accepted as well; beyond 2^53 the conversion may round.
  if (auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
  return unexpected(mismatch(name, *v, "REAL"));
}

Result<bool, Error> Row::get_bool(std::string_view name, bool* is_null) const {
  const Value* v = find(name);
  if (!v) return unexpected(Error::column_not_found(std::string(name)));
  if (std::holds_alternative<Null>(*v)) {
    *is_null = true;
    return false;
  }
  if (auto* b = std::get_if<bool>(v)) return *b;
  // SQLite stores booleans as the integers 0 and 1.
  if (auto* i = std::get_if<std::int64_t>(v)) {
    // Any other integer, such as 2, falls through to the mismatch error instead of counting as
    // true.
    if (*i == 0 || *i == 1) return *i == 1;
  }
  return unexpected(mismatch(name, *v, "BOOLEAN"));
}

Result<std::string, Error> Row::get_text(std::string_view name, bool* is_null) const {
  const Value* v = find(name);
  if (!v) return unexpected(Error::column_not_found(std::string(name)));
  if (std::holds_alternative<Null>(*v)) {
    *is_null = true;
    return std::string();
  }
  if (auto* s = std::get_if<std::string>(v)) return *s;
  return unexpected(mismatch(name, *v, "TEXT"));
}

Result<Timestamp, Error> Row::get_time(std::string_view name, bool* is_null) const {
  const Value* v = find(name);
  if (!v) return unexpected(Error::column_not_found(std::string(name)));
  if (std::holds_alternative<Null>(*v)) {
    *is_null = true;
    return Timestamp{};
  }
  if (auto* t = std::get_if<Timestamp>(v)) return *t;
  // SQLite keeps times as text.
  if (auto* s = std::get_if<std::string>(v)) {
    // Unreadable text gets its own error, distinct from the mismatch given for a value of another
    // type.
    if (auto t = parse_timestamp(*s)) return *t;
    return unexpected(Error::decode(std::string(name), "invalid timestamp text"));
  }
  return unexpected(mismatch(name, *v, "TIMESTAMP"));
}

}  // namespace kelvor::server::database::sql
