// The request and response records of the JSON API, and the JSON codecs of the validated text
// types they hold (Hash, StorePathHash, CacheName, CacheNamePattern, NixKeypair).
//
// Read a record with json::from_str<T>(text) and write one with json::to_string(value). The
// readers track the field path of an error: Error::to_string_with_path() names the offending
// field, Error::to_string() gives the reason with its position only.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvor/core/cache_name.h"
#include "kelvor/core/hash.h"
#include "kelvor/core/json.h"
#include "kelvor/core/signing.h"

namespace kelvor {

// How a cache gets its signing key pair.
struct KeypairConfig {
  enum class Kind { Generate, Keypair };

  static KeypairConfig generate() { return KeypairConfig{Kind::Generate, std::nullopt}; }
  static KeypairConfig from_keypair(NixKeypair keypair) {
    return KeypairConfig{Kind::Keypair, std::move(keypair)};
  }

  Kind kind = Kind::Generate;
  std::optional<NixKeypair> keypair;  // present exactly when kind is Keypair
};

// The retention period of a cache: the server-wide default, or a number of seconds.
struct RetentionPeriodConfig {
  enum class Kind { Global, Period };

  static RetentionPeriodConfig global() { return RetentionPeriodConfig{Kind::Global, 0}; }
  static RetentionPeriodConfig period_of(std::uint32_t seconds) {
    return RetentionPeriodConfig{Kind::Period, seconds};
  }
  bool operator==(const RetentionPeriodConfig&) const = default;

  Kind kind = Kind::Global;
  std::uint32_t period = 0;  // seconds, when kind is Period
};

// The configuration of one cache; every field optional, absent fields left out on output.
struct CacheConfig {
  std::optional<KeypairConfig> keypair;
  std::optional<std::string> substituter_endpoint;
  std::optional<std::string> api_endpoint;
  std::optional<std::string> public_key;
  std::optional<bool> is_public;
  std::optional<std::string> store_dir;
  std::optional<std::int32_t> priority;
  std::optional<std::vector<std::string>> upstream_cache_key_names;
  std::optional<RetentionPeriodConfig> retention_period;
};

// The body of a cache creation.
struct CreateCacheRequest {
  KeypairConfig keypair;
  bool is_public = false;
  std::string store_dir;
  std::int32_t priority = 0;
  std::vector<std::string> upstream_cache_key_names;
};

// The body of the missing-paths query.
struct GetMissingPathsRequest {
  CacheName cache;
  std::vector<StorePathHash> store_path_hashes;
};

// The reply of the missing-paths query.
struct GetMissingPathsResponse {
  std::vector<StorePathHash> missing_paths;
};

// The description of one uploaded store path.
struct UploadPathNarInfo {
  CacheName cache;
  StorePathHash store_path_hash;
  std::string store_path;
  std::vector<std::string> references;
  std::optional<std::string> system;
  std::optional<std::string> deriver;
  std::vector<std::string> sigs;
  std::optional<std::string> ca;
  Hash nar_hash;
  std::uint64_t nar_size = 0;
};

enum class UploadResultKind { Uploaded, Deduplicated };

// The reply of an upload.
struct UploadPathResult {
  UploadResultKind kind = UploadResultKind::Uploaded;
  std::optional<std::uint64_t> file_size;
  // Written as null when absent or not a finite number.
  std::optional<double> frac_deduplicated;
};

}  // namespace kelvor

