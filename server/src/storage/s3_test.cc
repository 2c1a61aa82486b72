// The S3 backend against a fault-injecting loopback fake of the service.
#include "storage/s3.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <thread>

#include "kelvor/core/log.h"
#include "storage/s3/fake_s3.h"
#include "storage/testing.h"

namespace kelvor::server::storage {
namespace {

using testing::error_text;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeS3;
using testing::MemoryReader;
using testing::pattern;
using testing::run;

// Bodies and expected request counts are given in multiples of this, so the cases follow the
// backend's limit instead of a copied number.
constexpr std::size_t kPart = kS3PartSize;
// One distinctive value used by the tests that look for leaks: finding it in a header, log line,
// URL or debug text means that the raw key got out.
const std::string kSecret = "very/secret+KEY";

// Records the events of the S3 backend's log target.
class CapturingSubscriber final : public log::Subscriber {
 public:
  // Accepts each level, because several tests compare DEBUG lines that a level filter would drop.
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Event& event) override {
    // Events can arrive while the test thread polls the recorded lines, so both sides take the
    // lock.
    std::lock_guard lock(mutex_);
    if (event.target == "kelvor_server::storage::s3") {
      lines_.push_back(std::string(log::level_name(event.level)) + " " +
                       std::string(event.message));
    }
  }
  // Returns a copy, so has() and has_prefix() can walk the lines after the lock is gone while new
  // events are still being appended.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // For lines whose tail a test does not want to pin down, such as a record with many fields.
  bool has_prefix(const std::string& prefix) const {
    for (const auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The log subscriber is process-wide state, so each test installs its own recorder and puts the
// earlier one back. The fake service is made in each test instead, because its replies differ.
class S3BackendFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<CapturingSubscriber>();
    // The call hands back the subscriber it replaces. TearDown must restore it, or events of later
    // tests would still go to this test's recorder.
    previous_ = log::set_subscriber(logs_);
  }
  void TearDown() override { log::set_subscriber(previous_); }

  // Each call builds a new backend whose endpoint is the given fake, so the fake must already be
  // listening. The timeout is a parameter for the test that waits for one to expire; the default
  // leaves room for slow replies.
  std::shared_ptr<StorageBackend> backend_for(
      const FakeS3& fake, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    S3StorageConfig config{"us-east-1", "bkt", fake.endpoint(),
                           S3CredentialsConfig{"AKIDTEST", kSecret}};
    s3::HttpClientOptions http;
    http.io_timeout = timeout;
    return *run(S3Backend::create(std::move(config), http));
  }
  // No request, header or log line may carry the secret.
  void expect_no_secret(const FakeS3& fake) {
    for (const FakeRequest& request : fake.requests()) {
      for (const auto& [name, value] : request.headers) {
        EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
      }
      EXPECT_NE(request.headers.count("authorization"), 0u);
      // Signature Version 4 sends the key id in the clear and only a signature derived from the
      // secret, so the id has to appear here while the secret must not.
      EXPECT_EQ(
          request.headers.at("authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/", 0),
          0u);
    }
    for (const auto& line : logs_->lines()) EXPECT_EQ(line.find(kSecret), std::string::npos);
  }

  std::shared_ptr<CapturingSubscriber> logs_;
  std::shared_ptr<log::Subscriber> previous_;
};

// Test suites carry the "storage_" prefix, by which the storage tests are selected.
using storage_S3BackendFakeTest = S3BackendFakeTest;

// Code and message go in unescaped, so callers must pass text without & or <.
std::string error_xml(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
         message + "</Message></Error>";
}

TEST_F(storage_S3BackendFakeTest, SplitsUploadsAtThePartSize) {
  struct Case {
    std::size_t size;
    std::size_t puts;
    std::vector<std::size_t> parts;
  };
  // Each row gives the size, the number of single PUTs and the part sizes. One part less a byte is
  // still a PUT, and kPart + 1 leaves a last part of one byte. At 3 * kPart the input ends on a
  // boundary, and no empty fourth part may follow.
  const Case cases[] = {
      {0, 1, {}},
      {kPart - 1, 1, {}},
      {kPart, 0, {kPart}},
      {kPart + 1, 0, {kPart, 1}},
      {3 * kPart, 0, {kPart, kPart, kPart}},
  };
  for (const Case& c : cases) {
    // A new fake for each case starts the request counts at zero.
    FakeS3 fake([](const FakeRequest& r) { return testing::well_behaved(r); });
    auto backend = backend_for(fake);
    MemoryReader reader(pattern(c.size), 1 << 20);
    auto stored = run(backend->upload_file("f.chunk", reader));
    ASSERT_TRUE(stored.has_value()) << error_text(stored);
    EXPECT_EQ(*stored, RemoteFile(S3RemoteFile{"us-east-1", "bkt", "f.chunk"}));
    EXPECT_EQ(*stored, *run(backend->make_db_reference("f.chunk")));
    // The end of the input must be read exactly once: too few would mean that the upload stopped
    // without seeing it, more that it went on reading a finished input.
    EXPECT_EQ(reader.end_reads(), 1u) << c.size;
    EXPECT_EQ(fake.count("PutObject"), c.puts) << c.size;
    EXPECT_EQ(fake.count("AbortMultipartUpload"), 0u) << c.size;

    std::vector<FakeRequest> parts;
    std::string completion;
    for (const FakeRequest& r : fake.requests()) {
      if (r.operation() == "UploadPart") parts.push_back(r);
      if (r.operation() == "CompleteMultipartUpload") completion = r.body;
      if (r.operation() == "PutObject") {
        EXPECT_EQ(r.body.size(), c.size);
      }
      EXPECT_EQ(r.path, "/bkt/f.chunk");
    }
    // Parts are uploaded at the same time and may arrive in another order. Sorting by the number,
    // compared as an integer, lets the loop below match part i + 1 with the expected size i.
    std::sort(parts.begin(), parts.end(), [](const FakeRequest& a, const FakeRequest& b) {
      return std::stoi(*a.param("partNumber")) < std::stoi(*b.param("partNumber"));
    });
    // Has to stop the test on a mismatch, because the loop below indexes c.parts by the position
    // in parts.
    ASSERT_EQ(parts.size(), c.parts.size()) << c.size;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(*parts[i].param("partNumber"), std::to_string(i + 1));
      EXPECT_EQ(*parts[i].param("uploadId"), "upload-1");
      EXPECT_EQ(parts[i].body.size(), c.parts[i]);
      joined += parts[i].body;
    }
    if (!parts.empty()) {
      auto expected = pattern(c.size);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, which are whole
      // parts long, when they differ.
      EXPECT_TRUE(joined == std::string(expected.begin(), expected.end()));
      std::string entries;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // The ETag goes back with the quotes the service sent, escaped for XML: "etag-1" becomes
        // &quot;etag-1&quot;. The entries must be in ascending part order whatever order the
        // uploads finished in, since S3 rejects an unordered list.
        entries += "<Part><ETag>&quot;etag-" + std::to_string(i + 1) + "&quot;</ETag><PartNumber>" +
                   std::to_string(i + 1) + "</PartNumber></Part>";
      }
      EXPECT_EQ(completion,
                "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
                    entries + "</CompleteMultipartUpload>");
      EXPECT_TRUE(
          logs_->has_prefix("DEBUG complete_multipart_upload -> "
                            "CompleteMultipartUploadOutput {\n"));
    } else {
      // The value is escaped twice over here: the ETag itself contains quotes, the debug rendering
      // escapes them, and the C++ literal escapes both again. The line recorded is e_tag:
      // Some("\"put\"").
      EXPECT_TRUE(
          logs_->has("DEBUG put_object -> PutObjectOutput {\n    e_tag: "
                     "Some(\"\\\"put\\\"\"),\n    version_id: None,\n    "
                     "server_side_encryption: None,\n    request_id: None,\n}"));
    }
    expect_no_secret(fake);
  }
}

