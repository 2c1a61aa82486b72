/*
 * Keeps the change counters in process-wide atomics that start at zero; each releasing increment
 * pairs with the acquiring loads, so a reader that sees a new count also sees what the writer did
 * before raising it.
 */
#include "database/changes.h"

#include <functional>
#include <string>

namespace kelvor::server::database::changes {
namespace {

std::atomic<std::uint64_t> all_changes{0};
std::array<std::atomic<std::uint64_t>, kShards> shard_changes{};

}  // namespace

std::size_t shard_of(std::string_view store_path_hash) {
  return std::hash<std::string_view>()(store_path_hash) % kShards;
}

std::uint64_t all() { return all_changes.load(std::memory_order_acquire); }

std::uint64_t shard(std::size_t index) {
  // The modulo keeps any index in bounds: 256 reads slot 0.
  return shard_changes[index % kShards].load(std::memory_order_acquire);
}

void object_changed(std::string_view store_path_hash) {
  shard_changes[shard_of(store_path_hash)].fetch_add(1, std::memory_order_acq_rel);
}

void everything_changed() { all_changes.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace kelvor::server::database::changes
