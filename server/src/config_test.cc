#include "config.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "kelvor/core/codec.h"

namespace kelvor::server::config {
namespace {

using ::testing::HasSubstr;

constexpr const char* kVariables[] = {"KELVOR_SERVER_DATABASE_URL",
                                      "KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64",
                                      "KELVOR_SERVER_CONFIG_BASE64",
                                      "XDG_CONFIG_HOME",
                                      "XDG_DATA_HOME",
                                      "HOME"};

// Saves the variables the loader reads, clears the fallbacks, and restores all at the end.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    ::unsetenv("KELVOR_SERVER_DATABASE_URL");
    ::unsetenv("KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64");
    ::unsetenv("KELVOR_SERVER_CONFIG_BASE64");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

constexpr std::string_view kDatabase = "[database]\nurl = \"sqlite:///tmp/x.db\"\n";
constexpr std::string_view kStorage = "[storage]\ntype = \"local\"\npath = \"/tmp/storage\"\n";
constexpr std::string_view kChunking =
    "[chunking]\nnar-size-threshold = 1\nmin-size = 1024\navg-size = 4096\nmax-size = 16384\n";
constexpr std::string_view kSecret = "token-hs256-secret-base64 = \"c2VjcmV0\"\n";

std::string minimal(std::string_view top = "", std::string_view tail = "") {
  return std::string(kSecret) + std::string(top) + std::string(kDatabase) + std::string(kStorage) +
         std::string(kChunking) + std::string(tail);
}

std::string error_of(std::string_view text) {
  auto config = parse_config(text);
  if (config) return "<no error>";
  return config.error().message;
}

TEST_F(EnvTest, MinimalDocumentTakesEveryDefault) {
  auto config = parse_config(minimal());
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->listen.to_string(), "[::]:8080");
  EXPECT_TRUE(config->allowed_hosts.empty());
  EXPECT_FALSE(config->api_endpoint);
  EXPECT_FALSE(config->substituter_endpoint);
  EXPECT_FALSE(config->soft_delete_caches);
  EXPECT_TRUE(config->require_proof_of_possession);
  EXPECT_EQ(config->database.url, "sqlite:///tmp/x.db");
  EXPECT_FALSE(config->database.heartbeat);
  ASSERT_TRUE(std::holds_alternative<LocalStorageConfig>(config->storage));
  EXPECT_EQ(std::get<LocalStorageConfig>(config->storage).path, "/tmp/storage");
  EXPECT_EQ(config->chunking.nar_size_threshold, 1u);
  EXPECT_EQ(config->chunking.min_size, 1024u);
  EXPECT_EQ(config->chunking.avg_size, 4096u);
  EXPECT_EQ(config->chunking.max_size, 16384u);
  EXPECT_EQ(config->compression.type, CompressionType::Zstd);
  EXPECT_FALSE(config->compression.level);
  EXPECT_EQ(config->garbage_collection.interval, (Duration{43200, 0}));
  EXPECT_EQ(config->garbage_collection.default_retention_period, (Duration{0, 0}));
  auto key = config->token_hs256_secret.bytes();
  EXPECT_EQ(std::string(key.begin(), key.end()), "secret");
}

TEST_F(EnvTest, EverySectionAndKeyIsRead) {
  std::string text = std::string(kSecret) +
                     "listen = \"127.0.0.1:9000\"\n"
                     "allowed-hosts = [\"a.example\", \"b.example\"]\n"
                     "api-endpoint = \"https://a.example/\"\n"
                     "substituter-endpoint = \"https://b.example/\"\n"
                     "soft-delete-caches = true\n"
                     "require-proof-of-possession = false\n"
                     "database = { url = \"postgres://u@h/db\", heartbeat = true }\n"
                     "[storage]\ntype = \"s3\"\nregion = \"r\"\nbucket = \"b\"\n"
                     "endpoint = \"http://127.0.0.1:9\"\n"
                     "[storage.credentials]\naccess_key_id = \"AK\"\nsecret_access_key = \"SK\"\n" +
                     std::string(kChunking) +
                     "[compression]\ntype = \"xz\"\nlevel = -3\n"
                     "[garbage-collection]\ninterval = \"1 day\"\n"
                     "default-retention-period = \"6 months\"\n";
  auto config = parse_config(text);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->listen.to_string(), "127.0.0.1:9000");
  EXPECT_EQ(config->allowed_hosts, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(config->api_endpoint, "https://a.example/");
  EXPECT_EQ(config->substituter_endpoint, "https://b.example/");
  EXPECT_TRUE(config->soft_delete_caches);
  EXPECT_FALSE(config->require_proof_of_possession);
  EXPECT_EQ(config->database.url, "postgres://u@h/db");
  EXPECT_TRUE(config->database.heartbeat);
  ASSERT_TRUE(std::holds_alternative<S3StorageConfig>(config->storage));
  const auto& s3 = std::get<S3StorageConfig>(config->storage);
  EXPECT_EQ(s3.region, "r");
  EXPECT_EQ(s3.bucket, "b");
  EXPECT_EQ(s3.endpoint, "http://127.0.0.1:9");
  ASSERT_TRUE(s3.credentials);
  EXPECT_EQ(s3.credentials->access_key_id, "AK");
  EXPECT_EQ(s3.credentials->secret_access_key, "SK");
  EXPECT_EQ(config->compression.type, CompressionType::Xz);
  EXPECT_EQ(config->compression.level, -3);
  EXPECT_EQ(config->garbage_collection.interval, (Duration{86400, 0}));
  EXPECT_EQ(config->garbage_collection.default_retention_period, (Duration{15780096, 0}));
}

TEST_F(EnvTest, SectionDefaultsAreKeptPerKey) {
  auto only_interval = parse_config(minimal("", "[garbage-collection]\ninterval = \"1 day\"\n"));
  ASSERT_TRUE(only_interval);
  EXPECT_EQ(only_interval->garbage_collection.default_retention_period, (Duration{0, 0}));
  auto only_retention =
      parse_config(minimal("", "[garbage-collection]\ndefault-retention-period = \"6 months\"\n"));
  ASSERT_TRUE(only_retention);
  EXPECT_EQ(only_retention->garbage_collection.interval, (Duration{43200, 0}));
  auto zero = parse_config(minimal("", "[garbage-collection]\ninterval = \"0s\"\n"));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->garbage_collection.interval.is_zero());
}