// Part 3 fails at once while the other parts after the first are held for 100 ms, so the failure
// is known while requests are still running. The upload has to let them end before it reports the
// error and aborts; otherwise a late part could reach the service after the abort.
TEST_F(storage_S3BackendFakeTest, AFailedPartFailsTheUploadAfterAllPartsEndedAndAborts) {
  FakeS3 fake([](const FakeRequest& r) {
    if (r.operation() == "UploadPart" && *r.param("partNumber") == "3") {
      FakeReply reply;
      reply.status = 500;
      reply.body = error_xml("InternalError", "part three broke");
      return reply;
    }
    if (r.operation() == "UploadPart" && *r.param("partNumber") != "1") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return testing::well_behaved(r);
  });
  auto backend = backend_for(fake);
  MemoryReader reader(pattern(4 * kPart + 10), 1 << 20);
  auto stored = run(backend->upload_file("p.chunk", reader));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(error_text(stored),
            "UploadPart failed: InternalError: part three broke (HTTP status 500)");
  // Four whole parts and 10 bytes make five parts, and the failure of the third keeps none of them
  // from being sent.
  EXPECT_EQ(fake.count("UploadPart"), 5u);
  EXPECT_EQ(fake.count("CompleteMultipartUpload"), 0u);
  // The abort is not necessarily done when upload_file returns, so the test waits for the request
  // instead of counting at once.
  ASSERT_TRUE(fake.wait_for("AbortMultipartUpload", 1));
  for (const FakeRequest& r : fake.requests()) {
    if (r.operation() == "AbortMultipartUpload") {
      EXPECT_EQ(r.path, "/bkt/p.chunk");
      EXPECT_EQ(*r.param("uploadId"), "upload-1");
    }
  }
  EXPECT_TRUE(logs_->has("WARN Upload was interrupted - Aborting multipart upload"));
}

