/*
 * Pins the JSON form of the API records from both sides: exact output strings for writing, and
 * accepted forms and exact errors for reading. The golden tests build a record, serialize it and
 * compare the whole text, so field order and omitted fields count too. The error tests feed tables
 * of bad inputs through expect_failures, which checks the message, the path and the category of
 * each. Key pairs are generated afresh in each run, so expectations about them are built from the
 * generated key rather than from fixed text.
 */
#include "kelvor/core/api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kelvor {
namespace {

using json::from_str;
using json::to_string;

// Both texts spell the same 32 zero bytes: base-32 needs 52 digits for 256 bits at 5 bits each,
// base-16 needs 64 at 4 bits each.
const std::string kZeroHash32 = "sha256:" + std::string(52, '0');
const std::string kZeroHash16 = "sha256:" + std::string(64, '0');
// 32 characters that parse as a store path hash; the tests that expect success depend on that.
const std::string kStorePathHash = "0c2kb6k2b9dbpnb8mrllhdwa5gdbkacc";
// A key-pair text whose payload is 32 zero bytes instead of 64.
const std::string kShortKeypair = "k:" + std::string(43, 'A') + "=";

// Builds a complete upload record with no optional fields. `extra` is pasted as raw text straight
// after nar_size, so it must be empty or begin with its own comma.
std::string nar_info_json(const std::string& extra, const std::string& hash = kZeroHash16) {
  return R"({"cache":"main","store_path_hash":")" + kStorePathHash +
         R"(","store_path":"/nix/store/)" + kStorePathHash +
         R"(-hello","references":["/nix/store/x"],"sigs":["s:1"],"nar_hash":")" + hash +
         R"(","nar_size":1024)" + extra + "}";
}

// Unset fields are left out instead of being written as null, and set ones appear in a fixed order
// whatever order the test assigns them in.
TEST(ApiRecordsWrite, CacheConfigGolden) {
  CacheConfig empty;
  EXPECT_EQ(to_string(empty), "{}");

  CacheConfig only_public;
  only_public.is_public = true;
  EXPECT_EQ(to_string(only_public), R"({"is_public":true})");

  CacheConfig priority_global;
  priority_global.priority = 40;
  priority_global.retention_period = RetentionPeriodConfig::global();
  EXPECT_EQ(to_string(priority_global), R"({"priority":40,"retention_period":"Global"})");

  CacheConfig full;
  full.keypair = KeypairConfig::generate();
  full.substituter_endpoint = "http://localhost:8080/main";
  full.api_endpoint = "http://localhost:8080/";
  full.public_key = "main:AAAA";
  // An explicit false must still be written; only an unset optional disappears.
  full.is_public = false;
  full.store_dir = "/nix/store";
  // A negative priority shows that the field is signed.
  full.priority = -41;
  // The second name holds a quote character, which has to come out as backslash and quote inside
  // the JSON string.
  full.upstream_cache_key_names = std::vector<std::string>{"cache.nixos.org-1", "a\"b"};
  full.retention_period = RetentionPeriodConfig::period_of(4294967295u);
  EXPECT_EQ(to_string(full),
            R"({"keypair":"Generate","substituter_endpoint":"http://localhost:8080/main",)"
            R"("api_endpoint":"http://localhost:8080/","public_key":"main:AAAA",)"
            R"("is_public":false,"store_dir":"/nix/store","priority":-41,)"
            R"("upstream_cache_key_names":["cache.nixos.org-1","a\"b"],)"
            R"("retention_period":{"Period":4294967295}})");

  // The key is random, so the expected text embeds its own export. This works without escaping
  // because the exported form is compared as it stands inside a JSON string.
  auto keypair = NixKeypair::generate("main");
  ASSERT_TRUE(keypair);
  CacheConfig with_keypair;
  with_keypair.keypair = KeypairConfig::from_keypair(*keypair);
  EXPECT_EQ(to_string(with_keypair),
            R"({"keypair":{"Keypair":")" + keypair->export_keypair() + R"("}})");
}

