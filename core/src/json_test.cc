/*
 * Tests the JSON reader and writer through small records and a tagged enumeration. The JsonRecord
 * specializations list the fields, and from_str and to_string work from these lists, so their
 * order sets both the output and the positions in the array form. The error tables compare
 * messages, columns and paths exactly, which ties them to how Reader counts tokens and bytes.
 * read_tagged drives Reader by hand to cover begin_enum and end_enum.
 */
#include "kelvor/core/json.h"

#include <gtest/gtest.h>

#include <array>

namespace {

struct Inner {
  std::string name;
};

// count and items are required, while the two optional fields may be missing from an object.
struct Sample {
  std::uint32_t count = 0;
  std::optional<std::string> label;
  std::vector<Inner> items;
  std::optional<double> ratio;
};

struct Flags {
  bool a = false;
  bool b = false;
};

}  // namespace

// The specializations stand outside the unnamed namespace because they belong to a template of
// kelvor::json. They must come before the first use that would instantiate it for these types.
template <>
struct kelvor::json::JsonRecord<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(field("name", &Inner::name));
};

// Only ratio has kWriteNullWhenAbsent, so an empty ratio is written as null while an empty label
// is left out.
template <>
struct kelvor::json::JsonRecord<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::make_tuple(
      field("count", &Sample::count), field("label", &Sample::label),
      field("items", &Sample::items), field("ratio", &Sample::ratio, kWriteNullWhenAbsent));
};

// With kDefaultWhenMissing a field may be absent, from an object or from the end of an array, and
// is then false.
template <>
struct kelvor::json::JsonRecord<Flags> {
  static constexpr std::string_view name = "Flags";
  static constexpr auto fields = std::make_tuple(field("a", &Flags::a, kDefaultWhenMissing),
                                                 field("b", &Flags::b, kDefaultWhenMissing));
};

namespace kelvor::json {
namespace {

TEST(JsonWriter, WritesFieldsInDeclarationOrderCompactly) {
  Sample s;
  s.count = 3;
  // The second name mixes bytes that must be escaped, namely the quote, backslash, newline and
  // 0x01, with bytes that must be copied as they are: 0x7f and a two-byte UTF-8 letter.
  s.items = {Inner{"x"}, Inner{"y\"\\\n\x01\x7f\xc3\xa9"}};
  EXPECT_EQ(to_string(s), R"({"count":3,"items":[{"name":"x"},{"name":"y\"\\\n\u0001)"
                          "\x7f\xc3\xa9"
                          R"("}],"ratio":null})");
  s.label = "l";
  s.ratio = 0.5;
  s.items.clear();
  EXPECT_EQ(to_string(s), R"({"count":3,"label":"l","items":[],"ratio":0.5})");
  // The ratio is present this time, but infinity has no JSON form and also comes out as null.
  s.ratio = std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_string(s), R"({"count":3,"label":"l","items":[],"ratio":null})");
  s.ratio = 1.0;
  EXPECT_EQ(to_string(s), R"({"count":3,"label":"l","items":[],"ratio":1.0})");
}

TEST(JsonReader, ReadsObjectAndArrayForms) {
  // The fields are out of order, the integer 2 is read into a double, and the unknown keys at both
  // levels are skipped with all that is nested in them.
  auto a = from_str<Sample>(R"( {"ratio":2,"items":[{"name":"n","zz":[1,{"q":null}]}],
                                 "unknown":{"deep":[1,2,3]},"count":7,"label":null} )");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->count, 7u);
  EXPECT_FALSE(a->label);
  ASSERT_EQ(a->items.size(), 1u);
  EXPECT_EQ(a->items[0].name, "n");
  EXPECT_EQ(a->ratio, 2.0);

  // Values are matched to fields by position here, so an empty ratio needs an explicit null. In an
  // object it can be left out.
  auto b = from_str<Sample>(R"([1,"x",[],null])");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->count, 1u);
  EXPECT_EQ(b->label, "x");
  EXPECT_FALSE(b->ratio);

  auto c = from_str<Sample>(R"({"count":0,"items":[]})");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->label);
  EXPECT_FALSE(c->ratio);
}