TEST_F(storage_S3BackendFakeTest, CompletionAnsweredWithAnErrorDocumentIsAFailure) {
  FakeS3 fake([](const FakeRequest& r) {
    if (r.operation() == "CompleteMultipartUpload") {
      FakeReply reply;
      // S3 can answer a completion with status 200 and still report an error in the body,
      // sometimes after white space that kept the connection open. The status alone therefore
      // proves nothing: the root element has to be found behind the leading blanks and checked.
      reply.body = "\n  " + error_xml("InternalError", "We encountered an internal error.");
      return reply;
    }
    if (r.operation() == "AbortMultipartUpload") {
      FakeReply reply;
      // The abort fails as well. Its error may only be logged; the caller must still get the error
      // of the completion, which is the cause.
      reply.status = 404;
      reply.body = error_xml("NoSuchUpload", "gone");
      return reply;
    }
    return testing::well_behaved(r);
  });
  auto backend = backend_for(fake);
  MemoryReader reader(pattern(kPart + 1), 1 << 20);
  auto stored = run(backend->upload_file("c.chunk", reader));
  EXPECT_EQ(error_text(stored),
            "CompleteMultipartUpload failed: InternalError: We encountered an internal error. "
            "(HTTP status 200)");
  ASSERT_TRUE(fake.wait_for("AbortMultipartUpload", 1));
  // The warning is written only after the fake's answer to the abort has been handled, later than
  // wait_for can see. The loop gives it up to 200 rounds of 10 ms, about two seconds.
  for (int i = 0; i < 200 && !logs_->has_prefix("WARN Failed to abort"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(
      logs_->has("WARN Failed to abort multipart upload: AbortMultipartUpload failed: "
                 "NoSuchUpload: gone (HTTP status 404)"));
}

TEST_F(storage_S3BackendFakeTest, ACreateAnswerWithoutUploadIdIsAnError) {
  FakeS3 fake([](const FakeRequest& r) {
    if (r.operation() == "CreateMultipartUpload") {
      FakeReply reply;
      // A well-formed success answer that lacks only the UploadId element. Without the id no part
      // could be addressed, so the upload has to end here with its own error text and send no
      // part.
      reply.body =
          "<InitiateMultipartUploadResult><Bucket>b</Bucket></InitiateMultipartUploadResult>";
      return reply;
    }
    return testing::well_behaved(r);
  });
  auto backend = backend_for(fake);
  // Exactly one part is the smallest input that takes the multipart path.
  MemoryReader reader(pattern(kPart), 1 << 20);
  auto stored = run(backend->upload_file("n.chunk", reader));
  EXPECT_EQ(error_text(stored), "CreateMultipartUpload failed: the answer holds no upload id");
  EXPECT_EQ(fake.count("UploadPart"), 0u);
}

// Every UploadPart handler is held until the test releases it, so the number of requests that pile
// up shows the limit on parallel parts, and the reader's position shows how much was read ahead.
TEST_F(storage_S3BackendFakeTest, AtMostFourPartsAreInFlightAndReadingWaitsForASlot) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  // The handler needs the fake it belongs to, which does not exist yet while the lambda is
  // written. The pointer is set right after construction and before a backend can send a request.
  FakeS3* fake_ptr = nullptr;
  FakeS3 fake([&](const FakeRequest& r) {
    if (r.operation() == "UploadPart") {
      int now = ++in_flight;
      int seen = most.load();
      // Raises the peak without a lock. A failed exchange reloads `seen`, and the loop ends once
      // the stored value is at least `now`: with a peak of 2 and `now` 3, if another thread stores
      // 4 first, `seen` becomes 4 and nothing is written.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      fake_ptr->wait_until_released();
      --in_flight;
    }
    return testing::well_behaved(r);
  });
  fake_ptr = &fake;
  auto backend = backend_for(fake);
  // Seven whole parts and 3 bytes make eight parts, twice the limit, so the upload has to wait for
  // slots.
  MemoryReader reader(pattern(7 * kPart + 3), 1 << 20);
  std::optional<ServerResult<RemoteFile>> stored;
  // run() returns only when the upload has ended, which cannot happen while the handlers are held.
  // The upload therefore gets its own thread and the test thread stays free to look and to
  // release.
  std::thread upload([&] { stored = run(backend->upload_file("m.chunk", reader)); });
  ASSERT_TRUE(fake.wait_for("UploadPart", 4));
  // Four requests are expected at this point; the pause gives a wrongly started fifth the time to
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fake.count("UploadPart"), 4u);
  // Reading must stop at the slots, not merely sending: input buffered beyond four parts would let
  // memory grow with the file size.
  EXPECT_EQ(reader.position(), 4 * kPart) << "read ahead of the free slots";
  // Has to come before join(), which would otherwise wait for an upload whose parts are never
  // answered.
  fake.release();
  upload.join();
  ASSERT_TRUE(stored->has_value()) << error_text(*stored);
  EXPECT_EQ(fake.count("UploadPart"), 8u);
  // Equality checks both directions: the limit was never exceeded, and the parts really did run in
  // parallel.
  EXPECT_EQ(most.load(), 4);
}

