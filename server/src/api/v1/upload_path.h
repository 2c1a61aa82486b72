// The upload of store paths: PUT /_api/v1/upload-path reads the NAR description (from the
// X-Kelvor-Nar-Info header or a body preamble), checks push permission, and either links a
// complete stored NAR with the same hash into the cache or stores the NAR anew: whole as one
// chunk below the size threshold, else cut into content-defined chunks that are stored by
// their own tasks (at most 10 at once per request), each chunk deduplicated by hash.
// Half-finished uploads are cleaned up by guards, also when the client goes away.
// Thread-safety: every call owns its arguments; chunk tasks share only reference-counted state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compression/compression.h"
#include "config.h"
#include "database/mod.h"
#include "error.h"
#include "http/message.h"
#include "kelvor/core/api.h"
#include "kelvor/core/result.h"
#include "kelvor/core/stream.h"
#include "lib.h"

namespace kelvor::server::api::v1::upload_path {

inline constexpr std::string_view kLogTarget = "kelvor_server::api::v1::upload_path";

// The request headers.
inline constexpr std::string_view kNarInfoHeader = "X-Kelvor-Nar-Info";
inline constexpr std::string_view kNarInfoPreambleSizeHeader = "X-Kelvor-Nar-Info-Preamble-Size";

// The largest preamble accepted, in bytes.
inline constexpr std::uint64_t kMaxNarInfoPreambleSize = 1048576;
// Chunk uploads of one request that may be compressing at once.
inline constexpr std::size_t kConcurrentChunkUploads = 10;

// The most chunks of one upload that were being compressed at the same moment, since the
// last reset (for tests).
std::size_t peak_chunks_compressing_for_test();
void reset_peak_chunks_compressing_for_test();

// The result of one chunk upload: a hold on the chunk row (released when dropped) and whether
// an existing chunk was reused.
struct UploadChunkResult {
  database::ChunkGuard guard;
  bool deduplicated = false;
};

// The handler of PUT /_api/v1/upload-path: the UploadPathResult as JSON, or the error.
asio::awaitable<ServerResult<http::Response>> upload_path(http::Request& request);

// Stores a NAR the server does not hold completely and links the store path into `cache`.
// `stream` is positioned at the first NAR byte; at most nar_info.nar_size bytes are read.
// Chunked (cut by content) when stores_chunked says so, else one chunk. Its holds are released
// before it returns.
asio::awaitable<ServerResult<UploadPathResult>> upload_path_new(
    std::optional<std::string> username, database::cache::Model cache, UploadPathNarInfo nar_info,
    AsyncReadPtr stream, database::KelvorDatabase database, std::shared_ptr<StateInner> state);
// As above, its holds taken in the caller's `holds`, which the caller releases.
asio::awaitable<ServerResult<UploadPathResult>> upload_path_new(
    std::optional<std::string> username, database::cache::Model cache, UploadPathNarInfo nar_info,
    AsyncReadPtr stream, database::KelvorDatabase database, std::shared_ptr<StateInner> state,
    database::HoldBatch& holds);

// Stores one chunk unless a valid chunk with the same hash and compression exists (then it is
// reused, after a proof of possession for an untrusted stream when required). A new chunk row
// is committed as valid, with chunk references that had lost their chunk repaired, before
// this returns; a failure after its pending row was written removes the row and the file.
// The returned guard holds its own batch.
asio::awaitable<ServerResult<UploadChunkResult>> upload_chunk(
    compression::ChunkData data, CompressionType compression_type,
    compression::CompressionLevel compression_level, database::KelvorDatabase database,
    std::shared_ptr<StateInner> state, bool require_proof_of_possession);
// As above, the hold taken in the caller's `holds` (the guard then releases nothing itself).
asio::awaitable<ServerResult<UploadChunkResult>> upload_chunk(
    compression::ChunkData data, CompressionType compression_type,
    compression::CompressionLevel compression_level, database::KelvorDatabase database,
    std::shared_ptr<StateInner> state, bool require_proof_of_possession,
    database::HoldBatch& holds);

// The object row of an uploaded store path, from its NAR info (UploadPathNarInfoExt): every
// column but id, cache_id, nar_id, created_at, last_accessed_at, created_by and system.
database::object::ActiveModel to_active_model(const UploadPathNarInfo& nar_info);

// The NAR info of an upload: from the body preamble when `preamble_size` (the value of
// X-Kelvor-Nar-Info-Preamble-Size) is given, consuming exactly that many bytes of `body`, else
// from `info_header` (the value of X-Kelvor-Nar-Info). Fails with the RequestError text.
asio::awaitable<Result<UploadPathNarInfo, std::string>> read_nar_info(
    std::optional<std::string> preamble_size, std::optional<std::string> info_header,
    AsyncRead& body);

// The value of the preamble-size header: printable ASCII or tabs, then an unsigned 64-bit
// decimal integer (one leading "+" allowed). Fails with the RequestError text.
Result<std::uint64_t, std::string> parse_preamble_size(std::string_view value);

// Refuses NAR-info text that a narinfo cannot carry or a Nix client cannot read, with the
// RequestError text naming the field: a control character (U+0000 to U+001F, U+007F) in
// store_path, references, system, deriver, sigs or ca, or a reference or deriver that is not
// a store path base name (is_store_path_base_name).
Result<void, std::string> check_nar_info_text(const UploadPathNarInfo& nar_info);

// Refuses a store_path other than the cache's `store_dir`, "/" and a store path base name
// that begins with store_path_hash, with the RequestError text naming the field.
Result<void, std::string> check_store_path(const UploadPathNarInfo& nar_info,
                                           std::string_view store_dir);

// Whether a NAR of `nar_size` bytes is chunked under `threshold` (0: never).
constexpr bool is_chunked(std::uint64_t threshold, std::uint64_t nar_size) {
  return threshold - 1 < nar_size;
}

// Whether a new NAR of `nar_size` bytes is cut into chunks under `config`: as is_chunked for
// the chunking threshold, and never while the compression type is Brotli.
bool stores_chunked(const Config& config, std::uint64_t nar_size);

// A fresh chunk file name: a random UUID v4 (from the CSPRNG) followed by ".chunk".
Result<std::string, std::string> new_chunk_file_name();

}  // namespace kelvor::server::api::v1::upload_path
