// The state of one run of the server: the configuration plus the database handle and the
// storage backend, each opened on first use. Thread-safety: a StateInner is shared by
// reference counting between any number of tasks; both accessors are safe to call at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/response_cache.h"
#include "config.h"
#include "database/mod.h"
#include "error.h"
#include "kelvor/core/general_error.h"
#include "kelvor/core/result.h"
#include "kelvor/core/sync.h"
#include "storage/storage.h"

namespace kelvor::server {

using DatabaseHandle = database::KelvorDatabase;
using StorageHandle = std::shared_ptr<storage::StorageBackend>;

class StateInner {
 public:
  // A new state with both slots empty. Opens nothing; cannot fail.
  static std::shared_ptr<StateInner> create(Config config);

  explicit StateInner(Config config)
      : config(std::move(config)), responses_(binary_cache::ResponseCache::default_capacity()) {}
  StateInner(const StateInner&) = delete;
  StateInner& operator=(const StateInner&) = delete;

  // The database handle, opened from `database.url` on first use. A failed opening is
  // kind DatabaseError and leaves the slot empty, so the next call tries again.
  boost::asio::awaitable<ServerResult<DatabaseHandle>> database();
  // The database handle once opened (one atomic load), or null. It lives as long as the state.
  DatabaseHandle* database_if_open() { return database_.peek(); }

  // The storage backend built from the `storage` table on first use. A failed build is
  // kind StorageError and leaves the slot empty.
  boost::asio::awaitable<ServerResult<StorageHandle>> storage();

  // The answers of the narinfo and nix-cache-info routes kept for reuse (see
  // api/response_cache.h).
  binary_cache::ResponseCache& responses() { return responses_; }

  const Config config;

 private:
  OnceCell<DatabaseHandle> database_;
  OnceCell<StorageHandle> storage_;
  binary_cache::ResponseCache responses_;
};

// Prints "Running migrations...", opens the database of a state of its own and applies
// every pending migration. Fails with the ServerError's text or the migration error.
boost::asio::awaitable<Result<void, GeneralError>> run_migrations(Config config);

}  // namespace kelvor::server