TEST_F(EnvTest, UnknownKeysInsideSectionsAreIgnored) {
  std::string text = std::string(kSecret) +
                     "[database]\nurl = \"sqlite:///x\"\nlisten-port = 1\n"
                     "[storage]\ntype = \"local\"\npath = \"/p\"\nextra = true\n"
                     "[chunking]\nnar-size-threshold = 1\nmin-size = 1024\navg-size = 4096\n"
                     "max-size = 16384\nlisten-port = 5\n";
  EXPECT_TRUE(parse_config(text));
}

TEST_F(EnvTest, ReaderErrors) {
  const std::string known =
      "expected one of `listen`, `allowed-hosts`, `api-endpoint`, `substituter-endpoint`, "
      "`soft-delete-caches`, `require-proof-of-possession`, `database`, `storage`, `chunking`, "
      "`compression`, `garbage-collection`, `token-hs256-secret-base64`";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "missing field `database`"},
      {std::string(kDatabase), "missing field `storage`"},
      {std::string(kDatabase) + std::string(kStorage), "missing field `chunking`"},
      {"listen-port = 8080\n",
       "unknown field `listen-port`, " + known + " for key `listen-port` at line 1, column 15"},
      {minimal("listen = \"localhost:8080\"\n"),
       "invalid value: string \"localhost:8080\", expected a socket address (invalid socket "
       "address syntax) for key `listen` at line 2, column 10"},
      // A wrong value of a secret key is not repeated.
      {std::string(kSecret) + std::string(kDatabase) +
           "[storage]\ntype = \"s3\"\nregion = \"r\"\nbucket = \"b\"\n"
           "[storage.credentials]\naccess_key_id = \"a\"\nsecret_access_key = 12345\n" +
           std::string(kChunking),
       "invalid type: integer, expected a string for key `storage.credentials.secret_access_key` "
       "at line 10, column 21"},
      {minimal("listen = 8080\n"),
       "invalid type: integer `8080`, expected a string for key `listen` at line 2, column 10"},
      {minimal("soft-delete-caches = \"yes\"\n"),
       "invalid type: string \"yes\", expected a boolean for key `soft-delete-caches` at line 2, "
       "column 22"},
      {minimal("allowed-hosts = [1]\n"),
       "invalid type: integer `1`, expected a string for key `allowed-hosts[0]` at line 2, "
       "column 18"},
      {std::string(kSecret) + std::string(kDatabase) + std::string(kStorage) +
           "[chunking]\nnar-size-threshold = -1\nmin-size = 1024\navg-size = 4096\n"
           "max-size = 16384\n",
       "invalid value: integer `-1`, expected u64 for key `chunking.nar-size-threshold` at line "
       "8, column 22"},
      {std::string(kSecret) + std::string(kDatabase) + std::string(kStorage) +
           "[chunking]\nmin-size = 1024\navg-size = 4096\nmax-size = 16384\n",
       "missing field `nar-size-threshold` for key `chunking` at line 7, column 1"},
      {minimal("", "[compression]\nlevel = 2147483648\ntype = \"zstd\"\n"),
       "invalid value: integer `2147483648`, expected i32 for key `compression.level` at line "
       "13, column 9"},
      {minimal("", "[compression]\ntype = \"Zstd\"\n"),
       "unknown variant `Zstd`, expected one of `none`, `brotli`, `zstd`, `xz` for key "
       "`compression.type` at line 13, column 8"},
      {minimal("", "[compression]\nlevel = 3\n"),
       "missing field `type` for key `compression` at line 12, column 1"},
      {std::string(kSecret) + std::string(kDatabase) + "[storage]\ntype = \"remote\"\n" +
           std::string(kChunking),
       "unknown variant `remote`, expected `local` or `s3` for key `storage.type` at line 5, "
       "column 8"},
      {std::string(kSecret) + std::string(kDatabase) + "[storage]\npath = \"/p\"\n" +
           std::string(kChunking),
       "missing field `type` for key `storage` at line 4, column 1"},
      {std::string(kSecret) + std::string(kDatabase) + "[storage]\ntype = \"local\"\n" +
           std::string(kChunking),
       "missing field `path` for key `storage` at line 4, column 1"},
      {std::string(kSecret) + std::string(kDatabase) +
           "[storage]\ntype = \"s3\"\nregion = \"r\"\n" + std::string(kChunking),
       "missing field `bucket` for key `storage` at line 4, column 1"},
      {std::string(kSecret) + std::string(kDatabase) +
           "[storage]\ntype = \"s3\"\nregion = \"r\"\nbucket = \"b\"\n"
           "[storage.credentials]\naccess_key_id = \"a\"\n" +
           std::string(kChunking),
       "missing field `secret_access_key` for key `storage.credentials` at line 8, column 1"},
      {minimal("", "[garbage-collection]\ninterval = \"0\"\n"),
       "invalid value: string \"0\", expected a duration (time unit needed, for example 0sec or "
       "0ms) for key `garbage-collection.interval` at line 13, column 12"},
      {minimal("", "[garbage-collection]\ninterval = 0\n"),
       "invalid type: integer `0`, expected a string for key `garbage-collection.interval` at "
       "line 13, column 12"},
      {minimal("", "[garbage-collection]\ninterval = \"12 Hours\"\n"),
       "invalid value: string \"12 Hours\", expected a duration (unknown time unit \"Hours\", "
       "supported units: ns, us, ms, sec, min, hours, days, weeks, months, years (and few "
       "variations)) for key `garbage-collection.interval` at line 13, column 12"},
      {"token-hs256-secret-base64 = \"c2VjcmV0\"\n" + std::string(kDatabase) +
           std::string(kStorage) + std::string(kChunking) + "[database]\n",
       "TOML parse error at line 12, column 1: Error while parsing table header: cannot redefine "
       "existing table 'database'"},
      // Malformed headers are errors, never an abort.
      {"[ = 1\n", "<syntax>"},
  };
  for (const Case& c : cases) {
    if (c.error == "<syntax>") {
      EXPECT_THAT(error_of(c.text), ::testing::StartsWith("TOML parse error at line 1")) << c.text;
      continue;
    }
    EXPECT_EQ(error_of(c.text), c.error) << c.text;
  }
}