// Columns name the last byte of the token blamed. The second "count" ends at byte 29, so a
// duplicate is refused at its key, before the value is read and while the path is still the root.
// A missing field is noticed at the closing brace, byte 11 of {"count":1}. A number written 1.0 is
// no u32, though its value is whole, and an array must hold all four elements even where the field
// is optional.
TEST(JsonReader, RejectsWithExactMessages) {
  struct Case {
    const char* input;
    const char* message;
    const char* path;
  };
  const Case cases[] = {
      {R"({"count":1,"items":[],"count":2})", "duplicate field `count` at line 1 column 29", "."},
      {R"({"count":1})", "missing field `items` at line 1 column 11", "."},
      {R"({"items":[]})", "missing field `count` at line 1 column 12", "."},
      {R"({"count":-1,"items":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 11", "count"},
      {R"({"count":4294967296,"items":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19", "count"},
      {R"({"count":1.0,"items":[]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 12", "count"},
      {R"({"count":"1","items":[]})",
       "invalid type: string \"1\", expected u32 at line 1 column 12", "count"},
      {R"({"count":1,"items":[{"name":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 29", "items[0].name"},
      {R"({"count":1,"items":{}})", "invalid type: map, expected a sequence at line 1 column 20",
       "items"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3", "."},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4", "."},
      {R"([1,"x",[]])",
       "invalid length 3, expected struct Sample with 4 elements at line 1 column 10", "."},
      {R"([1,"x",[],null,5])",
       "invalid length 5, expected struct Sample with 4 elements at line 1 column 17", "."},
      {R"({"count":1,"items":[],"label":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 34", "label"},
  };
  for (const auto& c : cases) {
    auto r = from_str<Sample>(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().category, Category::Data) << c.input;
    EXPECT_EQ(r.error().to_string(), c.message) << c.input;
    EXPECT_EQ(r.error().path, c.path) << c.input;
  }
}

// Cut-off text is Eof, with the column of its last byte, or 0 if there is none. Other faults name
// the byte itself: the object takes 22 bytes, so an extra brace is at column 23. A misspelt
// literal is placed at its first letter. The string with invalid UTF-8 never becomes a token, so
// the syntax error is reported and not a wrong type.
TEST(JsonReader, SyntaxErrorsCarryPositionAndCategory) {
  struct Case {
    const char* input;
    Category category;
    const char* message;
  };
  const Case cases[] = {
      {R"({"count":1,)", Category::Eof, "incomplete JSON at line 1 column 11"},
      {"", Category::Eof, "incomplete JSON at line 1 column 0"},
      {"{\"count\":1,\"items\":[]}\n x", Category::Syntax, "extra data at line 2 column 2"},
      {"{\"count\":1,\"items\":[]}}", Category::Syntax, "extra data at line 1 column 23"},
      {R"({"count":tru})", Category::Syntax, "syntax error at line 1 column 10"},
      {"\"\xff\"", Category::Syntax, "syntax error at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = from_str<Sample>(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().category, c.category) << c.input;
    EXPECT_EQ(r.error().to_string(), c.message) << c.input;
  }
  EXPECT_TRUE(from_str<Sample>("{\"count\":1,\"items\":[]} \n\t"));
}

// Both texts fit in one chunk, so the parser has met the stray bracket before the record reader
// takes its first token. The order still holds because the tokens ahead of the fault are handed
// out first.
TEST(JsonReader, FirstErrorInTextOrderWins) {
  // The type error comes before the malformed part, as a streaming reader meets them.
  auto data_first = from_str<Sample>(R"({"count":"1",])");
  ASSERT_FALSE(data_first);
  EXPECT_EQ(data_first.error().category, Category::Data);
  auto syntax_first = from_str<Sample>(R"({"count":1,])");
  ASSERT_FALSE(syntax_first);
  EXPECT_EQ(syntax_first.error().category, Category::Syntax);
  EXPECT_EQ(syntax_first.error().to_string(), "syntax error at line 1 column 12");
}

TEST(JsonReader, LongDocumentsAcrossChunks) {
  // Values, escapes and multi-byte characters cut at every possible place by the tokenizer.
  std::string text = R"({"count":5,"items":[)";
  std::vector<std::string> names;
  // The changing length of the names moves the chunk boundaries to different places within the
  // records.
  for (int i = 0; i < 500; ++i) {
    names.push_back(std::string(i % 37, 'x') + "\u00e9\"\n" + std::to_string(i) + "\xc3\xa9");
    if (i != 0) text += ",";
    text += R"({"name":")" + std::string(i % 37, 'x') + R"(\u00e9\"\n)" + std::to_string(i) +
            "\xc3\xa9\"," + R"("skip":[1.5e3,-12345678901,{"a":[true,false,null]}]})";
  }
  text += "]}";
  // Makes sure that the text needs at least 20 chunks of 1024 bytes.
  ASSERT_GT(text.size(), 20'000u);
  auto r = from_str<Sample>(text);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->items.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(r->items[i].name, names[i]);

  // An error far into the text still names its place.
  std::string bad = text;
  // Adding 7 passes the six characters of the last "name" and its colon, and lands on the opening
  // quote of the value. With that quote replaced, the name is the number 7 and the old text
  // becomes the value of x, so the JSON stays well formed and only the type is wrong.
  bad.replace(bad.rfind(R"("name")") + 7, 1, "7,\"x\":\"");
  auto e = from_str<Sample>(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "invalid type: integer `7`, expected a string");
  EXPECT_EQ(e.error().path, "items[499].name");
  // The digit has the zero-based index rfind + 7 and so column rfind + 8. This holds because the
  // whole text is one line; its newlines are escapes.
  EXPECT_EQ(e.error().column, bad.rfind(R"("name")") + 8);
}

// An array may stop early when the remaining fields have defaults, but it may not have more
// elements than there are fields.
TEST(JsonReader, DefaultedFieldsMayBeMissingAlsoInShortArrays) {
  auto a = from_str<Flags>("[]");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->a);
  auto b = from_str<Flags>("[true]");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->a);
  EXPECT_FALSE(b->b);
  auto c = from_str<Flags>(R"({"b":true})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->b);
  auto d = from_str<Flags>("[true,false,true]");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "invalid length 3, expected struct Flags with 2 elements");
}

