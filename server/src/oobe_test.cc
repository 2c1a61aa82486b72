/*
 * Checks the first-run setup at two levels. Template rendering, secret generation and the expiry
 * date are called directly, while a fixture runs the whole of run_oobe() in a private home
 * directory and captures stderr to inspect the welcome text. That works because the paths follow
 * from environment variables, which the fixture changes and later restores. What the setup writes
 * is read back through the server's own configuration parser and token decoder, so the tests show
 * that the parts fit together and not just that files exist.
 */
#include "oobe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "config.h"
#include "kelvor/core/codec.h"
#include "kelvor/token/token.h"

namespace kelvor::server::oobe {
namespace {

using ::testing::HasSubstr;

// Walks through the groups with a moving position, so a missing or reordered group fails. For each
// one it finds the first comment line, then the key line after it, and checks the rows between
// them.
TEST(ConfigTemplateTest, EveryGroupInOrderWithItsFirstCommentLine) {
  std::string text = render_config_template("sqlite:///d/server.db", "/d/storage", "U0VDUkVU");
  // (first comment line of the group, the key or table line), in file order.
  const std::pair<std::string, std::string> groups[] = {
      {"# Socket address to listen on", "listen = \"[::]:8080\""},
      {"# Allowed `Host` headers", "allowed-hosts = []"},
      {"# The canonical API endpoint of this server", "#api-endpoint = \"https://"},
      {"# Whether to soft-delete caches", "#soft-delete-caches = false"},
      {"# Whether to require fully uploading a NAR if it exists in the global cache.",
       "#require-proof-of-possession = true"},
      {"# JWT signing token\n#\n# Set this to the Base64 encoding of some random data.",
       "token-hs256-secret-base64 = \"U0VDUkVU\""},
      {"# Database connection", "[database]"},
      {"# Connection URL\n#\n# For production use it's recommended to use PostgreSQL.",
       "url = \"sqlite:///d/server.db\""},
      {"# Whether to enable sending on periodic heartbeat queries", "#heartbeat = false"},
      {"# File storage configuration", "[storage]"},
      {"# Storage type", "type = \"local\""},
      {"## Local storage\n# The directory to store all files under", "path = \"/d/storage\""},
      {"# The AWS region", "#region = \"us-east-1\""},
      {"# The name of the bucket", "#bucket = \"some-bucket\""},
      {"# Custom S3 endpoint", "#endpoint = \"https://"},
      {"# Credentials",
       "#[storage.credentials]\n#  access_key_id = \"\"\n#  secret_access_key = \"\""},
      {"# Data chunking", "[chunking]"},
      {"# The minimum NAR size to trigger chunking",
       "nar-size-threshold = 65536 # chunk files that are 64 KiB or larger"},
      {"# The preferred minimum size of a chunk, in bytes", "min-size = 16384"},
      {"# The preferred average size of a chunk, in bytes", "avg-size = 65536"},
      {"# The preferred maximum size of a chunk, in bytes", "max-size = 262144"},
      {"# Compression", "[compression]"},
      {"# Compression type", "type = \"zstd\""},
      {"# Compression level", "#level = 8"},
      {"# Garbage collection", "[garbage-collection]"},
      {"# The frequency to run garbage collection at", "interval = \"12 hours\""},
      {"# Default retention period", "#default-retention-period = \"6 months\""},
  };
  std::size_t position = 0;
  // The very first comment stands at offset 0 with no newline before it, so it is tested as a
  // prefix. The others are searched for with the newline in front, which ties the match to the
  // start of a line.
  for (const auto& [comment, line] : groups) {
    // The comment starts a line at or after the previous group's key line.
    std::size_t found = text.rfind(comment + "\n", 0) == 0 && position == 0
                            ? 0
                            : text.find("\n" + comment + "\n", position);
    ASSERT_NE(found, std::string::npos) << comment;
    // Move from the newline to the comment itself, so that the rows read below begin with a
    // comment line.
    if (found != 0) ++found;
    // The entry may be just the beginning of the line: `min-size = 16384` matches although a
    // comment follows it on the same line.
    std::size_t key = text.find("\n" + line, found);
    ASSERT_NE(key, std::string::npos) << line;
    // Only comment lines stand between the group's first comment and its key line.
    std::istringstream between(text.substr(found, key - found));
    // An active key that slipped in between, or a key line matched in a later group, shows up here
    // as a row that does not start with #.
    for (std::string row; std::getline(between, row);) {
      EXPECT_TRUE(row.empty() || row.front() == '#') << line << ": " << row;
    }
    // The next search starts on this key line, so the following group has to come after it.
    position = key + 1;
  }
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("substituter-endpoint"), std::string::npos);
  // A percent sign would mean a placeholder that was not filled in.
  EXPECT_EQ(text.find('%'), std::string::npos);
}

TEST(ConfigTemplateTest, RenderedTextIsACompleteConfiguration) {
  // A generated secret is used here because the parser has to decode it, which also checks that
  // the two agree on the encoding.
  std::string secret = generate_token_secret();
  auto config = config::parse_config(
      render_config_template("sqlite:///d/server.db", "/d/st\"or\\age", secret));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->listen.to_string(), "[::]:8080");
  EXPECT_EQ(config->database.url, "sqlite:///d/server.db");
  ASSERT_TRUE(std::holds_alternative<LocalStorageConfig>(config->storage));
  // A path with a quote and a backslash survives the round trip.
  EXPECT_EQ(std::get<LocalStorageConfig>(config->storage).path, "/d/st\"or\\age");
  EXPECT_EQ(config->chunking.nar_size_threshold, 65536u);
  EXPECT_EQ(config->chunking.min_size, 16384u);
  EXPECT_EQ(config->chunking.avg_size, 65536u);
  EXPECT_EQ(config->chunking.max_size, 262144u);
  EXPECT_EQ(config->compression.type, CompressionType::Zstd);
  // 12 hours are 12 * 3600 = 43200 seconds.
  EXPECT_EQ(config->garbage_collection.interval, (Duration{43200, 0}));
  // The parsed secret is the decoded one, so its size is that of the 128 characters and not of
  // their 172-character encoding.
  EXPECT_EQ(config->token_hs256_secret.bytes().size(), 128u);
}

