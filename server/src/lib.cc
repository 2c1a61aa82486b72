#include "lib.h"

#include <fmt/format.h>

#include <cstdio>

#include "storage/local.h"
#include "storage/s3.h"

namespace kelvor::server {

std::shared_ptr<StateInner> StateInner::create(Config config) {
  return std::make_shared<StateInner>(std::move(config));
}

// The fill operations take what they need by value, so the cell's initializer can be a
// lambda holding only `this` (no by-value captures inside a co_await expression, which
// g++ 12 destroys twice).
namespace {

asio::awaitable<ServerResult<DatabaseHandle>> open_database_handle(DatabaseConfig config) {
  auto opened = co_await database::open_database(config);
  co_return opened;
}

asio::awaitable<ServerResult<StorageHandle>> open_storage_handle(StorageConfig config) {
  // One result slot and a single co_return: no co_return from inside a nested block.
  ServerResult<StorageHandle> built;
  const bool local = std::holds_alternative<LocalStorageConfig>(config);
  if (local) {
    built = co_await storage::LocalBackend::create(std::get<LocalStorageConfig>(config));
  } else {
    built = co_await storage::S3Backend::create(std::get<S3StorageConfig>(config).clone());
  }
  co_return built;
}

}  // namespace

asio::awaitable<ServerResult<DatabaseHandle>> StateInner::database() {
  auto result =
      co_await database_.get_or_try_init([this] { return open_database_handle(config.database); });
  co_return result;
}

asio::awaitable<ServerResult<StorageHandle>> StateInner::storage() {
  auto result =
      co_await storage_.get_or_try_init([this] { return open_storage_handle(config.storage); });
  co_return result;
}

asio::awaitable<Result<void, GeneralError>> run_migrations(Config config) {
  std::fputs("Running migrations...\n", stderr);
  std::fflush(stderr);
  std::shared_ptr<StateInner> state = StateInner::create(std::move(config));
  auto database = co_await state->database();
  if (!database) co_return fail(database.error().to_general_error());
  auto migrated = co_await database::run_pending_migrations(*database);
  if (!migrated) co_return fail(std::move(migrated).error());
  co_return Result<void, GeneralError>{};
}

}  // namespace kelvor::server