// A document whose chunking sizes, collection interval and local storage path are given.
std::string with_values(std::uint64_t min, std::uint64_t avg, std::uint64_t max,
                        std::string_view interval = "12 hours",
                        std::string_view storage_path = "/tmp/storage") {
  return fmt::format(
      "{}{}[storage]\ntype = \"local\"\npath = \"{}\"\n"
      "[chunking]\nnar-size-threshold = 1\nmin-size = {}\navg-size = {}\nmax-size = {}\n"
      "[garbage-collection]\ninterval = \"{}\"\n",
      kSecret, kDatabase, storage_path, min, avg, max, interval);
}

TEST_F(EnvTest, ValuesThatCannotWorkAreRefused) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::string min_bounds = "expected a chunk size from 64 to 67108864 bytes";
  const std::string avg_bounds = "expected a chunk size from 256 to 268435456 bytes";
  const std::string max_bounds = "expected a chunk size from 1024 to 1073741824 bytes";
  const std::string at_min = " for key `chunking.min-size` at line 9, column 12";
  const std::string at_avg = " for key `chunking.avg-size` at line 10, column 12";
  const std::string at_max = " for key `chunking.max-size` at line 11, column 12";
  const std::string at_interval = " for key `garbage-collection.interval` at line 13, column 12";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {with_values(0, 4096, 16384), "invalid value: integer `0`, " + min_bounds + at_min},
      {with_values(1024, 0, 16384), "invalid value: integer `0`, " + avg_bounds + at_avg},
      {with_values(1024, 4096, 0), "invalid value: integer `0`, " + max_bounds + at_max},
      {with_values(63, 4096, 16384), "invalid value: integer `63`, " + min_bounds + at_min},
      {with_values(64 * kMiB + 1, 256 * kMiB, 1024 * kMiB),
       "invalid value: integer `67108865`, " + min_bounds + at_min},
      {with_values(64, 255, 16384), "invalid value: integer `255`, " + avg_bounds + at_avg},
      {with_values(64, 256 * kMiB + 1, 1024 * kMiB),
       "invalid value: integer `268435457`, " + avg_bounds + at_avg},
      {with_values(64, 256, 1023), "invalid value: integer `1023`, " + max_bounds + at_max},
      {with_values(64, 256, 1024 * kMiB + 1),
       "invalid value: integer `1073741825`, " + max_bounds + at_max},
      // Out of order: the first size that is too large for the next one is named.
      {with_values(8192, 4096, 16384),
       "invalid value: integer `8192`, expected a chunk size no larger than `avg-size` (4096)" +
           at_min},
      {with_values(32768, 4096, 16384),
       "invalid value: integer `32768`, expected a chunk size no larger than `avg-size` (4096)" +
           at_min},
      {with_values(1024, 32768, 16384),
       "invalid value: integer `32768`, expected a chunk size no larger than `max-size` "
       "(16384)" +
           at_avg},
      {with_values(4096, 4096, 4096),
       "invalid value: integer `4096`, expected a chunk size smaller than `max-size` (4096)" +
           at_min},
      {with_values(1024, 4096, 16384, "1ns"),
       "invalid value: string \"1ns\", expected a duration of zero or at least one second" +
           at_interval},
      {with_values(1024, 4096, 16384, "999ms 999999ns"),
       "invalid value: string \"999ms 999999ns\", expected a duration of zero or at least one "
       "second" +
           at_interval},
      {with_values(1024, 4096, 16384, "12 hours", ""),
       "invalid value: string \"\", expected a non-empty path for key `storage.path` at line 6, "
       "column 8"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

  // The edges that work still load.
  struct Good {
    std::uint64_t min, avg, max;
    std::string_view interval;
    Duration expected;
  };
  const Good good[] = {
      {64, 256, 1024, "0s", {0, 0}},
      {64 * kMiB, 256 * kMiB, 1024 * kMiB, "0ns", {0, 0}},
      {1024, 1024, 4096, "1s", {1, 0}},
      {1024, 4096, 4096, "999ms 1000000ns", {1, 0}},
      {1023, 4096, 1024 * kMiB, "1500ms", {1, 500000000}},
  };
  for (const Good& g : good) {
    auto config = parse_config(with_values(g.min, g.avg, g.max, g.interval, "."));
    ASSERT_TRUE(config) << g.min << " " << g.avg << " " << g.max << ": " << config.error().message;
    EXPECT_EQ(config->chunking.min_size, g.min);
    EXPECT_EQ(config->chunking.avg_size, g.avg);
    EXPECT_EQ(config->chunking.max_size, g.max);
    EXPECT_EQ(config->garbage_collection.interval, g.expected) << g.interval;
  }
}

