/*
 * Builds a live server for tests and fills its database and storage directly, without going
 * through the upload handlers. SetUp opens and migrates the database, opens storage, then serves
 * the real router on a loopback port; the row helpers work on that same state, so what they insert
 * is what the server reads when a request arrives. Database and storage work is written as small
 * coroutines that the fixture hands to its runtime, blocking the test thread until each finishes.
 * Requests come from a plain blocking client with its own connection, so they pass through the
 * full HTTP path. TearDown stops the runtime before it frees the server.
 */
#include "api/binary_cache_testing.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <random>

#include "api_server.h"
#include "database/changes.h"
#include "http/message.h"
#include "kelvor/core/hash.h"

namespace kelvor::server::testing {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
namespace entity = database::entity;

asio::awaitable<ServerResult<storage::RemoteFile>> upload(storage::StorageBackendPtr storage,
                                                          std::string name, std::string bytes) {
  // The reader is a local of this coroutine, so it lives in the coroutine frame and stays valid
  // across every suspension until the upload has finished.
  http::MemoryReader reader(std::move(bytes));
  asio::awaitable<ServerResult<storage::RemoteFile>> uploading =
      storage->upload_file(std::move(name), reader);
  co_return co_await std::move(uploading);
}

// The fixture writes rows behind the handlers' back: answers kept from before are not
// served again, as after any change made through the server.
template <class T>
T noted(T result) {
  // The argument is a finished result, so the co_await in the caller has completed by now and the
  // notice comes after the write, not before it. It is sent for a failed write as well.
  database::changes::everything_changed();
  return result;
}

// This and the insert wrappers below take the handle and the model by value: an awaitable starts
// only when it is awaited, and the copies in the frame outlive the temporaries of the helper that
// created it.
asio::awaitable<Result<std::int64_t, database::sql::Error>> insert_cache(
    database::KelvorDatabase database, entity::cache::ActiveModel model) {
  co_return noted(co_await database.insert(model));
}
asio::awaitable<Result<std::int64_t, database::sql::Error>> insert_nar(
    database::KelvorDatabase database, entity::nar::ActiveModel model) {
  co_return noted(co_await database.insert(model));
}
asio::awaitable<Result<std::int64_t, database::sql::Error>> insert_chunk(
    database::KelvorDatabase database, entity::chunk::ActiveModel model) {
  co_return noted(co_await database.insert(model));
}
asio::awaitable<Result<std::int64_t, database::sql::Error>> insert_chunkref(
    database::KelvorDatabase database, entity::chunkref::ActiveModel model) {
  co_return noted(co_await database.insert(model));
}
asio::awaitable<Result<std::int64_t, database::sql::Error>> insert_object(
    database::KelvorDatabase database, entity::object::ActiveModel model) {
  co_return noted(co_await database.insert(model));
}
asio::awaitable<Result<database::sql::ExecResult, database::sql::Error>> execute(
    database::KelvorDatabase database, std::string sql, std::vector<database::sql::Value> params) {
  auto running = database.execute(std::move(sql), std::move(params));
  co_return noted(co_await std::move(running));
}
// Not wrapped in noted, unlike execute above, because it is used for reads, which leave earlier
// answers correct.
asio::awaitable<Result<std::optional<database::sql::Row>, database::sql::Error>> query_one(
    database::KelvorDatabase database, std::string sql, std::vector<database::sql::Value> params) {
  auto running = database.query_one(std::move(sql), std::move(params));
  co_return co_await std::move(running);
}
asio::awaitable<Result<void, GeneralError>> migrate(database::KelvorDatabase database) {
  co_return co_await database::run_pending_migrations(database);
}
asio::awaitable<ServerResult<database::KelvorDatabase>> open(std::shared_ptr<StateInner> state) {
  co_return co_await state->database();
}
asio::awaitable<ServerResult<storage::StorageBackendPtr>> open_storage(
    std::shared_ptr<StateInner> state) {
  co_return co_await state->storage();
}
// Holds a bare pointer for as long as the server runs, so the server object must outlive this
// coroutine. TearDown keeps that order.
asio::awaitable<void> serve(http::Server* server) { co_await server->serve(); }

template <class T>
T expect_ok(Result<T, database::sql::Error> result) {
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  return std::move(result).value();
}

std::string random_name() {
  // One generator per process, seeded once; successive calls continue its sequence, so chunk files
  // and fixture directories get fresh names.
  static std::mt19937_64 generator{std::random_device{}()};
  return std::to_string(generator()) + ".chunk";
}

}  // namespace

