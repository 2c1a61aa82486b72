/*
 * Reads JSON as a stream of tokens and writes it as compact text. On peek, Impl feeds the source
 * to Boost.JSON in chunks until TokenHandler has queued a token; next takes it off the queue, and
 * the typed read functions build on these two. A syntax error is held back until the tokens before
 * it are used up. Errors carry the path kept by push_key, push_index and pop_path, and a position
 * found by scanning the source again. Writer works separately and places its commas with a single
 * flag.
 */
#include "kelvor/core/json.h"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <deque>

namespace kelvor::json {

namespace {

// Deep enough for every record of the system, shallow enough to bound work on hostile input.
constexpr std::size_t kMaxDepth = 128;

using boost::json::error_code;
using boost::json::string_view;

// Collects the parser's events as a flat token list.
struct TokenHandler {
  // basic_parser requires these four limits from its handler. The largest size_t puts no practical
  // bound on sizes.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // The parser appends at the back and Reader::next takes from the front. One chunk can leave many
  // tokens waiting here.
  std::deque<Token> tokens;
  // Text of the token being parsed, which may arrive in several pieces. Keys, strings and numbers
  // can share the buffer because one ends before another begins.
  std::string part;

  void push(TokenKind kind) {
    Token t;
    t.kind = kind;
    tokens.push_back(std::move(t));
  }
  void push_text(TokenKind kind, string_view s) {
    Token t;
    t.kind = kind;
    // The closing event brings the last piece, which is joined to the earlier ones before the text
    // moves into the token. The clear is needed because a moved-from string has unspecified
    // content, and leftovers would end up in front of the next token's text.
    part.append(s.data(), s.size());
    t.text = std::move(part);
    part.clear();
    tokens.push_back(std::move(t));
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    push(TokenKind::ObjectBegin);
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    push(TokenKind::ObjectEnd);
    return true;
  }
  bool on_array_begin(error_code&) {
    push(TokenKind::ArrayBegin);
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    push(TokenKind::ArrayEnd);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    push_text(TokenKind::Key, s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    push_text(TokenKind::String, s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  // The parser reports an integer here whenever it fits int64, so on_uint64 gets only values above
  // INT64_MAX, and integers too large for uint64 arrive as doubles. read_i64_in relies on this.
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    push_text(TokenKind::Int, s);
    tokens.back().int_value = i;
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view s, error_code&) {
    push_text(TokenKind::Uint, s);
    tokens.back().uint_value = u;
    return true;
  }
  bool on_double(double d, string_view s, error_code&) {
    push_text(TokenKind::Double, s);
    tokens.back().double_value = d;
    return true;
  }
  bool on_bool(bool b, error_code&) {
    push(TokenKind::Bool);
    tokens.back().boolean = b;
    return true;
  }
  bool on_null(error_code&) {
    push(TokenKind::Null);
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// 1-based line and column of the byte at `offset` (the column counts bytes).
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  // Starts at 0 because it counts the bytes already passed on the line. Callers give the offset
  // just after the byte they mean: offset 3 on the first line yields column 3, the third byte.
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Shortest text that reads back as the same double, always with a fraction or exponent.
std::string format_double(double value) {
  std::string s = fmt::format("{}", value);
  // A whole number such as 1 is formatted as "1", which would read back as an integer token, so it
  // becomes "1.0". Text with an exponent, such as 1e+20, is left as it is.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Error::to_string_with_path() const {
  return (path.empty() ? std::string(".") : path) + ": " + to_string();
}

namespace {

Error syntax_error(std::string_view text, Category category, std::string message,
                   std::size_t offset) {
  // The offset is moved one past the faulty byte so that the column names that byte: in
  // {"count":1,] the bracket has offset 11 and column 12. When the text simply ends there is no
  // such byte, and the column is that of the last one.
  Error e;
  e.category = category;
  e.message = std::move(message);
  // The parser can be far ahead of the caller, whose path would not describe this place, so the
  // root is given.
  e.path = ".";
  // Point at the byte where the text went wrong.
  auto [line, column] = line_column(text, offset + (offset < text.size() ? 1 : 0));
  e.line = line;
  e.column = column;
  return e;
}

// Tokens are produced from this many bytes at a time, bounding the look-ahead held in memory.
constexpr std::size_t kChunkSize = 1024;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

struct Reader::Impl {
  explicit Impl(std::string_view text) : source(text), parser(make_options()) {}

  static boost::json::parse_options make_options() {
    boost::json::parse_options options;
    // Deeper nesting makes the parser fail, which feed records as Category::Syntax.
    options.max_depth = kMaxDepth;
    return options;
  }

  std::deque<Token>& window() { return parser.handler().tokens; }

  // Feeds the parser until a token is available, the document is complete or the text is
  // found malformed.
  void fill() {
    while (window().empty() && !done) feed();
  }

  // Gives the parser one chunk and records how it ended. Tokens completed before an error stay in
  // the window, so the caller uses them first and meets the error only when they run out.
  void feed() {
    const std::size_t chunk = std::min(kChunkSize, source.size() - fed);
    // While this is true, a value cut off at the end of the chunk is merely suspended. With false
    // the parser reports it as incomplete, which becomes Category::Eof.
    const bool more = fed + chunk < source.size();
    error_code ec;
    const std::size_t n = parser.write_some(more, source.data() + fed, chunk, ec);
    if (ec) {
      done = true;
      pending = syntax_error(
          source, ec == boost::json::error::incomplete ? Category::Eof : Category::Syntax,
          ec.message(), fed + n);
      return;
    }
    fed += n;
    if (n < chunk || !more) {
      // One complete value has been parsed; only whitespace may follow it.
      done = true;
      // What follows the value is scanned here, to the end of the source and not just of this
      // chunk.
      std::size_t at = fed;
      while (at < source.size() && is_space(source[at])) ++at;
      if (at < source.size()) pending = syntax_error(source, Category::Syntax, "extra data", at);
    }
  }

  // A view and not a copy, so the text must outlive the reader.
  std::string_view source;
  boost::json::basic_parser<TokenHandler> parser;
  // Bytes accepted by the parser so far, and thus where the next chunk starts.
  std::size_t fed = 0;
  // Set when the value is complete or an error was met. An empty window with done set means that
  // no token will come.
  bool done = false;
  std::optional<Error> pending;  // the syntax error met while tokenizing
};

Reader::Reader(std::string_view source) : impl_(std::make_unique<Impl>(source)), source_(source) {}

Reader::~Reader() = default;

// Shows the kind of the next token without taking it, parsing on if the window is empty. It
// returns nullopt both at the end of the value and after a syntax error; end_error tells these
// apart.
std::optional<TokenKind> Reader::peek() {
  impl_->fill();
  if (impl_->window().empty()) return std::nullopt;
  return impl_->window().front().kind;
}

// Call this only after peek has returned a kind, since front on an empty window is undefined. The
// result refers to last_, which the next call overwrites. Error positions are derived from
// consumed_, so tokens must not be taken in any other way.
const Token& Reader::next() {
  last_ = std::move(impl_->window().front());
  impl_->window().pop_front();
  ++consumed_;
  return last_;
}

// A stored syntax error is the real reason why no token is left, so it goes before the general
// message.
Error Reader::end_error(std::string_view expected) const {
  if (impl_->pending) return *impl_->pending;
  return error(fmt::format("expected {}", expected));
}

bool Reader::consume_null() {
  if (peek() == TokenKind::Null) {
    next();
    return true;
  }
  return false;
}

// A token of the wrong kind stays unread, so that invalid_type can describe it and point at it. On
// success the text is moved out of last_, and later messages must not rely on it.
Result<std::string, Error> Reader::read_string(std::string_view expected) {
  if (peek() != TokenKind::String) return fail(invalid_type(expected));
  next();
  return std::move(last_.text);
}

Result<bool, Error> Reader::read_bool() {
  if (peek() != TokenKind::Bool) return fail(invalid_type("a boolean"));
  return next().boolean;
}

// Integer tokens are accepted too, so 2 reads as 2.0. Beyond 2^53 the conversion may round.
Result<double, Error> Reader::read_f64() {
  auto kind = peek();
  if (kind == TokenKind::Double) return next().double_value;
  if (kind == TokenKind::Int) return static_cast<double>(next().int_value);
  if (kind == TokenKind::Uint) return static_cast<double>(next().uint_value);
  return fail(invalid_type("f64"));
}

Result<std::int64_t, Error> Reader::read_i64_in(std::int64_t min, std::int64_t max,
                                                std::string_view expected) {
  auto kind = peek();
  if (kind == TokenKind::Int) {
    std::int64_t v = next().int_value;
    if (v < min || v > max) return fail(invalid_value_last(expected));
    return v;
  }
  if (kind == TokenKind::Uint) {
    // Such a token is above INT64_MAX and so above any max. It is taken first because
    // invalid_value_last describes last_.
    next();
    return fail(invalid_value_last(expected));
  }
  return fail(invalid_type(expected));
}

Result<std::uint64_t, Error> Reader::read_u64_in(std::uint64_t max, std::string_view expected) {
  auto kind = peek();
  if (kind == TokenKind::Int) {
    std::int64_t v = next().int_value;
    // The sign is tested before the cast, because -1 would become UINT64_MAX and pass when max is
    // that large.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return fail(invalid_value_last(expected));
    return static_cast<std::uint64_t>(v);
  }
  if (kind == TokenKind::Uint) {
    std::uint64_t v = next().uint_value;
    if (v > max) return fail(invalid_value_last(expected));
    return v;
  }
  return fail(invalid_type(expected));
}

Result<void, Error> Reader::begin_object(std::string_view expected) {
  if (peek() != TokenKind::ObjectBegin) return fail(invalid_type(expected));
  next();
  return {};
}

// Returns the key, or an empty optional after consuming the closing brace. The value must be read
// or skipped before the next call, since any other token counts as an error here.
Result<std::optional<std::string>, Error> Reader::next_key() {
  auto kind = peek();
  if (kind == TokenKind::Key) {
    next();
    return std::optional<std::string>(std::move(last_.text));
  }
  if (kind == TokenKind::ObjectEnd) {
    next();
    return std::optional<std::string>{};
  }
  return fail(end_error("a key"));
}

Result<void, Error> Reader::begin_array(std::string_view expected) {
  if (peek() != TokenKind::ArrayBegin) return fail(invalid_type(expected));
  next();
  return {};
}

// True leaves the first token of the element unread for the caller; false means that the closing
// bracket has been consumed.
Result<bool, Error> Reader::next_element() {
  auto kind = peek();
  if (!kind) return fail(end_error("a value"));
  if (kind == TokenKind::ArrayEnd) {
    next();
    return false;
  }
  return true;
}

// Drops one whole value by counting open brackets. For [1,{"q":null}] the depth runs 1, 1, 2, 2,
// 2, 1, 0, and a scalar stays at 0 and ends the loop at once. Start it at a value whose key has
// already been taken.
Result<void, Error> Reader::skip_value() {
  std::size_t depth = 0;
  do {
    auto kind = peek();
    if (!kind) return fail(end_error("a value"));
    next();
    switch (*kind) {
      case TokenKind::ObjectBegin:
      case TokenKind::ArrayBegin:
        ++depth;
        break;
      case TokenKind::ObjectEnd:
      case TokenKind::ArrayEnd:
        --depth;
        break;
      case TokenKind::Key:
        continue;  // a key is always followed by its value
      default:
        break;
    }
  } while (depth != 0);
  return {};
}

// Call this once the value has been read. Here peek drives the parser to the end of the source, so
// faults behind the value, such as extra data, come out only now.
Result<void, Error> Reader::finish() {
  if (peek()) return fail(error("trailing tokens after the value"));
  while (!impl_->done) impl_->feed();
  if (impl_->pending) return fail(*impl_->pending);
  return {};
}

// Push before reading a nested value and pop after it. An error copies the path when it is made,
// so a pop must not come before the error.
void Reader::push_key(std::string_view key) {
  path_.push_back(Segment{std::string(key), 0, false});
}
void Reader::push_index(std::size_t index) { path_.push_back(Segment{{}, index, true}); }
void Reader::pop_path() {
  if (!path_.empty()) path_.pop_back();
}

std::string Reader::path_string() const {
  if (path_.empty()) return ".";
  std::string out;
  // The segments "items", 0 and "name" give items[0].name: a dot goes only before a key that has
  // something in front of it.
  for (const auto& s : path_) {
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

// Finds where a token ends in the source by re-scanning the (already validated) text.
std::pair<std::size_t, std::size_t> Reader::position_of(std::size_t token_index) const {
  // Tokens carry no offsets, so errors pay for a scan from the start. In {"count":-1 the brace,
  // the key and the number have indexes 0, 1 and 2, and the number ends after 11 bytes, which
  // gives column 11.
  std::size_t offset = 0;
  const std::size_t n = source_.size();
  for (std::size_t t = 0; t <= token_index; ++t) {
    // Commas and colons are skipped uncounted, because the handler makes no tokens for them.
    while (offset < n &&
           (is_space(source_[offset]) || source_[offset] == ',' || source_[offset] == ':')) {
      ++offset;
    }
    if (offset >= n) break;
    char c = source_[offset];
    if (c == '"') {
      ++offset;
      while (offset < n && source_[offset] != '"') {
        // An escape is passed as two bytes, so that an escaped quote does not end the string.
        offset += source_[offset] == '\\' ? 2 : 1;
      }
      ++offset;
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      ++offset;
    } else {
      while (offset < n && !is_space(source_[offset]) && source_[offset] != ',' &&
             source_[offset] != '}' && source_[offset] != ']' && source_[offset] != ':') {
        ++offset;
      }
    }
  }
  return line_column(source_, std::min(offset, n));
}

Error Reader::error(std::string message) const {
  // Blames the token taken last. Before any was taken, index 0 is used, as the subtraction would
  // wrap around.
  return error_at(consumed_ == 0 ? 0 : consumed_ - 1, std::move(message));
}

Error Reader::error_at(std::size_t token_index, std::string message) const {
  Error e;
  e.category = Category::Data;
  e.message = std::move(message);
  e.path = path_string();
  auto [line, column] = position_of(token_index);
  e.line = line;
  e.column = column;
  return e;
}

std::string Reader::describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::ObjectBegin:
    case TokenKind::ObjectEnd:
    case TokenKind::Key:
      return "map";
    case TokenKind::ArrayBegin:
    case TokenKind::ArrayEnd:
      return "sequence";
    case TokenKind::String: {
      std::string out = "string ";
      append_escaped(out, token.text);
      return out;
    }
    case TokenKind::Int:
      return fmt::format("integer `{}`", token.int_value);
    case TokenKind::Uint:
      return fmt::format("integer `{}`", token.uint_value);
    case TokenKind::Double:
      return fmt::format("floating point `{}`", format_double(token.double_value));
    case TokenKind::Bool:
      return fmt::format("boolean `{}`", token.boolean ? "true" : "false");
    case TokenKind::Null:
      return "null";
  }
  return "value";
}

// Describes the token still waiting, whose zero-based index equals consumed_. The forms ending in
// _last describe the one already taken.
Error Reader::invalid_type(std::string_view expected) {
  if (!peek()) return end_error(expected);
  return error_at(consumed_, fmt::format("invalid type: {}, expected {}",
                                         describe(impl_->window().front()), expected));
}

Error Reader::invalid_type_last(std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", describe(last_), expected));
}

Error Reader::invalid_value_last(std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", describe(last_), expected));
}

Error Reader::missing_field(std::string_view key) const {
  return error(fmt::format("missing field `{}`", key));
}

Error Reader::duplicate_field(std::string_view key) const {
  return error(fmt::format("duplicate field `{}`", key));
}

Error Reader::invalid_length(std::size_t length, std::string_view expected) const {
  return error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error Reader::unknown_variant(std::string_view name,
                              std::span<const std::string_view> variants) const {
  std::string expected;
  if (variants.empty()) {
    expected = "there are no variants";
  } else if (variants.size() == 1) {
    expected = fmt::format("expected `{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i != 0) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return error(fmt::format("unknown variant `{}`, {}", name, expected));
}

// ---------------------------------------------------------------------------------------------
// Enumerations

Result<std::size_t, Error> begin_enum(Reader& r, std::string_view description,
                                      std::span<const EnumVariant> variants) {
  // Returns an index into variants. For a variant without data, written "Name" or {"Name":null},
  // nothing is left to read and end_enum must not be called. For one with data, the caller reads
  // the value, then calls pop_path and end_enum, in that order.
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const auto& v : variants) names.push_back(v.name);
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i].name == name) return i;
    }
    return std::nullopt;
  };

  auto kind = r.peek();
  if (kind == TokenKind::String) {
    const Token& t = r.next();
    auto index = find(t.text);
    if (!index) return fail(r.unknown_variant(t.text, names));
    if (variants[*index].has_data) {
      return fail(r.error("invalid type: unit variant, expected newtype variant"));
    }
    return *index;
  }
  if (kind == TokenKind::ObjectBegin) {
    r.next();
    KELVOR_ASSIGN_OR_RETURN(std::optional<std::string> key, r.next_key());
    if (!key) return fail(r.error(fmt::format("invalid length 0, expected {}", description)));
    auto index = find(*key);
    if (!index) return fail(r.unknown_variant(*key, names));
    if (!variants[*index].has_data) {
      // A variant without data may also be written as {"Name":null}.
      if (!r.consume_null()) return fail(r.invalid_type("unit variant"));
      KELVOR_TRY(end_enum(r, description));
      return *index;
    }
    // Errors in the value now name the variant in their path.
    r.push_key(*key);
    return *index;
  }
  return fail(r.invalid_type(description));
}

// Takes the closing brace. A second key is enough to refuse, so the message says 2 however many
// follow.
Result<void, Error> end_enum(Reader& r, std::string_view description) {
  KELVOR_ASSIGN_OR_RETURN(std::optional<std::string> extra, r.next_key());
  if (extra) {
    return fail(
        r.error(fmt::format("invalid length 2, expected {} with a single key", description)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writer

void append_escaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : value) {
    // Where char is signed, the bytes of multi-byte UTF-8 are negative and would pass the test
    // against 0x20. As unsigned values they are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Called before each key and value. The flag is false after an opening bracket or a key and true
// after a value or a closing bracket, so {"a":1,"b":2} gets its one comma before "b". Nesting is
// not checked; callers must balance begin and end calls and write a key before each value in an
// object.
void Writer::separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void Writer::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
}

void Writer::end_object() {
  out_ += '}';
  need_comma_ = true;
}

void Writer::key(std::string_view name) {
  separate();
  append_escaped(out_, name);
  out_ += ':';
  need_comma_ = false;
}

void Writer::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
}

void Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
}

void Writer::string(std::string_view value) {
  separate();
  append_escaped(out_, value);
}

void Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::int64(std::int64_t value) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::uint64(std::uint64_t value) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::number(double value) {
  // JSON has no form for infinity or NaN. The test comes before separate because null calls it
  // too, and a second call would write an extra comma.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  separate();
  out_ += format_double(value);
}

}  // namespace kelvor::json