TEST_F(EnvTest, NonAsciiCharactersOutsideStringsAreSyntaxErrors) {
  // Code points that the TOML library's white-space tables do not cover, from each of their
  // ranges, where white space may stand; in a string they are ordinary text.
  for (std::string_view character : {"\u00e9", "\u0345", "\u3001", "\ufb50", "\ufefe"}) {
    for (std::string text :
         {std::string(character) + " = 1\n", "listen = \"[::]:1\" " + std::string(character) + "\n",
          "[database]" + std::string(character) + "\n"}) {
      EXPECT_THAT(error_of(text), ::testing::StartsWith("TOML parse error at line 1")) << text;
    }
    auto config = parse_config(minimal("api-endpoint = \"" + std::string(character) + "\"\n"));
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->api_endpoint, std::string(character));
  }
}

TEST_F(EnvTest, TokenSecretFromTheFileIsCheckedAsAReaderError) {
  EXPECT_THAT(error_of("token-hs256-secret-base64 = \"c2VjcmV0-_\"\n"),
              HasSubstr("Base64 decode error: "));
  EXPECT_EQ(error_of("token-hs256-secret-base64 = \"\"\n"),
            "the HS256 secret must not be empty for key `token-hs256-secret-base64` at line 1, "
            "column 29");
}

