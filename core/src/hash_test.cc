/*
 * Checks the text forms and error texts of the hash, store path and signing types. Digests are
 * written as typed text, read back and compared with known values, and a digest fed in pieces is
 * compared with one taken in a single call. The refusal tests run tables of bad input through the
 * factory functions and compare whole messages, so which check fails first is pinned along with
 * the wording. The last tests build error values directly and compare what they print.
 */
#include "kelvor/core/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvor {
namespace {

// A SHA-256 digest has 256 bits. Base32 carries 5 bits a digit, and 256 / 5 = 51.2 rounds up to 52
// digits; hexadecimal carries 4 bits a digit, which gives 64.
const std::string kZeros52(52, '0');
const std::string kZeros64(64, '0');

TEST(Hash, TypedFormsOfKnownDigests) {
  const Hash empty = Hash::sha256_of(std::string_view(""));
  EXPECT_EQ(empty.to_typed_base16(),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty.to_typed_base32(), "sha256:0mdqa9w1p6cmli6976v4wi0sw9r4p5prkj7lzfd1877wk11c9c73");
  // from_typed picks the encoding by the length of the digest text, 52 or 64, so both forms must
  // lead back to the same value.
  EXPECT_EQ(Hash::from_typed(empty.to_typed_base32()).value(), empty);
  EXPECT_EQ(Hash::from_typed(empty.to_typed_base16()).value(), empty);

  const Hash zero = Hash::from_typed("sha256:" + kZeros52).value();
  EXPECT_EQ(zero, Hash());
  EXPECT_EQ(zero.to_typed_base32(), "sha256:" + kZeros52);
  EXPECT_EQ(zero.to_typed_base16(), "sha256:" + kZeros64);

  // Upper-case hexadecimal is read and written back in lower case.
  const Hash upper =
      Hash::from_typed("sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855")
          .value();
  EXPECT_EQ(upper, empty);
}

// Neither the split points nor an empty piece in the middle may affect the digest.
TEST(Hash, IncrementalDigestMatchesOneShot) {
  Sha256 state;
  state.update(std::string_view("a"));
  state.update(std::string_view(""));
  state.update(std::string_view("bc"));
  EXPECT_EQ(state.finish(), Hash::sha256_of(std::string_view("abc")));
  EXPECT_EQ(Hash::sha256_of(std::string_view("abc")).to_typed_base32(),
            "sha256:1b8m03r63zqhnjf7l5wnldhh7c134ap5vpj0850ymkq1iyzicy5s");
}

// The digest part starts after the first colon, so "sha256:abc:def" is judged as the 7 characters
// "abc:def" and fails on length before its digits are looked at. Algorithm names must be in lower
// case, although hexadecimal digits need not be. An empty name leaves two spaces in the message.
TEST(Hash, RefusalsCarryFixedMessages) {
  // The position in the expected message is the zero-based index within the digest, not counting
  // the "sha256:" prefix.
  std::string g_at_5 = kZeros64;
  g_at_5[5] = 'g';
  // 52 base32 digits could hold 260 bits, 4 more than a digest has, so the first digit can only be
  // 0 or 1 and a leading 2 is refused. The letters e and A are refused because they are not in the
  // alphabet.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"no colon here", "Hashing error: The string lacks a colon separator."},
      {"", "Hashing error: The string lacks a colon separator."},
      {":" + kZeros64, "Hashing error: Hash algorithm  is not supported."},
      {"SHA256:" + kZeros64, "Hashing error: Hash algorithm SHA256 is not supported."},
      {"md5:" + kZeros64, "Hashing error: Hash algorithm md5 is not supported."},
      {"sha256:abc:def",
       "Hashing error: Invalid length for SHA-256 string: Must be either 64 (hexadecimal) or 52 "
       "(base32), got 7."},
      {"sha256:",
       "Hashing error: Invalid length for SHA-256 string: Must be either 64 "
       "(hexadecimal) or 52 (base32), got 0."},
      {"sha256:2" + kZeros52.substr(1), "Hashing error: Invalid base32 hash."},
      {"sha256:" + kZeros52.substr(1) + "e", "Hashing error: Invalid base32 hash."},
      {"sha256:" + kZeros52.substr(1) + "A", "Hashing error: Invalid base32 hash."},
      {"sha256:" + g_at_5,
       "Hashing error: Invalid base16 hash: Invalid character 'g' at position 5"},
  };
  for (const Case& c : cases) {
    auto result = Hash::from_typed(c.text);
    // An ASSERT, because the checks below call error(), which needs a failed result.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().name(), "HashError");
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
  }
  const auto length_error = Hash::from_typed("sha256:abc:def").error();
  // The kinds are asserted from the outside in, because the hash member and its actual field are
  // meaningful only for these kinds.
  ASSERT_EQ(length_error.kind, KelvorError::Kind::kHashError);
  ASSERT_EQ(length_error.hash.kind, hash::Error::Kind::kInvalidHashStringLength);
  EXPECT_EQ(length_error.hash.actual, 7u);
  EXPECT_EQ(length_error.debug_string(),
            "HashError(InvalidHashStringLength { typ: \"SHA-256\", base16_len: 64, base32_len: 52, "
            "actual: 7 })");
}

