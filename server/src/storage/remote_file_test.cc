/*
 * Pins down the stored text forms of a file reference with tables of cases. The first test
 * compares the exact JSON and identifier and reads the JSON back, the second covers the variations
 * the reader accepts, and the third fixes the full error text, position included. A change to the
 * JSON layer that alters wording or columns therefore fails here.
 */
#include "storage/remote_file.h"

#include <gtest/gtest.h>

namespace kelvor::server::storage {
namespace {

TEST(storage_RemoteFileTest, WritesCompactTaggedJsonAndReadsItBack) {
  struct Case {
    RemoteFile file;
    std::string json;
    std::string id;
  };
  const Case cases[] = {
      {S3RemoteFile{"eu-west-1", "bucket", "a/b.chunk"},
       R"({"S3":{"region":"eu-west-1","bucket":"bucket","key":"a/b.chunk"}})",
       "s3:eu-west-1/bucket/a/b.chunk"},
      {LocalRemoteFile{"x.chunk"}, R"({"Local":{"name":"x.chunk"}})", "local:x.chunk"},
      {HttpRemoteFile{"https://h/p?q=1"}, R"({"Http":{"url":"https://h/p?q=1"}})",
       "http:https://h/p?q=1"},
      // Quotes, backslashes and control characters are escaped; non-ASCII is written as is.
      {LocalRemoteFile{"q\"b\\\b\f\n\r\t\x01\x1f\x7f \xc3\xa9"},
       "{\"Local\":{\"name\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\"}}",
       "local:q\"b\\\b\f\n\r\t\x01\x1f\x7f \xc3\xa9"},
      {LocalRemoteFile{""}, R"({"Local":{"name":""}})", "local:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.file.to_json(), c.json);
    EXPECT_EQ(c.file.remote_file_id(), c.id);
    EXPECT_EQ(remote_file_id(c.file), c.id);
    auto parsed = RemoteFile::from_json(c.json);
    // ASSERT ends the test here, since reading `*parsed` below needs a value.
    ASSERT_TRUE(parsed.has_value()) << c.json << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.file) << c.json;
  }
}

TEST(storage_RemoteFileTest, ReadsAnyFieldOrderWhitespaceAndSkipsUnknownPayloadKeys) {
  struct Case {
    std::string json;
    RemoteFile expected;
  };
  const Case cases[] = {
      {R"( { "S3" : { "key" : "k" , "bucket":"b","region":"r" } } )", S3RemoteFile{"r", "b", "k"}},
      {R"({"Local":{"extra":{"a":[1,{"b":null}],"c":"d"},"name":"n","more":[true,1.5,-2]}})",
       LocalRemoteFile{"n"}},
      {R"({"Local":{"name":"\u00e9\n"}})", LocalRemoteFile{"\xc3\xa9\n"}},
      {"{\"Http\":{\"url\":\"u\"}}\n", HttpRemoteFile{"u"}},
  };
  for (const Case& c : cases) {
    auto parsed = RemoteFile::from_json(c.json);
    ASSERT_TRUE(parsed.has_value()) << c.json << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.json;
  }
}

TEST(storage_RemoteFileTest, RefusesEveryOtherShapeWithAMessage) {
  struct Case {
    std::string json;
    std::string message;
  };
  // Columns count from 1 and point at the character where the reader noticed the problem. The
  // unknown tag `s3` is reported at its closing quote, column 5, and the missing `key` only at the
  // brace that closes the payload, column 33, because fields may come in any order. A second outer
  // key is reported at the end of that key, column 28, before its value is read.
  const Case cases[] = {
      {R"({"s3":{"region":"r","bucket":"b","key":"k"}})",
       "unknown variant `s3`, expected one of `S3`, `Local`, `Http` at line 1 column 5"},
      {R"({"S3":{"region":"r","bucket":"b"}})", "missing field `key` at line 1 column 33"},
      {R"({"Local":{"name":"a","name":"b"}})", "duplicate field `name` at line 1 column 27"},
      {R"("Local")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"({"Local":{"name":"a"},"Http":{"url":"u"}})",
       "invalid length 2, expected enum RemoteFile with a single key at line 1 column 28"},
      {R"({})", "invalid length 0, expected enum RemoteFile at line 1 column 2"},
      {R"({"Local":"n"})",
       "invalid type: string \"n\", expected struct LocalRemoteFile at line 1 column 12"},
      {R"({"Local":[""]})",
       "invalid type: sequence, expected struct LocalRemoteFile at line 1 column 10"},
      {R"({"Local":{"name":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"Local":{"name":null}})", "invalid type: null, expected a string at line 1 column 21"},
      {R"([])", "invalid type: sequence, expected enum RemoteFile at line 1 column 1"},
      {R"({"Local":{"name":"a"}} x)", "extra data at line 1 column 24"},
      {R"({"Local":{"name":"a"})", "incomplete JSON at line 1 column 21"},
  };
  for (const Case& c : cases) {
    auto parsed = RemoteFile::from_json(c.json);
    ASSERT_FALSE(parsed.has_value()) << c.json;
    EXPECT_EQ(parsed.error(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace kelvor::server::storage
