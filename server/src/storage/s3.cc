/*
 * Stores files as S3 objects and serves them by redirect or stream. An upload reads one part's
 * worth of input first: less than a full part goes out as a single put, otherwise a multipart
 * upload runs with a bounded number of part tasks, whose results are gathered in order before
 * completion. Operations by name use the configured region and bucket; the `_db` forms take both
 * from the stored reference and may need a client for another region. S3 failures come back as
 * storage errors carrying the client's message.
 */
#include "storage/s3.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <vector>

#include "kelvor/core/finally.h"
#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"
#include "kelvor/core/streams.h"
#include "kelvor/core/sync.h"
#include "storage/debug_format.h"
#include "storage/s3/credentials.h"

namespace kelvor::server::storage {
namespace {

constexpr const char* kTarget = "kelvor_server::storage::s3";

ServerError unknown_reference() {
  return ServerError::storage_error(std::string(kUnknownReferenceMessage));
}

// The results of the part uploads of one multipart upload, by position. A slot left empty
// belongs to a part task that ended without a result.
class PartTracker {
 public:
  // The slot is reserved before the task starts, so results keep the input's order whatever order
  // the uploads finish in.
  std::size_t add() {
    std::lock_guard lock(mutex_);
    results_.emplace_back();
    return results_.size() - 1;
  }
  // Goes by index under the lock, because add() may grow the vector and move its elements while
  // earlier parts finish.
  void set(std::size_t index, s3::S3Result result) {
    std::lock_guard lock(mutex_);
    results_[index] = std::move(result);
  }
  std::vector<std::optional<s3::S3Result>> take() {
    std::lock_guard lock(mutex_);
    return std::move(results_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::optional<s3::S3Result>> results_;
};

// One part upload, run as its own task. It holds its slot (`permit`) until it ends.
asio::awaitable<void> upload_part_task(s3::S3Client client, std::string bucket, std::string key,
                                       std::string upload_id, std::int32_t part_number, Bytes body,
                                       std::shared_ptr<PartTracker> tracker, std::size_t index,
                                       SemaphorePermit permit) {
  s3::S3Result result = co_await client.upload_part(
      std::move(bucket), std::move(key), std::move(upload_id), part_number, std::move(body));
  // The result must be stored before the slot is released: the uploader takes the results as soon
  // as it has regained all slots, and would otherwise find this one empty.
  tracker->set(index, std::move(result));
  permit.release();
}

// The clean-up of a multipart upload that did not complete.
asio::awaitable<void> abort_upload(s3::S3Client client, std::string bucket, std::string key,
                                   std::string upload_id) {
  KELVOR_WARN(kTarget, "Upload was interrupted - Aborting multipart upload");
  s3::S3Result result = co_await client.abort_multipart_upload(std::move(bucket), std::move(key),
                                                               std::move(upload_id));
  if (!result) {
    KELVOR_WARN(kTarget, "Failed to abort multipart upload: {}", result.error());
  }
}

asio::awaitable<ServerResult<Download>> get_download(s3::S3Client client, std::string bucket,
                                                     std::string key, bool prefer_stream) {
  if (!prefer_stream) {
    // Signing awaits no request, so a missing object shows up only when the client follows the
    // URL, not as an error here.
    Result<std::string, std::string> url = client.presign_get_object(bucket, key, kS3PresignExpiry);
    if (!url) co_return fail(ServerError::storage_error(std::move(url).error()));
    Download::Url redirect{std::move(url).value()};
    co_return Download(std::move(redirect));
  }
  Result<ByteStreamPtr, std::string> stream =
      co_await client.get_object(std::move(bucket), std::move(key));
  if (!stream) co_return fail(ServerError::storage_error(std::move(stream).error()));
  Download::Stream body{std::move(stream).value()};
  co_return Download(std::move(body));
}

asio::awaitable<ServerResult<void>> delete_object(s3::S3Client client, std::string bucket,
                                                  std::string key) {
  s3::S3Result deleted = co_await client.delete_object(std::move(bucket), std::move(key));
  if (!deleted) co_return fail(ServerError::storage_error(std::move(deleted).error()));
  KELVOR_DEBUG(kTarget, "delete_file -> {}", deleted->debug());
  co_return ServerResult<void>{};
}

}  // namespace

std::string debug_s3_storage_config(const S3StorageConfig& config) {
  std::string credentials = "None";
  if (config.credentials) {
    // The access key id is printed, while the secret is replaced by a fixed text. Doubled braces
    // are fmt's escape for a single one.
    credentials = fmt::format(
        "Some(S3CredentialsConfig {{ access_key_id: {}, secret_access_key: \"** redacted **\" "
        "}})",
        debug_quote(config.credentials->access_key_id));
  }
  return fmt::format("S3StorageConfig {{ region: {}, bucket: {}, endpoint: {}, credentials: {} }}",
                     debug_quote(config.region), debug_quote(config.bucket),
                     debug_optional(config.endpoint), credentials);
}

// Builds client settings in layers: the environment first, then what the storage configuration
// sets. The region taken here is only a starting value, as create() and get_client_from_db_ref()
// each overwrite it.
s3::S3ClientConfig S3Backend::config_builder(const S3StorageConfig& config,
                                             const s3::HttpClientOptions& http) {
  s3::EnvironmentConfig environment = s3::load_environment_config();
  s3::S3ClientConfig out;
  out.region = environment.region.value_or("");
  out.credentials = std::move(environment.credentials);
  // Configured credentials replace those of the environment as a whole; the two are not mixed.
  if (config.credentials) {
    out.credentials = s3::Credentials{config.credentials->access_key_id,
                                      config.credentials->secret_access_key, std::nullopt, "s3"};
  }
  if (config.endpoint) {
    out.endpoint = config.endpoint;
    // Path style puts the bucket into the URL path instead of the host name, so a custom endpoint
    // needs no DNS name for each bucket.
    out.force_path_style = true;
  }
  out.http = http;
  return out;
}

asio::awaitable<ServerResult<std::shared_ptr<StorageBackend>>> S3Backend::create(
    S3StorageConfig config, s3::HttpClientOptions http) {
  s3::S3ClientConfig client_config = config_builder(config, http);
  client_config.region = config.region;
  s3::S3Client client(std::move(client_config));
  // The configuration and HTTP options are kept beside the client because get_client_from_db_ref()
  // builds further clients from them.
  co_return std::make_shared<S3Backend>(std::move(client), std::move(config), std::move(http));
}

// Finds the client and object for a stored reference, which may name another region or bucket than
// the configuration does now. With a backend in eu-west-1, a reference to eu-west-1 gets a copy of
// the existing client, and one to us-east-1 gets a new client with the same settings but that
// region. References of the other variants fail with the unknown-reference error.
ServerResult<std::pair<s3::S3Client, S3RemoteFile>> S3Backend::get_client_from_db_ref(
    const RemoteFile& file) const {
  const S3RemoteFile* object = file.as_s3();
  if (object == nullptr) return fail(unknown_reference());
  if (object->region == client_.region()) return std::make_pair(client_, *object);
  s3::S3ClientConfig foreign = config_builder(config_, http_);
  foreign.region = object->region;
  return std::make_pair(s3::S3Client(std::move(foreign)), *object);
}

std::string S3Backend::debug() const {
  return fmt::format("S3Backend {{ client: {}, config: {} }}", client_.debug(),
                     debug_s3_storage_config(config_));
}

// Records region and bucket along with the name, so the reference can still be resolved after the
// configuration changes.
RemoteFile S3Backend::reference_for(const std::string& name) const {
  return RemoteFile(S3RemoteFile{config_.region, config_.bucket, name});
}

// `input` is held by reference across suspensions, so the caller must keep it alive until the
// upload ends.
asio::awaitable<ServerResult<RemoteFile>> S3Backend::upload_file(std::string name,
                                                                 AsyncRead& input) {
  IoResult<Bytes> first = co_await read_chunk_async(input, kS3PartSize);
  if (!first) co_return fail(ServerError::storage_error(first.error()));
  Bytes data = std::move(first).value();
  // Only a full buffer can mean that more input follows. An input of exactly one part also goes
  // this way and becomes a multipart upload with a single part.
  if (data.size() >= kS3PartSize) {
    co_return co_await upload_multipart(std::move(name), input, std::move(data));
  }
  s3::S3Client client = client_;
  std::string bucket = config_.bucket;
  // Copied rather than moved, since `name` is needed again for the reference returned at the end.
  std::string key = name;
  s3::S3Result put = co_await client.put_object(std::move(bucket), std::move(key), std::move(data));
  if (!put) co_return fail(ServerError::storage_error(std::move(put).error()));
  KELVOR_DEBUG(kTarget, "put_object -> {}", put->debug());
  co_return reference_for(name);
}

// Expects `first_part` to be a full part, as upload_file() ensures: a shorter one would be taken
// for the end of the input and the rest would stay unread.
asio::awaitable<ServerResult<RemoteFile>> S3Backend::upload_multipart(std::string name,
                                                                      AsyncRead& input,
                                                                      Bytes first_part) {
  s3::S3Client client = client_;
  std::string bucket = config_.bucket;
  s3::S3Result created = co_await client.create_multipart_upload(bucket, name);
  if (!created) co_return fail(ServerError::storage_error(std::move(created).error()));
  std::optional<std::string> found_id = created->get("upload_id");
  // Without an id there is nothing to abort, so this check comes before the guard is set up.
  if (!found_id || found_id->empty()) {
    co_return fail(ServerError::storage_error(
        std::string("CreateMultipartUpload failed: the answer holds no upload id")));
  }
  std::string upload_id = *found_id;

  // From here on every way out but success aborts the upload, also when this coroutine is
  // destroyed unfinished.
  Finally guard(abort_upload(client, bucket, name, upload_id), kTarget);

  auto tracker = std::make_shared<PartTracker>();
  std::shared_ptr<Semaphore> slots = Semaphore::create(kS3MaxPartsInFlight);
  auto executor = co_await asio::this_coro::executor;
  std::int32_t part_number = 1;
  Bytes part = std::move(first_part);
  std::optional<ServerError> failure;
  // A slot is held before each part is started and passes to that part's task, which gives it back
  // when the upload is done.
  SemaphorePermit permit = co_await slots->acquire();
  while (true) {
    std::size_t index = tracker->add();
    // Read before `part` is moved into the task, as the end-of-input test below still needs the
    // size.
    std::size_t part_size = part.size();
    // The task gets its own copies of the names and a share of the tracker, because it is detached
    // and may still run after this coroutine has returned early.
    spawn_detached(executor,
                   upload_part_task(client, bucket, name, upload_id, part_number, std::move(part),
                                    tracker, index, std::move(permit)),
                   kTarget);
    ++part_number;
    // A short part was the input's last: its final empty read has been consumed.
    if (part_size < kS3PartSize) break;
    // Wait for a free slot before reading more: at most kS3MaxPartsInFlight buffers live.
    permit = co_await slots->acquire();
    IoResult<Bytes> next = co_await read_chunk_async(input, kS3PartSize);
    if (!next) {
      failure = ServerError::storage_error(next.error());
      break;
    }
    // Reached when the input length is a whole multiple of the part size: two full parts are
    // uploaded, the third read is empty, and no empty third part is sent.
    if (next->empty()) break;
    part = std::move(next).value();
  }
  // Gives back the slot acquired for a part that never came. If it stayed held, the loop below
  // could not collect all slots and would wait forever. After a short last part the permit has
  // already gone to its task.
  permit.release();
  if (failure) co_return fail(std::move(*failure));

  // Every part task has ended once all slots are free again.
  std::vector<SemaphorePermit> all;
  // The permits are held together in `all`; releasing each at once would let one free slot be
  // counted several times while tasks still run.
  for (std::size_t i = 0; i < kS3MaxPartsInFlight; ++i) {
    SemaphorePermit held = co_await slots->acquire();
    all.push_back(std::move(held));
  }
  all.clear();

  std::vector<std::optional<s3::S3Result>> results = tracker->take();
  std::vector<s3::CompletedPart> parts;
  // Slots count from 0 and part numbers from 1, both in input order, so slot 2 holds the answer
  // for part 3. The list for completion is thereby ascending, as S3 requires.
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) {
      failure = ServerError::storage_error(
          fmt::format("UploadPart failed: the upload of part {} ended without a result", i + 1));
      break;
    }
    // With several failed parts, the one with the lowest number supplies the message.
    if (!*results[i]) {
      failure = ServerError::storage_error(results[i]->error());
      break;
    }
    const s3::S3Output& answer = results[i]->value();
    s3::CompletedPart entry;
    // The ETag and checksums are handed back as S3 answered them for the part, since completion
    // matches the parts against these values.
    entry.e_tag = answer.get("e_tag");
    entry.part_number = static_cast<std::int32_t>(i + 1);
    entry.checksum_crc32 = answer.get("checksum_crc32");
    entry.checksum_crc32c = answer.get("checksum_crc32_c");
    entry.checksum_sha1 = answer.get("checksum_sha1");
    entry.checksum_sha256 = answer.get("checksum_sha256");
    parts.push_back(std::move(entry));
  }
  if (failure) co_return fail(std::move(*failure));

