// The S3 backend against an S3-compatible test service (moto), objects checked from outside
// with boto3. Needs KELVOR_TEST_S3_ENDPOINT (scripts/test-services sets it).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kelvor/testing/services.h"
#include "storage/s3.h"
#include "storage/s3/signing.h"
#include "storage/testing.h"

namespace kelvor::server::storage {
namespace {

using testing::error_text;
using testing::MemoryReader;
using testing::pattern;
using testing::run;

// The tests size their objects relative to the backend's own part size, so they stay on the
// boundary between a single PUT and a multipart upload when the constant changes.
constexpr std::size_t kPart = kS3PartSize;

// Inside single quotes a POSIX shell takes every character literally except the quote itself, so
// each quote closes the string, adds an escaped one and opens it again: it's becomes 'it'\''s'.
// Empty text becomes '' and still counts as an argument.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Each test writes through the backend into a bucket of its own and checks the outcome through a
// separate Python process. A mistake in the backend's signing or encoding therefore cannot hide by
// being made the same way on both sides.
class S3MotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* endpoint = std::getenv("KELVOR_TEST_S3_ENDPOINT");
    // A variable that is set but empty counts as unset. The assignment below builds a string from
    // the pointer, so it must not be reached with null.
    if (endpoint == nullptr || *endpoint == '\0') {
      KELVOR_SKIP_WITHOUT_TEST_SERVICE(
          "KELVOR_TEST_S3_ENDPOINT is not set (run under scripts/test-services)");
    }
    endpoint_ = endpoint;
    // The process id keeps test processes running side by side apart, the counter keeps the tests
    // of one process apart: the first test of process 4321 uses kelvor-4321-1.
    bucket_ = "kelvor-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
    inspect({"create-bucket", bucket_});
  }