// Hands out its data, then waits for more that never comes, until the test abandons the
// upload: cancelling the wait unwinds every suspended frame of the upload (as destroying them
// would) without an answer.
class StallingReader final : public AsyncRead {
 public:
  // The size decides how many parts are complete before the upload gets stuck: a multiple of the
  // part size leaves it waiting with an empty next part.
  explicit StallingReader(std::size_t size) : data_(pattern(size)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (position_ < data_.size()) {
      std::size_t n = std::min(buffer.size(), data_.size() - position_);
      std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
      position_ += n;
      co_return n;
    }
    // Made only on the first read past the data, so its existence tells waiting() that all data
    // was handed out. An hour is far longer than the test runs, so the wait ends only by
    // cancellation.
    timer_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  std::chrono::hours(1));
    co_await timer_->async_wait(asio::use_awaitable);  // throws when cancelled
    co_return std::size_t{0};
  }
  bool waiting() const { return timer_ != nullptr; }
  // Needs the timer, so it may be called only once waiting() is true. The cancellation is
  // delivered when the io_context next runs, not within this call.
  void abandon() { timer_->cancel(); }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t position_ = 0;
  std::unique_ptr<asio::steady_timer> timer_;
};

// Drives the io_context by hand, because the usual run() helper waits for an answer and this
// upload never gives one. Once both parts have arrived and the reader is stuck, cancelling its
// wait unwinds the upload by an exception, and the clean-up on that path must still send the
// abort.
TEST_F(storage_S3BackendFakeTest, DroppingAnUnfinishedUploadAbortsIt) {
  FakeS3 fake([](const FakeRequest& r) { return testing::well_behaved(r); });
  auto backend = backend_for(fake);
  StallingReader reader(2 * kPart);
  asio::io_context& context = testing::test_context();
  std::optional<ServerResult<RemoteFile>> never;
  bool ended = false;
  // The completion handler receives the exception from the cancelled wait and only notes that the
  // coroutine ended, so the exception does not escape from context.run().
  asio::co_spawn(context, testing::store_result(backend->upload_file("d.chunk", reader), &never),
                 [&ended](std::exception_ptr) { ended = true; });
  // An io_context that ran out of work in an earlier run stays stopped, and run_for would return
  // at once without this.
  context.restart();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Both conditions are needed: the fake has seen the two parts, and the reader is suspended on
  // its timer. Running in slices of 10 ms lets them be checked in between; the deadline keeps a
  // broken upload from hanging the test.
  while ((fake.count("UploadPart") < 2 || !reader.waiting()) &&
         std::chrono::steady_clock::now() < deadline) {
    context.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(fake.count("UploadPart"), 2u);
  reader.abandon();
  // Delivers the cancellation and runs until no work is left, so the coroutine has ended before
  // the checks below.
  context.run();
  EXPECT_TRUE(ended);
  // No result may be stored: an abandoned upload has neither succeeded nor returned an error.
  EXPECT_FALSE(never.has_value());
  ASSERT_TRUE(fake.wait_for("AbortMultipartUpload", 1));
  EXPECT_EQ(fake.count("CompleteMultipartUpload"), 0u);
  for (const FakeRequest& r : fake.requests()) {
    if (r.operation() == "AbortMultipartUpload") {
      EXPECT_EQ(r.path, "/bkt/d.chunk");
      EXPECT_EQ(*r.param("uploadId"), "upload-1");
    }
  }
}

TEST_F(storage_S3BackendFakeTest, InputErrorsFailTheUpload) {
  FakeS3 fake([](const FakeRequest& r) { return testing::well_behaved(r); });
  auto backend = backend_for(fake);
  // Fails at byte 50, before a first part is complete. Nothing may have been sent by then, since
  // the backend cannot yet tell a single PUT from a multipart upload.
  MemoryReader early(pattern(100), 10, 50);
  EXPECT_EQ(error_text(run(backend->upload_file("e.chunk", early))), "injected read failure");
  EXPECT_TRUE(fake.requests().empty());

  // Fails 5 bytes into the second part. The first part was full, so the multipart upload is open
  // and has to be aborted.
  MemoryReader late(pattern(3 * kPart), 1 << 20, kPart + 5);
  EXPECT_EQ(error_text(run(backend->upload_file("e.chunk", late))), "injected read failure");
  ASSERT_TRUE(fake.wait_for("AbortMultipartUpload", 1));
  EXPECT_EQ(fake.count("CompleteMultipartUpload"), 0u);
}

TEST_F(storage_S3BackendFakeTest, StreamsDownloadsAndReportsServiceErrors) {
  // The fake looks objects up by request path, which is "/bucket/key" because the bucket is part
  // of the path. The mutex is handed over with the map because the handlers use it outside the
  // test's thread.
  std::map<std::string, std::string> objects{{"/bkt/x.chunk", std::string(300000, 'x')}};
  std::mutex mutex;
  FakeS3 fake([&](const FakeRequest& r) { return testing::well_behaved(r, &objects, &mutex); });
  auto backend = backend_for(fake);
  auto download = run(backend->download_file("x.chunk", true));
  ASSERT_TRUE(download.has_value()) << error_text(download);
  ASSERT_NE(download->as_stream(), nullptr);
  std::string error;
  auto bytes = run(testing::drain(std::move(*download), &error));
  ASSERT_TRUE(bytes.has_value()) << error;
  EXPECT_EQ(*bytes, objects["/bkt/x.chunk"]);

  EXPECT_EQ(error_text(run(backend->download_file("missing", true))),
            "GetObject failed: NoSuchKey: The specified key does not exist. (HTTP status 404)");

  // A reference of the same region but another bucket is served from its own bucket.
  objects["/other/y"] = "why";
  // The region matches the configuration, so only the bucket has to come from the reference; using
  // the configured bucket would ask for /bkt/y and find nothing.
  auto other = run(backend->download_file_db(S3RemoteFile{"us-east-1", "other", "y"}, true));
  ASSERT_TRUE(other.has_value()) << error_text(other);
  EXPECT_EQ(*run(testing::drain(std::move(*other), &error)), "why");
  EXPECT_TRUE(run(backend->delete_file_db(S3RemoteFile{"us-east-1", "other", "y"})).has_value());
  // The delete was answered before run() returned, so it is the last request recorded.
  EXPECT_EQ(fake.requests().back().path, "/other/y");
  EXPECT_EQ(fake.requests().back().operation(), "DeleteObject");
  EXPECT_TRUE(logs_->has_prefix("DEBUG delete_file -> DeleteObjectOutput {\n"));
}

// The reply stops after 100 of its 1000 bytes. The status and headers have arrived by then, so
// opening the download succeeds and the timeout can surface only as an error item in the stream,
// which drain() turns into the text checked below.
TEST_F(storage_S3BackendFakeTest, AStalledBodyFailsTheStreamWithAnIoError) {
  FakeS3 fake([](const FakeRequest& r) {
    FakeReply reply;
    reply.body = std::string(1000, 's');
    reply.action = FakeReply::Action::StallBody;
    reply.stall_after = 100;
    (void)r;
    return reply;
  });
  // Shortened from the default of five seconds, because the test has to sit through the whole
  // timeout.
  auto backend = backend_for(fake, std::chrono::milliseconds(300));
  auto download = run(backend->download_file("s.chunk", true));
  ASSERT_TRUE(download.has_value()) << error_text(download);
  std::string error;
  auto bytes = run(testing::drain(std::move(*download), &error));
  EXPECT_FALSE(bytes.has_value());
  EXPECT_EQ(error, "error reading response body: The socket was closed due to a timeout");
  fake.release();
}

// The connection is dropped without an answer. With no service error to quote, the text names the
// operation and then the transport's own message, and the kind is the same StorageError that
// callers get for other storage failures.
TEST_F(storage_S3BackendFakeTest, TransportFailuresAreStorageErrors) {
  FakeS3 fake([](const FakeRequest&) {
    FakeReply reply;
    reply.action = FakeReply::Action::Drop;
    return reply;
  });
  auto backend = backend_for(fake);
  MemoryReader reader(pattern(10));
  auto stored = run(backend->upload_file("t.chunk", reader));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind.tag(), ErrorKind::StorageError);
  EXPECT_EQ(error_text(stored), "PutObject failed: error reading response: end of stream");
}