// The message depends on the token the parser makes. 18446744073709551616 does not fit uint64 and
// arrives as a double, so its type is wrong, while 9223372036854775808 is still an integer, so its
// value is wrong for i64. 1e3 is refused because its exponent makes it a double.
TEST(JsonReader, IntegerRanges) {
  EXPECT_EQ(from_str<std::int32_t>("-2147483648").value(), INT32_MIN);
  EXPECT_FALSE(from_str<std::int32_t>("2147483648"));
  EXPECT_EQ(from_str<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  auto big = from_str<std::uint64_t>("18446744073709551616");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message,
            "invalid type: floating point `1.8446744073709552e+19`, expected u64");
  EXPECT_FALSE(from_str<std::uint64_t>("1e3"));
  EXPECT_EQ(from_str<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  auto over = from_str<std::int64_t>("9223372036854775808");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "invalid value: integer `9223372036854775808`, expected i64");
}

enum class Choice { Plain, WithNumber };
struct Tagged {
  Choice choice = Choice::Plain;
  std::uint32_t number = 0;
};

// begin_enum returns an index into this array, so the test for 0 in read_tagged depends on the
// order. The flag tells whether the variant carries data.
constexpr std::array<EnumVariant, 2> kVariants{{{"Plain", false}, {"WithNumber", true}}};

Result<Tagged, Error> read_tagged(std::string_view text) {
  Reader r(text);
  KELVOR_ASSIGN_OR_RETURN(std::size_t index, begin_enum(r, "enum Tagged", kVariants));
  // Both forms of Plain are fully consumed by now, closing brace included, so end_enum must not be
  // called.
  if (index == 0) return Tagged{};
  KELVOR_ASSIGN_OR_RETURN(auto n, read<std::uint32_t>(r));
  // Undoes the push made in begin_enum. It comes after the read so that a bad number is reported
  // with the path WithNumber.
  r.pop_path();
  KELVOR_TRY(end_enum(r, "enum Tagged"));
  KELVOR_TRY(r.finish());
  return Tagged{Choice::WithNumber, n};
}

TEST(JsonEnum, ReadsExternallyTaggedForms) {
  EXPECT_EQ(read_tagged(R"("Plain")")->choice, Choice::Plain);
  EXPECT_EQ(read_tagged(R"({"Plain":null})")->choice, Choice::Plain);
  auto w = read_tagged(R"({"WithNumber":9})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->number, 9u);

  struct Case {
    const char* input;
    const char* message;
  };
  // The row with two keys fails only in end_enum, after its number has been read. The bare
  // "WithNumber" is refused at once, as it has no place for its data.
  const Case cases[] = {
      {R"("plain")", "unknown variant `plain`, expected `Plain` or `WithNumber`"},
      {R"({"Other":1})", "unknown variant `Other`, expected `Plain` or `WithNumber`"},
      {R"("WithNumber")", "invalid type: unit variant, expected newtype variant"},
      {R"({"WithNumber":1,"Plain":null})",
       "invalid length 2, expected enum Tagged with a single key"},
      {R"({"WithNumber":-1})", "invalid value: integer `-1`, expected u32"},
      {R"(5)", "invalid type: integer `5`, expected enum Tagged"},
      {R"({})", "invalid length 0, expected enum Tagged"},
  };
  for (const auto& c : cases) {
    auto r = read_tagged(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
  }
  EXPECT_EQ(read_tagged(R"({"WithNumber":-1})").error().path, "WithNumber");
}

// The path leads to the record that lacks the field, the second item, and the field itself is
// named only in the message. Column 35 is the closing brace of that empty object.
TEST(JsonError, PathForm) {
  auto r = from_str<Sample>(R"({"count":1,"items":[{"name":"a"},{}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string_with_path(), "items[1]: missing field `name` at line 1 column 35");
}

}  // namespace
}  // namespace kelvor::json