  // Runs the outside inspector and returns its output without the final newline.
  std::string inspect(std::vector<std::string> args) {
    // popen hands the line to a shell, so the script path, the endpoint and each argument are
    // quoted; object keys with spaces or & reach the script as single arguments.
    std::string command = "python3 " +
                          shell_quote(std::string(KELVOR_STORAGE_TESTDATA) + "/s3_inspect.py") +
                          " " + shell_quote(endpoint_);
    for (const auto& arg : args) command += " " + shell_quote(arg);
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    // A pipe that could not be opened is given status -1, so it fails the same check as a script
    // that exits with an error. The check does not stop the test: the caller still gets whatever
    // was printed.
    int status = pipe ? ::pclose(pipe) : -1;
    EXPECT_EQ(status, 0) << command;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::shared_ptr<StorageBackend> backend(std::string region = "us-east-1") {
    S3StorageConfig config{std::move(region), bucket_, endpoint_,
                           S3CredentialsConfig{"AKIDMOTO", "moto-secret"}};
    return *run(S3Backend::create(std::move(config)));
  }

  // Static because gtest builds a new fixture object for each test; an ordinary member would start
  // at zero each time and repeat the bucket name.
  static inline int counter_ = 0;
  std::string endpoint_;
  std::string bucket_;
};

// Test suites carry the "storage_" prefix, by which the storage tests are selected.
using storage_S3MotoTest = S3MotoTest;

TEST_F(storage_S3MotoTest, StoresReadsAndDeletesObjectsOfEverySize) {
  auto storage = backend();
  struct Case {
    std::size_t size;
    std::string etag_suffix;  // multipart ETags end in "-<parts>"
  };
  // Only sizes below one part go out as a single PUT. Exactly one part is already a multipart
  // upload with the suffix "-1", and one byte more makes a second part and "-2". Size 0 checks
  // that an empty input still creates an object.
  const Case cases[] = {{0, ""}, {1000, ""}, {kPart - 1, ""}, {kPart, "-1"}, {kPart + 1, "-2"}};
  for (const Case& c : cases) {
    std::string name = "obj-" + std::to_string(c.size) + ".chunk";
    std::vector<std::uint8_t> data = pattern(c.size);
    // The digest of the source bytes is the reference for three independent reads below: the
    // inspector's, the backend's stream and the presigned URL.
    std::string expected_sha = s3::sha256_hex(data);
    MemoryReader reader(data, 1 << 20);
    auto stored = run(storage->upload_file(name, reader));
    ASSERT_TRUE(stored.has_value()) << error_text(stored);
    EXPECT_EQ(*stored, RemoteFile(S3RemoteFile{"us-east-1", bucket_, name}));

    std::string head = inspect({"head", bucket_, name});
    // The inspector answers "<size> <etag>", so everything before the first space is the size and
    // the rest is the ETag.
    EXPECT_EQ(head.substr(0, head.find(' ')), std::to_string(c.size));
    std::string etag = head.substr(head.find(' ') + 1);
    if (c.etag_suffix.empty()) {
      EXPECT_EQ(etag.find('-'), std::string::npos) << etag;
    } else {
      EXPECT_EQ(etag.substr(etag.size() - c.etag_suffix.size()), c.etag_suffix) << etag;
    }
    EXPECT_EQ(inspect({"sha256", bucket_, name}), expected_sha);

    auto streamed = run(storage->download_file_db(*stored, true));
    ASSERT_TRUE(streamed.has_value()) << error_text(streamed);
    std::string error;
    auto bytes = run(testing::drain(std::move(*streamed), &error));
    ASSERT_TRUE(bytes.has_value()) << error;
    EXPECT_EQ(s3::sha256_hex(*bytes), expected_sha);

    auto presigned = run(storage->download_file_db(*stored, false));
    ASSERT_TRUE(presigned.has_value());
    ASSERT_NE(presigned->as_url(), nullptr);
    // The answer joins HTTP status and body digest, so one comparison covers both. For an object
    // that is gone it is "404 -", as checked at the end of the test.
    EXPECT_EQ(inspect({"fetch", presigned->as_url()->url}), "200 " + expected_sha);
  }
  // Completing a multipart upload must also close it at the service; a count above zero would mean
  // parts still held there.
  EXPECT_EQ(inspect({"uploads", bucket_}), "0");

  ASSERT_TRUE(run(storage->delete_file("obj-1000.chunk")).has_value());
  EXPECT_EQ(inspect({"head", bucket_, "obj-1000.chunk"}), "missing");
  std::string missing = error_text(run(storage->download_file("obj-1000.chunk", true)));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // service's own wording after the code is left open.
  EXPECT_EQ(missing.rfind("GetObject failed: NoSuchKey: ", 0), 0u) << missing;
  // With prefer_stream false nothing is asked: a URL comes back all the same.
  auto url = run(storage->download_file("obj-1000.chunk", false));
  ASSERT_TRUE(url.has_value());
  // Signing the URL succeeded although the object was deleted; the absence shows only when the URL
  // is fetched.
  EXPECT_EQ(inspect({"fetch", url->as_url()->url}), "404 -");
}

TEST_F(storage_S3MotoTest, KeysThatNeedEncodingRoundTrip) {
  auto storage = backend();
  // The slash separates path segments, while the space, plus, ampersand, equals sign, percent sign
  // and the two UTF-8 bytes need percent-encoding in a path. The percent sign also ends the hex
  // escape before it: a hex digit in its place would be read as part of the escape.
  const std::string name = "dir/a b+c=d&e~f_\xc3\xa9%.chunk";
  MemoryReader reader(pattern(77));
  ASSERT_TRUE(run(storage->upload_file(name, reader)).has_value());
  EXPECT_EQ(inspect({"head", bucket_, name}).substr(0, 3), "77 ");
  ASSERT_TRUE(run(storage->delete_file_db(S3RemoteFile{"us-east-1", bucket_, name})).has_value());
  EXPECT_EQ(inspect({"head", bucket_, name}), "missing");
}

TEST_F(storage_S3MotoTest, OlderReferencesKeepTheirBucketAndRegion) {
  auto storage = backend();
  std::string old_bucket = bucket_ + "-old";
  inspect({"create-bucket", old_bucket});
  inspect({"put", old_bucket, "old.chunk", "from before"});
  // Another region (also one differing only in case) is served by a client made for the call.
  for (const std::string region : {"us-east-1", "eu-central-1", "US-EAST-1"}) {
    // The reference's own bucket and region must win over the configured ones, since files stored
    // before a configuration change are still found through such references.
    S3RemoteFile file{region, old_bucket, "old.chunk"};
    auto download = run(storage->download_file_db(file, true));
    ASSERT_TRUE(download.has_value()) << region << ": " << error_text(download);
    std::string error;
    EXPECT_EQ(*run(testing::drain(std::move(*download), &error)), "from before") << region;
  }
  ASSERT_TRUE(run(storage->delete_file_db(S3RemoteFile{"eu-central-1", old_bucket, "old.chunk"})));
  EXPECT_EQ(inspect({"head", old_bucket, "old.chunk"}), "missing");
  // A changed configuration makes references to the new place only.
  auto moved = backend("eu-west-3");
  EXPECT_EQ(*run(moved->make_db_reference("n")),
            RemoteFile(S3RemoteFile{"eu-west-3", bucket_, "n"}));
}

TEST_F(storage_S3MotoTest, AFailedMultipartUploadLeavesNothingBehind) {
  auto storage = backend();
  // Reading fails 100 bytes into the third part, when the multipart upload has already begun and
  // there is something to abort.
  MemoryReader reader(pattern(3 * kPart), 1 << 20, 2 * kPart + 100);
  auto stored = run(storage->upload_file("broken.chunk", reader));
  EXPECT_EQ(error_text(stored), "injected read failure");
  std::string uploads;
  // The abort may still be under way when upload_file returns its error, so the count is polled,
  // up to 50 times with 100 ms between.
  for (int i = 0; i < 50; ++i) {
    uploads = inspect({"uploads", bucket_});
    if (uploads == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(uploads, "0");
  EXPECT_EQ(inspect({"head", bucket_, "broken.chunk"}), "missing");
  // The caller's clean-up deletes a key that never came to exist: not an error for S3.
  EXPECT_TRUE(run(storage->delete_file("broken.chunk")).has_value());
}

TEST_F(storage_S3MotoTest, ServiceErrorsCarryTheirCode) {
  // Built by hand because backend() uses the bucket that SetUp created. Five bytes fit a single
  // PUT, hence PutObject in the expected error.
  S3StorageConfig config{"us-east-1", "no-such-bucket-kelvor", endpoint_,
                         S3CredentialsConfig{"AK", "SK"}};
  auto storage = *run(S3Backend::create(std::move(config)));
  MemoryReader reader(pattern(5));
  std::string error = error_text(run(storage->upload_file("x", reader)));
  EXPECT_EQ(error.rfind("PutObject failed: NoSuchBucket: ", 0), 0u) << error;
}

}  // namespace
}  // namespace kelvor::server::storage
