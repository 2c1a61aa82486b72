/*
 * Handles the four HTTP operations on a cache's settings: read, create, change and destroy. Each
 * handler first fetches the shared states, then parses the cache name and, where it takes one, the
 * JSON body, and only after opening its span turns to the database. Creation is decided by the
 * token before a database handle is requested; the other three have auth_cache supply the row,
 * passing it one of the require functions below. The three writing handlers call
 * everything_changed between their statement and the look at its outcome. Failures travel as
 * ServerError values, while a bad name or body comes back as a finished response.
 */
#include "api/v1/cache_config.h"

#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "access/http.h"
#include "api/mod.h"
#include "database/changes.h"
#include "database/mod.h"
#include "kelvor/core/log.h"
#include "kelvor/core/signing.h"
#include "middleware.h"
#include "nix_manifest/serializer.h"

namespace kelvor::server::api::v1::cache_config {
namespace {

using database::cache::ActiveModel;
using database::cache::Model;
using token::CachePermission;

// The handler's INFO span, a child of the current (request) span; each handler enters it
// for the rest of its run. Its fields (cache_name, and payload
// for handlers with a body) are declared without values, so none is shown.
log::SpanRef handler_span(log::StaticText name) {
  return log::make_span(log::Level::Info, kLogTarget, name);
}

ServerError access_error(const token::Error& error) { return ServerError(error); }

// The access checks handed to auth_cache: each requires one permission and hands the row
// (and the permission, where the handler checks more later) back.
ServerResult<Model> require_pull(Model cache, CachePermission& permission) {
  auto allowed = permission.require_pull();
  if (!allowed) return fail(access_error(allowed.error()));
  return cache;
}

// The permission travels back with the row because cache_update_of asks it a second question,
// about retention, once it sees that the body sets a retention period.
ServerResult<access::CacheAccess> require_configure_cache(Model cache,
                                                          CachePermission& permission) {
  auto allowed = permission.require_configure_cache();
  if (!allowed) return fail(access_error(allowed.error()));
  return access::CacheAccess{std::move(cache), permission};
}

ServerResult<Model> require_destroy_cache(Model cache, CachePermission& permission) {
  auto allowed = permission.require_destroy_cache();
  if (!allowed) return fail(access_error(allowed.error()));
  return cache;
}

// The keypair that a KeypairConfig asks for: a fresh one under the cache's name, or the one
// given (under the key name written in it).
ServerResult<NixKeypair> keypair_of(const KeypairConfig& config, const CacheName& cache_name) {
  // The kind alone is not enough: a config of kind Keypair that carries no keypair falls through
  // to generation, so an empty value is never dereferenced.
  if (config.kind == KeypairConfig::Kind::Keypair && config.keypair) return *config.keypair;
  auto generated = NixKeypair::generate(cache_name.as_str());
  if (!generated) return fail(ServerError(generated.error()));
  return std::move(*generated);
}

ServerResult<http::Response> render_cache_config(const log::SpanRef& span, const Model& cache,
                                                 const RequestStateInner& request_state,
                                                 const CacheName& cache_name) {
  // A helper that is given the span enters it for its own run and leaves it on return, so its log
  // lines belong to the handler's span without relying on the caller.
  log::SpanScope scope(span);
  auto config = cache_config_of(cache, request_state, cache_name);
  if (!config) return fail(std::move(config).error());
  return json_response(*config);
}

// The permission check of create_cache: the token's flags on the name, nothing else.
ServerResult<void> check_create_permission(const log::SpanRef& span,
                                           const RequestStateInner& request_state,
                                           const CacheName& cache_name) {
  log::SpanScope scope(span);
  // No row exists for a cache that is yet to be created, so auth_cache has nothing to look up; the
  // permission comes from the request's auth state and the requested name.
  CachePermission permission = access::permission_for_cache(request_state.auth, cache_name);
  auto allowed = permission.require_create_cache();
  if (!allowed) return fail(access_error(allowed.error()));
  return {};
}

// A store directory that nix-cache-info can always serve: StoreDir is one manifest line.
ServerResult<void> check_store_dir(std::string_view store_dir) {
  // A store_dir of "/nix/store", a line break and "Priority: 1" would read as two manifest lines,
  // so the value is refused on the way in. Both new_cache_row and cache_update_of go through this
  // check before they set the column.
  if (nix_manifest::has_control_character(store_dir)) {
    return fail(ServerError::request_error("store_dir must not contain control characters"));
  }
  return {};
}

ServerResult<ActiveModel> new_cache_row(const log::SpanRef& span, const CacheName& cache_name,
                                        CreateCacheRequest body) {
  log::SpanScope scope(span);
  // Runs first, so that a refused store_dir costs no key generation and is examined before its
  // string is moved out of body further down.
  KELVOR_TRY(check_store_dir(body.store_dir));
  auto keypair = keypair_of(body.keypair, cache_name);
  if (!keypair) return fail(std::move(keypair).error());
  ActiveModel row;
  row.name = cache_name.to_string();
  // The exported text is what cache_config_of later parses with NixKeypair::from_str to derive the
  // public key, so the two forms must stay compatible.
  row.keypair = keypair->export_keypair();
  row.is_public = body.is_public;
  row.store_dir = std::move(body.store_dir);
  row.priority = body.priority;
  row.upstream_cache_key_names =
      database::Json<std::vector<std::string>>{std::move(body.upstream_cache_key_names)};
  row.created_at = database::sql::now_utc();
  return row;
}

ServerResult<http::Response> created(const log::SpanRef& span, std::uint64_t inserted) {
  log::SpanScope scope(span);
  // The unique name decides: nothing inserted means the name is taken, also by a cache
  // that was marked deleted.
  if (inserted == 0) return fail(ServerError(ErrorKind::CacheAlreadyExists));
  return http::Response(http::Status::ok);
}

// Adds the span to cache_update_of. The row to change is named by the id that auth_cache found;
// the cache name serves only to label a newly generated key.
ServerResult<ActiveModel> cache_update(const log::SpanRef& span, const access::CacheAccess& access,
                                       const CacheName& cache_name, const CacheConfig& body) {
  log::SpanScope scope(span);
  return cache_update_of(access.cache.id, cache_name, body, access.permission);
}

// The statement of destroy_cache under `soft-delete-caches`.
std::pair<std::string, std::vector<database::sql::Value>> destroy_statement(bool soft_delete,
                                                                            std::int64_t id) {
  // Values are pushed in placeholder order: the time as $1 and the id as $2 when marking, the id
  // alone as $1 when deleting. Both statements skip rows already marked deleted, so destroying a
  // marked cache again affects 0 rows, which destroyed reports as NoSuchCache.
  std::vector<database::sql::Value> params;
  if (soft_delete) {
    params.emplace_back(database::sql::now_utc());
    params.emplace_back(id);
    return {
        "UPDATE \"cache\" SET \"deleted_at\" = $1 WHERE \"cache\".\"id\" = $2 AND "
        "\"cache\".\"deleted_at\" IS NULL",
        std::move(params)};
  }
  params.emplace_back(id);
  return {"DELETE FROM \"cache\" WHERE \"cache\".\"id\" = $1 AND \"cache\".\"deleted_at\" IS NULL",
          std::move(params)};
}

ServerResult<http::Response> destroyed(const log::SpanRef& span, std::uint64_t affected) {
  log::SpanScope scope(span);
  // Destroyed by another request between the lookup and the statement.
  if (affected == 0) return fail(ServerError(ErrorKind::NoSuchCache));
  return http::Response(http::Status::ok);
}

// The shared state and request state put in place by the router's layers.
struct States {
  // Shared ownership keeps both objects alive while a handler is suspended, since its States sits
  // in the coroutine frame. Handlers dereference the pointers without testing them, relying on
  // states_of to have refused null ones.
  std::shared_ptr<StateInner> state;
  std::shared_ptr<RequestStateInner> request_state;
};

ServerResult<States> states_of(const http::Request& request) {
  States states{state_of(request), request_state_of(request)};
  // Only a router assembled without its layers lacks them.
  if (!states.state || !states.request_state) {
    return fail(ServerError(ErrorKind::InternalServerError));
  }
  return states;
}

}  // namespace

ServerResult<CacheConfig> cache_config_of(const Model& cache,
                                          const RequestStateInner& request_state,
                                          const CacheName& cache_name) {
  CacheConfig config;
  {
    // Only the public key leaves this block; config.keypair stays unset, so the secret half is not
    // part of the rendered answer. A stored keypair that does not parse fails the whole call.
    auto keypair = NixKeypair::from_str(cache.keypair);
    if (!keypair) return fail(ServerError(keypair.error()));
    config.public_key = keypair->export_public_key();
  }
  // Both endpoints come from the request state rather than the row, so the same cache can be
  // described differently from one request to another. If either is unavailable, no partial config
  // is returned.
  auto substituter_endpoint = request_state.substituter_endpoint(cache_name);
  if (!substituter_endpoint) return fail(std::move(substituter_endpoint).error());
  config.substituter_endpoint = std::move(*substituter_endpoint);
  auto api_endpoint = request_state.api_endpoint();
  if (!api_endpoint) return fail(std::move(api_endpoint).error());
  config.api_endpoint = std::move(*api_endpoint);
  config.is_public = cache.is_public;
  config.store_dir = cache.store_dir;
  config.priority = cache.priority;
  config.upstream_cache_key_names = cache.upstream_cache_key_names.value;
  // The condition tests presence, not value: a stored 0 is reported as a period of 0, and only a
  // row without a period is reported as global. The cast keeps values written by cache_update_of
  // intact, as that function stores nothing above the signed maximum.
  config.retention_period =
      cache.retention_period
          ? RetentionPeriodConfig::period_of(static_cast<std::uint32_t>(*cache.retention_period))
          : RetentionPeriodConfig::global();
  return config;
}

ServerResult<ActiveModel> cache_update_of(std::int64_t cache_id, const CacheName& cache_name,
                                          const CacheConfig& body,
                                          const CachePermission& permission) {
  // Builds a partial update: a field missing from the body is left unassigned here. The function
  // only prepares the row and writes nothing, so one refused field drops the whole request,
  // including fields accepted before it.
  ActiveModel update;
  update.id = cache_id;
  // Tracks the fields other than the retention period. A body that sets a retention period leaves
  // by the last return, where the flag is not needed.
  bool modified = false;
  if (body.keypair) {
    // A request for a generated keypair makes a new one each time it is sent, so repeating it
    // replaces the key again and changes the public key that get_cache_config reports.
    auto keypair = keypair_of(*body.keypair, cache_name);
    if (!keypair) return fail(std::move(keypair).error());
    update.keypair = keypair->export_keypair();
    modified = true;
  }
  // substituter_endpoint, api_endpoint and public_key describe the cache; they set nothing.
  if (body.is_public) {
    // The test above is for presence, so an explicit false is written. Likewise a priority of 0 or
    // an empty list of upstream key names counts as a change.
    update.is_public = *body.is_public;
    modified = true;
  }
  if (body.store_dir) {
    KELVOR_TRY(check_store_dir(*body.store_dir));
    update.store_dir = *body.store_dir;
    modified = true;
  }
  if (body.priority) {
    update.priority = *body.priority;
    modified = true;
  }
  if (body.upstream_cache_key_names) {
    update.upstream_cache_key_names =
        database::Json<std::vector<std::string>>{*body.upstream_cache_key_names};
    modified = true;
  }
  if (!body.retention_period) {
    // A body holding only descriptive fields, such as api_endpoint, ends here with an error
    // instead of reaching the database as an update that sets nothing.
    if (!modified) return fail(ServerError::request_error("No modifiable fields were set."));
    return update;
  }
  // Changing retention needs a permission beyond the one require_configure_cache checked. It is
  // asked for whenever the field is present, also for a return to the global setting, and a
  // refusal discards the other changes in the same body.
  auto allowed = permission.require_configure_cache_retention();
  if (!allowed) return fail(access_error(allowed.error()));
  if (body.retention_period->kind == RetentionPeriodConfig::Kind::Global) {
    // Assigned explicitly as an empty value, unlike the untouched field of a body without a
    // retention period. A row without a period is what cache_config_of reads back as global.
    update.retention_period = std::optional<std::int32_t>();
  } else {
    std::uint32_t period = body.retention_period->period;
    // The body carries an unsigned number but the column is a signed 32-bit one: 2147483647 is
    // accepted, while 2147483648 would turn negative in the cast below and is refused.
    if (period > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      return fail(ServerError::request_error("Invalid retention period"));
    }
    update.retention_period = std::optional<std::int32_t>(static_cast<std::int32_t>(period));
  }
  return update;
}

asio::awaitable<ServerResult<http::Response>> get_cache_config(http::Request& request) {
  ServerResult<States> states = states_of(request);
  if (!states) co_return fail(std::move(states).error());
  Result<CacheName, http::Response> cache_name = cache_name_param(request);
  // The error is already an http::Response, so it is returned as the handler's result without
  // fail; the states error above is a ServerError and needs it.
  if (!cache_name) co_return std::move(cache_name).error();
  log::SpanRef span = handler_span("get_cache_config");
  log::SpanScope entered(span);

  ServerResult<database::KelvorDatabase> database = co_await states->state->database();
  if (!database) co_return fail(std::move(database).error());
  // The row is handed over only if require_pull accepts the permission, so nothing of the
  // configuration is rendered for a token that may not pull.
  ServerResult<Model> cache = co_await access::auth_cache(states->request_state->auth, *database,
                                                          *cache_name, require_pull);
  if (!cache) co_return fail(std::move(cache).error());
  co_return render_cache_config(span, *cache, *states->request_state, *cache_name);
}

asio::awaitable<ServerResult<http::Response>> create_cache(http::Request& request) {
  ServerResult<States> states = states_of(request);
  if (!states) co_return fail(std::move(states).error());
  Result<CacheName, http::Response> cache_name = cache_name_param(request);
  if (!cache_name) co_return std::move(cache_name).error();
  Result<CreateCacheRequest, http::Response> body = co_await json_body<CreateCacheRequest>(request);
  if (!body) co_return std::move(body).error();
  log::SpanRef span = handler_span("create_cache");
  log::SpanScope entered(span);

  // The token alone decides, before the database is touched.
  ServerResult<void> allowed = check_create_permission(span, *states->request_state, *cache_name);
  if (!allowed) co_return fail(std::move(allowed).error());
  ServerResult<database::KelvorDatabase> database = co_await states->state->database();
  if (!database) co_return fail(std::move(database).error());
  // Takes over the body, which must not be read after this call. Coming after the permission check
  // and the database handle, it generates a key only for requests that got past both.
  ServerResult<ActiveModel> row = new_cache_row(span, *cache_name, std::move(*body));
  if (!row) co_return fail(std::move(row).error());
  // The handler does not look for an existing cache first. Of two simultaneous requests for one
  // name, the insert lets one through with a count of 1 and gives the other 0, which created turns
  // into CacheAlreadyExists.
  auto inserted = co_await database->insert_on_conflict_do_nothing(*row, "name");
  // Whatever the outcome, kept answers about this cache are not served again.
  database::changes::everything_changed();
  if (!inserted) co_return fail(database::database_error(inserted.error()));
  co_return created(span, *inserted);
}

asio::awaitable<ServerResult<http::Response>> configure_cache(http::Request& request) {
  ServerResult<States> states = states_of(request);
  if (!states) co_return fail(std::move(states).error());
  Result<CacheName, http::Response> cache_name = cache_name_param(request);
  if (!cache_name) co_return std::move(cache_name).error();
  Result<CacheConfig, http::Response> body = co_await json_body<CacheConfig>(request);
  if (!body) co_return std::move(body).error();
  log::SpanRef span = handler_span("configure_cache");
  log::SpanScope entered(span);

  ServerResult<database::KelvorDatabase> database = co_await states->state->database();
  if (!database) co_return fail(std::move(database).error());
  // Yields the row together with the permission; cache_update needs both, the row for its id and
  // the permission for the retention check.
  ServerResult<access::CacheAccess> access = co_await access::auth_cache(
      states->request_state->auth, *database, *cache_name, require_configure_cache);
  if (!access) co_return fail(std::move(access).error());
  ServerResult<ActiveModel> update = cache_update(span, *access, *cache_name, *body);
  if (!update) co_return fail(std::move(update).error());
  // No condition on deleted_at: a row marked deleted since the lookup is still changed; a
  // row deleted since then fails the update.
  auto updated = co_await database->update(std::move(*update));
  // Must follow the awaited update: called earlier, it would let an answer read between the call
  // and the commit be kept with the old settings. It precedes the error check so that the early
  // return cannot skip it.
  database::changes::everything_changed();
  if (!updated) co_return fail(database::database_error(updated.error()));
  co_return http::Response(http::Status::ok);
}

asio::awaitable<ServerResult<http::Response>> destroy_cache(http::Request& request) {
  ServerResult<States> states = states_of(request);
  if (!states) co_return fail(std::move(states).error());
  Result<CacheName, http::Response> cache_name = cache_name_param(request);
  if (!cache_name) co_return std::move(cache_name).error();
  log::SpanRef span = handler_span("destroy_cache");
  log::SpanScope entered(span);

  ServerResult<database::KelvorDatabase> database = co_await states->state->database();
  if (!database) co_return fail(std::move(database).error());
  ServerResult<Model> cache = co_await access::auth_cache(states->request_state->auth, *database,
                                                          *cache_name, require_destroy_cache);
  if (!cache) co_return fail(std::move(cache).error());
  // The statement aims at the id that auth_cache returned, not at the name. The setting only
  // chooses between marking and deleting; both outcomes are judged by the affected row count in
  // destroyed.
  auto [sql, params] = destroy_statement(states->state->config.soft_delete_caches, cache->id);
  auto result = co_await database->execute(std::move(sql), std::move(params));
  database::changes::everything_changed();
  if (!result) co_return fail(database::database_error(result.error()));
  co_return destroyed(span, result->rows_affected);
}

}  // namespace kelvor::server::api::v1::cache_config
