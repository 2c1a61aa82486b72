// The writer of the Nix manifest text format (nix-cache-info, .narinfo): one flat record per
// document, one "Key: value\n" line per present field, in the record's field order, and the
// writer's error enumeration. The system only writes manifests, it never reads them.
// Thread-safety: a Serializer is a plain value used by one task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelvor/core/hash.h"
#include "kelvor/core/result.h"
#include "narinfo/compression.h"

namespace kelvor::server::nix_manifest {

// Why a manifest could not be written. Only NestedMapUnsupported, NoneUnsupported and Custom
// are produced by this writer; the other variants complete the enumeration.
class Error {
 public:
  enum class Kind {
    Unexpected,
    UnexpectedEof,
    ExpectedColon,
    ExpectedBoolean,
    ExpectedInteger,
    Unsupported,
    AnyUnsupported,
    NoneUnsupported,
    NestedMapUnsupported,
    FloatUnsupported,
    Custom,
  };

  static Error unexpected(std::string what) { return Error(Kind::Unexpected, std::move(what)); }
  static Error unexpected_eof() { return Error(Kind::UnexpectedEof); }
  static Error expected_colon() { return Error(Kind::ExpectedColon); }
  static Error expected_boolean() { return Error(Kind::ExpectedBoolean); }
  static Error expected_integer() { return Error(Kind::ExpectedInteger); }
  // `value_kind` names the kind of value that cannot be written.
  static Error unsupported(std::string value_kind) {
    return Error(Kind::Unsupported, std::move(value_kind));
  }
  static Error any_unsupported() { return Error(Kind::AnyUnsupported); }
  static Error none_unsupported() { return Error(Kind::NoneUnsupported); }
  static Error nested_map_unsupported() { return Error(Kind::NestedMapUnsupported); }
  static Error float_unsupported() { return Error(Kind::FloatUnsupported); }
  static Error custom(std::string message) { return Error(Kind::Custom, std::move(message)); }

  Kind kind() const { return kind_; }
  // The carried text (Unexpected, Unsupported, Custom); empty for the other variants.
  const std::string& text() const { return text_; }

  // The variant name ("NoneUnsupported", ...).
  std::string_view name() const;
  // The display text, e.g. "Custom error: path contains invalid UTF-8 characters".
  std::string to_string() const;
  // The variant name, with the carried text quoted in parentheses when there is one.
  std::string debug_string() const;

  bool operator==(const Error&) const = default;

 private:
  explicit Error(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Whether `text` holds a control character (U+0000 to U+001F, or U+007F). Text that goes into
// manifest values is refused with one where it enters the system: a line break would add
// lines of its own, and the others are no text a Nix client expects.
bool has_control_character(std::string_view text);

namespace serializer {

// Writes one record. Call begin_record() once, then one write_* per present field in the
// record's order; a failed write leaves the document unusable (its error aborts the record).
// Values are refused when they contain a line feed or carriage return: the format has no
// escapes, so such a value would add lines of its own to the document.
class Serializer {
 public:
  Serializer() = default;

  // Starts the record. Fails with NestedMapUnsupported when a record was already started in
  // this writer (one writer writes exactly one record).
  Result<void, Error> begin_record();

  // "1" or "0".
  Result<void, Error> write_bool(std::string_view key, bool value);
  // Decimal, "-" before a negative value.
  Result<void, Error> write_i32(std::string_view key, std::int32_t value);
  Result<void, Error> write_u64(std::string_view key, std::uint64_t value);
  // The text verbatim.
  Result<void, Error> write_text(std::string_view key, std::string_view value);
  // A file-system path given as its bytes; fails with Custom "path contains invalid UTF-8
  // characters" when they are not UTF-8.
  Result<void, Error> write_path(std::string_view key, std::string_view value);
  // Hash::to_typed_base16.
  Result<void, Error> write_hash(std::string_view key, const Hash& value);
  // "none", "xz", "bzip2", "br" or "zstd".
  Result<void, Error> write_compression(std::string_view key, Compression value);
  // A value formatted by the record itself (e.g. a joined list), appended as text.
  Result<void, Error> write_display(std::string_view key, std::string_view formatted);
  // An absent optional value: always fails with NoneUnsupported. Records leave absent fields
  // out instead of calling this.
  Result<void, Error> write_none(std::string_view key);

  // The document written so far.
  const std::string& output() const { return output_; }
  std::string into_string() && { return std::move(output_); }

 private:
  Result<void, Error> write_line(std::string_view key, std::string_view value);

  std::string output_;
  bool record_started_ = false;
};

}  // namespace serializer
}  // namespace kelvor::server::nix_manifest