// Deletes one after the other in a single coroutine, so a connection given back by one request is
// free for the next. Deletes running side by side would each need a connection and prove nothing
// about reuse.
asio::awaitable<std::vector<std::string>> delete_three(std::shared_ptr<StorageBackend> backend) {
  std::vector<std::string> errors;
  for (const char* name : {"a", "b", "c"}) {
    std::string key = name;
    ServerResult<void> deleted = co_await backend->delete_file(std::move(key));
    // The tests expect an empty text for success, so three empty strings mean that all deletes
    // worked.
    errors.push_back(error_text(deleted));
  }
  co_return errors;
}

TEST_F(storage_S3BackendFakeTest, ReusesConnectionsAndRetriesOnesTheServiceClosed) {
  FakeS3 keeps([](const FakeRequest& r) { return testing::well_behaved(r); });
  auto errors = run(delete_three(backend_for(keeps)));
  EXPECT_EQ(errors, std::vector<std::string>({"", "", ""}));
  EXPECT_EQ(keeps.connections(), 1);

  FakeS3 closes([](const FakeRequest& r) {
    FakeReply reply = testing::well_behaved(r);
    // The service answers and then closes, so a connection kept for reuse is dead when the next
    // delete takes it. The client has to notice this and repeat the request on a new connection
    // without reporting an error.
    reply.action = FakeReply::Action::CloseAfter;
    return reply;
  });
  errors = run(delete_three(backend_for(closes)));
  EXPECT_EQ(errors, std::vector<std::string>({"", "", ""}));
  // Exactly three requests arrived although two of them met a closed connection: the repeat must
  // not make the service handle a delete twice. Three connections, one for each delete, show that
  // the closed ones were replaced.
  EXPECT_EQ(closes.count("DeleteObject"), 3u);
  EXPECT_EQ(closes.connections(), 3);
}

