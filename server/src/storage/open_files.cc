/*
 * Keeps open file handles by name so that a later read can reuse the descriptor. keep() stores a
 * handle in one of several locked maps, find() hands it out after checking the file itself, and
 * the forget functions drop it. Handles are shared, so dropping one from a map closes its
 * descriptor only after the last reader lets go. keep() also starts a background coroutine when
 * none runs; it drops idle entries and ends when nothing is kept. The atomics `count` and
 * `sweeping` decide between them who starts and who stops it.
 */
#include "storage/open_files.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <functional>
#include <vector>

#include "kelvor/core/runtime.h"
#include "storage/io_util.h"

namespace kelvor::server::storage {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, std::string> FileHandle::close() {
  // Cleared before the call, so the destructor does not close the same number again, even when
  // close reports an error. EINTR counts as closed: on Linux the descriptor is already released by
  // then.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// Runs `step` every `period` while it returns true.
asio::awaitable<void> sweep(std::function<bool()> step, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  do {
    timer.expires_after(period);
    // as_tuple returns a wait error as a value instead of throwing it, and the value is dropped,
    // so `step` runs either way.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  } while (step());
}

}  // namespace

OpenFiles::OpenFiles(std::size_t capacity, std::chrono::milliseconds idle_limit)
    : state_(std::make_shared<State>()) {
  state_->capacity = capacity;
  state_->idle_limit = idle_limit;
}

OpenFiles::~OpenFiles() = default;

std::size_t OpenFiles::kept() const { return state_->count.load(std::memory_order_relaxed); }

std::size_t OpenFiles::default_capacity() {
  rlimit limit{};
  // A result of 0 makes keep() refuse every file. A limit of 1,024 gives 128.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  constexpr std::size_t kMost = 65'536;
  if (limit.rlim_cur == RLIM_INFINITY) return kMost;
  return std::min<std::size_t>(kMost, static_cast<std::size_t>(limit.rlim_cur) / 8);
}

OpenFiles::Shard& OpenFiles::State::shard_of(const std::string& name) {
  return shards[std::hash<std::string>{}(name) % kShards];
}

void OpenFiles::State::close_unused_since(Clock::time_point before) {
  for (Shard& shard : shards) {
    // Closed outside the lock: closing a deleted file frees its space.
    std::vector<std::shared_ptr<FileHandle>> closing;
    // Locals are destroyed in reverse order: `closing`, declared before the lock, lets go of its
    // handles after the mutex is released.
    std::lock_guard lock(shard.mutex);
    for (auto it = shard.entries.begin(); it != shard.entries.end();) {
      if (it->second.used < before) {
        closing.push_back(std::move(it->second.file));
        it = shard.entries.erase(it);
      } else {
        ++it;
      }
    }
    count.fetch_sub(closing.size(), std::memory_order_relaxed);
  }
}

bool OpenFiles::State::sweep_once() {
  close_unused_since(Clock::now() - idle_limit);
  if (count.load() != 0) return true;
  // Nothing is kept: the sweeping ends, unless a file was kept since the count was read by a
  // keeper that saw the sweeping still on.
  sweeping.store(false);
  // If a keeper already set the flag again, exchange returns true and this sweep ends in favour of
  // the keeper's new one, so two never run on.
  return count.load() != 0 && !sweeping.exchange(true);
}

std::shared_ptr<FileHandle> OpenFiles::find(const std::string& name, struct stat& info) {
  Shard& shard = state_->shard_of(name);
  std::shared_ptr<FileHandle> file;
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(name);
    if (it == shard.entries.end()) return nullptr;
    it->second.used = Clock::now();
    // This copy keeps the descriptor open for the fstat outside the lock, even if a sweep drops
    // the entry meanwhile.
    file = it->second.file;
  }
  // A file deleted, or replaced by another under its name, has no link left.
  if (::fstat(file->fd(), &info) == 0 && info.st_nlink > 0) return file;
  forget(name);
  return nullptr;
}

void OpenFiles::keep(const std::string& name, std::shared_ptr<FileHandle> file) {
  if (state_->count.load(std::memory_order_relaxed) >= state_->capacity) return;
  Shard& shard = state_->shard_of(name);
  {
    std::lock_guard lock(shard.mutex);
    // `file` is copied here because the replacement below still needs it when the name is already
    // kept.
    auto [it, added] = shard.entries.try_emplace(name, Entry{file, Clock::now()});
    if (!added) {
      it->second = Entry{std::move(file), Clock::now()};
      return;
    }
    // Added while the shard is locked, so no removal of this entry can subtract first and wrap the
    // unsigned count.
    state_->count.fetch_add(1);  // ordered before the look at `sweeping` below
  }
  if (!state_->sweeping.exchange(true)) start_sweeping();
}

void OpenFiles::forget(const std::string& name) {
  Shard& shard = state_->shard_of(name);
  std::shared_ptr<FileHandle> closing;
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(name);
  if (it == shard.entries.end()) return;
  closing = std::move(it->second.file);
  shard.entries.erase(it);
  state_->count.fetch_sub(1, std::memory_order_relaxed);
}

void OpenFiles::forget_all() { state_->close_unused_since(Clock::time_point::max()); }

void OpenFiles::start_sweeping() {
  // The task holds the files only while it looks at them: it ends when they are gone.
  auto step = [weak = std::weak_ptr<State>(state_)] {
    std::shared_ptr<State> state = weak.lock();
    return state && state->sweep_once();
  };
  // The default limit of 10 s gives 5 s, clamped to 1 s. The lower bound keeps a tiny limit from
  // turning the sweep into a busy loop.
  const std::chrono::milliseconds period = std::clamp<std::chrono::milliseconds>(
      state_->idle_limit / 2, std::chrono::milliseconds(1), std::chrono::seconds(1));
  spawn_detached(sweep(std::move(step), period), "kelvor::storage");
}

}  // namespace kelvor::server::storage