// Length is judged before the alphabet: the row of 33 bytes also holds a letter outside the
// alphabet, yet it is refused for its length.
TEST(StorePathHash, ValidatesLengthAndAlphabet) {
  const std::string good = "0c6kzph7l0dcbyibfvm4ix1b8n09bri4";
  auto parsed = StorePathHash::create(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->as_str(), good);
  EXPECT_EQ(parsed->to_string(), good);

  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {good.substr(1), "Hash is of invalid length"},
      {good + "0", "Hash is of invalid length"},
      {"abc", "Hash is of invalid length"},
      {"", "Hash is of invalid length"},
      {"e" + good.substr(1), "Hash is of invalid format"},
      {"A" + good.substr(1), "Hash is of invalid format"},
      // Judged by bytes: 31 characters in 32 bytes, then 32 characters in 33 bytes.
      {good.substr(2) + "\xc3\xa9", "Hash is of invalid format"},
      {good.substr(1) + "\xc3\xa9", "Hash is of invalid length"},
  };
  for (const Case& c : cases) {
    auto result = StorePathHash::create(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().name(), "InvalidStorePathHash");
    EXPECT_EQ(result.error().to_string(),
              "Invalid store path hash \"" + c.text + "\": " + c.reason);
  }
  EXPECT_EQ(StorePathHash::create("abc").error().to_string(),
            "Invalid store path hash \"abc\": Hash is of invalid length");
  // Texts read back from storage are trusted as they are.
  EXPECT_EQ(StorePathHash::new_unchecked("anything").as_str(), "anything");
}

// An accepted base name is 32 base-32 digits, a dash and a name of 1 to 211 characters, at most 32
// + 1 + 211 = 244 bytes. Rows on both sides of that limit fix it. A trailing newline is refused
// too, so nothing is trimmed before the check.
TEST(StorePath, BaseNamesThatNixAccepts) {
  const std::string hash = "ia70ss13m22znbl8khrf2hq72qmh5drr";
  struct Case {
    // A std::string and not a C string, because one row ends in a NUL byte that a C string would
    // drop.
    std::string base_name;
    bool valid;
  } cases[] = {
      {hash + "-hello-2.12.1", true},
      {hash + "-a", true},
      {hash + "-+-._?=AZaz09", true},
      {hash + "-" + std::string(211, 'x'), true},
      {hash + "-" + std::string(212, 'x'), false},
      {hash + "-", false},
      {hash, false},
      {hash + "_hello", false},
      {"e" + hash.substr(1) + "-hello", false},  // e is not a base-32 digit
      {hash.substr(1) + "-hello", false},
      {hash + "-hel lo", false},
      {hash + "-hel/lo", false},
      {hash + "-hello\n", false},
      {hash + "-hello\n" + std::string(1, '\0'), false},
      {hash + "-h\xc3\xa9llo", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_store_path_base_name(c.base_name), c.valid) << c.base_name;
}

TEST(StorePath, KeepsTheBaseName) {
  StorePath path("0c6kzph7l0dcbyibfvm4ix1b8n09bri4-hello-2.12");
  EXPECT_EQ(path.as_base_name_bytes(), "0c6kzph7l0dcbyibfvm4ix1b8n09bri4-hello-2.12");
}

// Values quoted in a message are escaped, so the newline in the base name is shown as \n and the
// message stays on one line. Wrapped errors put a prefix such as "Signing error: " before the text
// of the inner error.
TEST(KelvorError, NamesAndDisplayTexts) {
  struct Case {
    KelvorError error;
    const char* name;
    const char* display;
  } cases[] = {
      {KelvorError::invalid_store_path("/nix/st\"ore", "bad"), "InvalidStorePath",
       "Invalid store path \"/nix/st\\\"ore\": bad"},
      {KelvorError::invalid_store_path_name("a\nb", "bad name"), "InvalidStorePathName",
       "Invalid store path base name \"a\\nb\": bad name"},
      {KelvorError::invalid_store_path_hash("abc", "Hash is of invalid length"),
       "InvalidStorePathHash", "Invalid store path hash \"abc\": Hash is of invalid length"},
      {KelvorError::invalid_cache_name("a b"), "InvalidCacheName", "Invalid cache name \"a b\""},
      {KelvorError::signing_error(signing::Error::invalid_signing_key_name("a:b")), "SigningError",
       "Signing error: Invalid signing key name \"a:b\"."},
      {KelvorError::hash_error(hash::Error::invalid_base32_hash()), "HashError",
       "Hashing error: Invalid base32 hash."},
      {KelvorError::io_error(IoError::other("disk on fire")), "IoError",
       "I/O error: disk on fire."},
      {KelvorError::cxx_error("std::bad_alloc"), "CxxError",
       "Unknown C++ exception: std::bad_alloc."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.name(), c.name);
    EXPECT_EQ(c.error.to_string(), c.display);
  }
  EXPECT_EQ(KelvorError::invalid_cache_name("a b").debug_string(),
            "InvalidCacheName { name: \"a b\" }");
}

// Here the inner errors print without the prefix that KelvorError adds. An empty key name still
// shows its quotes, and the two numbers given along with kInvalidPadding do not appear in the
// text.
TEST(SigningErrorText, FixedMessages) {
  using E = signing::Error;
  struct Case {
    E error;
    const char* display;
  } cases[] = {
      {E::signature_error("Verification equation was not satisfied"),
       "Signature error: Verification equation was not satisfied"},
      {E::wrong_key_name("ours", "theirs"),
       "The string has a wrong key name attached to it: Our name is \"ours\" and the string has "
       "\"theirs\""},
      {E::no_colon_separator(), "The string lacks a colon separator."},
      {E::blank_key_name(), "The name portion of the string is blank."},
      {E::blank_payload(), "The payload portion of the string is blank."},
      {E::base64_decode_error(Base64Error{Base64Error::Kind::kInvalidPadding, 0, 0}),
       "Base64 decode error: Invalid padding"},
      {E::invalid_payload_length(64, 32, "keypair"),
       "Invalid base64 payload length: Expected 64 (keypair), got 32"},
      {E::invalid_signing_key_name(""), "Invalid signing key name \"\"."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.display);
}

}  // namespace
}  // namespace kelvor
