// Test harness of the JSON API tests: the real router with every layer served over loopback
// on a fresh migrated database (SQLite, or PostgreSQL when KELVOR_TEST_DATABASE_URL is set),
// a small blocking HTTP client, token minting and row seeding.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "database/mod.h"
#include "database/test_support.h"
#include "http/message.h"
#include "kelvor/core/runtime.h"
#include "kelvor/token/token.h"
#include "lib.h"

namespace kelvor::server::api::testing {

// One answer as the client saw it.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  std::optional<std::string> visibility;  // X-Kelvor-Cache-Visibility
};

// A grant of a token: the pattern and its flags.
struct Grant {
  std::string pattern;
  token::CachePermission permission;
};

// Flags by their token letters: r pull, w push, d delete, c create_cache, f configure_cache,
// q configure_cache_retention, x destroy_cache ("rf" is pull and configure_cache).
token::CachePermission flags(std::string_view letters);

class ApiServerFixture : public database::testing::EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server with `config` (database URL and token secret filled in here) after
  // applying every migration. Call once per test, after SetUp.
  void start(Config config = Config{});

  // A token with these grants, signed with the server's secret.
  std::string mint(const std::vector<Grant>& grants) const;

  // Sends one request on a fresh connection. `token` is sent as a bearer token; a body is
  // sent with the given content type.
  Reply call(http::Method method, const std::string& target,
             const std::optional<std::string>& token = std::nullopt,
             const std::optional<std::string>& body = std::nullopt,
             const std::string& content_type = "application/json",
             const std::vector<std::pair<std::string, std::string>>& headers = {});

  // The server's database handle (the same pool the handlers use).
  database::KelvorDatabase database();

  // Inserts a NAR row (Valid, with this completeness hint) and an object of it in cache
  // `cache_id` for `store_path_hash`.
  void add_object(std::int64_t cache_id, const std::string& store_path_hash, bool complete = true);

  // The cache row of this name, live or not.
  std::optional<database::cache::Model> cache_row(const std::string& name);

  std::uint16_t port() const { return port_; }

 private:
  std::vector<std::uint8_t> secret_{'t', 'e', 's', 't', '-', 's', 'e', 'c', 'r', 'e', 't'};
  std::shared_ptr<StateInner> state_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<asio::io_context> main_context_;
  std::thread main_thread_;
  std::uint16_t port_ = 0;
  int nar_counter_ = 0;
};

// A valid store-path hash made from `n` (distinct numbers give distinct hashes).
std::string store_path_hash(std::uint64_t n);

}  // namespace kelvor::server::api::testing
