// The S3 storage backend: every chunk file is one object, keyed by the file name, in the
// configured bucket. References of another region are served by a client made for that call.
// Thread-safety: safe for concurrent use; it holds only its client handle and configuration.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "config.h"
#include "storage/s3/client.h"
#include "storage/storage.h"

namespace kelvor::server::storage {

// Part size of multipart uploads, and the size from which an upload is multipart.
inline constexpr std::size_t kS3PartSize = 8 * 1024 * 1024;
// Part uploads of one file in flight at once; reading the next part waits for a free slot.
inline constexpr std::size_t kS3MaxPartsInFlight = 4;
inline constexpr std::chrono::seconds kS3PresignExpiry{600};

class S3Backend final : public StorageBackend {
 public:
  // Builds the client from S3Backend::config_builder with the configured region; sends
  // nothing and never fails. `http` adjusts the transport (time limits, test CAs).
  static asio::awaitable<ServerResult<std::shared_ptr<StorageBackend>>> create(
      S3StorageConfig config, s3::HttpClientOptions http = {});

  // The client configuration: the environment's (credential chain, region), then the static
  // credentials of `config` in place of the chain's, then its endpoint with path-style
  // addressing. The caller sets the region.
  static s3::S3ClientConfig config_builder(const S3StorageConfig& config,
                                           const s3::HttpClientOptions& http = {});

  S3Backend(s3::S3Client client, S3StorageConfig config, s3::HttpClientOptions http)
      : client_(std::move(client)), config_(std::move(config)), http_(std::move(http)) {}

  const S3StorageConfig& config() const { return config_; }
  const s3::S3Client& client() const { return client_; }

  // The client and the object for a stored reference: the backend's own client when the
  // reference's region equals the configured one (exact comparison), else a client built
  // afresh for this call. Non-S3 references fail with kUnknownReferenceMessage.
  ServerResult<std::pair<s3::S3Client, S3RemoteFile>> get_client_from_db_ref(
      const RemoteFile& file) const;

  // S3Backend { client: S3Client { .. }, config: S3StorageConfig { .. } }, never showing
  // the secret access key.
  std::string debug() const override;

  asio::awaitable<ServerResult<RemoteFile>> upload_file(std::string name,
                                                        AsyncRead& input) override;
  asio::awaitable<ServerResult<void>> delete_file(std::string name) override;
  asio::awaitable<ServerResult<void>> delete_file_db(RemoteFile file) override;
  asio::awaitable<ServerResult<Download>> download_file(std::string name,
                                                        bool prefer_stream) override;
  asio::awaitable<ServerResult<Download>> download_file_db(RemoteFile file,
                                                           bool prefer_stream) override;
  asio::awaitable<ServerResult<RemoteFile>> make_db_reference(std::string name) override;

 private:
  RemoteFile reference_for(const std::string& name) const;
  asio::awaitable<ServerResult<RemoteFile>> upload_multipart(std::string name, AsyncRead& input,
                                                             Bytes first_part);

  s3::S3Client client_;
  S3StorageConfig config_;
  s3::HttpClientOptions http_;
};

// S3StorageConfig { region: .., bucket: .., endpoint: .., credentials: Some(S3CredentialsConfig
// { access_key_id: .., .. }) }: the secret access key is never shown.
std::string debug_s3_storage_config(const S3StorageConfig& config);

}  // namespace kelvor::server::storage
