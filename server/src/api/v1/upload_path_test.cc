#include "api/v1/upload_path.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api_server.h"
#include "database/test_support.h"
#include "http/server.h"
#include "kelvor/core/json.h"
#include "kelvor/core/runtime.h"
#include "kelvor/core/signing.h"
#include "kelvor/testing/services.h"
#include "kelvor/token/token.h"

namespace kelvor::server::api::v1::upload_path {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using database::sql::Row;
using database::sql::Value;

// ---- pure helpers ----

TEST(PreambleSizeTest, AcceptsOnlyUnsignedDecimalIntegers) {
  const std::string invalid = "X-Kelvor-Nar-Info-Preamble-Size must be a valid unsigned integer";
  struct Case {
    std::string value;
    std::optional<std::uint64_t> size;
    std::string error;
  } cases[] = {
      {"0", 0, ""},
      {"5", 5, ""},
      {"+5", 5, ""},
      {"1048577", 1048577, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"18446744073709551616", std::nullopt, invalid},
      {"-5", std::nullopt, invalid},
      {" 5", std::nullopt, invalid},
      {"5 ", std::nullopt, invalid},
      {"0x10", std::nullopt, invalid},
      {"", std::nullopt, invalid},
      {"+", std::nullopt, invalid},
      {"++5", std::nullopt, invalid},
      {"5\t", std::nullopt, invalid},
      {"5\x7f", std::nullopt, "X-Kelvor-Nar-Info-Preamble-Size has invalid encoding"},
      {"\xc3\xa9", std::nullopt, "X-Kelvor-Nar-Info-Preamble-Size has invalid encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = parse_preamble_size(c.value);
    if (c.size) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.size);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(UploadWayTest, ThresholdChoosesChunking) {
  EXPECT_FALSE(is_chunked(0, 0));
  EXPECT_FALSE(is_chunked(0, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_TRUE(is_chunked(1, 1));
  EXPECT_FALSE(is_chunked(1, 0));
  EXPECT_TRUE(is_chunked(100, 100));
  EXPECT_FALSE(is_chunked(100, 99));
}

TEST(UploadWayTest, BrotliNarsAreKeptWhole) {
  Config config;
  config.chunking = ChunkingConfig{100, 16, 32, 64};
  for (CompressionType type : {CompressionType::None, CompressionType::Zstd, CompressionType::Xz}) {
    config.compression.type = type;
    EXPECT_TRUE(stores_chunked(config, 100));
    EXPECT_FALSE(stores_chunked(config, 99));
  }
  config.compression.type = CompressionType::Brotli;
  EXPECT_FALSE(stores_chunked(config, 100));
  EXPECT_FALSE(stores_chunked(config, std::numeric_limits<std::uint64_t>::max()));
}

TEST(ChunkFileNameTest, IsARandomUuidV4WithSuffix) {
  const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.chunk");
  auto first = new_chunk_file_name();
  auto second = new_chunk_file_name();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 42u);
  EXPECT_TRUE(std::regex_match(*first, form)) << *first;
  EXPECT_NE(*first, *second);
}

TEST(ObjectRowTest, FilledFromTheNarInfo) {
  UploadPathNarInfo info{*CacheName::parse("main"),
                         *StorePathHash::create("ia70ss13m22znbl8khrf2hq72qmh5drr"),
                         "/nix/store/ia70ss13m22znbl8khrf2hq72qmh5drr-hello",
                         {"b", "a"},
                         "x86_64-linux",
                         "x.drv",
                         {"sig:1"},
                         std::nullopt,
                         Hash(),
                         5};
  database::object::ActiveModel model = to_active_model(info);
  EXPECT_EQ(model.store_path_hash, "ia70ss13m22znbl8khrf2hq72qmh5drr");
  EXPECT_EQ(model.store_path, info.store_path);
  EXPECT_EQ(model.references->value, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(model.sigs->value, (std::vector<std::string>{"sig:1"}));
  EXPECT_EQ(model.deriver, std::optional<std::optional<std::string>>("x.drv"));
  // Written, as NULL.
  EXPECT_EQ(model.ca, std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  EXPECT_FALSE(model.system.has_value());
  EXPECT_FALSE(model.id || model.cache_id || model.nar_id || model.created_at || model.created_by);
}

// ---- the endpoint over loopback ----

class CapturedLog final : public log::Subscriber {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Event& event) override {
    // The spans, outermost first, each with its fields: "request{method=PUT ...}/upload_path".
    std::string spans;
    for (const log::SpanNode* node = event.span; node != nullptr; node = node->parent()) {
      std::string entry(node->name());
      std::vector<log::Field> fields = node->fields();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        entry += (i == 0 ? "{" : " ") + fields[i].name + "=" + fields[i].value;
      }
      if (!fields.empty()) entry += "}";
      spans = entry + (spans.empty() ? "" : "/") + spans;
    }
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event.message));
    spans_.push_back(std::move(spans));
  }
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), message));
  }
  std::size_t count_containing(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        events_.begin(), events_.end(),
        [text](const std::string& event) { return event.find(text) != std::string::npos; }));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    spans_.clear();
  }
  // The spans of each event whose message starts with `prefix`, in order.
  std::vector<std::string> spans_of(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].starts_with(prefix)) out.push_back(spans_[i]);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> spans_;
};