namespace kelvor::json {

// Validated text types: read from JSON strings and checked while reading; a failed check is
// the reader's error carrying the KelvorError's display text.

template <>
struct Codec<Hash> {
  static Result<Hash, Error> read(Reader& r) {
    return read_checked_string<Hash>(r, [](std::string text) { return Hash::from_typed(text); });
  }
};

template <>
struct Codec<StorePathHash> {
  static Result<StorePathHash, Error> read(Reader& r) {
    return read_checked_string<StorePathHash>(
        r, [](std::string text) { return StorePathHash::create(std::move(text)); });
  }
  static void write(Writer& w, const StorePathHash& v) { w.string(v.as_str()); }
};

template <>
struct Codec<CacheName> {
  static Result<CacheName, Error> read(Reader& r) {
    return read_checked_string<CacheName>(
        r, [](std::string text) { return CacheName::parse(std::move(text)); });
  }
};

template <>
struct Codec<CacheNamePattern> {
  static Result<CacheNamePattern, Error> read(Reader& r) {
    return read_checked_string<CacheNamePattern>(
        r, [](std::string text) { return CacheNamePattern::create(std::move(text)); });
  }
  static void write(Writer& w, const CacheNamePattern& v) { w.string(v.pattern()); }
};

template <>
struct Codec<NixKeypair> {
  static Result<NixKeypair, Error> read(Reader& r) {
    return read_checked_string<NixKeypair>(
        r, [](std::string text) { return NixKeypair::from_str(text); });
  }
  static void write(Writer& w, const NixKeypair& v) { w.string(v.export_keypair()); }
};

template <>
struct Codec<KeypairConfig> {
  static Result<KeypairConfig, Error> read(Reader& r);
  static void write(Writer& w, const KeypairConfig& v);
};

template <>
struct Codec<RetentionPeriodConfig> {
  static Result<RetentionPeriodConfig, Error> read(Reader& r);
  static void write(Writer& w, const RetentionPeriodConfig& v);
};

template <>
struct Codec<UploadResultKind> {
  static void write(Writer& w, UploadResultKind v);
};

template <>
struct JsonRecord<CacheConfig> {
  static constexpr std::string_view name = "CacheConfig";
  static constexpr auto fields = std::make_tuple(
      field("keypair", &CacheConfig::keypair),
      field("substituter_endpoint", &CacheConfig::substituter_endpoint),
      field("api_endpoint", &CacheConfig::api_endpoint),
      field("public_key", &CacheConfig::public_key), field("is_public", &CacheConfig::is_public),
      field("store_dir", &CacheConfig::store_dir), field("priority", &CacheConfig::priority),
      field("upstream_cache_key_names", &CacheConfig::upstream_cache_key_names),
      field("retention_period", &CacheConfig::retention_period));
};

template <>
struct JsonRecord<CreateCacheRequest> {
  static constexpr std::string_view name = "CreateCacheRequest";
  static constexpr auto fields = std::make_tuple(
      field("keypair", &CreateCacheRequest::keypair),
      field("is_public", &CreateCacheRequest::is_public),
      field("store_dir", &CreateCacheRequest::store_dir),
      field("priority", &CreateCacheRequest::priority),
      field("upstream_cache_key_names", &CreateCacheRequest::upstream_cache_key_names));
};

template <>
struct JsonRecord<GetMissingPathsRequest> {
  static constexpr std::string_view name = "GetMissingPathsRequest";
  static constexpr auto fields =
      std::make_tuple(field("cache", &GetMissingPathsRequest::cache),
                      field("store_path_hashes", &GetMissingPathsRequest::store_path_hashes));
};

template <>
struct JsonRecord<GetMissingPathsResponse> {
  static constexpr std::string_view name = "GetMissingPathsResponse";
  static constexpr auto fields =
      std::make_tuple(field("missing_paths", &GetMissingPathsResponse::missing_paths));
};

template <>
struct JsonRecord<UploadPathNarInfo> {
  static constexpr std::string_view name = "UploadPathNarInfo";
  static constexpr auto fields = std::make_tuple(
      field("cache", &UploadPathNarInfo::cache),
      field("store_path_hash", &UploadPathNarInfo::store_path_hash),
      field("store_path", &UploadPathNarInfo::store_path),
      field("references", &UploadPathNarInfo::references),
      field("system", &UploadPathNarInfo::system), field("deriver", &UploadPathNarInfo::deriver),
      field("sigs", &UploadPathNarInfo::sigs), field("ca", &UploadPathNarInfo::ca),
      field("nar_hash", &UploadPathNarInfo::nar_hash),
      field("nar_size", &UploadPathNarInfo::nar_size));
};

template <>
struct JsonRecord<UploadPathResult> {
  static constexpr std::string_view name = "UploadPathResult";
  static constexpr auto fields = std::make_tuple(
      field("kind", &UploadPathResult::kind), field("file_size", &UploadPathResult::file_size),
      field("frac_deduplicated", &UploadPathResult::frac_deduplicated, kWriteNullWhenAbsent));
};

}  // namespace kelvor::json
