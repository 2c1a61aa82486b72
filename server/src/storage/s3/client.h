// The S3 client: the object operations the storage backend uses, signed with SigV4 over the
// pooled HTTP client. Path-style addressing on a configured endpoint; virtual-hosted
// addressing on the default regional endpoint (path-style there only for bucket names that
// cannot be host names). Errors are texts that name the operation and never hold secrets.
// Thread-safety: S3Client is a cheap handle; copies share one client and may be used
// concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvor/core/result.h"
#include "kelvor/core/stream.h"
#include "storage/s3/http_client.h"
#include "storage/s3/signing.h"

namespace kelvor::server::storage::s3 {

namespace asio = boost::asio;

struct S3ClientConfig {
  std::string region;
  std::optional<Credentials> credentials;
  std::optional<std::string> endpoint;
  bool force_path_style = false;
  HttpClientOptions http;

  // S3ClientConfig { region: .., endpoint: .., force_path_style: .., credentials: .. }
  // (credentials in their redacted form).
  std::string debug() const;
};

// An answer of the service as named fields, rendered like the S3 client's own records:
//   PutObjectOutput {
//       e_tag: Some("\"…\""),
//       version_id: None,
//   }
struct S3Output {
  std::string type_name;
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;

  const std::optional<std::string>& get(std::string_view name) const;
  std::string debug() const;
};

// One entry of CompleteMultipartUpload.
struct CompletedPart {
  std::optional<std::string> e_tag;
  std::int32_t part_number = 0;
  std::optional<std::string> checksum_crc32;
  std::optional<std::string> checksum_crc32c;
  std::optional<std::string> checksum_sha1;
  std::optional<std::string> checksum_sha256;
};

using S3Result = Result<S3Output, std::string>;

class S3Client {
 public:
  explicit S3Client(S3ClientConfig config);

  const std::string& region() const;
  const S3ClientConfig& config() const;
  std::string debug() const;

  asio::awaitable<S3Result> put_object(std::string bucket, std::string key, Bytes body) const;
  // The answer's field "upload_id" may be None if the service sent none.
  asio::awaitable<S3Result> create_multipart_upload(std::string bucket, std::string key) const;
  asio::awaitable<S3Result> upload_part(std::string bucket, std::string key, std::string upload_id,
                                        std::int32_t part_number, Bytes body) const;
  // An answer of status 200 whose body is an <Error> document is a failure.
  asio::awaitable<S3Result> complete_multipart_upload(std::string bucket, std::string key,
                                                      std::string upload_id,
                                                      std::vector<CompletedPart> parts) const;
  asio::awaitable<S3Result> abort_multipart_upload(std::string bucket, std::string key,
                                                   std::string upload_id) const;
  asio::awaitable<S3Result> delete_object(std::string bucket, std::string key) const;
  // The object's body as a block stream; read errors arrive as stream items.
  asio::awaitable<Result<ByteStreamPtr, std::string>> get_object(std::string bucket,
                                                                 std::string key) const;
  // A presigned GET URL for the object valid `expires` from now. Sends nothing.
  Result<std::string, std::string> presign_get_object(const std::string& bucket,
                                                      const std::string& key,
                                                      std::chrono::seconds expires) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvor::server::storage::s3
