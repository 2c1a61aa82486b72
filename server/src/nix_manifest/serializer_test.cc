/*
 * Checks the manifest writer through small records whose serialize() methods drive a Serializer,
 * and through one writer used directly. The records go through to_string(), so those cases cover
 * both the text a record yields and the ServerError that a writer error turns into. In each record
 * begin_record() comes first, and KELVOR_TRY hands a failure straight back, so no later field is
 * written after a refusal. The last test covers the text forms of Error alone.
 */
#include "nix_manifest/serializer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nix_manifest/mod.h"

namespace kelvor::server::nix_manifest {
namespace {

using serializer::Serializer;

// A record with every value form and an optional field, for the line format.
struct Sample {
  // Positional initialisers in the tests follow this declaration order, with size and text before
  // optional_text. serialize() writes Optional ahead of Size, so the expected lines come in a
  // different order from the initialisers.
  bool flag = true;
  std::int32_t number = 0;
  std::uint64_t size = 0;
  std::string text;
  std::optional<std::string> optional_text;
  std::string path;

  Result<void, Error> serialize(Serializer& writer) const {
    KELVOR_TRY(writer.begin_record());
    KELVOR_TRY(writer.write_bool("Flag", flag));
    KELVOR_TRY(writer.write_i32("Number", number));
    // An absent value leaves no trace in the document. Passing it to write_none() instead would
    // abort the whole record, as WithNone shows.
    if (optional_text) KELVOR_TRY(writer.write_text("Optional", *optional_text));
    KELVOR_TRY(writer.write_u64("Size", size));
    KELVOR_TRY(writer.write_text("Text", text));
    KELVOR_TRY(writer.write_path("Path", path));
    return {};
  }
};

// A record that starts a second record inside itself.
struct Nested {
  Result<void, Error> serialize(Serializer& writer) const {
    KELVOR_TRY(writer.begin_record());
    KELVOR_TRY(writer.write_bool("Outer", true));
    // The record is already open and holds one line, so this second call fails and its error
    // becomes the result of the whole record.
    return writer.begin_record();
  }
};

// A record that hands an absent value to the writer.
struct WithNone {
  Result<void, Error> serialize(Serializer& writer) const {
    KELVOR_TRY(writer.begin_record());
    return writer.write_none("Deriver");
  }
};

TEST(ManifestWriterTest, WritesOneLinePerPresentFieldInOrder) {
  // Edge values: a negative number, the largest 64-bit value (2^64 - 1), and text with its own
  // colon and outer spaces. The text is copied verbatim, so two spaces follow "Text:", one from
  // the separator and one from the value.
  Sample sample{false, -5, 18446744073709551615ULL, " a: b ", std::nullopt, "/nix/store"};
  auto text = to_string(sample);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "Flag: 0\nNumber: -5\nSize: 18446744073709551615\nText:  a: b \nPath: /nix/store\n");

  sample.flag = true;
  sample.number = 41;
  sample.size = 0;
  // Empty text is still a present field: it yields a "Text: " line with nothing after the
  // separator, while the absent optional above yielded no line.
  sample.text = "";
  sample.optional_text = "here";
  text = to_string(sample);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Flag: 1\nNumber: 41\nOptional: here\nSize: 0\nText: \nPath: /nix/store\n");
}

TEST(ManifestWriterTest, RefusalsBecomeManifestSerializationErrors) {
  struct Case {
    const char* name;
    ServerResult<std::string> result;
    std::string message;
  } cases[] = {
      {"path not UTF-8", to_string(Sample{true, 1, 1, "t", std::nullopt, "/nix/\xff"}),
       "Manifest serialization error: Custom error: path contains invalid UTF-8 characters"},
      {"line feed in text", to_string(Sample{true, 1, 1, "a\nSig: forged", std::nullopt, "/p"}),
       "Manifest serialization error: Custom error: value of Text contains a line break"},
      {"carriage return in path", to_string(Sample{true, 1, 1, "t", std::nullopt, "/p\r"}),
       "Manifest serialization error: Custom error: value of Path contains a line break"},
      {"nested record", to_string(Nested{}),
       "Manifest serialization error: Nested maps are unsupported."},
      {"absent value", to_string(WithNone{}),
       "Manifest serialization error: None is unsupported. Leave absent optional fields out of "
       "the record instead."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    const ServerError& error = c.result.error();
    // The writer's own error arrives wrapped: the tag gives the category, and the message is the
    // writer's display text behind a fixed prefix.
    EXPECT_EQ(error.kind.tag(), ErrorKind::ManifestSerializationError);
    EXPECT_TRUE(error.discovery_permission);
    EXPECT_EQ(error.kind.to_string(), c.message);
    // Internal to the server: the client only sees the generic error.
    ErrorResponse answer = error.response_record();
    EXPECT_EQ(answer.code, 500);
    EXPECT_EQ(answer.error, "InternalServerError");
  }
}

TEST(ManifestWriterTest, OneWriterWritesOneRecord) {
  Serializer writer;
  ASSERT_TRUE(writer.begin_record().has_value());
  ASSERT_TRUE(writer.write_i32("Priority", 2147483647).has_value());
  // Neither the successful start nor the refused one adds text, so the output holds just the
  // Priority line, here with the largest signed 32-bit value.
  EXPECT_EQ(writer.begin_record().error(), Error::nested_map_unsupported());
  EXPECT_EQ(writer.output(), "Priority: 2147483647\n");
}

TEST(ManifestErrorTest, DisplayAndDebugFormsOfEveryVariant) {
  struct Case {
    Error error;
    std::string display;
    std::string debug;
  } cases[] = {
      {Error::unexpected("token"), "Unexpected token.", "Unexpected(\"token\")"},
      {Error::unexpected_eof(), "Unexpected EOF.", "UnexpectedEof"},
      {Error::expected_colon(), "Expected a colon.", "ExpectedColon"},
      {Error::expected_boolean(), "Expected a boolean.", "ExpectedBoolean"},
      {Error::expected_integer(), "Expected an integer.", "ExpectedInteger"},
      {Error::unsupported("f64"), "\"f64\" values are unsupported.", "Unsupported(\"f64\")"},
      {Error::any_unsupported(), "Not possible to auto-determine the type.", "AnyUnsupported"},
      {Error::none_unsupported(),
       "None is unsupported. Leave absent optional fields out of the record instead.",
       "NoneUnsupported"},
      {Error::nested_map_unsupported(), "Nested maps are unsupported.", "NestedMapUnsupported"},
      {Error::float_unsupported(), "Floating point numbers are unsupported.", "FloatUnsupported"},
      {Error::custom("x \"y\""), "Custom error: x \"y\"", "Custom(\"x \\\"y\\\"\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.display);
    // The two forms treat quotes differently: for x "y" the display text keeps them bare, while
    // the debug text puts the whole in quotes and a backslash before each inner one.
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

}  // namespace
}  // namespace kelvor::server::nix_manifest
