/*
 * Hosts the real API router on a loopback port inside the test process and gives tests a client
 * and direct access to its database. The start method builds the server state, migrates the
 * database and serves on a separate thread. Requests are then sent blocking from the test's
 * thread, while seeding and row reads reach the same database without HTTP. Both need start to
 * have run; minting a token needs only the secret that start hands to the server.
 */
#include "api/v1/test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "api_server.h"
#include "http/server.h"

namespace kelvor::server::api::testing {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The coroutine frame owns the server through this parameter, so it lives until serving ends or
// the frame is destroyed with its io_context.
asio::awaitable<void> serve_owned(std::unique_ptr<http::Server> server) {
  co_await server->serve();
}

}  // namespace

token::CachePermission flags(std::string_view letters) {
  token::CachePermission permission;
  for (char letter : letters) {
    switch (letter) {
      case 'r':
        permission.pull = true;
        break;
      case 'w':
        permission.push = true;
        break;
      case 'd':
        permission.delete_ = true;
        break;
      case 'c':
        permission.create_cache = true;
        break;
      case 'f':
        permission.configure_cache = true;
        break;
      case 'q':
        permission.configure_cache_retention = true;
        break;
      case 'x':
        permission.destroy_cache = true;
        break;
      default:
        // Records a failure without stopping, so the remaining letters still apply.
        ADD_FAILURE() << "unknown permission letter " << letter;
    }
  }
  return permission;
}

// Writes n in base 32, lowest digit last, padded with zeros to 32 characters. For 1000 = 31 * 32 +
// 8 the text is thirty zeros and then z8. A 64-bit number needs at most 13 digits, so none is cut
// off. The alphabet ascends in ASCII, so larger numbers also sort later as text.
std::string store_path_hash(std::uint64_t n) {
  static constexpr std::string_view kAlphabet = "0123456789abcdfghijklmnpqrsvwxyz";
  std::string text(32, '0');
  for (std::size_t i = 0; i < text.size() && n != 0; ++i) {
    text[text.size() - 1 - i] = kAlphabet[n % 32];
    n /= 32;
  }
  return text;
}

void ApiServerFixture::SetUp() { database::testing::EngineTest::SetUp(); }

void ApiServerFixture::start(Config config) {
  config.database.url = url();
  config.token_hs256_secret = token::Hs256Key(secret_);
  state_ = StateInner::create(std::move(config));
  auto db = database::testing::run(state_->database());
  ASSERT_TRUE(db) << db.error().to_string();
  // Runs before the server is bound, so no request meets an unmigrated database.
  auto migrated = database::testing::run(database::run_pending_migrations(*db));
  ASSERT_TRUE(migrated) << migrated.error().message;

  runtime_ = std::make_unique<Runtime>(2, 2);
  main_context_ = std::make_unique<asio::io_context>();
  // Port 0 lets the system pick a free port, which is read back below for the client.
  auto server = http::Server::bind(main_context_->get_executor(),
                                   tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                   build_router(state_).into_service());
  ASSERT_TRUE(server) << server.error().message();
  port_ = (*server)->local_endpoint().port();
  // Queued before the thread starts, because run returns at once on a context without work.
  asio::co_spawn(*main_context_, serve_owned(std::move(*server)), asio::detached);
  main_thread_ = std::thread([context = main_context_.get()] { context->run(); });
}

void ApiServerFixture::TearDown() {
  if (main_context_) {
    // Stopping makes run return although the server is still serving. The join then ensures that
    // the thread no longer uses the context when it is destroyed below.
    main_context_->stop();
    main_thread_.join();
  }
  if (runtime_) runtime_->stop();
  // The serving task, and the server it owns, go with the context.
  main_context_.reset();
  runtime_.reset();
  state_.reset();
  database::testing::EngineTest::TearDown();
}

std::string ApiServerFixture::mint(const std::vector<Grant>& grants) const {
  token::Token token("api-test", std::chrono::system_clock::now() + std::chrono::hours(1));
  for (const Grant& grant : grants) {
    auto pattern = CacheNamePattern::create(grant.pattern);
    EXPECT_TRUE(pattern) << grant.pattern;
    if (!pattern) continue;
    // Assignment replaces the whole permission, so of two grants for one pattern the later one
    // counts.
    token.get_or_insert_permission_mut(std::move(*pattern)) = grant.permission;
  }
  auto jwt = token.encode(token::Hs256Key(secret_));
  EXPECT_TRUE(jwt);
  return jwt ? *jwt : std::string();
}