std::string unique_suffix() {
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::string random_text(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

std::string store_path_hash(int index) {
  std::string hash = "ia70ss13m22znbl8khrf2hq72qmh5drr";
  static const char kAlphabet[] = "0123456789abcdfghijklmnpqrsvwxyz";
  hash[0] = kAlphabet[index % 32];
  hash[1] = kAlphabet[(index / 32) % 32];
  return hash;
}

std::string nar_info_json(const std::string& cache, const std::string& path_hash,
                          const std::string& nar, std::optional<std::string> hash = std::nullopt,
                          std::optional<std::uint64_t> size = std::nullopt) {
  return fmt::format(
      R"({{"cache":"{}","store_path_hash":"{}","store_path":"/nix/store/{}-test","references":[],"system":"x86_64-linux","deriver":null,"sigs":[],"ca":null,"nar_hash":"{}","nar_size":{}}})",
      cache, path_hash, path_hash,
      hash.value_or(Hash::sha256_of(std::string_view(nar)).to_typed_base16()),
      size.value_or(nar.size()));
}

struct Reply {
  int status = 0;
  std::string body;
};

std::string decode_zstd(const std::string& compressed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t written =
      ZSTD_decompress(out.data(), out.size(), compressed.data(), compressed.size());
  EXPECT_FALSE(ZSTD_isError(written));
  out.resize(ZSTD_isError(written) ? 0 : written);
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The endpoint over loopback with local storage, on SQLite and (when KELVOR_TEST_DATABASE_URL
// is set) PostgreSQL.
class UploadTest : public database::testing::EngineTest {
 protected:
  static constexpr std::uint64_t kThreshold = 64 * 1024;

  void SetUp() override {
    database::testing::EngineTest::SetUp();
    if (IsSkipped()) return;
    previous_log_ = log::set_subscriber(log_);
    directory_ = std::filesystem::temp_directory_path() / ("kelvor-upload-test-" + unique_suffix());
    std::filesystem::create_directories(directory_ / "storage");
    Config config;
    config.token_hs256_secret = token::Hs256Key(std::vector<std::uint8_t>(32, 7));
    config.database.url = url();
    config.storage = LocalStorageConfig{(directory_ / "storage").string()};
    config.chunking = ChunkingConfig{kThreshold, 4096, 16384, 65536};
    config.require_proof_of_possession = true;
    configure(config);
    key_ = config.token_hs256_secret;
    state_ = StateInner::create(config);
    auto database = await(state_->database());
    ASSERT_TRUE(database.has_value());
    database_.emplace(*database);
    auto migrated = await(database::run_pending_migrations(*database_));
    ASSERT_TRUE(migrated.has_value()) << migrated.error().report();
    create_cache("main", false);
    create_cache("other", false);

    auto bound = http::Server::bind(runtime_.context(0).get_executor(),
                                    tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                    build_router(state_).into_service(), options_);
    ASSERT_TRUE(bound.has_value());
    server_ = std::move(*bound);
    port_ = server_->local_endpoint().port();
    asio::co_spawn(runtime_.context(0), server_->serve(), asio::detached);
  }

  void TearDown() override {
    if (!directory_.empty()) {
      // Let detached releases and clean-ups settle before the runtime stops.
      std::this_thread::sleep_for(50ms);
      runtime_.stop();
      server_.reset();
      log::set_subscriber(previous_log_);
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
    }
    database::testing::EngineTest::TearDown();
  }

  virtual void configure(Config&) {}

  template <class T>
  static asio::awaitable<void> fulfil(asio::awaitable<T> task,
                                      std::shared_ptr<std::promise<T>> promise) {
    promise->set_value(co_await std::move(task));
  }

  // Runs `task` on a runtime worker and waits for its result.
  template <class T>
  T await(asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    asio::co_spawn(runtime_.context(1), fulfil(std::move(task), promise), asio::detached);
    return future.get();
  }

  void create_cache(const std::string& name, bool is_public) {
    database::cache::ActiveModel model;
    model.name = name;
    model.keypair = NixKeypair::generate(name)->export_keypair();
    model.is_public = is_public;
    model.store_dir = "/nix/store";
    model.priority = 41;
    model.upstream_cache_key_names = database::Json<std::vector<std::string>>{{}};
    model.created_at = database::sql::now_utc();
    auto id = await(database_->insert(model));
    ASSERT_TRUE(id.has_value()) << id.error().to_string();
  }

  std::string token(const std::string& pattern, bool push, std::string sub = "alice") {
    token::Token token = token::Token::create(sub, std::chrono::system_clock::now() + 1h);
    token::CachePermission& permission =
        token.get_or_insert_permission_mut(*CacheNamePattern::from_str(pattern));
    permission.pull = true;
    permission.push = push;
    return *token.encode(key_);
  }

  std::vector<Row> rows(std::string sql) {
    auto result = await(database_->query_all(std::move(sql)));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return result ? *result : std::vector<Row>{};
  }

  std::int64_t count(const std::string& sql) {
    auto result = rows(sql);
    if (result.empty()) return -1;
    return *result[0].get<std::int64_t>("n");
  }

  // The stored chunks of the (only) NAR, decompressed and joined in sequence order.
  std::string stored_nar() {
    std::string joined;
    for (const Row& row :
         rows("SELECT chunk.remote_file_id AS id, chunk.chunk_size AS size FROM "
              "chunkref JOIN chunk ON chunk.id = chunkref.chunk_id ORDER BY seq")) {
      std::string name = row.get<std::string>("id")->substr(6);
      joined += decode_zstd(read_file(directory_ / "storage" / name),
                            static_cast<std::size_t>(*row.get<std::int64_t>("size")));
    }
    return joined;
  }

  // The names of the stored chunk files.
  virtual std::vector<std::string> stored_files() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory_ / "storage")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Waits (up to 10 s) until `condition` holds.
  static bool eventually(const std::function<bool()>& condition) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  std::string head(const std::vector<std::pair<std::string, std::string>>& headers,
                   std::size_t content_length) {
    std::string raw = "PUT /_api/v1/upload-path HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
    raw += "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
    return raw;
  }

  Reply put(const std::vector<std::pair<std::string, std::string>>& headers,
            const std::string& body) {
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    std::string raw = head(headers, body.size()) + body;
    boost::system::error_code error;
    asio::write(socket, asio::buffer(raw), error);
    EXPECT_FALSE(error) << error.message();
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket, buffer, response, error);
    EXPECT_FALSE(error) << error.message();
    return Reply{static_cast<int>(response.result_int()), response.body()};
  }

  Reply upload(const std::string& nar, int path, const std::string& auth,
               std::optional<std::string> info = std::nullopt) {
    return put({{"Authorization", "Bearer " + auth},
                {std::string(kNarInfoHeader),
                 info.value_or(nar_info_json("main", store_path_hash(path), nar))}},
               nar);
  }

  // Ten uploads of one 2 MiB NAR at once, as ten store paths: one NAR row, each chunk stored
  // once, nine replies Deduplicated.
  void check_parallel_uploads_store_once() {
    const std::string nar = random_text(2 << 20, 12);
    const std::string auth = token("main", true);
    constexpr int kUploads = 10;
    std::vector<std::thread> clients;
    std::vector<Reply> replies(kUploads);
    for (int i = 0; i < kUploads; ++i) {
      clients.emplace_back([&, i] { replies[i] = upload(nar, i + 1, auth); });
    }
    for (auto& client : clients) client.join();
    int uploaded = 0;
    for (const Reply& reply : replies) {
      ASSERT_EQ(reply.status, 200) << reply.body;
      if (reply.body.starts_with(R"({"kind":"Uploaded")")) ++uploaded;
    }
    EXPECT_EQ(uploaded, 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM nar"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM object"), kUploads);
    const std::int64_t chunks = count("SELECT COUNT(*) AS n FROM chunk");
    EXPECT_GT(chunks, 16);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT chunk_hash) AS n FROM chunk"), chunks);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chunkref"), chunks);
    EXPECT_EQ(static_cast<std::int64_t>(stored_files().size()), chunks);
    EXPECT_TRUE(eventually([&] {
      return count("SELECT CAST(SUM(holders_count) AS BIGINT) AS n FROM nar") == 0 &&
             count("SELECT CAST(SUM(holders_count) AS BIGINT) AS n FROM chunk") == 0;
    }));
  }

  // Sends the head and `sent` body bytes of a larger declared body, then goes away.
  void abandon(const std::string& nar, std::size_t sent, int path) {
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    std::string raw =
        head({{"Authorization", "Bearer " + token("main", true)},
              {std::string(kNarInfoHeader), nar_info_json("main", store_path_hash(path), nar)}},
             nar.size()) +
        nar.substr(0, sent);
    boost::system::error_code error;
    asio::write(socket, asio::buffer(raw), error);
    std::this_thread::sleep_for(200ms);
    socket.shutdown(tcp::socket::shutdown_both, error);
    socket.close(error);
  }

  http::ServerOptions options_;
  // More blocking threads than the PostgreSQL pool has connections, as the server's runtime
  // has: with fewer, statements waiting on a transaction's row locks can take every thread
  // while that transaction waits for one to commit.
  Runtime runtime_{2, 12};
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  std::shared_ptr<log::Subscriber> previous_log_;
  std::filesystem::path directory_;
  token::Hs256Key key_{std::vector<std::uint8_t>{}};
  std::shared_ptr<StateInner> state_;
  std::optional<database::KelvorDatabase> database_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
};

TEST_P(UploadTest, SmallNarIsOneStoredChunk) {
  const std::string nar = random_text(10000, 1);
  Reply reply = upload(nar, 1, token("main", true));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto files = stored_files();
  ASSERT_EQ(files.size(), 1u);
  auto chunk_rows = rows("SELECT * FROM chunk");
  ASSERT_EQ(chunk_rows.size(), 1u);
  auto chunk = database::chunk::Model::from_query_result(chunk_rows[0], "");
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(reply.body,
            fmt::format(R"({{"kind":"Uploaded","file_size":{},"frac_deduplicated":null}})",
                        *chunk->file_size));
  EXPECT_EQ(chunk->state, database::ChunkState::Valid);
  EXPECT_EQ(chunk->compression, "zstd");
  EXPECT_EQ(chunk->chunk_size, 10000);
  EXPECT_EQ(chunk->chunk_hash, Hash::sha256_of(std::string_view(nar)).to_typed_base16());
  EXPECT_EQ(chunk->remote_file_id, "local:" + files[0]) << "the local reference names the file";
  const std::string stored = read_file(directory_ / "storage" / files[0]);
  EXPECT_EQ(static_cast<std::int64_t>(stored.size()), *chunk->file_size);
  EXPECT_EQ(chunk->file_hash, Hash::sha256_of(std::string_view(stored)).to_typed_base16());
  EXPECT_EQ(decode_zstd(stored, nar.size()), nar);

  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM nar WHERE state = 'V' AND num_chunks = 1 AND "
                  "nar_size = 10000"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chunkref WHERE seq = 0 AND chunk_id IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM object WHERE created_by = 'alice' AND system IS NULL"),
            1);
  // The hold taken by the upload is released after the reply.
  EXPECT_TRUE(eventually(
      [&] { return count("SELECT CAST(SUM(holders_count) AS BIGINT) AS n FROM chunk") == 0; }));
}

