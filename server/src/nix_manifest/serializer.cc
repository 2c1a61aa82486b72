/*
 * Writes a manifest record as "Key: value" lines and describes the errors that can stop it. A
 * record calls begin_record once and then one typed write method per field; those methods format
 * the value and pass it to write_line, which appends to output_. A failed write can leave a key
 * without its value in output_, so the text must be dropped after an error, as
 * nix_manifest::to_string does.
 */
#include "nix_manifest/serializer.h"

#include <fmt/format.h>

#include <algorithm>

#include "kelvor/core/codec.h"
#include "utf8.h"

namespace kelvor::server::nix_manifest {

// The final return serves a kind_ value outside the enumerators, since the switch has no default.
std::string_view Error::name() const {
  switch (kind_) {
    case Kind::Unexpected:
      return "Unexpected";
    case Kind::UnexpectedEof:
      return "UnexpectedEof";
    case Kind::ExpectedColon:
      return "ExpectedColon";
    case Kind::ExpectedBoolean:
      return "ExpectedBoolean";
    case Kind::ExpectedInteger:
      return "ExpectedInteger";
    case Kind::Unsupported:
      return "Unsupported";
    case Kind::AnyUnsupported:
      return "AnyUnsupported";
    case Kind::NoneUnsupported:
      return "NoneUnsupported";
    case Kind::NestedMapUnsupported:
      return "NestedMapUnsupported";
    case Kind::FloatUnsupported:
      return "FloatUnsupported";
    case Kind::Custom:
      return "Custom";
  }
  return "Custom";
}

// text_ is used for Unexpected, Unsupported and Custom; the other kinds have fixed sentences.
std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Unexpected:
      return fmt::format("Unexpected {}.", text_);
    case Kind::UnexpectedEof:
      return "Unexpected EOF.";
    case Kind::ExpectedColon:
      return "Expected a colon.";
    case Kind::ExpectedBoolean:
      return "Expected a boolean.";
    case Kind::ExpectedInteger:
      return "Expected an integer.";
    case Kind::Unsupported:
      return fmt::format("\"{}\" values are unsupported.", text_);
    case Kind::AnyUnsupported:
      return "Not possible to auto-determine the type.";
    case Kind::NoneUnsupported:
      return "None is unsupported. Leave absent optional fields out of the record instead.";
    case Kind::NestedMapUnsupported:
      return "Nested maps are unsupported.";
    case Kind::FloatUnsupported:
      return "Floating point numbers are unsupported.";
    case Kind::Custom:
      return fmt::format("Custom error: {}", text_);
  }
  return {};
}

// The kinds that carry text_ show it quoted in parentheses after the name; the rest show the bare
// name.
std::string Error::debug_string() const {
  switch (kind_) {
    case Kind::Unexpected:
    case Kind::Unsupported:
    case Kind::Custom:
      return fmt::format("{}({})", name(), debug_quote(text_));
    default:
      return std::string(name());
  }
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // char may be signed: the UTF-8 byte 0xC3 would then be -61 and count as below 0x20 without
    // this cast.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

namespace serializer {
namespace {

bool has_line_break(std::string_view value) {
  return value.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// The flag is not cleared afterwards, so a second call on the same writer fails and one Serializer
// holds one record.
Result<void, Error> Serializer::begin_record() {
  if (record_started_) return fail(Error::nested_map_unsupported());
  record_started_ = true;
  return {};
}

Result<void, Error> Serializer::write_line(std::string_view key, std::string_view value) {
  output_.append(key);
  output_.append(": ");
  // Each field is one line, so a value such as "a\nSig: b" would read back as two fields.
  if (has_line_break(value)) {
    return fail(Error::custom(fmt::format("value of {} contains a line break", key)));
  }
  output_.append(value);
  output_.push_back('\n');
  return {};
}

Result<void, Error> Serializer::write_bool(std::string_view key, bool value) {
  return write_line(key, value ? "1" : "0");
}

Result<void, Error> Serializer::write_i32(std::string_view key, std::int32_t value) {
  return write_line(key, fmt::format("{}", value));
}

Result<void, Error> Serializer::write_u64(std::string_view key, std::uint64_t value) {
  return write_line(key, fmt::format("{}", value));
}

Result<void, Error> Serializer::write_text(std::string_view key, std::string_view value) {
  return write_line(key, value);
}

Result<void, Error> Serializer::write_path(std::string_view key, std::string_view value) {
  // Checked before write_line, which looks only for line breaks. The key and separator are still
  // appended, matching what write_line leaves behind when it fails.
  if (utf8::first_error(value)) {
    output_.append(key);
    output_.append(": ");
    return fail(Error::custom("path contains invalid UTF-8 characters"));
  }
  return write_line(key, value);
}

Result<void, Error> Serializer::write_hash(std::string_view key, const Hash& value) {
  // Typed base-16 is the document's form; the signed fingerprint uses base-32 for the same hash.
  return write_line(key, value.to_typed_base16());
}

Result<void, Error> Serializer::write_compression(std::string_view key, Compression value) {
  return write_line(key, narinfo::compression_name(value));
}

Result<void, Error> Serializer::write_display(std::string_view key, std::string_view formatted) {
  return write_line(key, formatted);
}

// Always fails: the format has no text for an absent value, so a record must skip the field, as
// NarInfo::serialize does.
Result<void, Error> Serializer::write_none(std::string_view key) {
  output_.append(key);
  output_.append(": ");
  return fail(Error::none_unsupported());
}

}  // namespace serializer
}  // namespace kelvor::server::nix_manifest