  s3::S3Result completed =
      co_await client.complete_multipart_upload(bucket, name, upload_id, std::move(parts));
  if (!completed) co_return fail(ServerError::storage_error(std::move(completed).error()));
  KELVOR_DEBUG(kTarget, "complete_multipart_upload -> {}", completed->debug());
  // Disarmed only after S3 has confirmed completion, so a failed completion still leads to an
  // abort.
  guard.disarm();
  co_return reference_for(name);
}

// Deletes from the bucket configured now. For a file stored under an earlier configuration,
// delete_file_db() follows its reference instead.
asio::awaitable<ServerResult<void>> S3Backend::delete_file(std::string name) {
  s3::S3Client client = client_;
  std::string bucket = config_.bucket;
  co_return co_await delete_object(std::move(client), std::move(bucket), std::move(name));
}

asio::awaitable<ServerResult<void>> S3Backend::delete_file_db(RemoteFile file) {
  ServerResult<std::pair<s3::S3Client, S3RemoteFile>> resolved = get_client_from_db_ref(file);
  if (!resolved) co_return fail(std::move(resolved).error());
  s3::S3Client client = resolved->first;
  // The bucket comes from the reference, not from `config_`, and so may differ from the one new
  // uploads go to.
  std::string bucket = resolved->second.bucket;
  std::string key = resolved->second.key;
  co_return co_await delete_object(std::move(client), std::move(bucket), std::move(key));
}

asio::awaitable<ServerResult<Download>> S3Backend::download_file(std::string name,
                                                                 bool prefer_stream) {
  s3::S3Client client = client_;
  std::string bucket = config_.bucket;
  co_return co_await get_download(std::move(client), std::move(bucket), std::move(name),
                                  prefer_stream);
}

asio::awaitable<ServerResult<Download>> S3Backend::download_file_db(RemoteFile file,
                                                                    bool prefer_stream) {
  ServerResult<std::pair<s3::S3Client, S3RemoteFile>> resolved = get_client_from_db_ref(file);
  // A reference that is not S3 ends here, before any request is made.
  if (!resolved) co_return fail(std::move(resolved).error());
  s3::S3Client client = resolved->first;
  std::string bucket = resolved->second.bucket;
  std::string key = resolved->second.key;
  co_return co_await get_download(std::move(client), std::move(bucket), std::move(key),
                                  prefer_stream);
}

// Only computes the reference; no request is made, so it does not tell whether the object exists.
asio::awaitable<ServerResult<RemoteFile>> S3Backend::make_db_reference(std::string name) {
  co_return reference_for(name);
}

}  // namespace kelvor::server::storage
