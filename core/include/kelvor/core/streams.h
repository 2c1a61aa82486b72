// Building blocks of the asynchronous data path: `StreamHasher` (a pass-through reader that
// publishes the SHA-256 and byte count at end of stream), `read_chunk_async` (fill a buffer
// from a reader) and `merge_chunks` (the ordered concatenation of per-chunk streams, each
// opened by its own task with bounded prefetch).
// Thread-safety: each stream is used by one task at a time; a hasher's result cell may be read
// from any thread; merge_chunks' fetch tasks hand their results across threads safely.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelvor/core/hash.h"
#include "kelvor/core/runtime.h"
#include "kelvor/core/stream.h"
#include "kelvor/core/sync.h"

namespace kelvor {

// ---- StreamHasher ----

// The digest and byte count of a completely read stream.
struct HashAndSize {
  Hash hash;
  std::uint64_t size = 0;
};
using HashResultCell = WriteOnceCell<HashAndSize>;

// Passes the inner reader's bytes, errors and end through unchanged while feeding every byte
// to a SHA-256 digest and a counter. At the first read that reports end of data (0 bytes into
// a non-empty buffer) it publishes (digest, count) into its result cell, exactly once. After
// an error, or if the stream is not read to its end, the cell stays empty: the data is
// incomplete. No buffering, no copies.
class StreamHasher final : public AsyncRead {
 public:
  // The hasher and a second handle to its result cell.
  static std::pair<std::unique_ptr<StreamHasher>, std::shared_ptr<HashResultCell>> create(
      AsyncReadPtr inner, Sha256 digest = Sha256());
  // The same over a borrowed reader, which must outlive the hasher.
  static std::pair<std::unique_ptr<StreamHasher>, std::shared_ptr<HashResultCell>> create(
      AsyncRead& inner, Sha256 digest = Sha256());

  // Fails, beside the inner reader's own errors, with "Stream has data after EOF" when the
  // inner reader yields bytes after reporting its end, and with "Hash has already been
  // finalized" when the result cell was set by someone else: both are faults of the code
  // around the hasher, reported instead of publishing a wrong digest.
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;

 private:
  StreamHasher(AsyncReadPtr owned, AsyncRead& inner, Sha256 digest,
               std::shared_ptr<HashResultCell> cell)
      : owned_(std::move(owned)),
        inner_(&inner),
        digest_(std::move(digest)),
        cell_(std::move(cell)) {}
  IoResult<std::size_t> account(std::span<const std::uint8_t> buffer, std::size_t added);

  AsyncReadPtr owned_;  // null when the reader is borrowed
  AsyncRead* inner_;
  std::optional<Sha256> digest_;  // present until the end of stream was seen
  std::uint64_t count_ = 0;
  std::shared_ptr<HashResultCell> cell_;
};

// ---- read_chunk_async ----

// Reads from `reader` into the free capacity of `buffer` (bytes it already holds are kept)
// until it is full or a read delivers no bytes; never reads beyond the capacity. Returns the
// filled buffer as one immutable block without copying: shorter than the capacity only when
// the input ended, empty when it had already ended (or the capacity is 0, without reading).
// A read error is returned unchanged and the bytes read so far are dropped.
asio::awaitable<IoResult<Bytes>> read_chunk_async(AsyncRead& reader,
                                                  std::vector<std::uint8_t> buffer);
// The same with a fresh buffer of `capacity` bytes.
asio::awaitable<IoResult<Bytes>> read_chunk_async(AsyncRead& reader, std::size_t capacity);

// ---- merge_chunks ----

namespace detail {

// The hand-over between one fetch task and the merged stream: the task delivers its result
// once; the stream waits for it once, resuming on its own executor. The wait can be
// cancelled (per-operation cancellation), which completes it with operation_canceled.
class ChunkFetch : public std::enable_shared_from_this<ChunkFetch> {
 public:
  static std::shared_ptr<ChunkFetch> create() {
    return std::shared_ptr<ChunkFetch>(new ChunkFetch());
  }

