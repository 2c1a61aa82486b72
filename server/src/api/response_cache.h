// A short-lived store of the database's answers behind the narinfo, NAR and nix-cache-info
// routes: the signed narinfo of a store path or the fact that there is none, the rows a NAR
// download is served from (a complete one only), and the nix-cache-info document of a cache
// or the fact that there is no such cache. Permissions are not part of an answer; handlers
// check the caller's token on every request.
//
// An answer is served only while nothing it was made of can have changed:
//  - changes made by this process (uploads, cache creation, configuration and destruction,
//    collection runs) raise the counters of database/changes.h, which every answer
//    compares with the values seen before its database read, so the next request after
//    such a change reads the database again;
//  - changes made by other processes sharing the database are noticed by a check that
//    runs at most every half second while answers are being served (SQLite: the
//    connection's data_version; PostgreSQL: the change counter, which the database's
//    triggers raise with every commit that changes a cache, an object or a NAR, whoever
//    makes it); an answer is served only within one second of the last check
//    that found nothing changed since it was made.
// The store holds at most its capacity in bytes and drops the least recently used answers
// first (second chance). A capacity of 0 turns it off.
// Thread-safety: every member is safe to call from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"

namespace kelvor::server::binary_cache {

// One stored answer.
struct CachedAnswer {
  // False: the store path has no valid object in a live cache of that name (narinfo), or
  // there is no live cache of that name (nix-cache-info).
  bool found = false;
  bool is_public = false;
  std::string body;  // the document, when found
  // narinfo: a digest of what the signature covers (the key pair text and the fingerprint)
  // and where the signature text lies in `body`, so that a refill of the same record can
  // take the signature instead of signing again.
  std::array<std::uint8_t, 32> signed_digest{};
  std::uint32_t signature_begin = 0;
  std::uint32_t signature_size = 0;
  // NAR download: the object, cache and NAR rows (their chunk list left empty) and the NAR's
  // chunk entries, every one present.
  std::shared_ptr<const database::ObjectLookup> download;
  database::ChunkList chunks;
};

class ResponseCache {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Kind : char { NarInfo = 'n', NarDownload = 'd', CacheInfo = 'c' };

  // Answers older than this after the last check that found no change by others are not
  // served.
  static constexpr Clock::duration kFreshness = std::chrono::seconds(1);
  // A check starts when the last one began at least this long ago.
  static constexpr Clock::duration kCheckInterval = std::chrono::milliseconds(500);
  // The capacity the server uses: 128 MiB, or, for tests and benchmarks only, the number of
  // bytes in the environment variable KELVOR_SERVER_RESPONSE_CACHE_BYTES_FOR_TEST (0: off).
  static std::size_t default_capacity();

  explicit ResponseCache(std::size_t capacity_bytes);
  ~ResponseCache();
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;

  bool enabled() const { return capacity_ > 0; }

  // What an answer made from a database read must still match: taken before the read.
  struct Ticket {
    std::uint64_t all = 0;
    std::uint64_t shard = 0;
    std::uint64_t others = 0;
  };
  // `store_path_hash` is empty for Kind::CacheInfo.
  Ticket ticket(Kind kind, std::string_view store_path_hash) const;

  // The stored answer, while it may be served. Starts the check for changes by others on
  // `database` when one is due.
  std::optional<CachedAnswer> find(Kind kind, std::string_view cache_name,
                                   std::string_view store_path_hash,
                                   const database::KelvorDatabase& database);

  // The signature text of the stored narinfo (served or not) when it was made over
  // `signed_digest`.
  std::optional<std::string> signature_for(std::string_view cache_name,
                                           std::string_view store_path_hash,
                                           const std::array<std::uint8_t, 32>& signed_digest) const;

  // Stores an answer read after `ticket` was taken, replacing the one of the same key.
  void store(Kind kind, std::string_view cache_name, std::string_view store_path_hash,
             const Ticket& ticket, CachedAnswer answer);

  // Stored answers and their bytes (as counted against the capacity).
  std::size_t size() const;
  std::size_t bytes() const;

  // The state of the check for changes by others (shared with a running check).
  struct Others;

 private:
  // Keys are "<kind><cache name>/<store-path hash>", at most this long (cache names are at
  // most 50 characters, store-path hashes 32).
  static constexpr std::size_t kMaxKey = 96;
  struct Node {
    Node(std::string_view key, std::uint64_t hash, CachedAnswer answer, Ticket stamp,
         std::size_t bytes);
    std::string_view key() const { return {key_data.data(), key_size}; }
    // The key within the node, so that a lookup compares it without reaching further.
    std::array<char, kMaxKey> key_data;
    std::uint8_t key_size;
    std::uint64_t hash;
    CachedAnswer answer;
    Ticket stamp;
    std::size_t bytes;
    std::atomic<bool> referenced{false};
    std::list<Node>::iterator self;  // the node's place in its shard's order
  };
  // The nodes of one shard by key: open addressing with linear probing, each slot holding a
  // node's key hash beside the node, at most half full; erasing shifts the slots after it
  // back, so no slot is ever marked deleted.
  class Index {
   public:
    Node* find(std::uint64_t hash, std::string_view key) const;
    // `node`'s key must not be in the index.
    void insert(Node* node);
    void erase(const Node* node);
    std::size_t size() const { return size_; }

   private:
    struct Slot {
      std::uint64_t hash = 0;
      Node* node = nullptr;
    };
    std::size_t home(std::uint64_t hash) const;
    void grow();
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
  };
  struct Shard {
    mutable std::shared_mutex mutex;
    std::list<Node> order;  // the next to drop in front
    Index index;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t kShards = 64;

  static std::uint64_t hash_of(std::string_view key);
  const Shard& shard_for(std::uint64_t hash) const { return shards_[hash % kShards]; }
  Shard& shard_for(std::uint64_t hash) { return shards_[hash % kShards]; }
  bool servable(Kind kind, std::size_t change_shard, const Ticket& stamp,
                Clock::time_point now) const;
  void check_if_due(const database::KelvorDatabase& database, Clock::time_point now);

  std::size_t capacity_;
  std::array<Shard, kShards> shards_;
  std::shared_ptr<Others> others_;
};

}  // namespace kelvor::server::binary_cache