// A small NAR's new chunk becomes valid in the commit that writes the NAR's rows: when that
// commit fails, the chunk's row and file go with it. A valid chunk stored before is reused and
// held until the NAR's rows are committed.
TEST_P(UploadTest, SmallNarChunkIsValidOnlyWithItsNar) {
  const std::string auth = token("main", true);
  const std::string nar = random_text(10000, 31);
  ASSERT_TRUE(await(database_->execute("ALTER TABLE \"object\" RENAME TO \"object_away\"")));
  Reply failed = upload(nar, 1, auth);
  ASSERT_TRUE(await(database_->execute("ALTER TABLE \"object_away\" RENAME TO \"object\"")));
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(eventually(
      [&] { return count("SELECT COUNT(*) AS n FROM chunk") == 0 && stored_files().empty(); }));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM nar"), 0);
  EXPECT_EQ(log_->count("Error occurred - Cleaning up uploaded file and chunk entry"), 1u);

  Reply stored = upload(nar, 1, auth);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM hold"), 0);
  EXPECT_EQ(count("SELECT CAST(SUM(holders_count) AS BIGINT) AS n FROM chunk"), 0);

  // The NAR goes, its chunk stays valid and unreferenced; the next upload reuses it.
  ASSERT_TRUE(await(database_->execute("DELETE FROM \"object\"")));
  ASSERT_TRUE(await(database_->execute("DELETE FROM \"nar\"")));
  Reply reused = upload(nar, 2, auth);
  ASSERT_EQ(reused.status, 200) << reused.body;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chunk"), 1);
  EXPECT_EQ(stored_files().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM nar n JOIN chunkref r ON r.nar_id = n.id JOIN chunk c "
                  "ON c.id = r.chunk_id WHERE n.state = 'V'"),
            1);
  EXPECT_TRUE(eventually(
      [&] { return count("SELECT CAST(SUM(holders_count) AS BIGINT) AS n FROM chunk") == 0; }));
}

TEST_P(UploadTest, LargeNarIsChunkedAndDeduplicated) {
  const std::string nar = random_text(1 << 20, 2);
  Reply reply = upload(nar, 1, token("main", true));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::int64_t chunks = count("SELECT COUNT(*) AS n FROM chunk WHERE state = 'V'");
  EXPECT_GT(chunks, 16);
  EXPECT_EQ(static_cast<std::int64_t>(stored_files().size()), chunks);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM nar WHERE state = 'V' AND num_chunks = " +
                  std::to_string(chunks)),
            1);
  EXPECT_EQ(count("SELECT CAST(SUM(chunk_size) AS BIGINT) AS n FROM chunk"), 1 << 20);
  // References are numbered in body order.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chunkref WHERE seq >= 0 AND seq < " +
                  std::to_string(chunks)),
            chunks);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT seq) AS n FROM chunkref"), chunks);
  const std::int64_t file_size = count("SELECT CAST(SUM(file_size) AS BIGINT) AS n FROM chunk");
  EXPECT_EQ(
      reply.body,
      fmt::format(R"({{"kind":"Uploaded","file_size":{},"frac_deduplicated":0.0}})", file_size));
  // The chunks, joined in sequence order, are the NAR.
  EXPECT_TRUE(stored_nar() == nar);

  // The same NAR again, for another store path: linked, nothing stored.
  Reply again = upload(nar, 2, token("main", true));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, R"({"kind":"Deduplicated","frac_deduplicated":null})");
  EXPECT_EQ(static_cast<std::int64_t>(stored_files().size()), chunks);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM nar"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM object"), 2);

  // A NAR that differs near its end reuses the chunks before the change.
  std::string edited = nar;
  edited.replace(edited.size() - 1000, 4, "edit");
  Reply similar = upload(edited, 3, token("main", true));
  ASSERT_EQ(similar.status, 200) << similar.body;
  EXPECT_NE(similar.body.find(R"("frac_deduplicated":0.9)"), std::string::npos) << similar.body;
  EXPECT_LE(static_cast<std::int64_t>(stored_files().size()), chunks + 2);
  EXPECT_TRUE(eventually([&] {
    return count("SELECT CAST(SUM(holders_count) AS BIGINT) AS n FROM chunk") == 0 &&
           count("SELECT CAST(SUM(holders_count) AS BIGINT) AS n FROM nar") == 0;
  }));
}

// A chunk that occurs more than once in one NAR is stored once, however its tasks overlap:
// its repeats reference the same row and count as deduplicated, and the NAR reads back whole.
TEST_P(UploadTest, RepeatedChunksOfOneNarAreStoredOnce) {
  const std::string block = random_text(1 << 19, 13);
  const std::string nar = block + block + block + block;
  Reply reply = upload(nar, 1, token("main", true));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::int64_t chunks = count("SELECT COUNT(*) AS n FROM chunk");
  const std::int64_t references = count("SELECT COUNT(*) AS n FROM chunkref");
  EXPECT_GT(references, 2 * chunks);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT chunk_hash) AS n FROM chunk"), chunks);
  EXPECT_EQ(static_cast<std::int64_t>(stored_files().size()), chunks);
  EXPECT_EQ(reply.body.find(R"("frac_deduplicated":0.0)"), std::string::npos) << reply.body;
  EXPECT_TRUE(stored_nar() == nar);
  EXPECT_TRUE(eventually(
      [&] { return count("SELECT CAST(SUM(holders_count) AS BIGINT) AS n FROM chunk") == 0; }));
}

// However many chunks wait for their files, no more than ten chunks of one upload are being
// compressed at once, and the chunks still come back in body order.
TEST_P(UploadTest, AtMostTenChunksOfAnUploadCompressAtOnce) {
  reset_peak_chunks_compressing_for_test();
  const std::string nar = random_text(8 << 20, 21);
  Reply reply = upload(nar, 1, token("main", true));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_GT(count("SELECT COUNT(*) AS n FROM chunk"),
            static_cast<std::int64_t>(4 * kConcurrentChunkUploads));
  EXPECT_GE(peak_chunks_compressing_for_test(), 1u);
  EXPECT_LE(peak_chunks_compressing_for_test(), kConcurrentChunkUploads);
  EXPECT_TRUE(stored_nar() == nar);
}

// A store path uploaded again in the same cache keeps one object, which names the NAR of the
// last upload, whichever road that upload took: a new small NAR, a new chunked NAR or a NAR
// already stored.
TEST_P(UploadTest, UploadAgainReplacesTheObjectOfTheStorePath) {
  const std::string auth = token("main", true);
  const std::string first = random_text(10000, 40);
  const std::string chunked = random_text(200 * 1024, 41);
  const std::string small = random_text(7000, 42);
  struct Case {
    const std::string* nar;
    std::string road;
  } cases[] = {{&first, "Uploaded"},
               {&chunked, "Uploaded"},
               {&small, "Uploaded"},
               {&first, "Deduplicated"},
               {&chunked, "Deduplicated"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road + " " + std::to_string(c.nar->size()));
    Reply reply = upload(*c.nar, 1, auth);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.body.starts_with(R"({"kind":")" + c.road + "\"")) << reply.body;
    auto objects = rows(
        "SELECT nar.nar_hash AS hash, object.store_path AS path FROM object JOIN nar ON nar.id = "
        "object.nar_id WHERE object.store_path_hash = '" +
        store_path_hash(1) + "'");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(*objects[0].get<std::string>("hash"),
              Hash::sha256_of(std::string_view(*c.nar)).to_typed_base16());
  }
  // The other caches' objects of the same store path are not touched.
  Reply other =
      put({{"Authorization", "Bearer " + token("*", true)},
           {std::string(kNarInfoHeader), nar_info_json("other", store_path_hash(1), small)}},
          small);
  ASSERT_EQ(other.status, 200) << other.body;
  ASSERT_EQ(upload(first, 1, auth).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM object"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM nar"), 3);
  EXPECT_TRUE(eventually([&] {
    return count("SELECT CAST(SUM(holders_count) AS BIGINT) AS n FROM chunk") == 0 &&
           count("SELECT CAST(SUM(holders_count) AS BIGINT) AS n FROM nar") == 0;
  }));
}

