/*
 * Checks the way from database rows to a signed manifest document. The row builders supply one
 * valid object and NAR, and the tests alter single columns before to_nar_info converts them. The
 * results are then compared as whole texts: the fingerprint that gets signed and the document that
 * nix_manifest::to_string returns. Keys are generated afresh on each run, so expected documents
 * take the signature from the record, and signatures themselves are checked by verifying or
 * comparing them.
 */
#include "narinfo/narinfo.h"

#include <gtest/gtest.h>

#include "nix_manifest/mod.h"

namespace kelvor::server::narinfo {
namespace {

namespace object = database::entity::object;
namespace nar = database::entity::nar;

constexpr std::string_view kStorePathHash = "ia70ss13m22znbl8khrf2hq72qmh5drr";
// SHA-256 of "hello".
constexpr std::string_view kNarHashBase16 =
    "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// A valid object row whose references are already sorted and distinct, so that the fingerprint and
// the References line list them in the same order. system, deriver and ca stay unset; a test that
// needs them sets them on its own copy.
object::Model object_row() {
  object::Model row{};
  row.id = 1;
  row.cache_id = 1;
  row.nar_id = 1;
  row.store_path_hash = std::string(kStorePathHash);
  row.store_path = "/nix/store/" + std::string(kStorePathHash) + "-hello";
  row.references.value = {"bbbb-glibc", "cccc-bash"};
  // to_nar_info does not carry this over, and the expected documents below have no line for it.
  row.sigs.value = {"uploaded:c2lnbmF0dXJl"};
  return row;
}

// A valid NAR row. The size 1234 and the typed base-16 hash reappear literally in the expected
// documents and fingerprints, so changing them here means changing those too.
nar::Model nar_row() {
  nar::Model row{};
  row.id = 1;
  row.state = database::entity::NarState::Valid;
  row.nar_hash = std::string(kNarHashBase16);
  row.nar_size = 1234;
  row.compression = "zstd";
  row.num_chunks = 1;
  row.completeness_hint = true;
  return row;
}

// A new key pair under `name`, which becomes the part of each signature before the colon. Two
// calls with one name are not expected to give the same key.
NixKeypair keypair(std::string_view name) {
  auto generated = NixKeypair::generate(name);
  EXPECT_TRUE(generated.has_value());
  return std::move(generated).value();
}

TEST(NarInfoTest, ServedDocumentHasTheWireOrderAndOnlyTheCacheSignature) {
  object::Model object = object_row();
  object.system = "x86_64-linux";
  object.deriver = "zzzz-hello.drv";
  object.ca = "fixed:r:sha256:abc";
  auto info = to_nar_info(object, nar_row());
  ASSERT_TRUE(info.has_value());
  NixKeypair key = keypair("cache.example-1");
  ASSERT_TRUE(info->sign(key).has_value());
  ASSERT_TRUE(info->signature.has_value());
  EXPECT_TRUE(info->signature->starts_with("cache.example-1:"));

  // file_hash and file_size are unset after to_nar_info, so the expected text goes straight from
  // Compression to NarHash.
  auto text = nix_manifest::to_string(*info);
  ASSERT_TRUE(text.has_value());
  std::string path = "/nix/store/" + std::string(kStorePathHash) + "-hello";
  EXPECT_EQ(*text, "StorePath: " + path + "\n" +                               //
                       "URL: nar/" + std::string(kStorePathHash) + ".nar\n" +  //
                       "Compression: zstd\n" +                                 //
                       "NarHash: " + std::string(kNarHashBase16) + "\n" +      //
                       "NarSize: 1234\n" +                                     //
                       "References: bbbb-glibc cccc-bash\n" +                  //
                       "System: x86_64-linux\n" +                              //
                       "Deriver: zzzz-hello.drv\n" +                           //
                       "Sig: " + *info->signature + "\n" +                     //
                       "CA: fixed:r:sha256:abc\n");
}

// Covers the smallest valid record: a size of 0 passes the negative-size check, and the unset
// optional columns add no lines.
TEST(NarInfoTest, MinimalObjectKeepsEmptyReferencesAndRawNarsSayNone) {
  object::Model object = object_row();
  object.references.value.clear();
  nar::Model nar = nar_row();
  nar.compression = "none";
  nar.nar_size = 0;
  auto info = to_nar_info(object, nar);
  ASSERT_TRUE(info.has_value());
  auto fingerprint = info->fingerprint();
  ASSERT_TRUE(fingerprint.has_value());
  // With no references the fingerprint ends right after the semicolon that follows the size.
  EXPECT_EQ(*fingerprint,
            "1;" + object.store_path + ";" + info->nar_hash.to_typed_base32() + ";0;");
  ASSERT_TRUE(info->sign(keypair("k")).has_value());
  auto text = nix_manifest::to_string(*info);
  ASSERT_TRUE(text.has_value());
  // The References line stays in place with nothing after its colon and space.
  EXPECT_EQ(*text, "StorePath: " + object.store_path + "\nURL: nar/" + std::string(kStorePathHash) +
                       ".nar\nCompression: none\nNarHash: " + std::string(kNarHashBase16) +
                       "\nNarSize: 0\nReferences: \nSig: " + *info->signature + "\n");
}

TEST(NarInfoTest, FingerprintUsesBase32AndTheStorePathsDirectory) {
  auto info = to_nar_info(object_row(), nar_row());
  ASSERT_TRUE(info.has_value());
  std::string hash32 = info->nar_hash.to_typed_base32();
  // The prefix "sha256:" takes 7 characters, and 256 bits at 5 bits per character need 52 (51
  // would hold just 255).
  ASSERT_EQ(hash32.size(), 7u + 52u);
  // Each case pairs a store path with the references as they must be prefixed. A bare name has an
  // empty directory, giving "/bbbb-glibc"; a path directly under the root has the directory "/",
  // giving "//bbbb-glibc".
  struct Case {
    std::string store_path;
    std::string references;  // the expected tail after the size
  } cases[] = {
      {"/nix/store/aaaa-hello", "/nix/store/bbbb-glibc,/nix/store/cccc-bash"},
      {"/opt/store/aaaa-hello", "/opt/store/bbbb-glibc,/opt/store/cccc-bash"},
      {"aaaa-hello", "/bbbb-glibc,/cccc-bash"},
      {"/aaaa-hello", "//bbbb-glibc,//cccc-bash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store_path);
    // Only the path changes between rounds, so the hash and the size 1234 stay valid in each
    // expected text.
    info->store_path = c.store_path;
    auto fingerprint = info->fingerprint();
    ASSERT_TRUE(fingerprint.has_value());
    EXPECT_EQ(*fingerprint, "1;" + c.store_path + ";" + hash32 + ";1234;" + c.references);
  }
  // Neither path has a directory part, so fingerprint fails and sign must pass that failure on
  // without setting a signature.
  for (std::string path : {"", "/"}) {
    SCOPED_TRACE(path);
    info->store_path = path;
    info->signature.reset();
    auto fingerprint = info->fingerprint();
    ASSERT_FALSE(fingerprint.has_value());
    EXPECT_EQ(fingerprint.error().name(), "InvalidStorePath");
    EXPECT_FALSE(info->sign(keypair("k")).has_value());
    EXPECT_FALSE(info->signature.has_value());
  }
}

// Compares the two views of one stored list. Stored as "bbbb-glibc", "bbbb-glibc", "aaaa-self",
// the References line repeats all three entries, while the fingerprint names aaaa-self and then
// bbbb-glibc once.
TEST(NarInfoTest, FingerprintSignsReferencesAsTheSetNixReads) {
  // The References line keeps the stored order; the fingerprint lists the set in sorted order.
  struct Case {
    std::vector<std::string> stored;
    std::string references_line;
    std::string fingerprint_tail;
  } cases[] = {
      {{"cccc-bash", "aaaa-self", "bbbb-glibc"},
       "cccc-bash aaaa-self bbbb-glibc",
       "/nix/store/aaaa-self,/nix/store/bbbb-glibc,/nix/store/cccc-bash"},
      {{"bbbb-glibc", "bbbb-glibc", "aaaa-self"},
       "bbbb-glibc bbbb-glibc aaaa-self",
       "/nix/store/aaaa-self,/nix/store/bbbb-glibc"},
      // Byte order, as Nix compares base names: digits before letters, "-" before letters.
      {{"bbbb-z", "bbbb-Z", "0bbb-a", "bbbb-"},
       "bbbb-z bbbb-Z 0bbb-a bbbb-",
       "/nix/store/0bbb-a,/nix/store/bbbb-,/nix/store/bbbb-Z,/nix/store/bbbb-z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.references_line);
    object::Model object = object_row();
    // The object's own name is among the references in some cases; it is listed like the others.
    object.store_path = "/nix/store/aaaa-self";
    object.references.value = c.stored;
    auto info = to_nar_info(object, nar_row());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->fingerprint().value(), "1;/nix/store/aaaa-self;" +
                                               info->nar_hash.to_typed_base32() + ";1234;" +
                                               c.fingerprint_tail);
    ASSERT_TRUE(info->sign(keypair("k")).has_value());
    std::string text = nix_manifest::to_string(*info).value();
    // The line breaks on both sides make the match cover the whole line, so an extra or missing
    // reference would fail.
    EXPECT_NE(text.find("\nReferences: " + c.references_line + "\n"), std::string::npos) << text;
  }
}

// An exported and reparsed key must give the same signature for the same record, and a signature
// must verify against the fingerprint it was made from.
TEST(NarInfoTest, SignatureVerifiesAndIsDeterministic) {
  auto info = to_nar_info(object_row(), nar_row());
  ASSERT_TRUE(info.has_value());
  NixKeypair first = keypair("first");
  auto reparsed = NixKeypair::from_str(first.export_keypair());
  ASSERT_TRUE(reparsed.has_value());

  ASSERT_TRUE(info->sign(first).has_value());
  std::string signature = *info->signature;
  // Can be taken after signing, because the fingerprint does not include the signature. The same
  // text therefore serves for both keys below.
  std::string fingerprint = *info->fingerprint();
  EXPECT_TRUE(first.verify(fingerprint, signature).has_value());
  ASSERT_TRUE(info->sign(*reparsed).has_value());
  EXPECT_EQ(*info->signature, signature);

  // A different key replaces the signature; the old one does not verify for other bytes.
  NixKeypair second = keypair("second");
  ASSERT_TRUE(info->sign(second).has_value());
  EXPECT_NE(*info->signature, signature);
  EXPECT_TRUE(info->signature->starts_with("second:"));
  EXPECT_TRUE(second.verify(fingerprint, *info->signature).has_value());
  EXPECT_FALSE(first.verify(fingerprint + "x", signature).has_value());
}

// The NAR hash may be stored in typed base-32 as well as base-16 and gives an equal Hash. The
// other altered rows must fail with the listed error kind and response status.
TEST(NarInfoTest, StoredValuesThatDoNotConvertAreRefused) {
  nar::Model base32 = nar_row();
  auto expected = to_nar_info(object_row(), nar_row());
  ASSERT_TRUE(expected.has_value());
  base32.nar_hash = expected->nar_hash.to_typed_base32();
  auto from_base32 = to_nar_info(object_row(), base32);
  ASSERT_TRUE(from_base32.has_value());
  EXPECT_EQ(from_base32->nar_hash, expected->nar_hash);

  // `change` spoils one column of a fresh valid row, so the failure can come from that column
  // alone.
  struct Case {
    const char* name;
    void (*change)(nar::Model&);
    ErrorKind::Tag kind;
    std::uint16_t status;
  } cases[] = {
      {"negative size", [](nar::Model& n) { n.nar_size = -1; }, ErrorKind::DatabaseError, 500},
      {"upper-case compression", [](nar::Model& n) { n.compression = "ZSTD"; },
       ErrorKind::InvalidCompressionType, 400},
      {"padded compression", [](nar::Model& n) { n.compression = " zstd"; },
       ErrorKind::InvalidCompressionType, 400},
      {"hash without type", [](nar::Model& n) { n.nar_hash = n.nar_hash.substr(7); },
       ErrorKind::KelvorError, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nar::Model nar = nar_row();
    c.change(nar);
    auto info = to_nar_info(object_row(), nar);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind.tag(), c.kind);
    EXPECT_EQ(info.error().response_record().code, c.status);
  }
  nar::Model upper = nar_row();
  upper.compression = "ZSTD";
  EXPECT_EQ(to_nar_info(object_row(), upper).error().kind.to_string(),
            "Invalid compression type \"ZSTD\".");
  // The error kind is KelvorError, but the response names the inner error, HashError.
  nar::Model hashless = nar_row();
  hashless.nar_hash = "md5:abc";
  EXPECT_EQ(to_nar_info(object_row(), hashless).error().response_record().error, "HashError");
}

}  // namespace
}  // namespace kelvor::server::narinfo
