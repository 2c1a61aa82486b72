// The Nix binary-cache protocol: nix-cache-info, the signed .narinfo of a store path and the
// NAR itself, reassembled from its stored chunks. Every route also answers HEAD.
// Thread-safety: handlers are reentrant; each request has its own state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/entity/chunk.h"
#include "error.h"
#include "http/message.h"
#include "http/router.h"
#include "kelvor/core/stream.h"
#include "nix_manifest/serializer.h"
#include "storage/storage.h"

namespace kelvor::server::binary_cache {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "kelvor_server::api::binary_cache";
inline constexpr std::string_view kNixCacheInfoContentType = "text/x-nix-cache-info";

// The nix-cache-info record: WantMassQuery, StoreDir, Priority.
struct NixCacheInfo {
  bool want_mass_query = true;
  std::string store_dir;
  std::int32_t priority = 0;

  Result<void, nix_manifest::Error> serialize(nix_manifest::serializer::Serializer& writer) const;
};

// GET /:cache/nix-cache-info: needs pull on the cache (through the access check that hides
// caches from callers without any right on them); 200 "text/x-nix-cache-info".
asio::awaitable<ServerResult<http::Response>> get_nix_cache_info(http::Request& request);

// GET /:cache/:path with path "<store path hash>.narinfo": the object is looked up, then pull
// is required; a caller without pull gets the same 404 NoSuchObject as for an unknown object,
// so a private cache's paths cannot be probed. 200 with the narinfo signed by the cache's
// key, "text/x-nix-narinfo".
asio::awaitable<ServerResult<http::Response>> get_store_path_info(http::Request& request);

// GET /:cache/nar/:path with path "<store path hash>.nar": as the narinfo, then records the
// access time and answers the NAR: a one-chunk NAR as the storage's redirect (307) or its
// bytes, a NAR of several chunks as their stored bytes in order, at most two chunk downloads
// open at once. A chunk failing after the answer began ends the body abnormally.
asio::awaitable<ServerResult<http::Response>> get_nar(http::Request& request);

// The body of a NAR of several chunks: the chunks' stored bytes in queue order. Each chunk is
// opened (download_file_db with prefer_stream) by its own task, the next one while the
// current one is sent, so at most two downloads are open. Nothing starts before the first
// read. A chunk that cannot be opened, is only offered as a URL or whose stream fails ends
// the stream with that error.
ByteStreamPtr stream_nar_chunks(std::deque<database::entity::chunk::Model> chunks,
                                storage::StorageBackendPtr storage);
// The same over a shared list (the database's ChunkList), every entry of which is present.
ByteStreamPtr stream_nar_chunks(
    std::shared_ptr<const std::vector<std::optional<database::entity::chunk::Model>>> chunks,
    storage::StorageBackendPtr storage);

// The three routes above, in that order.
http::Router get_router();

}  // namespace kelvor::server::binary_cache
