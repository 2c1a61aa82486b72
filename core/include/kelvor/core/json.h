// Strict typed JSON reading and ordered compact JSON writing.
//
// Text is tokenized incrementally and read into typed values by codecs.
// Records are declared once with a field table (`JsonRecord<T>`) that serves both directions:
// the writer emits the fields compactly in table order, the reader accepts the object form
// (keys in any order, unknown keys skipped, a known key twice rejected, null meaning absent for
// optional fields) and the array form (all fields positionally). Errors name the field path and
// the line and column where reading failed.
// Thread-safety: Reader and Writer are single-threaded values; the free functions are reentrant.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvor/core/result.h"

namespace kelvor::json {

// Why reading failed. Syntax and Eof errors come from malformed text (an HTTP body that is not
// JSON); Data errors from well-formed JSON that does not fit the target type (a body of the
// wrong shape, a missing field, an invalid name or hash).
enum class Category { Syntax, Eof, Data };

struct Error {
  Category category = Category::Data;
  std::string message;   // the reason, without position
  std::string path;      // field path, "." for the document root
  std::size_t line = 0;  // 1-based; 0 when unknown
  std::size_t column = 0;

  // The reason followed by " at line L column C".
  std::string to_string() const;
  // The path, ": " and to_string(): the form that names the offending field.
  std::string to_string_with_path() const;
};

// ---------------------------------------------------------------------------------------------
// Tokens

enum class TokenKind : std::uint8_t {
  ObjectBegin,
  ObjectEnd,
  ArrayBegin,
  ArrayEnd,
  Key,
  String,
  Int,     // fits std::int64_t (negative, or small non-negative)
  Uint,    // non-negative integer above INT64_MAX
  Double,  // has a fraction or exponent, or exceeds the 64-bit range
  Bool,
  Null,
};

struct Token {
  TokenKind kind = TokenKind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double double_value = 0;
  std::string text;  // key or string contents (unescaped); number source text
};

// ---------------------------------------------------------------------------------------------
// Reader

// A pull reader over one JSON document. The text is tokenized incrementally as values are
// read, so memory stays bounded by what the codecs keep; the first error in text order wins
// (a data error before a later syntax error is reported as the data error).
class Reader {
 public:
  // `source` must outlive the reader.
  explicit Reader(std::string_view source);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the next token; nullopt at the end of the document or at a syntax error.
  std::optional<TokenKind> peek();
  // Consumes the next token; the reference stays valid until the next call. Precondition:
  // peek() has a value.
  const Token& next();

  // Consumes a null if one is next.
  bool consume_null();

  // Typed reads of one scalar. `expected` is the description used in type errors.
  Result<std::string, Error> read_string(std::string_view expected = "a string");
  Result<bool, Error> read_bool();
  Result<double, Error> read_f64();
  Result<std::int64_t, Error> read_i64_in(std::int64_t min, std::int64_t max,
                                          std::string_view expected);
  Result<std::uint64_t, Error> read_u64_in(std::uint64_t max, std::string_view expected);

  // Containers. begin_* fails with an invalid-type error when the next value is of another
  // kind. next_key() gives the next member name, or nullopt after consuming the closing brace;
  // next_element() gives false after consuming the closing bracket. Both fail on a syntax
  // error in the text.
  Result<void, Error> begin_object(std::string_view expected);
  Result<std::optional<std::string>, Error> next_key();
  Result<void, Error> begin_array(std::string_view expected);
  Result<bool, Error> next_element();

  // Skips one complete value.
  Result<void, Error> skip_value();

  // Succeeds when the document ends after what was read (only whitespace may follow).
  Result<void, Error> finish();

  // Path tracking: segments are pushed while a member or element is being read.
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop_path();

  // Errors at the last consumed token, carrying the current path.
  Error error(std::string message) const;
  // "invalid type: <what the next token is>, expected <expected>", at the next token; the
  // pending syntax error instead when the text is malformed there.
  Error invalid_type(std::string_view expected);
  // "invalid type: <what the last consumed token was>, expected <expected>".
  Error invalid_type_last(std::string_view expected) const;
  // "invalid value: <what the last consumed token was>, expected <expected>".
  Error invalid_value_last(std::string_view expected) const;
  Error missing_field(std::string_view key) const;
  Error duplicate_field(std::string_view key) const;
  Error invalid_length(std::size_t length, std::string_view expected) const;
  // "unknown variant `x`, expected `A` or `B`" (one name: "expected `A`"; more: "one of ...").
  Error unknown_variant(std::string_view name, std::span<const std::string_view> variants) const;

  // Describes a token as a type error shows it: `string "abc"`, `integer `5``, `map`...
  static std::string describe(const Token& token);