// A new chunk repairs the references that lost a chunk of its hash and compression, in the
// commit that makes it valid, also when that commit writes a small NAR's rows.
TEST_P(UploadTest, NewChunkRepairsReferencesThatLostTheirChunk) {
  const std::string auth = token("main", true);
  const std::string holder = random_text(9000, 43);
  ASSERT_EQ(upload(holder, 1, auth).status, 200);
  const std::string nar = random_text(9000, 44);
  const std::string hash = Hash::sha256_of(std::string_view(nar)).to_typed_base16();
  struct Lost {
    int seq;
    std::string compression;
    bool repaired;
  } lost[] = {{1, "zstd", true}, {2, "zstd", true}, {3, "xz", false}};
  for (const Lost& l : lost) {
    ASSERT_TRUE(await(database_->execute(
        "INSERT INTO \"chunkref\" (\"nar_id\", \"seq\", \"chunk_id\", \"chunk_hash\", "
        "\"compression\") SELECT \"nar\".\"id\", $1, NULL, $2, $3 FROM \"nar\"",
        std::vector<Value>{Value(std::int64_t{l.seq}), Value(hash), Value(l.compression)})));
  }
  log_->clear();
  Reply reply = upload(nar, 2, auth);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::int64_t chunk_id =
      count("SELECT chunk.id AS n FROM chunk WHERE chunk.state = 'V' AND chunk.chunk_hash = '" +
            hash + "'");
  ASSERT_GT(chunk_id, 0);
  for (const Lost& l : lost) {
    SCOPED_TRACE(l.seq);
    auto found = rows("SELECT chunk_id FROM chunkref WHERE seq = " + std::to_string(l.seq));
    ASSERT_EQ(found.size(), 1u);
    auto id = found[0].get<std::optional<std::int64_t>>("chunk_id");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, l.repaired ? std::optional<std::int64_t>(chunk_id) : std::nullopt);
  }
  EXPECT_EQ(log_->count("Repaired 2 chunkrefs"), 1u);
  // The NAR's own reference names the new chunk as well.
  EXPECT_EQ(
      count("SELECT COUNT(*) AS n FROM chunkref WHERE chunk_id = " + std::to_string(chunk_id)), 3);
}

// A NAR whose chunks were all lost is stored anew: the new chunks of the upload, made valid
// however many at a time, each repair the lost references of their own hash and hold their
// rows until the NAR is committed; the old NAR reads back whole through the new chunks.
TEST_P(UploadTest, NewChunksOfOneUploadRepairEachTheirOwnLostReferences) {
  const std::string auth = token("main", true);
  const std::string nar = random_text(1 << 19, 46);
  ASSERT_EQ(upload(nar, 1, auth).status, 200);
  const std::int64_t chunks = count("SELECT COUNT(*) AS n FROM chunk");
  ASSERT_GT(chunks, 8);
  ASSERT_EQ(count("SELECT COUNT(DISTINCT chunk_hash) AS n FROM chunk"), chunks);
  ASSERT_TRUE(await(database_->execute("DELETE FROM \"chunk\"")));
  ASSERT_EQ(count("SELECT COUNT(*) AS n FROM chunkref WHERE chunk_id IS NULL"), chunks);
  log_->clear();

  Reply reply = upload(nar, 2, auth);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chunk WHERE state = 'V'"), chunks);
  EXPECT_EQ(log_->count("Repaired 1 chunkrefs"), static_cast<std::size_t>(chunks));
  // Every reference, old and new, names a valid chunk of its own hash.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chunkref JOIN chunk ON chunk.id = chunkref.chunk_id "
                  "WHERE chunk.chunk_hash = chunkref.chunk_hash AND chunk.state = 'V'"),
            2 * chunks);
  std::string old_nar;
  for (const Row& row :
       rows("SELECT chunk.remote_file_id AS id, chunk.chunk_size AS size FROM object JOIN "
            "chunkref ON chunkref.nar_id = object.nar_id JOIN chunk ON chunk.id = "
            "chunkref.chunk_id WHERE object.store_path_hash = '" +
            store_path_hash(1) + "' ORDER BY chunkref.seq")) {
    old_nar +=
        decode_zstd(read_file(directory_ / "storage" / row.get<std::string>("id")->substr(6)),
                    static_cast<std::size_t>(*row.get<std::int64_t>("size")));
  }
  EXPECT_TRUE(old_nar == nar);
  EXPECT_EQ(count("SELECT CAST(SUM(holders_count) AS BIGINT) AS n FROM chunk"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM hold"), 0);
}

// Uploads running at once that share chunks: each may find the other's valid chunk or store
// its own copy, but every upload succeeds, reads back whole, and leaves no pending row and no
// hold.
TEST_P(UploadTest, ConcurrentUploadsSharingChunksAllReadBack) {
  const std::string shared = random_text(256 * 1024, 45);
  const std::string auth = token("main", true);
  constexpr int kUploads = 8;
  std::vector<std::string> nars;
  for (int i = 0; i < kUploads; ++i) nars.push_back(shared + random_text(20000, 50 + i));
  std::vector<Reply> replies(kUploads);
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i) {
    clients.emplace_back([&, i] { replies[i] = upload(nars[i], i + 1, auth); });
  }
  for (auto& client : clients) client.join();
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replies[i].status, 200) << replies[i].body;
    std::string joined;
    for (const Row& row :
         rows("SELECT chunk.remote_file_id AS id, chunk.chunk_size AS size FROM object JOIN "
              "chunkref ON chunkref.nar_id = object.nar_id JOIN chunk ON chunk.id = "
              "chunkref.chunk_id WHERE object.store_path_hash = '" +
              store_path_hash(i + 1) + "' ORDER BY chunkref.seq")) {
      joined +=
          decode_zstd(read_file(directory_ / "storage" / row.get<std::string>("id")->substr(6)),
                      static_cast<std::size_t>(*row.get<std::int64_t>("size")));
    }
    EXPECT_TRUE(joined == nars[i]);
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chunk WHERE state <> 'V'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chunkref WHERE chunk_id IS NULL"), 0);
  EXPECT_EQ(static_cast<std::int64_t>(stored_files().size()),
            count("SELECT COUNT(*) AS n FROM chunk"));
  EXPECT_TRUE(eventually([&] {
    return count("SELECT CAST(SUM(holders_count) AS BIGINT) AS n FROM chunk") == 0 &&
           count("SELECT COUNT(*) AS n FROM hold") == 0;
  }));
}

// Every chunk of a chunked upload is registered and made valid from a task of its own, after
// compression and storage on the blocking pool, in transactions that may carry the work of
// other uploads as well: each of those statements still shows the request and the handler it
// works for. The reference rows are written with the NAR's own final statements.
TEST_P(UploadTest, ChunkTasksLogInsideTheRequestAndHandlerSpans) {
  const std::string nar = random_text(1 << 19, 4);
  log_->clear();  // the fixture's migrations
  Reply reply = upload(nar, 1, token("main", true));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::int64_t chunks = count("SELECT COUNT(*) AS n FROM chunkref");
  ASSERT_GT(chunks, 4);
  const std::string handler =
      "request{method=PUT uri=/_api/v1/upload-path version=HTTP/1.1}/upload_path";
  const std::vector<std::string> per_chunk(static_cast<std::size_t>(chunks), handler);
  if (GetParam() == database::sql::Engine::Postgres) {
    // Each registering statement (with the lookup) and each validating one (with the repair
    // of references and the new chunks' own reference rows) works for the chunks that reached
    // it meanwhile.
    for (const std::string statement :
         {"WITH \"input\" (\"kelvor_n\", ", "WITH \"input\" AS (SELECT * FROM UNNEST("}) {
      SCOPED_TRACE(statement);
      const std::vector<std::string> spans = log_->spans_of(statement);
      ASSERT_GE(spans.size(), 1u);
      EXPECT_LE(spans.size(), per_chunk.size());
      EXPECT_EQ(spans, std::vector<std::string>(spans.size(), handler));
    }
    // None was refused and made again chunk by chunk.
    EXPECT_TRUE(log_->spans_of("WITH \"locked\" AS (UPDATE \"chunk\" SET").empty());
    EXPECT_TRUE(log_->spans_of("WITH \"valid\" AS (UPDATE \"chunk\" SET").empty());
    // Every chunk is new and distinct: no reference row needed a statement of its own.
    EXPECT_TRUE(log_->spans_of("INSERT INTO \"chunkref\"").empty());
  } else {
    EXPECT_EQ(log_->spans_of("INSERT INTO \"chunk\" ("), per_chunk);
    EXPECT_EQ(log_->spans_of("UPDATE \"chunk\" SET \"state\""), per_chunk);
    // The final transaction writes the reference rows.
    EXPECT_EQ(log_->spans_of("INSERT INTO \"chunkref\""), std::vector<std::string>{handler});
  }
}

