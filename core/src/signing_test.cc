/*
 * Checks key pairs and their text form against published Ed25519 vectors, by round trips through
 * export and parse, and by tables of malformed input with the exact error text expected. The two
 * helpers build key pair text from hex, so a test can pair a seed with a public key of its choice.
 * Error strings are compared in full, which pins both the wording and the order in which the
 * checks run.
 */
#include "kelvor/core/signing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor {
namespace {

// Two hex digits make one byte. A bad literal is reported with its text but does not stop the
// test.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  EXPECT_TRUE(hex_decode(hex, out)) << hex;
  return out;
}

std::string keypair_text(std::string_view name, std::string_view seed_hex,
                         std::string_view public_hex) {
  // Seed and public key are joined before encoding, because the payload is one base64 run of 64
  // bytes; encoding them separately would put padding in the middle.
  auto bytes = from_hex(std::string(seed_hex) + std::string(public_hex));
  return std::string(name) + ":" + base64_encode(bytes);
}

// Fixed expected values catch a change that sign and verify would share, which a round trip alone
// would miss.
TEST(NixKeypair, FixedKeyGivesTheStandardSignature) {
  // Test vectors 1 and 2 of RFC 8032, section 7.1.
  struct Case {
    const char* seed;
    const char* public_key;
    std::string message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    const std::string text = keypair_text("cache.example-1", c.seed, c.public_key);
    auto keypair = NixKeypair::from_str(text);
    ASSERT_TRUE(keypair) << keypair.error().to_string();
    EXPECT_EQ(keypair->name(), "cache.example-1");
    // from_str rebuilds the pair from the seed alone, so equal text shows that the derived public
    // half matches the vector's.
    EXPECT_EQ(keypair->export_keypair(), text);
    EXPECT_EQ(keypair->export_public_key(),
              "cache.example-1:" + base64_encode(from_hex(c.public_key)));
    const std::string signature = keypair->sign(c.message);
    EXPECT_EQ(signature, "cache.example-1:" + base64_encode(from_hex(c.signature)));
    EXPECT_TRUE(keypair->verify(c.message, signature));
  }
}

TEST(NixKeypair, GeneratedKeyRoundTripsThroughItsText) {
  auto keypair = NixKeypair::generate("my-cache");
  ASSERT_TRUE(keypair);
  const std::string exported = keypair->export_keypair();
  // 64 bytes are 21 groups of three and one byte over, so base64 needs 22 groups of four
  // characters: 88, ending in "==".
  ASSERT_EQ(exported.size(), std::string("my-cache:").size() + 88);
  EXPECT_EQ(exported.substr(exported.size() - 2), "==");
  const std::string public_key = keypair->export_public_key();
  // 32 bytes are 10 groups of three and two bytes over, which gives 11 groups of four: 44
  // characters with a single "=".
  ASSERT_EQ(public_key.size(), std::string("my-cache:").size() + 44);
  EXPECT_EQ(public_key.back(), '=');

  auto parsed = NixKeypair::from_str(exported).value();
  EXPECT_EQ(parsed.name(), "my-cache");
  EXPECT_EQ(parsed.export_public_key(), public_key);
  const std::string message = "1;/nix/store/aaaa-hello;sha256:0000;1234;";
  const std::string signature = keypair->sign(message);
  EXPECT_EQ(signature.size(), std::string("my-cache:").size() + 88);
  EXPECT_EQ(signature.substr(signature.size() - 2), "==");
  // Signing is deterministic, so the original and the parsed pair must produce identical text, and
  // so must a repeated call.
  EXPECT_EQ(parsed.sign(message), signature);
  EXPECT_EQ(keypair->sign(message), signature);
  EXPECT_TRUE(parsed.verify(message, signature));

  // Another key, another message or a tampered signature does not verify.
  auto other = NixKeypair::generate("my-cache").value();
  EXPECT_NE(other.export_keypair(), exported);
  EXPECT_EQ(other.verify(message, signature).error().to_string(),
            "Signing error: Signature error: Verification equation was not satisfied");
  EXPECT_FALSE(parsed.verify(message + "x", signature));
  // "my-cache:" is 9 characters, so substr(9) leaves the bare payload to be put under another
  // name.
  EXPECT_EQ(parsed.verify(message, "other:" + signature.substr(9)).error().to_string(),
            "Signing error: The string has a wrong key name attached to it: Our name is "
            "\"my-cache\" and the string has \"other\"");
}