 private:
  struct Impl;
  Error error_at(std::size_t token_index, std::string message) const;
  std::pair<std::size_t, std::size_t> position_of(std::size_t token_index) const;
  std::string path_string() const;
  // The syntax error met while tokenizing, or the end of the document.
  Error end_error(std::string_view expected) const;

  std::unique_ptr<Impl> impl_;
  std::string_view source_;
  Token last_;                // the last consumed token
  std::size_t consumed_ = 0;  // number of tokens consumed
  struct Segment {
    std::string key;  // empty when an index
    std::size_t index = 0;
    bool is_index = false;
  };
  std::vector<Segment> path_;
};

// ---------------------------------------------------------------------------------------------
// Writer

class Writer {
 public:
  void begin_object();
  void end_object();
  void key(std::string_view name);
  void begin_array();
  void end_array();
  void string(std::string_view value);
  void boolean(bool value);
  void null();
  void int64(std::int64_t value);
  void uint64(std::uint64_t value);
  // Non-finite numbers have no JSON form and are written as null.
  void number(double value);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool need_comma_ = false;
};

// Appends `value` as a JSON string literal: `"` and `\` escaped, control characters below
// U+0020 as \b \f \n \r \t or \u00XX, everything else unchanged.
void append_escaped(std::string& out, std::string_view value);

// ---------------------------------------------------------------------------------------------
// Codecs: Codec<T>::read(Reader&) -> Result<T, Error> and Codec<T>::write(Writer&, const T&).

template <class T, class = void>
struct Codec;

template <class T>
Result<T, Error> read(Reader& reader) {
  return Codec<T>::read(reader);
}

template <class T>
void write(Writer& writer, const T& value) {
  Codec<T>::write(writer, value);
}

// Reads a whole document as T; text after the value is a syntax error.
template <class T>
Result<T, Error> from_str(std::string_view text) {
  Reader reader(text);
  KELVOR_ASSIGN_OR_RETURN(T value, Codec<T>::read(reader));
  KELVOR_TRY(reader.finish());
  return value;
}

// Writes T as compact JSON.
template <class T>
std::string to_string(const T& value) {
  Writer writer;
  Codec<T>::write(writer, value);
  return writer.take();
}

// Reads a JSON string and checks it with `parse`, whose error (any type with to_string(), such
// as KelvorError) becomes the reader's error carrying that display text.
template <class T, class Parse>
Result<T, Error> read_checked_string(Reader& reader, Parse&& parse) {
  KELVOR_ASSIGN_OR_RETURN(std::string text, reader.read_string());
  auto parsed = parse(std::move(text));
  if (!parsed) return fail(reader.error(parsed.error().to_string()));
  return std::move(parsed).value();
}

template <>
struct Codec<std::string> {
  static Result<std::string, Error> read(Reader& r) { return r.read_string(); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static Result<bool, Error> read(Reader& r) { return r.read_bool(); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<double> {
  static Result<double, Error> read(Reader& r) { return r.read_f64(); }
  static void write(Writer& w, double v) { w.number(v); }
};

namespace internal {
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool kSigned = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return kSigned ? "i8" : "u8";
    case 2:
      return kSigned ? "i16" : "u16";
    case 4:
      return kSigned ? "i32" : "u32";
    default:
      return kSigned ? "i64" : "u64";
  }
}

}  // namespace internal

// Integers: only JSON integers within the type's range are accepted; a number with a fraction
// or exponent is an invalid type, an integer out of range an invalid value.
template <std::integral I>
requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Codec<I> {
  static Result<I, Error> read(Reader& r) {
    if constexpr (std::is_signed_v<I>) {
      KELVOR_ASSIGN_OR_RETURN(
          auto v, r.read_i64_in(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                internal::integer_name<I>()));
      return static_cast<I>(v);
    } else {
      KELVOR_ASSIGN_OR_RETURN(
          auto v, r.read_u64_in(std::numeric_limits<I>::max(), internal::integer_name<I>()));
      return static_cast<I>(v);
    }
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.int64(v);
    } else {
      w.uint64(v);
    }
  }
};

// Optional values: null reads as absent and absent writes as null (record fields may instead
// leave an absent member out; see Field).
template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>, Error> read(Reader& r) {
    if (r.consume_null()) return std::optional<T>{};
    KELVOR_ASSIGN_OR_RETURN(T v, Codec<T>::read(r));
    return std::optional<T>(std::move(v));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

// Lists: JSON arrays; element errors name the element by its index.
template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>, Error> read(Reader& r) {
    KELVOR_TRY(r.begin_array("a sequence"));
    std::vector<T> out;
    while (true) {
      KELVOR_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      r.push_index(out.size());
      KELVOR_ASSIGN_OR_RETURN(T v, Codec<T>::read(r));
      r.pop_path();
      out.push_back(std::move(v));
    }
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// ---------------------------------------------------------------------------------------------
// Records: declare
//
//   template <> struct kelvor::json::JsonRecord<MyRecord> {
//     static constexpr std::string_view name = "MyRecord";
//     static constexpr auto fields = std::make_tuple(
//         field("a", &MyRecord::a), field("b", &MyRecord::b));
//   };
//
// and Codec<MyRecord> reads and writes it. The table lists every member of the aggregate in
// declaration order (the reader builds the record by aggregate initialisation, so members need
// no default constructor). Optional members (std::optional) may be missing or null on input
// and are left out on output when absent; FieldFlags change that per field, field_with() gives
// a field its own codec. `static constexpr RecordOptions options{.allow_array = false};` in the
// declaration refuses the array form. Reading needs only Codec<M>::read of each member type,
// writing only Codec<M>::write.

enum FieldFlags : unsigned {
  kFieldNone = 0,
  // An absent optional member is written as null instead of being left out.
  kWriteNullWhenAbsent = 1u << 0,
  // The member may be missing on input (and in a short array form); it keeps its default.
  kDefaultWhenMissing = 1u << 1,
};

template <class T, class M, class C = Codec<M>>
struct Field {
  using Record = T;
  using Member = M;
  using MemberCodec = C;
  std::string_view key;
  M T::*member;
  unsigned flags = kFieldNone;
  // When set, the writer leaves the member out if this returns true.
  bool (*skip_if)(const M&) = nullptr;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned flags = kFieldNone) {
  return Field<T, M>{key, member, flags, nullptr};
}

// A field with its own codec.
template <class C, class T, class M>
constexpr Field<T, M, C> field_with(std::string_view key, M T::*member,
                                    unsigned flags = kFieldNone) {
  return Field<T, M, C>{key, member, flags, nullptr};
}

// A field with its own codec and writer skip rule.
template <class C, class T, class M>
constexpr Field<T, M, C> field_with(std::string_view key, M T::*member, unsigned flags,
                                    bool (*skip_if)(const M&)) {
  return Field<T, M, C>{key, member, flags, skip_if};
}

struct RecordOptions {
  bool allow_array = true;
};

template <class T>
struct JsonRecord;  // specialised per record type

namespace internal {

template <class F>
bool field_may_be_missing(const F& f) {
  return is_optional<typename F::Member>::value || (f.flags & kDefaultWhenMissing) != 0;
}

template <class F>
bool field_skipped_on_write(const F& f, const typename F::Member& value) {
  if (f.skip_if != nullptr) return f.skip_if(value);
  if constexpr (is_optional<typename F::Member>::value) {
    return !value.has_value() && (f.flags & kWriteNullWhenAbsent) == 0;
  }
  return false;
}

template <class F>
using member_of = typename std::remove_cvref_t<F>::Member;

template <class F>
using codec_of = typename std::remove_cvref_t<F>::MemberCodec;

// Moves a read value into place; a missing value is only possible for fields that may be
// missing, which are default-constructible.
template <class M>
M take_value(std::optional<M>& slot) {
  if constexpr (std::is_default_constructible_v<M>) {
    if (!slot) return M{};
  }
  return std::move(*slot);
}

template <class T, class Fields, std::size_t... I>
Result<T, Error> read_record_impl(Reader& r, std::string_view name, const Fields& fields,
                                  RecordOptions options, std::index_sequence<I...>) {
  constexpr std::size_t kCount = sizeof...(I);
  const std::string description = "struct " + std::string(name);
  std::tuple<std::optional<member_of<std::tuple_element_t<I, Fields>>>...> slots;
  std::optional<Error> failure;

  auto read_into = [&](const auto& fd, auto& slot) {
    auto v = codec_of<decltype(fd)>::read(r);
    if (!v) {
      failure = std::move(v).error();
      return;
    }
    slot = std::move(v).value();
  };

  if (r.peek() == TokenKind::ArrayBegin && options.allow_array) {
    (void)r.begin_array(description);
    const std::string array_description =
        description + " with " + std::to_string(kCount) + " elements";
    std::size_t index = 0;
    bool ended = false;
    auto element = [&](const auto& fd, auto& slot) {
      if (failure || ended) return;
      auto more = r.next_element();
      if (!more) {
        failure = std::move(more).error();
        return;
      }
      if (!*more) {
        ended = true;
        return;
      }
      r.push_index(index);
      read_into(fd, slot);
      r.pop_path();
      if (!failure) ++index;
    };
    (element(std::get<I>(fields), std::get<I>(slots)), ...);
    if (failure) return fail(std::move(*failure));
    if (ended) {
      // A short array is accepted only when every remaining field may be left out.
      bool all_defaulted = true;
      auto check = [&](std::size_t i, const auto& fd) {
        if (i >= index && (fd.flags & kDefaultWhenMissing) == 0) all_defaulted = false;
      };
      (check(I, std::get<I>(fields)), ...);
      if (!all_defaulted) return fail(r.invalid_length(index, array_description));
    } else {
      std::size_t extra = 0;
      while (true) {
        KELVOR_ASSIGN_OR_RETURN(bool more, r.next_element());
        if (!more) break;
        KELVOR_TRY(r.skip_value());
        ++extra;
      }
      if (extra != 0) return fail(r.invalid_length(kCount + extra, array_description));
    }
  } else {
    KELVOR_TRY(r.begin_object(description));
    while (true) {
      KELVOR_ASSIGN_OR_RETURN(std::optional<std::string> key, r.next_key());
      if (!key) break;
      bool matched = false;
      auto member = [&](const auto& fd, auto& slot) {
        if (matched || failure || fd.key != *key) return;
        matched = true;
        if (slot.has_value()) {
          failure = r.duplicate_field(fd.key);
          return;
        }
        r.push_key(fd.key);
        read_into(fd, slot);
        r.pop_path();
      };
      (member(std::get<I>(fields), std::get<I>(slots)), ...);
      if (failure) return fail(std::move(*failure));
      if (!matched) KELVOR_TRY(r.skip_value());
    }
    auto check = [&](const auto& fd, const auto& slot) {
      if (!failure && !slot.has_value() && !field_may_be_missing(fd)) {
        failure = r.missing_field(fd.key);
      }
    };
    (check(std::get<I>(fields), std::get<I>(slots)), ...);
    if (failure) return fail(std::move(*failure));
  }
  return T{take_value(std::get<I>(slots))...};
}

}  // namespace internal

// Writes a record's fields in table order as one compact object.
template <class T, class Fields>
void write_record(Writer& w, const T& value, const Fields& fields) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& member = value.*(fd.member);
          if (internal::field_skipped_on_write(fd, member)) return;
          w.key(fd.key);
          std::remove_cvref_t<decltype(fd)>::MemberCodec::write(w, member);
        };
        (one(f), ...);
      },
      fields);
  w.end_object();
}