TEST_F(storage_S3BackendFakeTest, RefusesForeignReferencesBeforeAnyRequest) {
  FakeS3 fake([](const FakeRequest& r) { return testing::well_behaved(r); });
  auto backend = backend_for(fake);
  const RemoteFile foreign[] = {LocalRemoteFile{"x"}, HttpRemoteFile{"http://x"}};
  for (const RemoteFile& file : foreign) {
    EXPECT_EQ(error_text(run(backend->delete_file_db(file))),
              "Does not understand the remote file reference");
    // Asks for a URL on purpose: presigning needs no request, so only the check of the reference
    // itself can refuse here.
    EXPECT_EQ(error_text(run(backend->download_file_db(file, false))),
              "Does not understand the remote file reference");
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(storage_S3BackendFakeTest, PresignsWithoutContactingTheService) {
  FakeS3 fake([](const FakeRequest& r) { return testing::well_behaved(r); });
  auto backend = backend_for(fake);
  // The key contains a space, which must appear in the path as %20; a plus sign there would stand
  // for a literal plus.
  auto download = run(backend->download_file_db(S3RemoteFile{"us-east-1", "bkt", "a b"}, false));
  ASSERT_TRUE(download.has_value()) << error_text(download);
  ASSERT_NE(download->as_url(), nullptr);
  const std::string& url = download->as_url()->url;
  EXPECT_EQ(url.rfind(fake.endpoint() + "/bkt/a%20b?X-Amz-Algorithm=AWS4-HMAC-SHA256&", 0), 0u);
  // 600 seconds is the lifetime that the storage interface promises for a download URL.
  EXPECT_NE(url.find("&X-Amz-Expires=600&"), std::string::npos);
  // The credential scope is a query value, so its slashes are encoded as %2F.
  EXPECT_NE(url.find("%2Fus-east-1%2Fs3%2Faws4_request"), std::string::npos);
  EXPECT_EQ(url.find(kSecret), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
}

TEST(storage_S3BackendTest, ResolvesReferencesByExactRegion) {
  // Without an endpoint the host name is derived from the region, which makes the region of a
  // client visible in its URLs.
  S3StorageConfig config{"eu-west-1", "bkt", std::nullopt, S3CredentialsConfig{"AK", kSecret}};
  auto made = run(S3Backend::create(config));
  // create() yields the interface type; the cast gives access to client() and
  // get_client_from_db_ref(), which StorageBackend does not declare.
  auto& backend = static_cast<S3Backend&>(**made);
  EXPECT_EQ(backend.client().region(), "eu-west-1");

  // The region equals the configured one, so the shared client is reused, while the bucket still
  // comes from the reference.
  auto same = backend.get_client_from_db_ref(S3RemoteFile{"eu-west-1", "old-bucket", "k"});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->first.region(), "eu-west-1");
  EXPECT_EQ(same->second.bucket, "old-bucket");
  // Same client handle: the URL of the shared client.
  EXPECT_EQ(same->first.debug(), backend.client().debug());

  // Regions are compared byte for byte. Upper case therefore counts as another region and gets its
  // own client, and the host name below keeps the spelling of the reference.
  auto other = backend.get_client_from_db_ref(S3RemoteFile{"EU-WEST-1", "b2", "k"});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->first.region(), "EU-WEST-1");
  auto url = other->first.presign_get_object("b2", "k", std::chrono::seconds(600));
  EXPECT_EQ(url->substr(0, url->find('?')), "https://s3.EU-WEST-1.amazonaws.com/b2/k");

  EXPECT_EQ(error_text(backend.get_client_from_db_ref(LocalRemoteFile{"k"})),
            "Does not understand the remote file reference");
}

TEST(storage_S3BackendTest, DebugRenderingShowsTheKeyIdButNeverTheSecret) {
  S3StorageConfig config{"eu-west-1", "bkt", "http://127.0.0.1:1",
                         S3CredentialsConfig{"AKVISIBLE", kSecret}};
  auto made = run(S3Backend::create(config));
  std::string text = (*made)->debug();
  // Compared only up to the key id; how the rest of the credentials is rendered is left open,
  // apart from the search for the secret below.
  EXPECT_EQ(text.rfind("S3Backend { client: S3Client { config: S3ClientConfig { region: "
                       "\"eu-west-1\", endpoint: Some(\"http://127.0.0.1:1\"), force_path_style: "
                       "true, credentials: Some(Credentials { provider_name: \"s3\", "
                       "access_key_id: \"AKVISIBLE\"",
                       0),
            0u)
      << text;
  // The credentials appear a second time inside the stored configuration, which has a rendering of
  // its own, so the redaction has to hold in both places.
  EXPECT_NE(text.find(", config: S3StorageConfig { region: \"eu-west-1\", bucket: \"bkt\", "
                      "endpoint: Some(\"http://127.0.0.1:1\"), credentials: "
                      "Some(S3CredentialsConfig { access_key_id: \"AKVISIBLE\", "
                      "secret_access_key: \"** redacted **\" }) } }"),
            std::string::npos)
      << text;
  // Searches the whole text, including the stretch between the two fixed patterns above, where a
  // new field could bring the secret in.
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  // The configuration can also be rendered on its own, without a backend, and has to hide the
  // secret there too.
  EXPECT_EQ(debug_s3_storage_config(config).find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace kelvor::server::storage