TEST_F(EnvTest, DocumentOrderDecidesTheFirstError) {
  // The bad storage table comes first, so the database table (without url, with the
  // variable unset) is never read and no fatal stop happens.
  std::string text = std::string(kSecret) + "[storage]\ntype = \"remote\"\n[database]\n";
  EXPECT_THAT(error_of(text), HasSubstr("unknown variant `remote`"));
  // A document without the chunking table and without a secret reports the table.
  EXPECT_EQ(error_of(std::string(kDatabase) + std::string(kStorage)), "missing field `chunking`");
}

TEST_F(EnvTest, EnvironmentFallbacks) {
  ::setenv("KELVOR_SERVER_DATABASE_URL", "", 1);
  ::setenv("KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64", "c2VjcmV0", 1);
  std::string text =
      "[database]\nheartbeat = true\n" + std::string(kStorage) + std::string(kChunking);
  auto config = parse_config(text);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->database.url, "");
  EXPECT_EQ(config->token_hs256_secret.bytes().size(), 6u);

  // A key in the file wins over the variable.
  ::setenv("KELVOR_SERVER_DATABASE_URL", "sqlite:///other", 1);
  auto from_file = parse_config(minimal());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->database.url, "sqlite:///tmp/x.db");

  // The URL fallback exists only inside a present database table.
  EXPECT_EQ(error_of(std::string(kSecret) + std::string(kStorage) + std::string(kChunking)),
            "missing field `database`");
}

using EnvDeathTest = EnvTest;

