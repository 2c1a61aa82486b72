/*
 * Resolves a caller's rights on one cache name and joins them with the cache's row. The rights
 * come from the token alone; the lookup then widens them for a public row, or stamps its error
 * with whether any right exists.
 */
#include "access/http.h"

namespace kelvor::server::access {

token::CachePermission permission_for_cache(const AuthState& auth, const CacheName& cache) {
  const token::Token* token = auth.token.get();
  if (token == nullptr) return token::CachePermission{};
  return token->get_permission_for_cache(cache);
}

asio::awaitable<ServerResult<CacheAccess>> find_cache_access(database::KelvorDatabase database,
                                                             CacheName cache_name,
                                                             token::CachePermission permission) {
  ServerResult<database::cache::Model> cache = co_await database.find_cache(cache_name);
  if (!cache) {
    // No row says the cache is public, so only the token's own flags decide discovery.
    ServerError error = std::move(cache).error();
    error.discovery_permission = permission.can_discover();
    co_return fail(std::move(error));
  }
  // The permission is a by-value copy, so the added rights reach the caller only through the
  // returned CacheAccess.
  if (cache->is_public) permission.add_public_permissions();
  co_return CacheAccess{std::move(cache).value(), permission};
}

}  // namespace kelvor::server::access
