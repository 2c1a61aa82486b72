// What this process has changed in the rows that binary-cache answers are made of: counters
// that a writer raises after its change is committed, and that a cache of answers compares
// with the values it saw before reading the database. The objects of a store path (in any
// cache) have a counter shared with the store paths of their shard; everything else (a
// cache created, changed or destroyed, a collection run) raises the counter of all.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvor::server::database::changes {

inline constexpr std::size_t kShards = 256;

// PostgreSQL: the table whose slots count the committed transactions of any process that
// changed a cache, an object or a NAR (as far as answers show them), and its number of slots.
// The sum of the slots moves with every such commit and with no other.
inline constexpr std::string_view kCounterTable = "change_counter";
inline constexpr int kCounterSlots = 64;

// The shard of the objects with this store-path hash (in any cache).
std::size_t shard_of(std::string_view store_path_hash);

// The counters now.
std::uint64_t all();
std::uint64_t shard(std::size_t index);

// After a committed change of an object with this store-path hash (in any cache): added,
// replaced or deleted.
void object_changed(std::string_view store_path_hash);
// After a committed change that may touch any cache or object.
void everything_changed();

}  // namespace kelvor::server::database::changes
