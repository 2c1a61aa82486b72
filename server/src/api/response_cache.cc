#include "api/response_cache.h"

#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "database/changes.h"
#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server::binary_cache {

namespace changes = database::changes;

namespace {

constexpr std::size_t kDefaultCapacity = std::size_t{128} << 20;
constexpr std::string_view kCapacityVariable = "KELVOR_SERVER_RESPONSE_CACHE_BYTES_FOR_TEST";
// What a stored answer costs beyond its key and body: the node (with its room for the key),
// its list links and its index slots.
constexpr std::size_t kNodeOverhead = 256;
// What the rows of a NAR download cost, roughly: the object, cache and NAR rows, and each
// chunk entry.
constexpr std::size_t kDownloadRowsBytes = 2048;
constexpr std::size_t kChunkEntryBytes = 320;

// "<kind><cache name>/<store-path hash>" in `buffer`; empty when longer than the buffer.
template <std::size_t N>
std::string_view make_key(char (&buffer)[N], ResponseCache::Kind kind, std::string_view cache_name,
                          std::string_view store_path_hash) {
  std::size_t size = 1 + cache_name.size() + 1 + store_path_hash.size();
  if (size > sizeof(buffer)) return {};
  char* out = buffer;
  *out++ = static_cast<char>(kind);
  out = std::copy(cache_name.begin(), cache_name.end(), out);
  *out++ = '/';
  std::copy(store_path_hash.begin(), store_path_hash.end(), out);
  return std::string_view(buffer, size);
}

ResponseCache::Clock::rep ticks(ResponseCache::Clock::time_point t) {
  return t.time_since_epoch().count();
}

}  // namespace

struct ResponseCache::Others {
  // Raised when a check finds that another process has changed the database.
  std::atomic<std::uint64_t> generation{0};
  // When the last check that succeeded began, and when the last one began.
  std::atomic<Clock::rep> confirmed_at{ticks(Clock::time_point::min())};
  std::atomic<Clock::rep> started_at{ticks(Clock::time_point::min())};
  std::atomic<bool> checking{false};
  // What the last check read; touched only by the running check.
  std::optional<std::string> token;
};

namespace {

// What changes whenever another connection commits a change that answers are made of:
// SQLite's data_version of this connection (which moves with any commit by another
// connection, and is only comparable on the same connection); on PostgreSQL the sum of the
// change counter's slots, or, on a database without the counter, the server's transaction
// snapshot, which any commit on the server moves.
Result<std::string, database::sql::Error> read_change_token(database::sql::Link& link) {
  if (link.engine() == database::sql::Engine::Sqlite) {
    auto row = link.query_one("PRAGMA data_version");
    if (!row) return unexpected(std::move(row).error());
    if (!*row || (*row)->values().empty()) {
      return unexpected(database::sql::Error::other("data_version returned no row"));
    }
    const auto* version = std::get_if<std::int64_t>(&(*row)->values().front());
    if (version == nullptr) {
      return unexpected(database::sql::Error::other("data_version is not an integer"));
    }
    return fmt::format("{}:{}", link.connection().serial(), *version);
  }
  static const std::string kCounted =
      fmt::format("SELECT CAST(COALESCE(SUM(\"changes\"), 0) AS text) AS \"counted\" FROM {}",
                  database::sql::quote_ident(database::changes::kCounterTable));
  auto counted = link.query_one(kCounted);
  if (counted && *counted) {
    auto text = (*counted)->get<std::string>("counted");
    if (!text) return unexpected(std::move(text).error());
    return "counted:" + *text;
  }
  auto row = link.query_one("SELECT txid_current_snapshot()::text AS \"snapshot\"");
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(database::sql::Error::other("the snapshot query returned no row"));
  auto snapshot = (*row)->get<std::string>("snapshot");
  if (!snapshot) return unexpected(std::move(snapshot).error());
  return "snapshot:" + *snapshot;
}

asio::awaitable<void> check_for_changes(std::shared_ptr<ResponseCache::Others> others,
                                        database::KelvorDatabase database) {
  ResponseCache::Clock::time_point began = ResponseCache::Clock::now();
  auto running = database.run(read_change_token);
  auto token = co_await std::move(running);
  if (token) {
    if (!others->token || *others->token != *token) {
      others->token = std::move(*token);
      others->generation.fetch_add(1, std::memory_order_release);
    }
    others->confirmed_at.store(ticks(began), std::memory_order_release);
  } else {
    KELVOR_DEBUG("kelvor_server::api::binary_cache", "Checking the database for changes failed: {}",
                 token.error().to_string());
  }
  others->checking.store(false, std::memory_order_release);
}

}  // namespace