  // Stores the result (the first delivery wins) and resumes the waiter, if any.
  void deliver(IoResult<ByteStreamPtr> result);
  asio::awaitable<IoResult<ByteStreamPtr>> wait();

  // Parks a waiter (a handler of signature void(bool cancelled)); used by wait().
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(bool cancelled) = 0;
  };
  void park(std::unique_ptr<Waiter> waiter);
  void cancel();

 private:
  ChunkFetch() = default;
  IoResult<ByteStreamPtr> take_result();

  std::mutex mutex_;
  std::optional<IoResult<ByteStreamPtr>> result_;
  std::unique_ptr<Waiter> waiter_;
};

// Delivers an error to the fetch when the task ends (exception, or its frame destroyed)
// without having produced a result, so the consumer never waits forever.
class ChunkFetchGuard {
 public:
  explicit ChunkFetchGuard(std::shared_ptr<ChunkFetch> fetch) : fetch_(std::move(fetch)) {}
  ChunkFetchGuard(const ChunkFetchGuard&) = delete;
  ChunkFetchGuard& operator=(const ChunkFetchGuard&) = delete;
  ~ChunkFetchGuard();
  void deliver(IoResult<ByteStreamPtr> result);

 private:
  std::shared_ptr<ChunkFetch> fetch_;
};

template <class Chunk, class Arg, class Streamer>
class MergedStream final : public ByteStream {
 public:
  MergedStream(std::deque<Chunk> chunks, Streamer streamer, Arg argument, std::size_t prefetch)
      : chunks_(std::move(chunks)),
        streamer_(std::move(streamer)),
        argument_(std::move(argument)),
        prefetch_(prefetch == 0 ? 1 : prefetch) {}

  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    IoResult<std::optional<Bytes>> item{std::nullopt};
    IoResult<ByteStreamPtr> opened{nullptr};
    std::shared_ptr<ChunkFetch> fetch;
    while (!ended_) {
      if (current_) {
        item = co_await current_->next();
        if (!item) finish();
        if (!item || item->has_value()) break;
        current_.reset();  // this chunk is exhausted
      }
      fetch = start_next(executor);
      if (!fetch) break;  // every chunk has been forwarded
      opened = co_await fetch->wait();
      fetch.reset();
      if (!opened) {
        item = unexpected(std::move(opened).error());
        finish();
        break;
      }
      current_ = std::move(*opened);
      item = std::optional<Bytes>();
    }
    co_return item;
  }

  // Each chunk's stream writes itself into the sink whole, in the chunks' order; the fetches
  // are started exactly as next() starts them.
  asio::awaitable<IoResult<void>> write_to(ByteSink& sink) override {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    while (!ended_) {
      if (current_) {
        IoResult<void> written = co_await current_->write_to(sink);
        if (!written) {
          finish();
          co_return written;
        }
        current_.reset();  // this chunk is exhausted
      }
      std::shared_ptr<ChunkFetch> fetch = start_next(executor);
      if (!fetch) break;  // every chunk has been forwarded
      IoResult<ByteStreamPtr> opened = co_await fetch->wait();
      fetch.reset();
      if (!opened) {
        finish();
        co_return unexpected(std::move(opened).error());
      }
      current_ = std::move(*opened);
    }
    co_return IoResult<void>{};
  }