TEST(TokenSecretTest, ShapeAndFreshness) {
  std::string first = generate_token_secret();
  std::string second = generate_token_secret();
  EXPECT_NE(first, second);
  ASSERT_EQ(first.size(), 172u);
  // 128 bytes are 42 groups of three with two bytes left over. That makes 43 groups of four
  // characters, 172 in all, with exactly one padding sign, so the character before the last must
  // not be one.
  EXPECT_EQ(first.back(), '=');
  EXPECT_NE(first[170], '=');
  auto decoded = base64_decode(first);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 128u);
  for (std::uint8_t byte : *decoded) {
    // isalnum() depends on the locale; the second condition keeps the accepted characters within
    // ASCII.
    EXPECT_TRUE(std::isalnum(byte) && byte < 0x80) << int(byte);
  }
}

TEST(RootTokenExpiryTest, TwentyFourCalendarMonths) {
  using namespace std::chrono;
  auto at = [](year_month_day date, int h, int m, int s) {
    return sys_seconds{sys_days{date}} + hours{h} + minutes{m} + seconds{s};
  };
  EXPECT_EQ(add_24_months(at(2024y / February / 29, 13, 14, 15)),
            at(2026y / February / 28, 13, 14, 15));
  // Dates that exist two years later keep their day, which the next case shows for a 31st.
  EXPECT_EQ(add_24_months(at(2026y / December / 21, 0, 0, 1)), at(2028y / December / 21, 0, 0, 1));
  EXPECT_EQ(add_24_months(at(2027y / August / 31, 23, 59, 59)),
            at(2029y / August / 31, 23, 59, 59));
}

// ---- The whole first run in a private home directory. ----