Reply ApiServerFixture::call(http::Method method, const std::string& target,
                             const std::optional<std::string>& token,
                             const std::optional<std::string>& body,
                             const std::string& content_type,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), error);
  EXPECT_FALSE(error) << error.message();
  bhttp::request<bhttp::string_body> request(method, target, 11);
  request.set(bhttp::field::host, "cache.example:8080");
  if (token) request.set(bhttp::field::authorization, "Bearer " + *token);
  // Set after the authorization, so an entry here can replace the host or the token. A
  // Content-Type entry is itself replaced when there is a body.
  for (const auto& [name, value] : headers) request.set(name, value);
  if (body) {
    request.set(bhttp::field::content_type, content_type);
    request.body() = *body;
  }
  // Derives Content-Length from the body, so it must follow the body's assignment.
  request.prepare_payload();
  bhttp::write(socket, request, error);
  EXPECT_FALSE(error) << error.message();
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may announce a length but carries no body; without this the parser would
  // wait for one.
  parser.skip(method == http::Method::head);
  bhttp::read(socket, buffer, parser, error);
  EXPECT_FALSE(error) << error.message();
  auto response = parser.release();
  Reply reply;
  reply.status = response.result_int();
  reply.body = response.body();
  reply.content_type = std::string(response[bhttp::field::content_type]);
  if (auto it = response.find("X-Kelvor-Cache-Visibility"); it != response.end()) {
    reply.visibility = std::string(it->value());
  }
  return reply;
}

database::KelvorDatabase ApiServerFixture::database() {
  auto db = database::testing::run(state_->database());
  EXPECT_TRUE(db);
  return std::move(*db);
}

void ApiServerFixture::add_object(std::int64_t cache_id, const std::string& store_path_hash,
                                  bool complete) {
  database::KelvorDatabase db = database();
  database::nar::ActiveModel nar;
  nar.state = database::NarState::Valid;
  // Fifty-eight zeros and six digits make the 64 hex characters of a SHA-256. The counter keeps
  // the hashes distinct, and starting from 100000 keeps the number at six digits for the first
  // 900000 rows.
  nar.nar_hash = "sha256:" + std::string(58, '0') + std::to_string(100000 + nar_counter_++);
  nar.nar_size = 1;
  nar.compression = "none";
  // No chunk or reference row is written to match this count, so a seeded NAR serves row lookups,
  // not reads of its content.
  nar.num_chunks = 1;
  nar.completeness_hint = complete;
  nar.holders_count = 0;
  nar.created_at = database::sql::now_utc();
  auto nar_id = database::testing::run(db.insert(nar));
  ASSERT_TRUE(nar_id) << nar_id.error().to_string();
  database::object::ActiveModel object;
  object.cache_id = cache_id;
  object.nar_id = *nar_id;
  object.store_path_hash = store_path_hash;
  object.store_path = "/nix/store/" + store_path_hash + "-test";
  object.references = database::Json<std::vector<std::string>>{{}};
  object.system = std::optional<std::string>();
  object.deriver = std::optional<std::string>();
  object.sigs = database::Json<std::vector<std::string>>{{}};
  object.ca = std::optional<std::string>();
  object.created_at = database::sql::now_utc();
  auto object_id = database::testing::run(db.insert(object));
  ASSERT_TRUE(object_id) << object_id.error().to_string();
}

std::optional<database::cache::Model> ApiServerFixture::cache_row(const std::string& name) {
  database::KelvorDatabase db = database();
  auto row = database::testing::run(
      db.query_one("SELECT * FROM \"cache\" WHERE \"name\" = $1", {database::sql::Value(name)}));
  EXPECT_TRUE(row) << row.error().to_string();
  // An unknown name gives nullopt without failing the test; a failed query has already been
  // recorded above.
  if (!row || !*row) return std::nullopt;
  auto model = database::cache::Model::from_query_result(**row, "");
  EXPECT_TRUE(model) << model.error().to_string();
  if (!model) return std::nullopt;
  return std::move(*model);
}

}  // namespace kelvor::server::api::testing
