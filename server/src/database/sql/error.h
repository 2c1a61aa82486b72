// Errors of the SQL access layer: connection and pool failures, statement failures with the
// engine's code and a constraint classification, and decoding failures of result rows.
// Thread-safety: plain values.
#pragma once

#include <string>

namespace kelvor::server::database::sql {

struct Error {
  enum class Kind {
    Configuration,     // a URL or option that no driver accepts
    Connection,        // opening or using the connection failed at the transport level
    PoolTimedOut,      // no connection became free within the acquire time-out
    Database,          // the engine refused the statement
    ColumnNotFound,    // a result row lacks a column that was asked for
    Decode,            // a column value does not convert to the asked type
    RecordNotUpdated,  // an update by primary key changed no row
    Other,
  };
  // Which constraint a Database error violated, from SQLite's extended result codes or
  // PostgreSQL's SQLSTATE.
  enum class Constraint { None, Unique, PrimaryKey, NotNull, ForeignKey, Check };

  Kind kind = Kind::Other;
  Constraint constraint = Constraint::None;
  // The engine's code: SQLite's extended result code in decimal, or the SQLSTATE.
  std::string code;
  // For Decode and ColumnNotFound: the column's name.
  std::string column;
  std::string message;

  static Error configuration(std::string message);
  static Error connection(std::string message);
  static Error pool_timed_out();
  static Error database(std::string code, Constraint constraint, std::string message);
  static Error column_not_found(std::string column);
  static Error decode(std::string column, std::string message);
  static Error record_not_updated();
  static Error other(std::string message);

  // Unique or primary-key violation.
  bool is_unique_violation() const {
    return constraint == Constraint::Unique || constraint == Constraint::PrimaryKey;
  }

  // The display text.
  std::string to_string() const;
};

}  // namespace kelvor::server::database::sql
