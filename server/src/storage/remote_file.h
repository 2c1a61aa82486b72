// References to stored chunk files: which backend holds a file and where, the compact JSON
// form kept in the database, and the flat identifier that makes each stored file unique.
// Thread-safety: plain values, copied freely.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "kelvor/core/json.h"
#include "kelvor/core/result.h"

namespace kelvor::server::storage {

// An object in an S3 bucket.
struct S3RemoteFile {
  std::string region;
  std::string bucket;
  std::string key;
  friend bool operator==(const S3RemoteFile&, const S3RemoteFile&) = default;
};

// A file inside the configured local storage directory.
struct LocalRemoteFile {
  std::string name;
  friend bool operator==(const LocalRemoteFile&, const LocalRemoteFile&) = default;
};

// A file reachable by URL. Read and written like the others; no backend serves it.
struct HttpRemoteFile {
  std::string url;
  friend bool operator==(const HttpRemoteFile&, const HttpRemoteFile&) = default;
};

// Where one stored file lives. Variants in order: S3, Local, Http.
struct RemoteFile {
  using Variant = std::variant<S3RemoteFile, LocalRemoteFile, HttpRemoteFile>;
  Variant value;

  RemoteFile(S3RemoteFile file) : value(std::move(file)) {}     // NOLINT: implicit by design
  RemoteFile(LocalRemoteFile file) : value(std::move(file)) {}  // NOLINT
  RemoteFile(HttpRemoteFile file) : value(std::move(file)) {}   // NOLINT

  // The payload of the variant, or null when the reference is another variant.
  const S3RemoteFile* as_s3() const { return std::get_if<S3RemoteFile>(&value); }
  const LocalRemoteFile* as_local() const { return std::get_if<LocalRemoteFile>(&value); }
  const HttpRemoteFile* as_http() const { return std::get_if<HttpRemoteFile>(&value); }

  // Compact externally tagged JSON, fields in declaration order, no whitespace:
  // {"S3":{"region":"r","bucket":"b","key":"k"}}, {"Local":{"name":"n"}},
  // {"Http":{"url":"u"}}. Never fails.
  std::string to_json() const;

  // Reads exactly one of the three shapes above (any whitespace between tokens; field order
  // inside the payload free; unknown payload keys skipped). On failure returns the JSON
  // reader's message (json::Error::to_string()): a syntax error, a missing or repeated field,
  // an unknown variant, a second outer key or any other shape.
  static Result<RemoteFile, std::string> from_json(std::string_view text);

  // The flat identifier: "s3:" region "/" bucket "/" key, "local:" name, "http:" url,
  // joined without escaping. Never fails.
  std::string remote_file_id() const;

  friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
};

// Free-function form of RemoteFile::remote_file_id.
inline std::string remote_file_id(const RemoteFile& file) { return file.remote_file_id(); }

}  // namespace kelvor::server::storage

// The same form for the JSON reader and writer (for columns and records holding a reference).
template <>
struct kelvor::json::Codec<kelvor::server::storage::RemoteFile> {
  static Result<kelvor::server::storage::RemoteFile, Error> read(Reader& reader);
  static void write(Writer& writer, const kelvor::server::storage::RemoteFile& file);
};