std::string store_path_hash_for(int seed) {
  static constexpr std::string_view kAlphabet = "0123456789abcdfghijklmnpqrsvwxyz";
  std::string hash(32, '0');
  // Unsigned arithmetic makes the wraparound well defined, also for a negative seed.
  unsigned value = static_cast<unsigned>(seed) * 2654435761u + 12345u;
  for (char& c : hash) {
    // The alphabet has 32 characters, so the remainder is always a valid index. Seed 0 starts from
    // 12345, and 12345 % 32 = 25 picks 'r'; the next step leaves a remainder of 30, which picks
    // 'y'. The same seed gives the same text in every run.
    c = kAlphabet[value % kAlphabet.size()];
    value = value * 1103515245u + 12345u;
  }
  return hash;
}

// Each ASSERT returns from SetUp at once, so later steps can rely on the earlier ones: the schema
// is migrated before the server accepts requests or a helper inserts rows.
void CacheServerFixture::SetUp() {
  directory_ = std::filesystem::temp_directory_path() /
               ("kelvor-binary-cache-" + std::to_string(::getpid()) + "-" + random_name());
  std::filesystem::create_directories(directory_ / "storage");
  if (database_url_) {
    config_.database.url = *database_url_;
  } else {
    // The server opens, never creates, its SQLite file.
    std::ofstream(directory_ / "kelvor.db").close();
    config_.database.url = "sqlite://" + (directory_ / "kelvor.db").string();
  }
  config_.storage =
      storage_config_ ? *storage_config_ : LocalStorageConfig{(directory_ / "storage").string()};
  config_.token_hs256_secret = token::Hs256Key({'s', 'e', 'c', 'r', 'e', 't', '-', 'k', 'e', 'y'});
  // The state gets a clone and config_ stays usable here: token_for signs with the secret in
  // config_, which must equal the one the server checks against.
  state_ = StateInner::create(config_.clone());

  auto database = run(open(state_));
  ASSERT_TRUE(database.has_value()) << database.error().to_string();
  database_ = *database;
  auto migrated = run(migrate(*database_));
  ASSERT_TRUE(migrated.has_value()) << migrated.error().report();
  auto storage = run(open_storage(state_));
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  storage_ = *storage;

  // Port 0 lets the system choose a free port, so tests running in parallel don't collide; the
  // chosen number is read back from the bound endpoint below.
  auto bound = http::Server::bind(runtime_.context(0).get_executor(),
                                  tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                  build_router(state_).into_service());
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  server_ = std::move(*bound);
  port_ = server_->local_endpoint().port();
  asio::co_spawn(runtime_.context(0), serve(server_.get()), asio::detached);
}

void CacheServerFixture::TearDown() {
  // The runtime goes first: the detached serve coroutine still points at the server, which may be
  // freed only when no worker can resume it. After a failed SetUp the server pointer can be null,
  // and resetting it does nothing.
  runtime_.stop();
  server_.reset();
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, so leftovers don't fail the
  // test.
  std::filesystem::remove_all(directory_, ignored);
}

std::int64_t CacheServerFixture::add_cache(const std::string& name, bool is_public,
                                           std::int32_t priority, const std::string& store_dir) {
  auto keypair = NixKeypair::generate(name);
  EXPECT_TRUE(keypair.has_value());
  // The exported text goes both into the row and into this map, from which keypair_of restores the
  // pair. Adding the same name again replaces the map entry.
  keypairs_[name] = keypair->export_keypair();
  entity::cache::ActiveModel model;
  model.name = name;
  model.keypair = keypairs_[name];
  model.is_public = is_public;
  model.store_dir = store_dir;
  model.priority = priority;
  model.upstream_cache_key_names = entity::Json<std::vector<std::string>>{{}};
  model.created_at = database::sql::now_utc();
  model.deleted_at = std::optional<database::Timestamp>();
  model.retention_period = std::optional<std::int32_t>();
  return expect_ok(run(insert_cache(*database_, std::move(model))));
}