// Reads a record from its object or array form. `name` is the record's type name as used in
// "struct <name>" descriptions. The table must list every member of the aggregate T in
// declaration order (T is built by aggregate initialisation, so members need no default).
template <class T, class Fields>
Result<T, Error> read_record(Reader& r, std::string_view name, const Fields& fields,
                             RecordOptions options = {}) {
  return internal::read_record_impl<T>(r, name, fields, options,
                                       std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <class T>
concept HasJsonRecord = requires {
  JsonRecord<T>::name;
  JsonRecord<T>::fields;
};

template <HasJsonRecord T>
struct Codec<T> {
  static Result<T, Error> read(Reader& r) {
    if constexpr (requires { JsonRecord<T>::options; }) {
      return read_record<T>(r, JsonRecord<T>::name, JsonRecord<T>::fields, JsonRecord<T>::options);
    } else {
      return read_record<T>(r, JsonRecord<T>::name, JsonRecord<T>::fields);
    }
  }
  static void write(Writer& w, const T& v) { write_record(w, v, JsonRecord<T>::fields); }
};

// ---------------------------------------------------------------------------------------------
// Externally tagged enumerations: a variant without data is its name as a JSON string; a
// variant with data is an object with one member, the variant name, holding the data.

struct EnumVariant {
  std::string_view name;
  bool has_data;
};

// Reads the tag of an externally tagged enumeration and returns the index of the variant in
// `variants`. For a variant with data the reader is left at its value (push_key'd with the
// variant name); the caller reads the data and then calls end_enum(). `description` is used
// for type errors (for example "enum KeypairConfig").
Result<std::size_t, Error> begin_enum(Reader& r, std::string_view description,
                                      std::span<const EnumVariant> variants);
// Finishes a variant with data: the object must end after its one member.
Result<void, Error> end_enum(Reader& r, std::string_view description);

// Writes a variant with data: {"Name":<data>} with the data written by `write_data`.
template <class F>
void write_enum_with_data(Writer& w, std::string_view name, F&& write_data) {
  w.begin_object();
  w.key(name);
  write_data(w);
  w.end_object();
}

}  // namespace kelvor::json