TEST_P(UploadTest, DeduplicationNeedsProofOfPossession) {
  const std::string nar = random_text(5000, 3);
  ASSERT_EQ(upload(nar, 1, token("main", true)).status, 200);
  struct Case {
    std::string body;
    int status;
  } cases[] = {{nar + "x", 400}, {nar.substr(1), 400}, {nar, 200}};
  for (const auto& c : cases) {
    Reply reply =
        upload(c.body, 2, token("main", true), nar_info_json("main", store_path_hash(2), nar));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 400) {
      EXPECT_EQ(
          reply.body,
          R"({"code":400,"error":"RequestError","message":"General request error: Bad NAR Hash or Size"})");
      EXPECT_EQ(count("SELECT COUNT(*) AS n FROM object"), 1);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM object"), 2);
  EXPECT_EQ(stored_files().size(), 1u);
}

TEST_P(UploadTest, HashMismatchLeavesNothingBehind) {
  // Unchunked: the chunk is stored, then refused, and its file and row are removed.
  const std::string small = random_text(3000, 4);
  Reply unchunked =
      upload(small, 1, token("main", true),
             nar_info_json("main", store_path_hash(1), small,
                           Hash::sha256_of(std::string_view("other")).to_typed_base16()));
  EXPECT_EQ(unchunked.status, 400);
  EXPECT_EQ(
      unchunked.body,
      R"({"code":400,"error":"RequestError","message":"General request error: Bad chunk hash or size"})");
  EXPECT_TRUE(eventually(
      [&] { return count("SELECT COUNT(*) AS n FROM chunk") == 0 && stored_files().empty(); }));
  EXPECT_EQ(log_->count("Error occurred - Cleaning up uploaded file and chunk entry"), 1u);

  // Chunked: the pending NAR row is removed; chunks stored meanwhile stay valid, unreferenced.
  const std::string large = random_text(300000, 5);
  Reply chunked =
      upload(large, 2, token("main", true),
             nar_info_json("main", store_path_hash(2), large,
                           Hash::sha256_of(std::string_view("other")).to_typed_base16()));
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(
      chunked.body,
      R"({"code":400,"error":"RequestError","message":"General request error: Bad NAR Hash or Size"})");
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) AS n FROM nar") == 0; }));
  EXPECT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) AS n FROM chunk WHERE state <> 'V'") == 0 &&
           count("SELECT COUNT(*) AS n FROM chunkref") == 0;
  }));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM object"), 0);
  EXPECT_EQ(log_->count("Error occurred - Cleaning up NAR entry"), 1u);
}

TEST_P(UploadTest, AbandonedUploadsAreCleanedUp) {
  const std::string large = random_text(1 << 20, 6);
  abandon(large, 400000, 1);
  EXPECT_TRUE(
      eventually([&] { return log_->count("Error occurred - Cleaning up NAR entry") == 1; }));
  // Reference rows written while the NAR was pending go with it.
  EXPECT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) AS n FROM nar") == 0 &&
           count("SELECT COUNT(*) AS n FROM chunk WHERE state <> 'V'") == 0 &&
           count("SELECT COUNT(*) AS n FROM chunkref") == 0;
  }));

  const std::string small = random_text(60000, 7);
  const std::size_t files_before = stored_files().size();
  abandon(small, 30000, 2);
  EXPECT_TRUE(eventually([&] {
    return log_->count("Error occurred - Cleaning up uploaded file and chunk entry") == 1;
  }));
  EXPECT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) AS n FROM chunk WHERE state <> 'V'") == 0 &&
           stored_files().size() == files_before;
  }));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM object"), 0);
}

TEST_P(UploadTest, PreambleForm) {
  const std::string nar = random_text(2000, 8);
  // Spaces may follow the record inside the announced length; the info header is ignored.
  const std::string preamble = nar_info_json("main", store_path_hash(1), nar) + "   ";
  Reply reply = put({{"Authorization", "Bearer " + token("main", true)},
                     {std::string(kNarInfoPreambleSizeHeader), std::to_string(preamble.size())},
                     {std::string(kNarInfoHeader), "not json"}},
                    preamble + nar);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM nar WHERE nar_size = 2000"), 1);

  auto message = [](std::string text) {
    return R"({"code":400,"error":"RequestError","message":"General request error: )" + text +
           R"("})";
  };
  const std::string auth = "Bearer " + token("main", true);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string reply;
  } cases[] = {
      {{{"Authorization", auth}}, nar, message("X-Kelvor-Nar-Info must be set")},
      {{{"Authorization", auth}, {std::string(kNarInfoPreambleSizeHeader), "1048577"}},
       nar,
       message("Upload info is too large")},
      {{{"Authorization", auth}, {std::string(kNarInfoPreambleSizeHeader), "-5"}},
       nar,
       message("X-Kelvor-Nar-Info-Preamble-Size must be a valid unsigned integer")},
      {{{"Authorization", auth},
        {std::string(kNarInfoPreambleSizeHeader), std::to_string(preamble.size() + 10)}},
       preamble,
       message("Upload info doesn't match specified size")},
  };
  for (const auto& c : cases) {
    Reply refused = put(c.headers, c.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, c.reply);
  }
  // A JSON reader error names the problem.
  Reply bad =
      put({{"Authorization", auth}, {std::string(kNarInfoHeader), "{\"cache\":\"main\"}"}}, nar);
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("General request error: "), std::string::npos) << bad.body;
  EXPECT_NE(bad.body.find("missing field"), std::string::npos) << bad.body;
}

