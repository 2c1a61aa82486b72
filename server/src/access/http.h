// Per-cache access checks: the caller's permission on a cache from the request's verified
// token, and `auth_cache`, which looks a live cache up, applies the public-cache pull and
// hides the cache's existence from callers without any right on it.
// Thread-safety: stateless; every call reads only its arguments.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <type_traits>
#include <utility>

#include "database/entity/cache.h"
#include "database/mod.h"
#include "error.h"
#include "kelvor/core/cache_name.h"
#include "kelvor/core/result.h"
#include "kelvor/token/token.h"
#include "middleware.h"

namespace kelvor::server::access {

namespace asio = boost::asio;

// The caller's permission on `cache`: the token's entry for that name when the request holds a
// verified token, else no flags. Public pull is not added here; handlers that find the cache
// row themselves add it when the row is public.
token::CachePermission permission_for_cache(const AuthState& auth, const CacheName& cache);

// A live cache row with the permission that applies to it (pull included when it is public).
struct CacheAccess {
  database::cache::Model cache;
  token::CachePermission permission;
};

// Looks the live cache up for a caller holding `permission` on its name. On success the
// permission has pull added when the cache is public. On failure (NoSuchCache, DatabaseError)
// the error's discovery_permission is whether `permission` has any flag.
asio::awaitable<ServerResult<CacheAccess>> find_cache_access(database::KelvorDatabase database,
                                                             CacheName cache_name,
                                                             token::CachePermission permission);

// Runs `check` on a found cache and its permission. When it fails, its error's
// discovery_permission becomes whether the permission (after `check` changed it) has any flag.
template <class Check>
auto run_access_check(CacheAccess access, Check& check)
    -> std::invoke_result_t<Check&, database::cache::Model, token::CachePermission&> {
  auto result = std::invoke(check, std::move(access.cache), access.permission);
  if (!result) result.error().discovery_permission = access.permission.can_discover();
  return result;
}

namespace detail {

template <class Check, class R>
asio::awaitable<R> auth_cache_with(database::KelvorDatabase database, CacheName cache_name,
                                   token::CachePermission permission, Check check) {
  // Made before the suspension, so that no temporary of the call lives across it.
  asio::awaitable<ServerResult<CacheAccess>> finding =
      find_cache_access(std::move(database), std::move(cache_name), permission);
  ServerResult<CacheAccess> access = co_await std::move(finding);
  if (!access) co_return fail(std::move(access).error());
  co_return run_access_check(std::move(access).value(), check);
}

}  // namespace detail

// Checks the caller's access to the live cache `cache_name` and hands the row to `check`.
//
// `check` is called once as check(cache::Model, token::CachePermission&) and returns a
// ServerResult<T> of the handler's choosing; it normally calls one require_* check on the
// permission first. The permission comes from the token (see permission_for_cache), with pull
// added when the cache is public. Returns the result of `check`, or the lookup's error.
// Every error returned carries discovery_permission = "the permission has any flag", so that
// NoSuchCache and AccessError become 401 for callers with no right on the name.
//
// `auth`, `database` and `cache_name` are read or copied before this returns; they need not
// outlive the returned awaitable. g++ 12 mishandles temporaries with destructors that live
// across a suspension: pass a check that owns nothing (a function, a lambda without owning
// captures), or make the awaitable a named local before awaiting it.
template <class Check,
          class R = std::invoke_result_t<Check&, database::cache::Model, token::CachePermission&>>
asio::awaitable<R> auth_cache(const AuthState& auth, const database::KelvorDatabase& database,
                              const CacheName& cache_name, Check check) {
  static_assert(std::is_same_v<typename R::error_type, ServerError>,
                "the access check must return a ServerResult");
  token::CachePermission permission = permission_for_cache(auth, cache_name);
  return detail::auth_cache_with<Check, R>(database, cache_name, permission, std::move(check));
}

}  // namespace kelvor::server::access