// The row stays in the table with its objects; only the deletion time is filled in.
void CacheServerFixture::soft_delete_cache(std::int64_t cache_id) {
  expect_ok(run(execute(*database_, "UPDATE \"cache\" SET \"deleted_at\" = $1 WHERE \"id\" = $2",
                        {database::sql::now_utc(), cache_id})));
}

StoredChunk CacheServerFixture::add_chunk(const std::string& bytes, database::ChunkState state) {
  StoredChunk stored;
  stored.bytes = bytes;
  // The upload comes first because the row must record where the backend put the file.
  auto file = run(upload(storage_, random_name(), bytes));
  EXPECT_TRUE(file.has_value()) << file.error().to_string();
  stored.file = *file;
  entity::chunk::ActiveModel model;
  model.state = state;
  model.chunk_hash = Hash::sha256_of(bytes).to_typed_base16();
  model.chunk_size = static_cast<std::int64_t>(bytes.size());
  // With compression "none" the file holds the chunk's own bytes, so the hash and size of the file
  // equal those of the chunk.
  model.file_hash = std::optional<std::string>(model.chunk_hash);
  model.file_size = std::optional<std::int64_t>(*model.chunk_size);
  model.compression = "none";
  model.remote_file = entity::Json<storage::RemoteFile>{*file};
  model.remote_file_id = storage::remote_file_id(*file);
  model.holders_count = 0;
  model.created_at = database::sql::now_utc();
  stored.id = expect_ok(run(insert_chunk(*database_, std::move(model))));
  return stored;
}

// Uploads under the name the chunk already has. The chunk row is not touched, so it keeps the hash
// and size of the old bytes, which lets a test serve a file that disagrees with its row.
void CacheServerFixture::replace_chunk_file(const StoredChunk& chunk, const std::string& bytes) {
  ASSERT_TRUE(chunk.file.has_value());
  // Both backends store a chunk under its file name: the local file name or the object key.
  std::string name = std::visit(
      [](const auto& file) -> std::string {
        using T = std::decay_t<decltype(file)>;
        if constexpr (std::is_same_v<T, storage::LocalRemoteFile>) {
          return file.name;
        } else if constexpr (std::is_same_v<T, storage::S3RemoteFile>) {
          return file.key;
        } else {
          return "";
        }
      },
      chunk.file->value);
  ASSERT_FALSE(name.empty());
  auto file = run(upload(storage_, std::move(name), bytes));
  EXPECT_TRUE(file.has_value()) << file.error().to_string();
}

// The row is marked valid and complete whatever the arguments say. Nothing here compares
// num_chunks with the chunkref rows, so a caller can describe a NAR whose chunks are absent.
std::int64_t CacheServerFixture::add_nar(const std::string& nar_hash, std::int64_t nar_size,
                                         const std::string& compression, std::int32_t num_chunks) {
  entity::nar::ActiveModel model;
  model.state = database::NarState::Valid;
  model.nar_hash = nar_hash;
  model.nar_size = nar_size;
  model.compression = compression;
  model.num_chunks = num_chunks;
  model.completeness_hint = true;
  model.holders_count = 0;
  model.created_at = database::sql::now_utc();
  return expect_ok(run(insert_nar(*database_, std::move(model))));
}

// An empty chunk_id gives a reference that points to no chunk. The chunk_hash is the same fixed
// text for each row and isn't taken from the chunk.
void CacheServerFixture::add_chunkref(std::int64_t nar_id, std::int32_t seq,
                                      std::optional<std::int64_t> chunk_id) {
  entity::chunkref::ActiveModel model;
  model.nar_id = nar_id;
  model.seq = seq;
  model.chunk_id = chunk_id;
  model.chunk_hash = "sha256:" + std::string(64, '0');
  model.compression = "none";
  expect_ok(run(insert_chunkref(*database_, std::move(model))));
}

std::int64_t CacheServerFixture::add_object(std::int64_t cache_id, std::int64_t nar_id,
                                            const std::string& store_path_hash,
                                            std::vector<std::string> references) {
  entity::object::ActiveModel model;
  model.cache_id = cache_id;
  model.nar_id = nar_id;
  model.store_path_hash = store_path_hash;
  // The path always starts with /nix/store, even if the cache was added with another store_dir.
  model.store_path = "/nix/store/" + store_path_hash + "-hello";
  model.references = entity::Json<std::vector<std::string>>{std::move(references)};
  model.system = std::optional<std::string>("x86_64-linux");
  model.deriver = std::optional<std::string>();
  // A fixed signature entry, not one made with the cache's key pair.
  model.sigs = entity::Json<std::vector<std::string>>{{"uploaded:c2ln"}};
  model.ca = std::optional<std::string>();
  model.created_at = database::sql::now_utc();
  model.last_accessed_at = std::optional<database::Timestamp>();
  model.created_by = std::optional<std::string>();
  return expect_ok(run(insert_object(*database_, std::move(model))));
}