TEST(ApiRecordsWrite, MissingPathsAndUploadResultGolden) {
  EXPECT_EQ(to_string(GetMissingPathsResponse{}), R"({"missing_paths":[]})");
  GetMissingPathsResponse two{
      {StorePathHash::new_unchecked("a"), StorePathHash::new_unchecked("b")}};
  EXPECT_EQ(to_string(two), R"({"missing_paths":["a","b"]})");

  // The two optionals differ: an unset file_size is omitted, while an unset frac_deduplicated is
  // written as null.
  UploadPathResult dedup{UploadResultKind::Deduplicated, std::nullopt, std::nullopt};
  EXPECT_EQ(to_string(dedup), R"({"kind":"Deduplicated","frac_deduplicated":null})");
  UploadPathResult uploaded{UploadResultKind::Uploaded, 1024, 0.5};
  EXPECT_EQ(to_string(uploaded), R"({"kind":"Uploaded","file_size":1024,"frac_deduplicated":0.5})");
  // JSON has no NaN, so a fraction that is not finite is written as null, just like an unset one.
  UploadPathResult not_finite{UploadResultKind::Uploaded, std::nullopt, std::nan("")};
  EXPECT_EQ(to_string(not_finite), R"({"kind":"Uploaded","frac_deduplicated":null})");
  // Zero is a set value, so file_size stays in the output, and a whole fraction keeps its decimal
  // point as 1.0 instead of becoming the integer 1.
  UploadPathResult whole{UploadResultKind::Uploaded, 0, 1.0};
  EXPECT_EQ(to_string(whole), R"({"kind":"Uploaded","file_size":0,"frac_deduplicated":1.0})");
}

// Accepted spellings are checked by writing the parsed record back, which also shows which fields
// stayed unset.
TEST(ApiRecordsRead, CacheConfigForms) {
  auto empty = from_str<CacheConfig>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_string(*empty), "{}");

  // An explicit null counts as an absent field here, and an unknown field is skipped together with
  // its nested value.
  auto nulls = from_str<CacheConfig>(
      R"({"keypair":null,"is_public":null,"retention_period":null,"unknown":[1,{"a":2}]})");
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(to_string(*nulls), "{}");

  // The input order differs from the output order, so the round trip proves that reading accepts
  // fields in any order while writing uses its own.
  auto some = from_str<CacheConfig>(
      R"({"retention_period":{"Period":60},"priority":7,"keypair":"Generate",
          "upstream_cache_key_names":["x"]})");
  ASSERT_TRUE(some) << some.error().to_string();
  EXPECT_EQ(to_string(*some),
            R"({"keypair":"Generate","priority":7,"upstream_cache_key_names":["x"],)"
            R"("retention_period":{"Period":60}})");

  auto array = from_str<CacheConfig>(R"([null,"http://s",null,null,true,null,3,null,"Global"])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(to_string(*array),
            R"({"substituter_endpoint":"http://s","is_public":true,"priority":3,)"
            R"("retention_period":"Global"})");

  auto keypair = NixKeypair::generate("main");
  ASSERT_TRUE(keypair);
  auto with_keypair =
      from_str<CacheConfig>(R"({"keypair":{"Keypair":")" + keypair->export_keypair() + R"("}})");
  ASSERT_TRUE(with_keypair) << with_keypair.error().to_string();
  // Both optionals are checked first, the outer config and the key inside it, because the next
  // line dereferences both.
  ASSERT_TRUE(with_keypair->keypair && with_keypair->keypair->keypair);
  EXPECT_EQ(with_keypair->keypair->keypair->export_public_key(), keypair->export_public_key());
}