// A name must be non-empty and free of colons, since the first colon ends it in the text form.
TEST(NixKeypair, GenerateRefusesBadNames) {
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"", "Signing error: Invalid signing key name \"\"."},
      {"a:b", "Signing error: Invalid signing key name \"a:b\"."},
      {":", "Signing error: Invalid signing key name \":\"."},
  };
  for (const Case& c : cases) {
    auto result = NixKeypair::generate(c.name);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().name(), "SigningError");
    EXPECT_EQ(result.error().to_string(), c.message);
  }
}

TEST(NixKeypair, FromStrRefusals) {
  const std::string payload64 = base64_encode(std::vector<std::uint8_t>(64, 7));
  // Dropping the "==" from 88 characters leaves 86, an encoding whose sole defect is the absent
  // padding.
  const std::string unpadded = payload64.substr(0, payload64.size() - 2);
  ASSERT_EQ(unpadded.size(), 86u);
  // Each row fails inside decode_string, before the public key is compared. "name:" decodes to
  // zero bytes and so fails on length, not on base64. The last two rows replace characters instead
  // of adding them, so the payload keeps its 88 characters and the odd byte, 58 for ':' or 32 for
  // a space, is the cause.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"no-colon", "Signing error: The string lacks a colon separator."},
      {"", "Signing error: The string lacks a colon separator."},
      {":" + payload64, "Signing error: Invalid signing key name \"\"."},
      {"name:" + unpadded, "Signing error: Base64 decode error: Invalid padding"},
      {"name:" + base64_encode(std::vector<std::uint8_t>(32, 7)),
       "Signing error: Invalid base64 payload length: Expected 64 (keypair), got 32"},
      {"name:", "Signing error: Invalid base64 payload length: Expected 64 (keypair), got 0"},
      {"name:a:" + payload64.substr(2),
       "Signing error: Base64 decode error: Invalid byte 58, offset 1."},
      {"name: " + payload64.substr(1),
       "Signing error: Base64 decode error: Invalid byte 32, offset 0."},
  };
  for (const Case& c : cases) {
    auto result = NixKeypair::from_str(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
  }
}

TEST(NixKeypair, FromStrRefusesAPublicKeyThatIsNotTheSeeds) {
  // RFC 8032 test vector 1 beside the public key of vector 2.
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  const std::string own = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const std::string other = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
  // The control case: the same seed with its own public key is accepted, so the refusals below are
  // due to the public half.
  ASSERT_TRUE(NixKeypair::from_str(keypair_text("k", seed, own)));

  std::string flipped = own;
  // Changes the last hex digit, here 'a' to '0', so the final byte goes from 1a to 10 and the
  // comparison has to reach the very end to notice.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  for (const std::string& public_key : {other, flipped, std::string(64, '0')}) {
    const std::string text = keypair_text("k", seed, public_key);
    auto result = NixKeypair::from_str(text);
    ASSERT_FALSE(result) << public_key;
    EXPECT_EQ(result.error().name(), "SigningError");
    EXPECT_EQ(result.error().to_string(),
              "Signing error: Signature error: The public key of the key pair does not belong "
              "to its secret key");
    // substr(2) strips "k:" and leaves the payload, which holds the seed; the error text must not
    // repeat it.
    EXPECT_EQ(result.error().to_string().find(text.substr(2)), std::string::npos);
  }
}

TEST(DecodeString, ChecksTheExpectedName) {
  const std::string text = "key-1:" + base64_encode(std::string_view("abcd"));
  auto decoded = signing::decode_string(text, "test", 4, "key-1");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first, "key-1");
  EXPECT_EQ(decoded->second, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
  // Length and encoding are right here, so the name is the one thing that can be refused.
  auto wrong = signing::decode_string(text, "test", 4, "key-2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), signing::Error::wrong_key_name("key-2", "key-1"));
  // std::nullopt skips the name comparison. The text has no "Signing error: " prefix because
  // decode_string returns the inner error, not yet wrapped in a KelvorError.
  EXPECT_EQ(signing::decode_string(text, "test", 5, std::nullopt).error().to_string(),
            "Invalid base64 payload length: Expected 5 (test), got 4");
}

}  // namespace
}  // namespace kelvor