class FirstRunTest : public ::testing::Test {
 protected:
  // Saves the three variables that decide the paths, then points HOME at an empty directory and
  // unsets the other two, so the setup falls back to .config and .local/share below it.
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* value = std::getenv(name);
      // The text is copied because setenv() may invalidate the pointer from getenv(). An unset
      // variable is stored as nullopt, distinct from an empty one, so that TearDown() can unset it
      // again.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    // The process id and the test name keep test processes that run side by side apart. A leftover
    // directory from an earlier process with the same id is removed next.
    root_ = std::filesystem::temp_directory_path() /
            ("kelvor-oobe-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Runs the setup, returning what it wrote on stderr.
  std::string run() {
    ::testing::internal::CaptureStderr();
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, run_oobe(), boost::asio::use_future);
    // Runs the coroutine on this thread until no work is left. It must come before get(), which
    // would otherwise wait for a result that nothing produces.
    context.run();
    auto result = future.get();
    // Ends the capture. GoogleTest allows one stderr capture at a time, so a test can call run()
    // twice only because of this.
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return printed;
  }

  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Drops the file type bits, so the result compares directly with a mode such as 0600.
    return status.st_mode & 07777;
  }

  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(FirstRunTest, WritesAWorkingOwnerOnlyConfiguration) {
  // Both paths follow from HOME alone, as SetUp() has unset the XDG variables.
  std::filesystem::path config_path = root_ / ".config" / "kelvor" / "server.toml";
  std::filesystem::path data = root_ / ".local" / "share" / "kelvor";
  std::string printed = run();

  ASSERT_TRUE(std::filesystem::is_regular_file(config_path));
  EXPECT_EQ(mode_of(config_path), 0600u);
  EXPECT_EQ(mode_of(data / "server.db"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(data / "server.db"), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(data / "storage"));

  auto config = config::load_config_from_path(config_path);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->listen.to_string(), "[::]:8080");
  EXPECT_EQ(config->database.url, "sqlite://" + (data / "server.db").native());
  EXPECT_EQ(config->database.url.substr(0, 10), "sqlite:///");
  ASSERT_TRUE(std::holds_alternative<LocalStorageConfig>(config->storage));
  EXPECT_EQ(std::get<LocalStorageConfig>(config->storage).path, (data / "storage").native());

  // The welcome text names the file and carries a root token signed with the new secret.
  const std::string head =
      "\n-----------------\nWelcome to Kelvor!\n\n"
      "A simple setup using SQLite and local storage has been configured for you in:\n\n    " +
      config_path.native() +
      "\n\nRun the following command to log into this server:\n\n    kelvor login local "
      "http://localhost:8080 ";
  // An assertion and not an expectation, because the token is cut out below by the length of this
  // text.
  ASSERT_EQ(printed.substr(0, head.size()), head);
  std::size_t token_end = printed.find('\n', head.size());
  std::string jwt = printed.substr(head.size(), token_end - head.size());
  // The expression has to match the whole remainder, so nothing may follow the closing lines. The
  // address itself is left open.
  EXPECT_THAT(printed.substr(token_end),
              ::testing::MatchesRegex("\n\nDocumentations and guides:\n\n    https://[^\n]+\n\n"
                                      "Enjoy!\n-----------------\n\n"));
  // Decoding with the secret loaded from the file proves that the printed token belongs to the
  // written configuration.
  auto token = token::Token::from_jwt(jwt, config->token_hs256_secret);
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(token->sub(), "root");
  const auto& caches = token->opaque_claims().kelvor_ns.caches;
  ASSERT_EQ(caches.size(), 1u);
  EXPECT_EQ(caches[0].first.pattern(), "*");
  const token::CachePermission& p = caches[0].second;
  EXPECT_TRUE(p.pull && p.push && p.delete_ && p.create_cache && p.configure_cache &&
              p.configure_cache_retention && p.destroy_cache);
  using namespace std::chrono;
  // Taken after the run, so it can lie slightly later than the token's own expiry; the tolerance
  // of five seconds covers that.
  auto expected = add_24_months(floor<seconds>(system_clock::now()));
  ASSERT_TRUE(token->opaque_claims().exp);
  EXPECT_NEAR(static_cast<double>(*token->opaque_claims().exp),
              static_cast<double>(expected.time_since_epoch().count()), 5.0);
}

TEST_F(FirstRunTest, AnExistingFileSkipsTheSetup) {
  std::filesystem::path config_dir = root_ / ".config" / "kelvor";
  std::filesystem::create_directories(config_dir);
  // An empty file is enough, as the setup looks at existence and not at content.
  std::ofstream(config_dir / "server.toml") << "";
  EXPECT_EQ(run(), "");
  EXPECT_EQ(std::filesystem::file_size(config_dir / "server.toml"), 0u);
  // The early return comes before the data path is even asked for, so no data directory appears.
  EXPECT_FALSE(std::filesystem::exists(root_ / ".local"));
}

TEST_F(FirstRunTest, ASecondRunKeepsTheDatabaseAndMakesANewSecret) {
  std::filesystem::path config_path = root_ / ".config" / "kelvor" / "server.toml";
  std::filesystem::path database = root_ / ".local" / "share" / "kelvor" / "server.db";
  run();
  std::ifstream first_file(config_path);
  std::string first((std::istreambuf_iterator<char>(first_file)), {});
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the second run. It plays the part of a database in use.
  std::ofstream(database) << "existing";
  // With the configuration file gone, the next call goes through the full setup again.
  std::filesystem::remove(config_path);
  std::string printed = run();
  EXPECT_THAT(printed, HasSubstr("Welcome to Kelvor!"));
  std::ifstream second_file(config_path);
  std::string second((std::istreambuf_iterator<char>(second_file)), {});
  // The paths are the same in both runs, so the difference comes from the new secret.
  EXPECT_NE(first, second);
  std::ifstream database_file(database);
  std::string content((std::istreambuf_iterator<char>(database_file)), {});
  EXPECT_EQ(content, "existing");
  EXPECT_EQ(mode_of(config_path), 0600u);
}

}  // namespace
}  // namespace kelvor::server::oobe
