// Cache management: reading a cache's configuration, creating a cache, changing its
// configuration and destroying it. Thread-safety: stateless; requests run independently and
// share only the server state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/entity/cache.h"
#include "error.h"
#include "http/message.h"
#include "kelvor/core/api.h"
#include "kelvor/core/cache_name.h"
#include "kelvor/token/token.h"
#include "middleware.h"

namespace kelvor::server::api::v1::cache_config {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "kelvor_server::api::v1::cache_config";

// The CacheConfig answer of a live cache row for one request: no keypair, the public key of
// the stored keypair, the request's substituter and API endpoints, the row's settings, and
// retention "Global" when the row has no period. Fails with kind KelvorError when the stored
// keypair text cannot be read, and with the endpoints' RequestError.
ServerResult<CacheConfig> cache_config_of(const database::cache::Model& cache,
                                          const RequestStateInner& request_state,
                                          const CacheName& cache_name);

// The update of cache row `cache_id` (named `cache_name`) that a PATCH body asks for, for a
// caller holding `permission` (configure_cache already checked). Only the columns the body
// sets are set. Fails with RequestError "No modifiable fields were set." when the body sets
// nothing modifiable, AccessError when it sets the retention period without
// configure_cache_retention, RequestError "Invalid retention period" for a period above the
// largest signed 32-bit value, RequestError "store_dir must not contain control characters",
// and KelvorError when a keypair cannot be generated.
ServerResult<database::cache::ActiveModel> cache_update_of(
    std::int64_t cache_id, const CacheName& cache_name, const CacheConfig& body,
    const token::CachePermission& permission);

// GET /_api/v1/cache-config/:cache and GET /:cache/kelvor-cache-info: needs pull (a public
// cache grants it); answers the CacheConfig as JSON.
asio::awaitable<ServerResult<http::Response>> get_cache_config(http::Request& request);

// POST /_api/v1/cache-config/:cache with a CreateCacheRequest: needs create_cache from the
// token; inserts the cache row. CacheAlreadyExists when the name is taken, by a live or a
// soft-deleted cache; RequestError when the store directory holds a control character.
asio::awaitable<ServerResult<http::Response>> create_cache(http::Request& request);

// PATCH /_api/v1/cache-config/:cache with a CacheConfig: needs configure_cache (and
// configure_cache_retention to change the retention period); updates exactly the given
// fields in one statement.
asio::awaitable<ServerResult<http::Response>> configure_cache(http::Request& request);

// DELETE /_api/v1/cache-config/:cache: needs destroy_cache; marks the row deleted when
// `soft-delete-caches` is set, else deletes it (its objects go with it). NoSuchCache when the
// row was destroyed in the meantime.
asio::awaitable<ServerResult<http::Response>> destroy_cache(http::Request& request);

}  // namespace kelvor::server::api::v1::cache_config