TEST_P(UploadTest, PushPermissionIsRequired) {
  const std::string nar = random_text(1000, 9);
  Reply pull_only = upload(nar, 1, token("main", false));
  EXPECT_EQ(pull_only.status, 403);
  EXPECT_EQ(
      pull_only.body,
      R"({"code":403,"error":"AccessError","message":"Access error: User does not have permission to complete this action."})");
  Reply other_cache = upload(nar, 1, token("other", true));
  EXPECT_EQ(other_cache.status, 401);
  Reply anonymous =
      put({{std::string(kNarInfoHeader), nar_info_json("main", store_path_hash(1), nar)}}, nar);
  EXPECT_EQ(anonymous.status, 401);
  Reply missing_cache =
      upload(nar, 1, token("*", true), nar_info_json("nosuch", store_path_hash(1), nar));
  EXPECT_EQ(missing_cache.status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM nar"), 0);
  EXPECT_TRUE(stored_files().empty());
}

// The text fields of a NAR info, written as JSON by info_with().
struct TextFields {
  TextFields(std::string store_path, std::vector<std::string> references = {},
             std::optional<std::string> system = "x86_64-linux",
             std::optional<std::string> deriver = std::nullopt, std::vector<std::string> sigs = {},
             std::optional<std::string> ca = std::nullopt)
      : store_path(std::move(store_path)),
        references(std::move(references)),
        system(std::move(system)),
        deriver(std::move(deriver)),
        sigs(std::move(sigs)),
        ca(std::move(ca)) {}

  std::string store_path;
  std::vector<std::string> references;
  std::optional<std::string> system;
  std::optional<std::string> deriver;
  std::vector<std::string> sigs;
  std::optional<std::string> ca;
};

std::string json_text(const std::optional<std::string>& value) {
  return value ? json::to_string(*value) : "null";
}

std::string info_with(const std::string& path_hash, const std::string& nar, const TextFields& f) {
  return fmt::format(
      R"({{"cache":"main","store_path_hash":"{}","store_path":{},"references":{},"system":{},)"
      R"("deriver":{},"sigs":{},"ca":{},"nar_hash":"{}","nar_size":{}}})",
      path_hash, json::to_string(f.store_path), json::to_string(f.references), json_text(f.system),
      json_text(f.deriver), json::to_string(f.sigs), json_text(f.ca),
      Hash::sha256_of(std::string_view(nar)).to_typed_base16(), nar.size());
}

// Text a narinfo line cannot carry, or that Nix cannot read as a store path, is refused
// before anything is stored; the upload is never reported present.
TEST_P(UploadTest, TextThatBreaksTheNarInfoIsRefusedAtTheDoor) {
  const std::string hash = store_path_hash(1);
  const std::string path = "/nix/store/" + hash + "-test";
  const std::string ref = store_path_hash(2) + "-dep";
  const std::string control = "must not contain control characters";
  const std::string name_form = "32 base-32 characters, \"-\" and a name";
  const std::string store_path_form =
      "store_path must be the cache's store directory, \"/\" and a store path name that begins "
      "with store_path_hash";
  struct Case {
    const char* name;
    TextFields fields;
    std::string message;
  } cases[] = {
      {"store_path LF", {path + "\nSig: x"}, "store_path " + control},
      {"store_path CR", {path + "\r"}, "store_path " + control},
      {"store_path NUL", {path + std::string(1, '\0')}, "store_path " + control},
      {"store_path ESC", {path + "\x1b[31m"}, "store_path " + control},
      {"store_path DEL", {path + "\x7f"}, "store_path " + control},
      {"references LF", {path, {ref, ref + "\nSig: x"}}, "references " + control},
      {"system TAB", {path, {}, "x86_64\tlinux"}, "system " + control},
      {"deriver ESC",
       {path, {}, std::nullopt, store_path_hash(3) + "-x.drv\x1b"},
       "deriver " + control},
      {"sigs CR", {path, {}, std::nullopt, std::nullopt, {"k:c2ln\r"}}, "sigs " + control},
      {"ca NUL",
       {path, {}, std::nullopt, std::nullopt, {}, "fixed:r:sha256:" + std::string(1, '\0')},
       "ca " + control},
      {"reference with a directory",
       {path, {"/nix/store/" + ref}},
       "references must be store path names: " + name_form},
      {"reference without a name",
       {path, {store_path_hash(2)}},
       "references must be store path names: " + name_form},
      {"reference with a space",
       {path, {ref + " x"}},
       "references must be store path names: " + name_form},
      {"empty reference", {path, {""}}, "references must be store path names: " + name_form},
      {"deriver with a bad hash",
       {path, {}, std::nullopt, "e" + ref.substr(1) + ".drv"},
       "deriver must be a store path name: " + name_form},
      {"store_path elsewhere", {"/opt/store/" + hash + "-test"}, store_path_form},
      {"store_path under the store directory's parent",
       {"/nix/" + hash + "-test"},
       store_path_form},
      {"store_path named after another hash",
       {"/nix/store/" + store_path_hash(9) + "-test"},
       store_path_form},
      {"store_path without a name", {"/nix/store/" + hash}, store_path_form},
      {"store_path one level deeper", {"/nix/store/" + hash + "-test/bin"}, store_path_form},
      {"store_path with a doubled slash", {"/nix/store//" + hash + "-test"}, store_path_form},
      {"store_path the store directory", {"/nix/store"}, store_path_form},
  };
  const std::string nar = random_text(3000, 11);
  const std::string auth = "Bearer " + token("main", true);
  // Sent as a preamble: an HTTP header could not carry some of these bytes at all.
  auto send = [&](const TextFields& fields) {
    const std::string preamble = info_with(hash, nar, fields);
    return put({{"Authorization", auth},
                {std::string(kNarInfoPreambleSizeHeader), std::to_string(preamble.size())}},
               preamble + nar);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply refused = send(c.fields);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"code":400,"error":"RequestError","message":"General request )"
                            R"(error: )" +
                                json::to_string(c.message).substr(1) + "}");
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM nar"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chunk"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM object"), 0);
  EXPECT_TRUE(stored_files().empty());

  // What the narinfo can carry is still taken as it comes.
  TextFields accepted{"/nix/store/" + hash + "-a+b-1.0_x?y=z",
                      {store_path_hash(3) + "-b", store_path_hash(2) + "-a"},
                      "any system",
                      store_path_hash(4) + "-x.drv",
                      {"anything: at all"},
                      "text:sha256:anything"};
  Reply stored = send(accepted);
  EXPECT_EQ(stored.status, 200) << stored.body;
}

// Parallel pushes of one NAR within the process store it once: the first stores it, the
// others wait for it and are deduplicated.
TEST_P(UploadTest, ParallelUploadsOfOneNarStoreItOnce) { check_parallel_uploads_store_once(); }

// Delivers its data, then waits until the operation is cancelled.
class StallingReader final : public AsyncRead {
 public:
  StallingReader(std::string data, std::shared_ptr<std::atomic<bool>> stalled)
      : data_(std::move(data)), stalled_(std::move(stalled)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    std::size_t count = std::min(buffer.size(), data_.size() - offset_);
    if (count == 0) {
      *stalled_ = true;
      asio::steady_timer forever(co_await asio::this_coro::executor);
      forever.expires_at(asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
    }
    std::memcpy(buffer.data(), data_.data() + offset_, count);
    offset_ += count;
    co_return count;
  }

 private:
  std::string data_;
  std::shared_ptr<std::atomic<bool>> stalled_;
  std::size_t offset_ = 0;
};

// An upload whose processing is dropped midway (as when the client goes away) runs its cleanup.
TEST_P(UploadTest, DroppedUploadRunsItsCleanup) {
  struct Case {
    std::size_t size;
    std::string pending_sql;
    std::string warning;
  } cases[] = {
      {1 << 20, "SELECT COUNT(*) AS n FROM nar WHERE state = 'P'",
       "Error occurred - Cleaning up NAR entry"},
      {30000, "SELECT COUNT(*) AS n FROM chunk WHERE state = 'P'",
       "Error occurred - Cleaning up uploaded file and chunk entry"},
  };
  auto cache = await(database_->find_cache(std::string("main")));
  ASSERT_TRUE(cache.has_value());
  int path = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string nar = random_text(c.size, 11);
    auto info =
        json::from_str<UploadPathNarInfo>(nar_info_json("main", store_path_hash(path++), nar));
    ASSERT_TRUE(info.has_value());
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    asio::co_spawn(
        runtime_.context(0),
        upload_path_new(std::nullopt, *cache, *info,
                        std::make_unique<StallingReader>(nar.substr(0, c.size / 2), stalled),
                        *database_, state_),
        asio::bind_cancellation_slot(signal.slot(),
                                     [&finished](std::exception_ptr, auto) { finished = true; }));
    // Dropped while it waits for more of the body, the pending row written.
    ASSERT_TRUE(eventually([&] { return stalled->load(); }));
    ASSERT_EQ(count(c.pending_sql), 1);
    asio::post(runtime_.context(0), [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    EXPECT_TRUE(eventually([&] { return log_->count(c.warning) == 1; }));
    EXPECT_TRUE(eventually([&] { return count(c.pending_sql) == 0; }));
    // Chunk tasks of a dropped chunked upload run to their end on their own.
    EXPECT_TRUE(eventually(
        [&] { return count("SELECT COUNT(*) AS n FROM chunk WHERE state = 'P'") == 0; }));
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM object"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM nar"), 0);
}

// The statement of the task that keeps a pool busy in the tests below.
constexpr std::string_view kBusyStatement = "SELECT 'busy'";

// Tells `on_statement` about every statement before running it on the real connection.
class ObservedConnection final : public database::sql::Connection {
 public:
  ObservedConnection(std::unique_ptr<database::sql::Connection> inner,
                     std::function<void(std::string_view)> on_statement)
      : inner_(std::move(inner)), on_statement_(std::move(on_statement)) {}
  database::sql::Engine engine() const override { return inner_->engine(); }
  bool is_broken() const override { return Connection::is_broken() || inner_->is_broken(); }
  Result<database::sql::ExecResult, database::sql::Error> execute(
      std::string_view sql, std::span<const Value> params) override {
    on_statement_(sql);
    return inner_->execute(sql, params);
  }
  Result<std::vector<Row>, database::sql::Error> query(std::string_view sql,
                                                       std::span<const Value> params) override {
    on_statement_(sql);
    return inner_->query(sql, params);
  }

 private:
  std::unique_ptr<database::sql::Connection> inner_;
  std::function<void(std::string_view)> on_statement_;
};

// Cancels an operation running on `context` when the chosen statement starts (statements of
// the busy task do not count): the cancellation is posted before the statement runs, so it
// lands while the operation waits for it.
class StatementCancelPlan {
 public:
  StatementCancelPlan(asio::io_context& context, int at) : context_(context), at_(at) {}
  asio::cancellation_signal& signal() { return *signal_; }
  std::shared_ptr<asio::cancellation_signal> shared_signal() const { return signal_; }
  void on_statement(std::string_view sql) {
    if (sql == kBusyStatement) return;
    std::lock_guard lock(mutex_);
    if (statements_++ != at_) return;
    asio::post(context_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }
  // Stops counting; returns whether the chosen statement was reached.
  bool disarm() {
    std::lock_guard lock(mutex_);
    bool reached = statements_ > at_;
    at_ = -1;
    return reached;
  }

 private:
  asio::io_context& context_;
  std::shared_ptr<asio::cancellation_signal> signal_ =
      std::make_shared<asio::cancellation_signal>();
  std::mutex mutex_;
  int at_;
  int statements_ = 0;
};

// Keeps the pool's connection busy with its own statements until `stop` is set.
asio::awaitable<void> keep_pool_busy(database::KelvorDatabase database,
                                     std::shared_ptr<std::atomic<bool>> stop,
                                     std::shared_ptr<std::atomic<bool>> stopped) {
  while (!*stop) static_cast<void>(co_await database.query_all(std::string(kBusyStatement)));
  *stopped = true;
}

asio::awaitable<void> cancel_after(std::shared_ptr<asio::cancellation_signal> signal,
                                   std::chrono::microseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  signal->emit(asio::cancellation_type::terminal);
}

// An upload dropped at any point, from the first lookup on (so also between writing its
// pending row and reading the body), runs its cleanup and leaves its pool serving. It is
// dropped at each of its statements in turn, then at growing delays while another user keeps
// the pool's only connection busy, so that it is also dropped while waiting for that
// connection or just as it is handed over.
TEST_P(UploadTest, UploadDroppedAtAnyPointRunsItsCleanupAndFreesThePool) {
  enum class Mode { AtStatement, AfterDelayContended };
  struct Case {
    std::size_t size;
    int max_points;
    std::string pending_sql;
  } cases[] = {
      {30000, 40, "SELECT COUNT(*) AS n FROM chunk WHERE state = 'P'"},
      {1 << 20, 12, "SELECT COUNT(*) AS n FROM nar WHERE state = 'P'"},
  };
  auto cache = await(database_->find_cache(std::string("main")));
  ASSERT_TRUE(cache.has_value());
  int path = 100;
  for (const auto& c : cases) {
    for (Mode mode : {Mode::AtStatement, Mode::AfterDelayContended}) {
      for (int point = 0; point < c.max_points; ++point) {
        SCOPED_TRACE(::testing::Message()
                     << c.size << (mode == Mode::AtStatement ? " at statement " : " after delay ")
                     << point);
        const std::string nar = random_text(c.size, static_cast<std::uint32_t>(path));
        auto info =
            json::from_str<UploadPathNarInfo>(nar_info_json("main", store_path_hash(path++), nar));
        ASSERT_TRUE(info.has_value());
        auto plan = std::make_shared<StatementCancelPlan>(runtime_.context(0),
                                                          mode == Mode::AtStatement ? point : -1);
        std::string database_url = url();
        database::sql::Pool::Connector connector =
            [database_url,
             plan]() -> Result<std::unique_ptr<database::sql::Connection>, database::sql::Error> {
          auto inner = database::sql::open_connection(database_url);
          if (!inner) return unexpected(std::move(inner).error());
          return std::unique_ptr<database::sql::Connection>(std::make_unique<ObservedConnection>(
              std::move(*inner), [plan](std::string_view sql) { plan->on_statement(sql); }));
        };
        database::sql::PoolOptions options = database::sql::default_pool_options(engine());
        options.acquire_timeout = 3s;  // a lost connection shows as a time-out, not a hang
        auto pool = await(database::sql::Pool::open(engine(), connector, options));
        ASSERT_TRUE(pool.has_value());
        database::KelvorDatabase observed(*pool);
        auto stop_busy = std::make_shared<std::atomic<bool>>(false);
        auto busy_stopped = std::make_shared<std::atomic<bool>>(true);
        if (mode == Mode::AfterDelayContended) {
          *busy_stopped = false;
          asio::co_spawn(runtime_.context(1), keep_pool_busy(observed, stop_busy, busy_stopped),
                         asio::detached);
        }
        auto stalled = std::make_shared<std::atomic<bool>>(false);
        std::atomic<bool> finished{false};
        asio::co_spawn(
            runtime_.context(0),
            upload_path_new(std::nullopt, *cache, *info,
                            std::make_unique<StallingReader>(nar.substr(0, c.size / 2), stalled),
                            observed, state_),
            asio::bind_cancellation_slot(
                plan->signal().slot(), [&finished](std::exception_ptr, auto) { finished = true; }));
        if (mode == Mode::AfterDelayContended) {
          asio::co_spawn(
              runtime_.context(0),
              cancel_after(plan->shared_signal(), std::chrono::microseconds(300 * point)),
              asio::detached);
        }
        ASSERT_TRUE(eventually([&] { return finished.load() || stalled->load(); }));
        bool reached = plan->disarm() || mode == Mode::AfterDelayContended;
        if (!finished) {
          // It got as far as the body: drop it while it waits for more.
          asio::post(runtime_.context(0),
                     [plan] { plan->signal().emit(asio::cancellation_type::terminal); });
        }
        ASSERT_TRUE(eventually([&] { return finished.load(); }));
        *stop_busy = true;
        ASSERT_TRUE(eventually([&] { return busy_stopped->load(); }));
        EXPECT_TRUE(eventually([&] { return count(c.pending_sql) == 0; }));
        auto served = await(observed.execute("SELECT 1"));
        EXPECT_TRUE(served.has_value()) << served.error().to_string();
        if (::testing::Test::HasFailure() || !reached) break;
      }
    }
  }
}

// Without proof of possession a known NAR is linked without reading the body.
class UploadWithoutProofTest : public UploadTest {
 protected:
  void configure(Config& config) override { config.require_proof_of_possession = false; }
};

TEST_P(UploadWithoutProofTest, EmptyBodyIsEnoughForAKnownNar) {
  const std::string nar = random_text(1000, 10);
  ASSERT_EQ(upload(nar, 1, token("main", true)).status, 200);
  Reply linked = upload("", 2, token("main", true), nar_info_json("main", store_path_hash(2), nar));
  EXPECT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.body, R"({"kind":"Deduplicated","frac_deduplicated":null})");
}

// Chunks as small as the cutter allows, so that a NAR of a few MiB has tens of thousands.
// Database and storage live in memory (/dev/shm): the test is about holds, and tens of
// thousands of durable commits would only make it slow.
class ManyChunksUploadTest : public UploadTest {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
    if (previous != nullptr) previous_tmpdir_ = previous;
    if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    UploadTest::SetUp();
  }
  void TearDown() override {
    UploadTest::TearDown();
    if (previous_tmpdir_) {
      ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  void configure(Config& config) override { config.chunking = ChunkingConfig{1024, 64, 256, 1024}; }
  std::optional<std::string> previous_tmpdir_;
};

TEST_P(ManyChunksUploadTest, EveryHoldIsReleasedBeforeTheReplyInAFewStatements) {
  // A block repeated many times: most chunks recur, each held once per occurrence.
  const std::string block = random_text(48 * 1024, 12);
  std::string nar;
  for (int i = 0; i < 130; ++i) nar += block;
  Reply reply = upload(nar, 1, token("main", true));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_GT(count("SELECT num_chunks AS n FROM nar WHERE state = 'V'"), 20000);
  // Released before the reply, not eventually.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chunk WHERE holders_count <> 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM nar WHERE holders_count <> 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM hold"), 0);
  EXPECT_EQ(log_->count_containing("Failed to decrement holders count"), 0u);
  EXPECT_LE(log_->count_containing("SET \"holders_count\" = \"chunk\".\"holders_count\" -"), 1u);
  EXPECT_EQ(log_->count_containing("\"holders_count\" - 1 WHERE"), 0u)
      << "holds released one by one";

  // The same NAR into another cache: deduplicated, its one NAR hold released as well.
  Reply again = upload(nar, 2, token("main", true));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(count("SELECT CAST(SUM(holders_count) AS BIGINT) AS n FROM nar"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, ManyChunksUploadTest,
                         ::testing::Values(database::sql::Engine::Sqlite),
                         database::testing::engine_name);

// On SQLite, whose pool has one connection that a test can hold.
class UploadOneConnectionTest : public UploadTest {};

// A request waiting for the database when its client goes away is cancelled quietly: no
// pool time-out, no 500.
TEST_P(UploadOneConnectionTest, RequestCancelledWhileWaitingForTheDatabaseIsNotAnError) {
  auto held = await(database_->pool()->acquire());
  ASSERT_TRUE(held.has_value());
  {
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    std::string raw =
        "GET /main/nix-cache-info HTTP/1.1\r\nHost: localhost\r\nAuthorization: "
        "Bearer " +
        token("main", false) + "\r\n\r\n";
    asio::write(socket, asio::buffer(raw));
    std::this_thread::sleep_for(300ms);  // now queued for the only connection
    socket.close();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log_->count_containing("pool timed out"), 0u);
  EXPECT_EQ(log_->count("response failed"), 0u);
  *held = database::sql::PooledConnection();
  Reply after = put({{"Authorization", "Bearer " + token("main", true)},
                     {std::string(kNarInfoHeader), nar_info_json("main", store_path_hash(1), "x")}},
                    "x");
  EXPECT_EQ(after.status, 200) << after.body;
}

// A small budget and a short time limit for bodies held in memory.
class UploadBufferingTest : public UploadTest {
 protected:
  UploadBufferingTest() {
    options_.buffered_body_budget = 1000;
    options_.buffered_body_time_limit = 300ms;
  }
};

// The preamble is held in memory before the uploader is known, so it comes out of the budget
// for buffered bodies and must arrive in time; the NAR after it is streamed and is not held to
// that time limit.
TEST_P(UploadBufferingTest, PreambleIsBufferedUnderTheServerBoundsAndTheNarIsNot) {
  const std::string nar = random_text(100000, 11);
  const std::string preamble = nar_info_json("main", store_path_hash(1), nar);
  ASSERT_LT(preamble.size(), 1000u);
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  std::string raw =
      head({{"Authorization", "Bearer " + token("main", true)},
            {std::string(kNarInfoPreambleSizeHeader), std::to_string(preamble.size())}},
           preamble.size() + nar.size()) +
      preamble + nar.substr(0, 1000);
  boost::system::error_code error;
  asio::write(socket, asio::buffer(raw), error);
  std::this_thread::sleep_for(600ms);
  asio::write(socket, asio::buffer(nar.substr(1000)), error);
  ASSERT_FALSE(error) << error.message();
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(socket, buffer, response, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(response.result_int(), 200) << response.body();

  // A preamble larger than the budget is refused for now.
  Reply busy = put({{"Authorization", "Bearer " + token("main", true)},
                    {std::string(kNarInfoPreambleSizeHeader), "2000"}},
                   std::string(3000, ' '));
  EXPECT_EQ(busy.status, 503);
  EXPECT_TRUE(busy.body.starts_with("Failed to buffer the request body: ")) << busy.body;
}

INSTANTIATE_TEST_SUITE_P(Engines, UploadOneConnectionTest,
                         ::testing::Values(database::sql::Engine::Sqlite),
                         database::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, UploadBufferingTest,
                         ::testing::Values(database::sql::Engine::Sqlite),
                         database::testing::engine_name);

// The upload over S3 storage (moto), in a bucket of its own.
class UploadS3Test : public UploadTest {
 protected:
  void SetUp() override {
    const char* endpoint = std::getenv("KELVOR_TEST_S3_ENDPOINT");
    if (endpoint == nullptr || *endpoint == '\0') {
      KELVOR_SKIP_WITHOUT_TEST_SERVICE(
          "KELVOR_TEST_S3_ENDPOINT is not set (run under scripts/test-services)");
    }
    endpoint_ = endpoint;
    bucket_ = "kelvor-upload-" + unique_suffix();
    ASSERT_EQ(std::system(boto3("s3.create_bucket(Bucket=bucket)").c_str()), 0);
    UploadTest::SetUp();
  }

  void configure(Config& config) override {
    config.storage = S3StorageConfig{"us-east-1", bucket_, endpoint_,
                                     S3CredentialsConfig{"AKIDMOTO", "moto-secret"}};
  }

  std::vector<std::string> stored_files() override {
    std::string command = boto3(
        "print('\\n'.join(o['Key'] for o in s3.list_objects_v2(Bucket=bucket).get('Contents', "
        "[])))");
    std::vector<std::string> names;
    FILE* output = ::popen(command.c_str(), "r");
    if (output == nullptr) {
      ADD_FAILURE() << "cannot list the bucket";
      return names;
    }
    char line[512];
    while (std::fgets(line, sizeof line, output) != nullptr) {
      std::string name(line);
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
      if (!name.empty()) names.push_back(name);
    }
    EXPECT_EQ(::pclose(output), 0);
    std::sort(names.begin(), names.end());
    return names;
  }

  // A python3 command running `statement` with `s3` (a boto3 client) and `bucket` defined.
  std::string boto3(const std::string& statement) const {
    return "python3 -c \"import boto3; s3 = boto3.client('s3', endpoint_url='" + endpoint_ +
           "', region_name='us-east-1', aws_access_key_id='AKIDMOTO', "
           "aws_secret_access_key='moto-secret'); bucket = '" +
           bucket_ + "'; " + statement + "\"";
  }

  std::string endpoint_;
  std::string bucket_;
};

TEST_P(UploadS3Test, ParallelUploadsOfOneNarStoreItOnce) { check_parallel_uploads_store_once(); }

INSTANTIATE_TEST_SUITE_P(Engines, UploadS3Test,
                         ::testing::Values(database::sql::Engine::Sqlite,
                                           database::sql::Engine::Postgres),
                         database::testing::engine_name);

// Concatenated Brotli streams do not decode as one, so a Brotli NAR is never chunked.
class BrotliUploadTest : public UploadTest {
 protected:
  void configure(Config& config) override { config.compression.type = CompressionType::Brotli; }
};

TEST_P(BrotliUploadTest, NarAboveTheThresholdIsOneBrotliStream) {
  const std::string nar = random_text(1 << 20, 13);
  ASSERT_GE(nar.size(), kThreshold * 4);
  Reply reply = upload(nar, 1, token("main", true));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM nar WHERE num_chunks = 1 AND compression = 'br'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM chunk WHERE compression = 'br'"), 1);

  // The NAR as a Nix client downloads it decodes, as one stream, to the uploaded bytes.
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get,
                                            "/main/nar/" + store_path_hash(1) + ".nar", 11};
  request.set(bhttp::field::host, "localhost");
  request.set(bhttp::field::authorization, "Bearer " + token("main", false));
  bhttp::write(socket, request);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  bhttp::read(socket, buffer, parser);
  ASSERT_EQ(parser.get().result_int(), 200u);
  const std::string& body = parser.get().body();
  std::string decoded(nar.size() + 1, '\0');
  std::size_t decoded_size = decoded.size();
  ASSERT_EQ(BrotliDecoderDecompress(body.size(), reinterpret_cast<const std::uint8_t*>(body.data()),
                                    &decoded_size, reinterpret_cast<std::uint8_t*>(decoded.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  decoded.resize(decoded_size);
  EXPECT_TRUE(decoded == nar);
}

INSTANTIATE_TEST_SUITE_P(Engines, BrotliUploadTest,
                         ::testing::Values(database::sql::Engine::Sqlite,
                                           database::sql::Engine::Postgres),
                         database::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, UploadTest,
                         ::testing::Values(database::sql::Engine::Sqlite,
                                           database::sql::Engine::Postgres),
                         database::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, UploadWithoutProofTest,
                         ::testing::Values(database::sql::Engine::Sqlite,
                                           database::sql::Engine::Postgres),
                         database::testing::engine_name);

}  // namespace
}  // namespace kelvor::server::api::v1::upload_path