// 4294967295 is the largest 32-bit unsigned value and must be accepted; the error table below
// rejects 4294967296, one more.
TEST(ApiRecordsRead, RetentionPeriodRange) {
  auto max = from_str<CacheConfig>(R"({"retention_period":{"Period":4294967295}})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->retention_period, RetentionPeriodConfig::period_of(4294967295u));
}

// Unlike CacheConfig, these fields are required, yet unknown ones are still ignored and the array
// form works with exactly five elements.
TEST(ApiRecordsRead, CreateCacheRequestForms) {
  auto ok = from_str<CreateCacheRequest>(
      R"({"keypair":"Generate","is_public":false,"store_dir":"/nix/store","priority":41,)"
      R"("upstream_cache_key_names":[],"extra":1})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->keypair.kind, KeypairConfig::Kind::Generate);
  EXPECT_EQ(ok->store_dir, "/nix/store");
  EXPECT_EQ(ok->priority, 41);

  auto array = from_str<CreateCacheRequest>(R"(["Generate",true,"/nix/store",1,["k"]])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_TRUE(array->is_public);
  EXPECT_EQ(array->upstream_cache_key_names, std::vector<std::string>{"k"});
}

// One rejected input with the exact error it must produce. A path of "." means the error belongs
// to the record itself rather than to one of its fields.
struct BadCase {
  std::string input;
  std::string message;  // reason without position
  std::string path;
};

// Returns void because gtest's ASSERT macros leave the function with a plain return. An input that
// is wrongly accepted therefore ends this table, but the calling test carries on after the call.
template <class T>
void expect_failures(const std::vector<BadCase>& cases) {
  for (const auto& c : cases) {
    auto r = from_str<T>(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
    EXPECT_EQ(r.error().path, c.path) << c.input;
    // Every case is well-formed JSON of the wrong shape, so the category is Data; cut-off text is
    // reported as Eof instead.
    EXPECT_EQ(r.error().category, json::Category::Data) << c.input;
  }
}

// The cases fix where an error is located. A wrong container, length or duplicate is reported at
// ".", a bad value at its field, a list item with its index, as in `upstream_cache_key_names[1]`,
// and a variant payload below the variant name. The numeric cases sit just past the limits:
// 2147483648 is one above the largest i32, and 4294967296 one above the largest u32.
TEST(ApiRecordsRead, CacheConfigErrors) {
  expect_failures<CacheConfig>({
      {R"("x")", R"(invalid type: string "x", expected struct CacheConfig)", "."},
      {R"(5)", "invalid type: integer `5`, expected struct CacheConfig", "."},
      {R"([null,null])", "invalid length 2, expected struct CacheConfig with 9 elements", "."},
      {R"({"priority":1,"priority":2})", "duplicate field `priority`", "."},
      {R"({"priority":2147483648})", "invalid value: integer `2147483648`, expected i32",
       "priority"},
      {R"({"priority":1.5})", "invalid type: floating point `1.5`, expected i32", "priority"},
      {R"({"is_public":"yes"})", R"(invalid type: string "yes", expected a boolean)", "is_public"},
      {R"({"upstream_cache_key_names":["a",1]})", "invalid type: integer `1`, expected a string",
       "upstream_cache_key_names[1]"},
      {R"({"retention_period":{"Period":-1}})", "invalid value: integer `-1`, expected u32",
       "retention_period.Period"},
      {R"({"retention_period":{"Period":4294967296}})",
       "invalid value: integer `4294967296`, expected u32", "retention_period.Period"},
      {R"({"retention_period":"Period"})", "invalid type: unit variant, expected newtype variant",
       "retention_period"},
      {R"({"retention_period":"global"})",
       "unknown variant `global`, expected `Global` or `Period`", "retention_period"},
      {R"({"keypair":"generate"})", "unknown variant `generate`, expected `Generate` or `Keypair`",
       "keypair"},
      {R"({"keypair":"Keypair"})", "invalid type: unit variant, expected newtype variant",
       "keypair"},
      {R"({"keypair":7})", "invalid type: integer `7`, expected variant identifier", "keypair"},
      {R"({"keypair":{"Keypair":")" + kShortKeypair + R"("}})",
       "Signing error: Invalid base64 payload length: Expected 64 (keypair), got 32",
       "keypair.Keypair"},
      {R"({"keypair":{"Keypair":"nocolon"}})", "Signing error: The string lacks a colon separator.",
       "keypair.Keypair"},
  });
}

// With several fields absent, the first in declaration order is named, so `{}` complains about
// keypair. A null keypair is a type error here, because the field is not optional as it is in
// CacheConfig.
TEST(ApiRecordsRead, CreateCacheRequestErrors) {
  expect_failures<CreateCacheRequest>({
      {R"({"keypair":"Generate","is_public":false,"store_dir":"/nix/store",)"
       R"("upstream_cache_key_names":[]})",
       "missing field `priority`", "."},
      {R"({})", "missing field `keypair`", "."},
      {R"(["Generate",true,"/nix/store",1])",
       "invalid length 4, expected struct CreateCacheRequest with 5 elements", "."},
      {R"({"keypair":null,"is_public":false,"store_dir":"/nix/store","priority":1,)"
       R"("upstream_cache_key_names":[]})",
       "invalid type: null, expected variant identifier", "keypair"},
  });
  // Three required fields are absent as well, but the bad value is met first and ends the read.
  // Column 35 is the digit 1, the last character before the closing brace.
  auto r = from_str<CreateCacheRequest>(R"({"keypair":"Generate","is_public":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string_with_path(),
            "is_public: invalid type: integer `1`, expected a boolean at line 1 column 35");
}

// Validation of names and hashes runs during the read, so its messages arrive as JSON errors with
// a path. Length is checked separately from format: "abc" is too short, while 32 times 'e' has the
// right length but uses a letter outside the base-32 alphabet.
TEST(ApiRecordsRead, GetMissingPathsRequest) {
  auto ok = from_str<GetMissingPathsRequest>(R"({"cache":"main","store_path_hashes":[")" +
                                             kStorePathHash + R"("]})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->cache.as_str(), "main");
  ASSERT_EQ(ok->store_path_hashes.size(), 1u);
  EXPECT_EQ(ok->store_path_hashes[0].as_str(), kStorePathHash);

  expect_failures<GetMissingPathsRequest>({
      {R"({"cache":"a b","store_path_hashes":[]})", R"(Invalid cache name "a b")", "cache"},
      {R"({"cache":"main","store_path_hashes":[")" + kStorePathHash + R"(","abc"]})",
       R"(Invalid store path hash "abc": Hash is of invalid length)", "store_path_hashes[1]"},
      {R"({"cache":"main","store_path_hashes":[")" + std::string(32, 'e') + R"("]})",
       R"(Invalid store path hash ")" + std::string(32, 'e') + R"(": Hash is of invalid format)",
       "store_path_hashes[0]"},
      {R"({"cache":"main"})", "missing field `store_path_hashes`", "."},
      {R"(["main"])", "invalid length 1, expected struct GetMissingPathsRequest with 2 elements",
       "."},
  });
}