std::size_t ResponseCache::default_capacity() {
  const char* text = std::getenv(std::string(kCapacityVariable).c_str());
  if (text == nullptr || *text == '\0') return kDefaultCapacity;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return kDefaultCapacity;
  return static_cast<std::size_t>(value);
}

ResponseCache::Node::Node(std::string_view key, std::uint64_t hash, CachedAnswer answer,
                          Ticket stamp, std::size_t bytes)
    : key_size(static_cast<std::uint8_t>(key.size())),
      hash(hash),
      answer(std::move(answer)),
      stamp(stamp),
      bytes(bytes) {
  std::copy(key.begin(), key.end(), key_data.begin());
}

std::size_t ResponseCache::Index::home(std::uint64_t hash) const {
  // The shard took the hash's low bits: the slot takes its high ones, mixed.
  return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
}

ResponseCache::Node* ResponseCache::Index::find(std::uint64_t hash, std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(hash);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.node == nullptr) return nullptr;
    if (slot.hash == hash && slot.node->key() == key) return slot.node;
  }
}

void ResponseCache::Index::insert(Node* node) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(node->hash);
  while (slots_[i].node != nullptr) i = (i + 1) & mask;
  slots_[i] = Slot{node->hash, node};
  ++size_;
}

void ResponseCache::Index::erase(const Node* node) {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(node->hash);
  while (slots_[i].node != node) {
    if (slots_[i].node == nullptr) return;
    i = (i + 1) & mask;
  }
  // Moves back each later slot of the run whose home does not lie between the hole and it,
  // so that every node stays reachable from its home without a gap.
  for (std::size_t j = (i + 1) & mask; slots_[j].node != nullptr; j = (j + 1) & mask) {
    std::size_t wanted = home(slots_[j].hash);
    bool stays = i <= j ? (i < wanted && wanted <= j) : (i < wanted || wanted <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot{};
  --size_;
}

void ResponseCache::Index::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.node == nullptr) continue;
    std::size_t i = home(slot.hash);
    while (slots_[i].node != nullptr) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

ResponseCache::ResponseCache(std::size_t capacity_bytes)
    : capacity_(capacity_bytes), others_(std::make_shared<Others>()) {}

ResponseCache::~ResponseCache() = default;

std::uint64_t ResponseCache::hash_of(std::string_view key) {
  return std::hash<std::string_view>()(key);
}

ResponseCache::Ticket ResponseCache::ticket(Kind kind, std::string_view store_path_hash) const {
  Ticket ticket;
  // Others' generation first: a check that raised it had begun after every change it saw.
  ticket.others = others_->generation.load(std::memory_order_acquire);
  ticket.all = changes::all();
  if (kind != Kind::CacheInfo) {
    ticket.shard = changes::shard(changes::shard_of(store_path_hash));
  }
  return ticket;
}

bool ResponseCache::servable(Kind kind, std::size_t change_shard, const Ticket& stamp,
                             Clock::time_point now) const {
  // The confirmation first: a check stores its generation before its confirmation.
  Clock::rep confirmed = others_->confirmed_at.load(std::memory_order_acquire);
  if (confirmed == ticks(Clock::time_point::min())) return false;
  if (now - Clock::time_point(Clock::duration(confirmed)) >= kFreshness) return false;
  if (stamp.others != others_->generation.load(std::memory_order_acquire)) return false;
  if (stamp.all != changes::all()) return false;
  return kind == Kind::CacheInfo || stamp.shard == changes::shard(change_shard);
}

void ResponseCache::check_if_due(const database::KelvorDatabase& database, Clock::time_point now) {
  Clock::rep started = others_->started_at.load(std::memory_order_relaxed);
  if (started != ticks(Clock::time_point::min()) &&
      now - Clock::time_point(Clock::duration(started)) < kCheckInterval) {
    return;
  }
  bool idle = false;
  if (!others_->checking.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
  others_->started_at.store(ticks(now), std::memory_order_relaxed);
  // The check serves every request, not the one that started it.
  log::SpanScope no_request(nullptr);
  kelvor::spawn_detached(check_for_changes(others_, database), "kelvor_server::api::binary_cache");
}

std::optional<CachedAnswer> ResponseCache::find(Kind kind, std::string_view cache_name,
                                                std::string_view store_path_hash,
                                                const database::KelvorDatabase& database) {
  if (!enabled()) return std::nullopt;
  Clock::time_point now = Clock::now();
  check_if_due(database, now);
  char buffer[kMaxKey];
  std::string_view key = make_key(buffer, kind, cache_name, store_path_hash);
  if (key.empty()) return std::nullopt;
  std::size_t change_shard = kind != Kind::CacheInfo ? changes::shard_of(store_path_hash) : 0;
  const std::uint64_t hash = hash_of(key);
  const Shard& shard = shard_for(hash);
  std::shared_lock lock(shard.mutex);
  Node* found = shard.index.find(hash, key);
  if (found == nullptr) return std::nullopt;
  Node& node = *found;
  if (!servable(kind, change_shard, node.stamp, now)) return std::nullopt;
  if (!node.referenced.load(std::memory_order_relaxed)) {
    node.referenced.store(true, std::memory_order_relaxed);
  }
  return node.answer;
}

std::optional<std::string> ResponseCache::signature_for(
    std::string_view cache_name, std::string_view store_path_hash,
    const std::array<std::uint8_t, 32>& signed_digest) const {
  if (!enabled()) return std::nullopt;
  char buffer[kMaxKey];
  std::string_view key = make_key(buffer, Kind::NarInfo, cache_name, store_path_hash);
  if (key.empty()) return std::nullopt;
  const std::uint64_t hash = hash_of(key);
  const Shard& shard = shard_for(hash);
  std::shared_lock lock(shard.mutex);
  const Node* found = shard.index.find(hash, key);
  if (found == nullptr) return std::nullopt;
  const CachedAnswer& answer = found->answer;
  if (!answer.found || answer.signature_size == 0 || answer.signed_digest != signed_digest ||
      std::size_t{answer.signature_begin} + answer.signature_size > answer.body.size()) {
    return std::nullopt;
  }
  return answer.body.substr(answer.signature_begin, answer.signature_size);
}

void ResponseCache::store(Kind kind, std::string_view cache_name, std::string_view store_path_hash,
                          const Ticket& ticket, CachedAnswer answer) {
  if (!enabled()) return;
  char buffer[kMaxKey];
  std::string_view key = make_key(buffer, kind, cache_name, store_path_hash);
  if (key.empty()) return;
  std::size_t bytes = key.size() + answer.body.size() + kNodeOverhead;
  if (answer.download) bytes += kDownloadRowsBytes;
  if (answer.chunks) bytes += answer.chunks->size() * kChunkEntryBytes;
  std::size_t budget = capacity_ / kShards;
  if (bytes > budget) return;
  const std::uint64_t hash = hash_of(key);
  Shard& shard = shard_for(hash);
  std::unique_lock lock(shard.mutex);
  Node* found = shard.index.find(hash, key);
  if (found != nullptr) {
    Node& node = *found;
    shard.bytes -= node.bytes;
    node.answer = std::move(answer);
    node.stamp = ticket;
    node.bytes = bytes;
    shard.bytes += bytes;
    // A refreshed answer goes to the back of the line.
    shard.order.splice(shard.order.end(), shard.order, node.self);
  } else {
    shard.order.emplace_back(key, hash, std::move(answer), ticket, bytes);
    auto it = std::prev(shard.order.end());
    it->self = it;
    shard.index.insert(&*it);
    shard.bytes += bytes;
  }
  // Second chance: an answer served since it was last passed over stays once more.
  std::size_t passes = shard.order.size() * 2;
  while (shard.bytes > budget && !shard.order.empty() && passes-- > 0) {
    auto it = shard.order.begin();
    if (it->referenced.load(std::memory_order_relaxed) && std::next(it) != shard.order.end()) {
      it->referenced.store(false, std::memory_order_relaxed);
      shard.order.splice(shard.order.end(), shard.order, it);
      continue;
    }
    shard.bytes -= it->bytes;
    shard.index.erase(&*it);
    shard.order.erase(it);
  }
}

std::size_t ResponseCache::size() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    total += shard.index.size();
  }
  return total;
}

std::size_t ResponseCache::bytes() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    total += shard.bytes;
  }
  return total;
}

}  // namespace kelvor::server::binary_cache