TEST_F(EnvDeathTest, FailingFallbacksStopTheProcess) {
  std::string no_url =
      std::string(kSecret) + "[database]\n" + std::string(kStorage) + std::string(kChunking);
  EXPECT_EXIT(
      (void)parse_config(no_url), ::testing::ExitedWithCode(101),
      "Database URL must be specified in either database.url or the KELVOR_SERVER_DATABASE_URL "
      "environment.: environment variable not found");

  std::string no_secret = std::string(kDatabase) + std::string(kStorage) + std::string(kChunking);
  EXPECT_EXIT((void)parse_config(no_secret), ::testing::ExitedWithCode(101),
              "The HS256 secret must be specified in either token_hs256_secret or the "
              "KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64 environment.");

  ::setenv("KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64", "not base64!", 1);
  EXPECT_EXIT((void)parse_config(no_secret), ::testing::ExitedWithCode(101),
              "Failed to load as decoding key: Base64 decode error: ");
  ::setenv("KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64", "", 1);
  EXPECT_EXIT((void)parse_config(no_secret), ::testing::ExitedWithCode(101),
              "Failed to load as decoding key: the HS256 secret must not be empty");
  ::setenv("KELVOR_SERVER_TOKEN_HS256_SECRET_BASE64", "\xff", 1);
  EXPECT_EXIT((void)parse_config(no_secret), ::testing::ExitedWithCode(101),
              "environment variable was not valid unicode");
}

TEST(DurationTest, Grammar) {
  struct Case {
    std::string_view text;
    std::uint64_t secs;
    std::uint32_t nanos;
  };
  const Case good[] = {
      {"0s", 0, 0},
      {"12 hours", 43200, 0},
      {"1h 30m", 5400, 0},
      {"1h30m", 5400, 0},
      {"2 days 12 hours", 216000, 0},
      {"  1 day  ", 86400, 0},
      {"1M", 2630016, 0},
      {"1m", 60, 0},
      {"6 months", 15780096, 0},
      {"1y", 31557600, 0},
      {"1w", 604800, 0},
      {"1500ms", 1, 500000000},
      {"999999999ns 1ns", 1, 0},
      {"2us", 0, 2000},
      {"1hr 2mins 3secs", 3723, 0},
      {"18446744073709551615s", 18446744073709551615ull, 0},
  };
  for (const Case& c : good) {
    auto parsed = parse_duration(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, (Duration{c.secs, c.nanos})) << c.text;
  }
  struct Bad {
    std::string_view text;
    std::string_view error;
  };
  const Bad bad[] = {
      {"", "value was empty"},
      {"   ", "value was empty"},
      {"0", "time unit needed, for example 0sec or 0ms"},
      {"1.5h", "invalid character at 1"},
      {"-1h", "expected number at 0"},
      {"12 Hours",
       "unknown time unit \"Hours\", supported units: ns, us, ms, sec, min, hours, days, weeks, "
       "months, years (and few variations)"},
      {"1h,2m", "invalid character at 2"},
      {"h", "expected number at 0"},
      {"18446744073709551616s", "number is too large"},
      {"18446744073709551615s 1s", "number is too large"},
      {"307445734561825861m", "number is too large"},
  };
  for (const Bad& b : bad) {
    auto parsed = parse_duration(b.text);
    ASSERT_FALSE(parsed) << b.text;
    EXPECT_EQ(parsed.error(), b.error) << b.text;
  }
}

TEST(SocketAddressTest, AcceptsOnlyAddressesWithPorts) {
  const std::pair<std::string_view, std::string_view> good[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"[::1]:9000", "[::1]:9000"},
      {"[::]:8080", "[::]:8080"},
      {"[2001:db8::1]:65535", "[2001:db8::1]:65535"},
  };
  for (auto [text, shown] : good) {
    auto parsed = SocketAddress::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->to_string(), shown);
  }
  for (std::string_view text :
       {"localhost:8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80", "[::1]",
        "[::1]:", "1.2.3:80", "01.2.3.4:80", "1.2.3.4:+80", "[127.0.0.1]:80", "", ":80",
        "[fe80::1%eth0]:80", "1.2.3.4:8080 "}) {
    EXPECT_FALSE(SocketAddress::parse(text)) << text;
  }
}