entity::object::Model CacheServerFixture::object_row(std::int64_t object_id) {
  auto row = expect_ok(
      run(query_one(*database_, "SELECT * FROM \"object\" WHERE \"id\" = $1", {object_id})));
  EXPECT_TRUE(row.has_value());
  auto model = entity::object::Model::from_query_result(*row, "");
  EXPECT_TRUE(model.has_value());
  return *model;
}

// For the contents "ab" and "cd" the NAR hash covers "abcd", nar_size is 4, num_chunks is 2, and
// the chunkrefs get seq 0 and 1. The order of chunk_contents is therefore the order of the bytes
// in the NAR. An empty list gives a NAR of size 0 without chunkrefs.
std::int64_t CacheServerFixture::add_nar_object(std::int64_t cache_id,
                                                const std::string& store_path_hash,
                                                const std::vector<std::string>& chunk_contents) {
  std::string whole;
  std::vector<StoredChunk> chunks;
  for (const auto& content : chunk_contents) {
    whole += content;
    chunks.push_back(add_chunk(content));
  }
  std::int64_t nar_id =
      add_nar(Hash::sha256_of(whole).to_typed_base16(), static_cast<std::int64_t>(whole.size()),
              "none", static_cast<std::int32_t>(chunks.size()));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    add_chunkref(nar_id, static_cast<std::int32_t>(i), chunks[i].id);
  }
  return add_object(cache_id, nar_id, store_path_hash);
}

NixKeypair CacheServerFixture::keypair_of(const std::string& cache_name) const {
  // at() throws for a name that add_cache has not stored.
  auto keypair = NixKeypair::from_str(keypairs_.at(cache_name));
  EXPECT_TRUE(keypair.has_value());
  return *keypair;
}

std::string CacheServerFixture::token_for(const std::string& pattern,
                                          token::CachePermission permission) const {
  // Valid for one hour from now, and limited to the single pattern set below.
  token::Token token("tester", std::chrono::system_clock::now() + std::chrono::hours(1));
  auto parsed = CacheNamePattern::create(pattern);
  EXPECT_TRUE(parsed.has_value());
  token.get_or_insert_permission_mut(*parsed) = permission;
  auto encoded = token.encode(config_.token_hs256_secret);
  EXPECT_TRUE(encoded.has_value());
  return *encoded;
}

Reply CacheServerFixture::send(const std::string& method, const std::string& target,
                               std::optional<std::string> bearer) {
  // This context only backs the blocking socket. The server answers on the fixture's runtime
  // threads, so waiting here doesn't hold it up.
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), error);
  EXPECT_FALSE(error) << error.message();
  bhttp::request<bhttp::empty_body> request{bhttp::string_to_verb(method), target, 11};
  request.set(bhttp::field::host, "cache.test");
  if (bearer) request.set(bhttp::field::authorization, "Bearer " + *bearer);
  bhttp::write(socket, request, error);
  EXPECT_FALSE(error) << error.message();

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts Beast's default limit on body size, which would otherwise end the read of a large NAR
  // with an error.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a Content-Length but carries no body; without this the read
  // would wait for bytes that never come.
  parser.skip(method == "HEAD");
  bhttp::read(socket, buffer, parser, error);
  Reply reply;
  // A read error doesn't fail the test: the status, headers and body parsed so far are still
  // returned, so a test can examine an answer that was cut off.
  reply.complete = !error;
  const auto& message = parser.get();
  reply.status = message.result_int();
  for (const auto& field : message) {
    std::string name(field.name_string());
    // Lets header() find "Content-Type" as "content-type". The cast to unsigned char is needed
    // because tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // emplace leaves an existing entry alone, so the first of several equal header names wins.
    reply.headers.emplace(name, std::string(field.value()));
  }
  reply.body = message.body();
  return reply;
}

}  // namespace kelvor::server::testing
