#include "lib.h"

#include <fmt/format.h>

#include <cstdio>

#ifdef KELVOR_SERVER_HAS_STORAGE
#include "storage/local.h"
#if __has_include("storage/s3.h")
#include "storage/s3.h"
#define KELVOR_SERVER_HAS_S3 1
#endif
#endif

namespace kelvor::server {
namespace {

#ifndef KELVOR_SERVER_HAS_DATABASE
[[maybe_unused]] asio::awaitable<ServerResult<DatabaseHandle>> open_database_unavailable(
    std::string url) {
  // No SQL driver is linked into this build, so every scheme is unsupported.
  co_return fail(ServerError::database_error(fmt::format(
      "The connection string '{}' has no supporting driver.", config::mask_database_url(url))));
}
#endif

#if !defined(KELVOR_SERVER_HAS_STORAGE) || !defined(KELVOR_SERVER_HAS_S3)
[[maybe_unused]] asio::awaitable<ServerResult<StorageHandle>> open_storage_unavailable(
    std::string type) {
  co_return fail(ServerError::storage_error(
      fmt::format("Storage type \"{}\" is not supported by this build", type)));
}
#endif

}  // namespace

std::shared_ptr<StateInner> StateInner::create(Config config) {
  return std::make_shared<StateInner>(std::move(config));
}

// The fill operations take what they need by value, so the cell's initializer can be a
// lambda holding only `this` (no by-value captures inside a co_await expression, which
// g++ 12 destroys twice).
namespace {

asio::awaitable<ServerResult<DatabaseHandle>> open_database_handle(DatabaseConfig config) {
#ifdef KELVOR_SERVER_HAS_DATABASE
  auto opened = co_await database::open_database(config);
  co_return opened;
#else
  auto opened = co_await open_database_unavailable(config.url);
  co_return opened;
#endif
}

asio::awaitable<ServerResult<StorageHandle>> open_storage_handle(StorageConfig config) {
  // One result slot and a single co_return: no co_return from inside a nested block.
  ServerResult<StorageHandle> built;
  const bool local = std::holds_alternative<LocalStorageConfig>(config);
#if defined(KELVOR_SERVER_HAS_STORAGE)
  if (local) {
    built = co_await storage::LocalBackend::create(std::get<LocalStorageConfig>(config));
  } else {
#ifdef KELVOR_SERVER_HAS_S3
    built = co_await storage::S3Backend::create(std::get<S3StorageConfig>(config).clone());
#else
    built = co_await open_storage_unavailable("s3");
#endif
  }
#else
  built = co_await open_storage_unavailable(local ? "local" : "s3");
#endif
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
#ifdef KELVOR_SERVER_HAS_DATABASE
  auto migrated = co_await database::run_pending_migrations(*database);
  if (!migrated) co_return fail(std::move(migrated).error());
#endif
  co_return Result<void, GeneralError>{};
}

}  // namespace kelvor::server
