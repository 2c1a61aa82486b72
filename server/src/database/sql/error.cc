/*
 * Builds the error values of the SQL layer, one factory per kind, and turns them into display
 * text. The factories fill the struct by position, so their braces must follow its field order:
 * kind, constraint, code, column, message. The wording that depends on the kind is added only in
 * to_string, so message holds the bare text.
 */
#include "database/sql/error.h"

#include <fmt/format.h>

namespace kelvor::server::database::sql {

Error Error::configuration(std::string message) {
  return Error{Kind::Configuration, Constraint::None, {}, {}, std::move(message)};
}
Error Error::connection(std::string message) {
  return Error{Kind::Connection, Constraint::None, {}, {}, std::move(message)};
}
Error Error::pool_timed_out() {
  return Error{Kind::PoolTimedOut,
               Constraint::None,
               {},
               {},
               "pool timed out while waiting for an open connection"};
}
Error Error::database(std::string code, Constraint constraint, std::string message) {
  return Error{Kind::Database, constraint, std::move(code), {}, std::move(message)};
}
// Leaves message empty, since to_string builds the whole text from the column name; code that
// reads message directly sees nothing.
Error Error::column_not_found(std::string column) {
  return Error{Kind::ColumnNotFound, Constraint::None, {}, std::move(column), {}};
}
Error Error::decode(std::string column, std::string message) {
  return Error{Kind::Decode, Constraint::None, {}, std::move(column), std::move(message)};
}
Error Error::record_not_updated() {
  return Error{Kind::RecordNotUpdated, Constraint::None, {}, {}, "no record was updated"};
}
Error Error::other(std::string message) {
  return Error{Kind::Other, Constraint::None, {}, {}, std::move(message)};
}

std::string Error::to_string() const {
  switch (kind) {
    case Kind::Configuration:
      return message;
    case Kind::Connection:
      return fmt::format("error communicating with database: {}", message);
    case Kind::PoolTimedOut:
      return message;
    case Kind::Database:
      // The engine's code and the constraint are not part of the text; callers read them from the
      // fields.
      return fmt::format("error returned from database: {}", message);
    case Kind::ColumnNotFound:
      return fmt::format("no column found for name: {}", column);
    case Kind::Decode:
      return fmt::format("error occurred while decoding column \"{}\": {}", column, message);
    case Kind::RecordNotUpdated:
    case Kind::Other:
      return message;
  }
  // Reached only when kind holds a value outside the enumeration.
  return message;
}

}  // namespace kelvor::server::database::sql