 private:
  // Tops the fetch queue up to the prefetch count and takes its oldest fetch; null (and the
  // stream ends) when no chunks remain.
  std::shared_ptr<ChunkFetch> start_next(const asio::any_io_executor& executor) {
    while (fetches_.size() < prefetch_ && !chunks_.empty()) {
      auto fetch = ChunkFetch::create();
      if constexpr (requires(Streamer & s, Chunk & c, Arg & a, bool& rest) {
                      {
                        s.open_now(c, a, rest)
                        } -> std::same_as<std::optional<IoResult<ByteStreamPtr>>>;
                    }) {
        // A chunk the streamer opens at once needs no task: it is ready when taken. One opened
        // in part stays first in the queue, as what is left of it.
        bool rest = false;
        if (std::optional<IoResult<ByteStreamPtr>> now =
                streamer_.open_now(chunks_.front(), argument_, rest)) {
          fetch->deliver(std::move(*now));
          if (!rest) chunks_.pop_front();
          fetches_.push_back(std::move(fetch));
          continue;
        }
      }
      spawn_detached(executor, run_fetch(streamer_, std::move(chunks_.front()), argument_, fetch),
                     "kelvor::stream");
      chunks_.pop_front();
      fetches_.push_back(std::move(fetch));
    }
    if (fetches_.empty()) {
      ended_ = true;
      return nullptr;
    }
    auto fetch = std::move(fetches_.front());
    fetches_.pop_front();
    return fetch;
  }

  // Ends the stream after an error: nothing more is started; started fetches finish on their
  // own and their results are dropped.
  void finish() {
    ended_ = true;
    chunks_.clear();
    fetches_.clear();
    current_.reset();
  }

  static asio::awaitable<void> run_fetch(Streamer streamer, Chunk chunk, Arg argument,
                                         std::shared_ptr<ChunkFetch> fetch) {
    ChunkFetchGuard guard(std::move(fetch));
    IoResult<ByteStreamPtr> result = co_await streamer(std::move(chunk), std::move(argument));
    guard.deliver(std::move(result));
  }

  std::deque<Chunk> chunks_;
  Streamer streamer_;
  Arg argument_;
  std::size_t prefetch_;
  std::deque<std::shared_ptr<ChunkFetch>> fetches_;
  ByteStreamPtr current_;
  bool ended_ = false;
};

}  // namespace detail

// One stream of the chunks' bytes, in order. `streamer(chunk, argument)` must return an
// asio::awaitable<IoResult<ByteStreamPtr>>: it opens one chunk's stream (the bytes are read
// later, as they are forwarded). A streamer may also offer `open_now(chunk&, argument&, bool&
// rest)`, returning an std::optional<IoResult<ByteStreamPtr>>: the chunk's stream opened at once
// on the consumer's thread, or nullopt when that cannot be done without waiting; a chunk it
// opens takes the place of a fetch task (it counts toward the prefetch the same way). It may
// open just the head of a chunk: it then sets `rest`, changes `chunk` to what is left of it,
// and that is taken next as a chunk of its own. Nothing happens until the
// first next(). Before taking the next chunk, fetch tasks are started (on the consumer's executor,
// each its own task, with its own copy of `argument` and `streamer`) until `prefetch` are queued or
// no chunks remain; the oldest is awaited and its stream forwarded item by item. The first error,
// from a fetch or from a chunk's stream, is delivered as an item and ends the stream. Dropping the
// stream detaches fetch tasks already started (they finish unobserved). A prefetch of 0 acts as 1.
template <class Chunk, class Arg, class Streamer>
ByteStreamPtr merge_chunks(std::deque<Chunk> chunks, Streamer streamer, Arg argument,
                           std::size_t prefetch) {
  return std::make_unique<detail::MergedStream<Chunk, Arg, Streamer>>(
      std::move(chunks), std::move(streamer), std::move(argument), prefetch);
}

template <class Chunk, class Arg, class Streamer>
ByteStreamPtr merge_chunks(std::vector<Chunk> chunks, Streamer streamer, Arg argument,
                           std::size_t prefetch) {
  return merge_chunks(std::deque<Chunk>(std::make_move_iterator(chunks.begin()),
                                        std::make_move_iterator(chunks.end())),
                      std::move(streamer), std::move(argument), prefetch);
}

}  // namespace kelvor
