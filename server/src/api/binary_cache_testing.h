// Test fixture of the binary-cache and access tests: a server state on a temporary SQLite
// database (migrated) and local storage, row and chunk-file helpers, tokens, and the real
// router with every layer served over loopback.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "http/server.h"
#include "kelvor/core/runtime.h"
#include "kelvor/core/signing.h"
#include "kelvor/token/token.h"
#include "lib.h"
#include "storage/storage.h"

namespace kelvor::server::testing {

namespace asio = boost::asio;

template <class T>
asio::awaitable<void> deliver_to(asio::awaitable<T> task, std::promise<T>* promise) {
  promise->set_value(co_await std::move(task));
}

// One HTTP answer as the client saw it. `complete` is false when the body ended abnormally.
struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case, first value
  std::string body;
  bool complete = true;

  std::optional<std::string> header(const std::string& lower_name) const {
    auto found = headers.find(lower_name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
  }
};

// A stored chunk: its row id and the bytes of its file.
struct StoredChunk {
  std::int64_t id = 0;
  std::string bytes;
  std::optional<storage::RemoteFile> file;
};

class CacheServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The storage of the state: local storage in the temporary directory unless a subclass
  // sets this before SetUp.
  std::optional<StorageConfig> storage_config_;
  // The database of the state: a fresh SQLite file unless a subclass sets this before SetUp.
  std::optional<std::string> database_url_;

  // Runs `task` on a worker of the test runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> promise;
    std::future<T> future = promise.get_future();
    asio::co_spawn(runtime_.context(0), deliver_to(std::move(task), &promise), asio::detached);
    return future.get();
  }

  // Rows. Each helper fails the test on a database error.
  std::int64_t add_cache(const std::string& name, bool is_public, std::int32_t priority = 41,
                         const std::string& store_dir = "/nix/store");
  void soft_delete_cache(std::int64_t cache_id);
  // A Valid chunk whose file holds `bytes` (stored under a fresh name).
  StoredChunk add_chunk(const std::string& bytes,
                        database::ChunkState state = database::ChunkState::Valid);
  // Overwrites the stored file of `chunk` with `bytes`, behind the database's back.
  void replace_chunk_file(const StoredChunk& chunk, const std::string& bytes);
  std::int64_t add_nar(const std::string& nar_hash, std::int64_t nar_size,
                       const std::string& compression, std::int32_t num_chunks);
  void add_chunkref(std::int64_t nar_id, std::int32_t seq, std::optional<std::int64_t> chunk_id);
  std::int64_t add_object(std::int64_t cache_id, std::int64_t nar_id,
                          const std::string& store_path_hash,
                          std::vector<std::string> references = {});
  database::entity::object::Model object_row(std::int64_t object_id);
  // A NAR of the given chunk contents, linked into `cache_id` under `store_path_hash`.
  std::int64_t add_nar_object(std::int64_t cache_id, const std::string& store_path_hash,
                              const std::vector<std::string>& chunk_contents);

  // The cache's key pair (as stored in its row).
  NixKeypair keypair_of(const std::string& cache_name) const;
  // A token granting `permission` on `pattern`, signed with the fixture's secret.
  std::string token_for(const std::string& pattern, token::CachePermission permission) const;

  // One request over a fresh loopback connection.
  Reply send(const std::string& method, const std::string& target,
             std::optional<std::string> bearer = std::nullopt);
  Reply get(const std::string& target, std::optional<std::string> bearer = std::nullopt) {
    return send("GET", target, std::move(bearer));
  }

  // The loopback port the server listens on.
  std::uint16_t port() const { return port_; }

  std::filesystem::path directory_;
  Config config_;
  std::shared_ptr<StateInner> state_;
  std::optional<database::KelvorDatabase> database_;
  storage::StorageBackendPtr storage_;
  std::map<std::string, std::string> keypairs_;  // cache name -> key pair text

 private:
  Runtime runtime_{2, 2};
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
};

// 32 characters of the Nix base-32 alphabet, distinct for each `seed`.
std::string store_path_hash_for(int seed);

}  // namespace kelvor::server::testing
