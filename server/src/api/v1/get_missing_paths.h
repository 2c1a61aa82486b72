// The missing-paths query: which of a set of store paths a cache lacks. Reads the database
// only. Thread-safety: stateless; requests run independently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "http/message.h"
#include "kelvor/core/cache_name.h"
#include "kelvor/core/hash.h"

namespace kelvor::server::api::v1::get_missing_paths {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "kelvor_server::api::v1::get_missing_paths";

// The most store-path hashes bound into one statement on SQLite and on PostgreSQL. Larger
// sets are looked up in several statements, each below the engine's parameter limit (32766
// for SQLite in its default build, 65535 for PostgreSQL).
inline constexpr std::size_t kMaxHashesPerStatement = 30000;
inline constexpr std::size_t kMaxHashesPerPostgresStatement = 65000;

// One result row of the lookup.
struct StorePathHashOnly {
  std::string store_path_hash;
};

// The SELECT of the store-path hashes among `hashes` that the cache named `cache_name` holds
// with a NAR marked complete, with its parameters appended to `params`. An empty `hashes`
// gives a statement that matches no row (never an empty IN list).
std::string present_paths_statement(std::string cache_name, std::vector<std::string> hashes,
                                    std::vector<database::sql::Value>& params);

// Of `hashes`, those present in the cache (see present_paths_statement), looked up in
// statements of at most `batch_size` hashes each (0: the engine's limit above; at least one
// statement, even for no hashes). Fails with DatabaseError when a statement fails or a row
// cannot be read.
asio::awaitable<ServerResult<std::vector<StorePathHashOnly>>> find_present_paths(
    database::KelvorDatabase database, std::string cache_name, std::vector<std::string> hashes,
    std::size_t batch_size = 0);

// The elements of `requested` that `found` does not hold, each once, in the order of their
// first occurrence in `requested`.
std::vector<StorePathHash> missing_paths(const std::vector<StorePathHash>& requested,
                                         const std::vector<StorePathHashOnly>& found);

// POST /_api/v1/get-missing-paths: needs push on the cache; answers the
// GetMissingPathsResponse of the requested hashes that the cache lacks.
asio::awaitable<ServerResult<http::Response>> get_missing_paths(http::Request& request);

}  // namespace kelvor::server::api::v1::get_missing_paths