// The optional fields may be absent or null with the same result, and an unknown field does not
// disturb the record.
TEST(ApiRecordsRead, UploadPathNarInfo) {
  for (const std::string& extra :
       {std::string(), std::string(R"(,"system":null,"deriver":null,"ca":null)"),
        std::string(R"(,"unknown":{"x":[]})")}) {
    auto r = from_str<UploadPathNarInfo>(nar_info_json(extra));
    ASSERT_TRUE(r) << extra << ": " << r.error().to_string();
    EXPECT_FALSE(r->system);
    EXPECT_FALSE(r->deriver);
    EXPECT_FALSE(r->ca);
    EXPECT_EQ(r->nar_size, 1024u);
    EXPECT_EQ(r->sigs, std::vector<std::string>{"s:1"});
  }
  auto with = from_str<UploadPathNarInfo>(
      nar_info_json(R"(,"system":"x86_64-linux","deriver":"d.drv","ca":"fixed:r:sha256:x")"));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->system, "x86_64-linux");
  EXPECT_EQ(with->deriver, "d.drv");
  EXPECT_EQ(with->ca, "fixed:r:sha256:x");

  // The hash may arrive in either base and must decode to the same value, which here equals a
  // default-constructed Hash.
  auto base32 = from_str<UploadPathNarInfo>(nar_info_json("", kZeroHash32));
  auto base16 = from_str<UploadPathNarInfo>(nar_info_json("", kZeroHash16));
  ASSERT_TRUE(base32 && base16);
  EXPECT_EQ(base32->nar_hash, base16->nar_hash);
  EXPECT_EQ(base32->nar_hash, Hash());

  // sigs must be present even when there are no signatures; the negative_size input below passes
  // this check with an empty list.
  auto no_sigs = from_str<UploadPathNarInfo>(
      R"({"cache":"main","store_path_hash":")" + kStorePathHash +
      R"(","store_path":"p","references":[],"nar_hash":")" + kZeroHash16 + R"(","nar_size":1})");
  ASSERT_FALSE(no_sigs);
  EXPECT_EQ(no_sigs.error().message, "missing field `sigs`");

  auto bad_hash = from_str<UploadPathNarInfo>(nar_info_json("", "md5:abc"));
  ASSERT_FALSE(bad_hash);
  EXPECT_EQ(bad_hash.error().message, "Hashing error: Hash algorithm md5 is not supported.");
  EXPECT_EQ(bad_hash.error().path, "nar_hash");

  // A negative integer is reported as a value out of range for u64, not as a wrong type.
  auto negative_size =
      from_str<UploadPathNarInfo>(R"({"cache":"main","store_path_hash":")" + kStorePathHash +
                                  R"(","store_path":"p","references":[],"sigs":[],"nar_hash":")" +
                                  kZeroHash16 + R"(","nar_size":-1})");
  ASSERT_FALSE(negative_size);
  EXPECT_EQ(negative_size.error().message, "invalid value: integer `-1`, expected u64");

  // The text stops after a comma, so the failure is an unexpected end of input and not a missing
  // field.
  auto syntax = from_str<UploadPathNarInfo>(R"({"cache":"main",)");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().category, json::Category::Eof);
}

}  // namespace
}  // namespace kelvor