TEST(MaskDatabaseUrlTest, HidesOnlyThePassword) {
  EXPECT_EQ(mask_database_url("postgres://user:hunter2@db.example:5432/kelvor"),
            "postgres://user:***@db.example:5432/kelvor");
  EXPECT_EQ(mask_database_url("postgresql://user:p@ss@host/db"), "postgresql://user:***@host/db");
  EXPECT_EQ(mask_database_url("postgres://user@host/db"), "postgres://user@host/db");
  EXPECT_EQ(mask_database_url("sqlite:///var/lib/a:b@c.db"), "sqlite:///var/lib/a:b@c.db");
  EXPECT_EQ(mask_database_url("not a url"), "not a url");
}

// ---- Lookup ----

Result<Config, GeneralError> run_load(std::optional<std::filesystem::path> path, bool oobe) {
  boost::asio::io_context context;
  auto future =
      boost::asio::co_spawn(context, load_config(std::move(path), oobe), boost::asio::use_future);
  context.run();
  return future.get();
}

class LookupTest : public EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    root_ = std::filesystem::temp_directory_path() /
            ("kelvor-config-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    EnvTest::TearDown();
  }
  std::filesystem::path root_;
};

TEST_F(LookupTest, ExplicitPathWinsOverTheVariable) {
  std::filesystem::path file = root_ / "c.toml";
  std::ofstream(file) << minimal();
  ::setenv("KELVOR_SERVER_CONFIG_BASE64", "!!!", 1);
  auto config = run_load(file, true);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->database.url, "sqlite:///tmp/x.db");
  // A missing explicit file is a read error and no setup runs.
  auto missing = run_load(root_ / "missing.toml", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(root_ / "home" / ".config" / "kelvor"));
  auto directory = run_load(root_, false);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
  std::ofstream(root_ / "latin1.toml") << "# \xe9\n";
  auto latin1 = run_load(root_ / "latin1.toml", false);
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message, "stream did not contain valid UTF-8");
}

TEST_F(LookupTest, Base64Variable) {
  ::setenv("KELVOR_SERVER_CONFIG_BASE64", base64_encode(minimal()).c_str(), 1);
  auto config = run_load(std::nullopt, true);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->chunking.avg_size, 4096u);

  struct Case {
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"", "missing field `database`"},
      {"YWJj\nZGV", "Invalid byte 10, offset 4."},
      {"/w==", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"4oI=", "incomplete utf-8 byte sequence from index 0"},
      {"YWJjZA=", "Invalid padding"},
  };
  for (const Case& c : cases) {
    ::setenv("KELVOR_SERVER_CONFIG_BASE64", c.value.c_str(), 1);
    auto result = run_load(std::nullopt, true);
    ASSERT_FALSE(result) << c.value;
    EXPECT_EQ(result.error().message, c.error) << c.value;
  }
  // Neither the per-user file nor its directory was touched.
  EXPECT_FALSE(std::filesystem::exists(root_ / "home" / ".config"));
}

TEST_F(LookupTest, NonUnicodeVariableCountsAsUnset) {
  ::setenv("KELVOR_SERVER_CONFIG_BASE64", "\xff", 1);
  auto result = run_load(std::nullopt, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "home" / ".config" / "kelvor"));
}

TEST_F(LookupTest, PerUserFileAndXdgRules) {
  // A relative or empty XDG variable counts as unset.
  for (const char* value : {"relative/dir", ""}) {
    ::setenv("XDG_CONFIG_HOME", value, 1);
    auto path = get_xdg_config_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, root_ / "home" / ".config" / "kelvor" / "server.toml");
  }
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg-config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "xdg-data").c_str(), 1);
  auto config_path = get_xdg_config_path();
  ASSERT_TRUE(config_path);
  EXPECT_EQ(*config_path, root_ / "xdg-config" / "kelvor" / "server.toml");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "xdg-config" / "kelvor"));
  auto data_path = get_xdg_data_path();
  ASSERT_TRUE(data_path);
  EXPECT_EQ(data_path->native(), (root_ / "xdg-data" / "kelvor").native() + "/");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "xdg-data" / "kelvor"));

  // An existing empty per-user file skips the setup and fails on the first table.
  std::ofstream(*config_path) << "";
  auto result = run_load(std::nullopt, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "missing field `database`");
  EXPECT_EQ(std::filesystem::file_size(*config_path), 0u);
}

}  // namespace
}  // namespace kelvor::server::config
