/*
 * Runs auth_cache against the fixture's database and checks the answer a caller would finally see.
 * One test walks a table of cache, need and token grant through a shared helper; the other passes
 * its own checks to show that the permission is read again after the check ran. Both judge errors
 * by response_record, where the discovery flag decides between the real error and a plain 401.
 */
#include "access/http.h"

#include <gtest/gtest.h>

#include "api/binary_cache_testing.h"

namespace kelvor::server::access {
namespace {

using server::testing::CacheServerFixture;

enum class Need { Pull, Push };

// The remaining flags keep their defaults, so flags(false, false) is an entry without any right;
// the table uses it to show that being named in a token does not reveal a cache by itself.
token::CachePermission flags(bool pull, bool push) {
  token::CachePermission permission;
  permission.pull = pull;
  permission.push = push;
  return permission;
}

class AuthCacheTest : public CacheServerFixture {
 protected:
  // What the caller finally gets (status and message) for `need` on `cache_name`, with
  // `grant` on `pattern` in its token, or anonymously without a pattern.
  ErrorResponse answer(const std::string& cache_name, Need need,
                       std::optional<std::pair<std::string, token::CachePermission>> grant) {
    // Without a grant no token is set, which is the anonymous case: permission_for_cache then
    // returns no flags.
    AuthState auth = AuthState::create();
    if (grant) {
      token::Token token("tester", std::chrono::system_clock::now() + std::chrono::hours(1));
      // The assignment replaces the whole entry for the pattern, so the token carries exactly the
      // flags of the grant.
      token.get_or_insert_permission_mut(*CacheNamePattern::create(grant->first)) = grant->second;
      auth.token.set(std::move(token));
    }
    auto name = CacheName::parse(cache_name);
    EXPECT_TRUE(name.has_value());
    ServerResult<std::string> result =
        run(auth_cache(auth, *database_, *name,
                       [need](database::cache::Model cache,
                              token::CachePermission& permission) -> ServerResult<std::string> {
                         // The permission seen here already includes public pull, so an anonymous
                         // pull of a public cache passes although the token gave nothing.
                         Result<void, token::Error> allowed = need == Need::Pull
                                                                  ? permission.require_pull()
                                                                  : permission.require_push();
                         if (!allowed) return fail(ServerError(allowed.error()));
                         return cache.name;
                       }));
    // The check returns the name of the row it was handed, which proves that the requested cache
    // was found. Success has no error record, so it is written as 200 with an empty message to fit
    // the table.
    if (result) {
      EXPECT_EQ(*result, cache_name);
      return ErrorResponse{200, "", ""};
    }
    return result.error().response_record();
  }
};

// The same failure gives different answers by right. For "missing", an anonymous caller has no
// flag and gets 401, while a push-only "*" grant has one and gets 404. An anonymous push to
// "public" gets 403, because public pull counts as a right.
TEST_F(AuthCacheTest, PermissionAndVisibilityRules) {
  add_cache("public", true);
  add_cache("private", false);
  // The row is public, yet an anonymous pull must get 401: the lookup does not return a
  // soft-deleted row, so its public flag adds no pull.
  std::int64_t gone = add_cache("gone", true);
  soft_delete_cache(gone);

  const std::string unauthorized = "Unauthorized.";
  const std::string denied = "Access error: User does not have permission to complete this action.";
  const std::string no_cache = "The requested cache does not exist.";
  using Grant = std::optional<std::pair<std::string, token::CachePermission>>;
  struct Case {
    const char* name;
    std::string cache;
    Need need;
    Grant grant;
    std::uint16_t status;
    std::string message;
  } cases[] = {
      {"anonymous pull of a public cache", "public", Need::Pull, std::nullopt, 200, ""},
      {"anonymous push to a public cache", "public", Need::Push, std::nullopt, 403, denied},
      {"anonymous pull of a private cache", "private", Need::Pull, std::nullopt, 401, unauthorized},
      {"anonymous pull of a missing cache", "missing", Need::Pull, std::nullopt, 401, unauthorized},
      {"push-only wildcard on a missing cache", "missing", Need::Push,
       Grant({"*", flags(false, true)}), 404, no_cache},
      {"push-only wildcard, pull of a missing cache", "missing", Need::Pull,
       Grant({"*", flags(false, true)}), 404, no_cache},
      {"push-only grant, pull of a private cache", "private", Need::Pull,
       Grant({"private", flags(false, true)}), 403, denied},
      {"pull grant on a private cache", "private", Need::Pull, Grant({"priv*", flags(true, false)}),
       200, ""},
      {"grant on another name", "private", Need::Pull, Grant({"other-*", flags(true, true)}), 401,
       unauthorized},
      {"empty grant on the name", "private", Need::Pull, Grant({"private", flags(false, false)}),
       401, unauthorized},
      {"soft-deleted cache, anonymous", "gone", Need::Pull, std::nullopt, 401, unauthorized},
      {"soft-deleted cache, with a grant", "gone", Need::Pull, Grant({"*", flags(true, false)}),
       404, no_cache},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorResponse got = answer(c.cache, c.need, c.grant);
    EXPECT_EQ(got.code, c.status);
    EXPECT_EQ(got.message, c.message);
  }
}

TEST_F(AuthCacheTest, DiscoveryFollowsWhatTheCheckLeftInThePermission) {
  add_cache("private", false);
  AuthState auth = AuthState::create();
  token::Token token("tester", std::chrono::system_clock::now() + std::chrono::hours(1));
  token.get_or_insert_permission_mut(*CacheNamePattern::create("private")).pull = true;
  auth.token.set(std::move(token));
  // A check that drops every flag before failing hides the cache.
  ServerResult<int> hidden = run(auth_cache(
      auth, *database_, *CacheName::parse("private"),
      [](database::cache::Model, token::CachePermission& permission) -> ServerResult<int> {
        // The permission is passed by reference and run_access_check reads it after the check
        // returns, so clearing it turns the discovery flag false even though the token grants
        // pull.
        permission = token::CachePermission{};
        return fail(ServerError(ErrorKind::NoSuchObject));
      }));
  ASSERT_FALSE(hidden.has_value());
  EXPECT_FALSE(hidden.error().discovery_permission);
  EXPECT_EQ(hidden.error().response_record().code, 401);
  // The same failure with the pull flag kept is answered as itself.
  ServerResult<int> shown =
      run(auth_cache(auth, *database_, *CacheName::parse("private"),
                     [](database::cache::Model, token::CachePermission&) -> ServerResult<int> {
                       return fail(ServerError(ErrorKind::NoSuchObject));
                     }));
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().response_record().code, 404);
  EXPECT_EQ(shown.error().response_record().error, "NoSuchObject");
}

}  // namespace
}  // namespace kelvor::server::access
