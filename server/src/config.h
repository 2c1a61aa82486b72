// The configuration of both programs: the records of the TOML document, its reader with the
// defaults and environment fallbacks, the duration syntax, and the lookup of where the
// configuration comes from. Thread-safety: a Config is an immutable plain value once read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvor/core/general_error.h"
#include "kelvor/core/result.h"
#include "kelvor/token/token.h"

namespace kelvor::server::config {

// An IP address and port. Text form: "a.b.c.d:port" or "[v6]:port".
struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;

  // Accepts exactly the two forms above (no host names, no zone-less surprises).
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

// A span of time: whole seconds plus nanoseconds (0..999,999,999).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  bool is_zero() const { return secs == 0 && nanos == 0; }
  bool operator==(const Duration&) const = default;
};

// Parses a human duration such as "12 hours", "1h30m" or "6 months": groups of a decimal
// number and a unit, summed. Fails with a short reason on any other text.
Result<Duration, std::string> parse_duration(std::string_view text);

struct DatabaseConfig {
  std::string url;
  bool heartbeat = false;
};

struct LocalStorageConfig {
  std::string path;
};

// The only keys of the configuration written in snake_case.
struct S3CredentialsConfig {
  std::string access_key_id;
  std::string secret_access_key;
};

struct S3StorageConfig {
  std::string region;
  std::string bucket;
  std::optional<std::string> endpoint;
  std::optional<S3CredentialsConfig> credentials;

  S3StorageConfig clone() const { return *this; }
};

// Tagged by the key `type`: "local" or "s3".
using StorageConfig = std::variant<LocalStorageConfig, S3StorageConfig>;

struct ChunkingConfig {
  std::uint64_t nar_size_threshold = 0;
  std::uint64_t min_size = 0;
  std::uint64_t avg_size = 0;
  std::uint64_t max_size = 0;
};

enum class CompressionType { None, Brotli, Zstd, Xz };

// "none", "brotli", "zstd", "xz".
std::string_view compression_type_name(CompressionType type);

struct CompressionConfig {
  CompressionType type = CompressionType::Zstd;
  std::optional<std::int32_t> level;
};

struct GarbageCollectionConfig {
  Duration interval{43200, 0};
  Duration default_retention_period{};
};

struct Config {
  SocketAddress listen{boost::asio::ip::address_v6::any(), 8080};
  std::vector<std::string> allowed_hosts;
  std::optional<std::string> api_endpoint;
  std::optional<std::string> substituter_endpoint;
  bool soft_delete_caches = false;
  bool require_proof_of_possession = true;
  DatabaseConfig database;
  StorageConfig storage;
  ChunkingConfig chunking;
  CompressionConfig compression;
  GarbageCollectionConfig garbage_collection;
  // The HS256 key: the decoded bytes of `token-hs256-secret-base64` (never empty). Never
  // log it.
  token::Hs256Key token_hs256_secret{std::vector<std::uint8_t>{}};

  // A deep copy; nothing is shared between copies.
  Config clone() const { return *this; }
};

// Reads a Config from the whole text of a TOML document. On failure returns the reader's
// error (message with the key path and, where known, the line and column). When a needed
// environment fallback fails, writes its fixed message to stderr and exits with status 101.
Result<Config, GeneralError> parse_config(std::string_view toml_text);

// The database URL with any password replaced by "***", for messages and log lines.
std::string mask_database_url(std::string_view url);

// Reads and parses the file at `path`, logging "Using configurations: "path"" first.
Result<Config, GeneralError> load_config_from_path(const std::filesystem::path& path);

// Parses `text`, logging "Using configurations from environment variable" first.
Result<Config, GeneralError> load_config_from_str(std::string_view text);

// The per-user configuration file (its directory is created) / data directory (created,
// returned with a trailing separator). Fail with "$HOME must be set" without a home.
Result<std::filesystem::path, GeneralError> get_xdg_config_path();
Result<std::filesystem::path, GeneralError> get_xdg_data_path();

// Finds and loads the configuration: the given path; else KELVOR_SERVER_CONFIG_BASE64;
// else the per-user server.toml, written first by the first-run setup when `allow_oobe`
// and the file is missing.
boost::asio::awaitable<Result<Config, GeneralError>> load_config(
    std::optional<std::filesystem::path> config_path, bool allow_oobe);

}  // namespace kelvor::server::config

namespace kelvor::server {
using config::ChunkingConfig;
using config::CompressionConfig;
using config::CompressionType;
using config::Config;
using config::DatabaseConfig;
using config::Duration;
using config::GarbageCollectionConfig;
using config::LocalStorageConfig;
using config::S3CredentialsConfig;
using config::S3StorageConfig;
using config::SocketAddress;
using config::StorageConfig;
}  // namespace kelvor::server
