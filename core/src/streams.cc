/*
 * Moves bytes between asynchronous readers, streams and sinks, hashes them on the way, and hands a
 * fetched stream from the task that opens it to the coroutine waiting for it. Failures travel as
 * IoResult values and end the loop that meets them. In the hand-over, one mutex guards both the
 * result and the parked waiter, so delivery, cancellation and waiting may come from different
 * threads. A waiter is taken out under the lock and completed after it is released.
 */
#include "kelvor/core/streams.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

namespace kelvor {

// Each block is written before the next is requested, so a slow sink holds the source back and one
// block is held at a time.
asio::awaitable<IoResult<void>> ByteStream::write_to(ByteSink& sink) {
  for (;;) {
    IoResult<std::optional<Bytes>> item = co_await next();
    if (!item) co_return fail(std::move(item).error());
    if (!item->has_value()) co_return IoResult<void>{};
    const Bytes& block = **item;
    // An empty block is not the end of the stream; an empty optional is.
    if (block.empty()) continue;
    asio::const_buffer buffer(block.data(), block.size());
    IoResult<void> written = co_await sink.write(std::span(&buffer, 1));
    if (!written) co_return written;
  }
}

// Copies exactly `length` bytes or fails. A length of 0 succeeds without touching the pipe.
asio::awaitable<IoResult<void>> ByteSink::send_pipe(int pipe_fd, std::size_t length) {
  std::vector<std::uint8_t> buffer(std::min<std::size_t>(length, 256 * 1024));
  while (length > 0) {
    // The request is capped at what is left, so bytes that follow in the pipe stay there. For 600
    // KiB, full reads would be 256, 256 and 88 KiB; shorter ones just add rounds.
    ssize_t got = ::read(pipe_fd, buffer.data(), std::min(length, buffer.size()));
    if (got < 0 && errno == EINTR) continue;
    // A return of 0 means the write end was closed while bytes were still due, and errno says
    // nothing in that case.
    if (got <= 0) {
      co_return fail(got == 0 ? IoError::other("the pipe ended before its bytes")
                              : IoError::from_code(std::error_code(errno, std::system_category())));
    }
    asio::const_buffer data(buffer.data(), static_cast<std::size_t>(got));
    KELVOR_CO_TRY(co_await write(std::span(&data, 1)));
    length -= static_cast<std::size_t>(got);
  }
  co_return IoResult<void>{};
}

// ---- StreamHasher ----

std::pair<std::unique_ptr<StreamHasher>, std::shared_ptr<HashResultCell>> StreamHasher::create(
    AsyncReadPtr inner, Sha256 digest) {
  auto cell = std::make_shared<HashResultCell>();
  // The reference is taken before `inner` is moved from; in the constructor call itself, the order
  // of evaluating the arguments is not fixed.
  AsyncRead& reader = *inner;
  std::unique_ptr<StreamHasher> hasher(
      new StreamHasher(std::move(inner), reader, std::move(digest), cell));
  return {std::move(hasher), std::move(cell)};
}

std::pair<std::unique_ptr<StreamHasher>, std::shared_ptr<HashResultCell>> StreamHasher::create(
    AsyncRead& inner, Sha256 digest) {
  auto cell = std::make_shared<HashResultCell>();
  // No owner is passed, so the caller must keep `inner` alive for as long as the hasher is read.
  std::unique_ptr<StreamHasher> hasher(new StreamHasher(nullptr, inner, std::move(digest), cell));
  return {std::move(hasher), std::move(cell)};
}

asio::awaitable<IoResult<std::size_t>> StreamHasher::read_some(std::span<std::uint8_t> buffer) {
  IoResult<std::size_t> read = co_await inner_->read_some(buffer);
  // A failed read skips the accounting, so it neither changes the digest nor publishes a result.
  if (read) read = account(buffer, *read);
  co_return read;
}

IoResult<std::size_t> StreamHasher::account(std::span<const std::uint8_t> buffer,
                                            std::size_t added) {
  if (added > 0) {
    // An empty digest_ marks that the end was seen; bytes arriving later could no longer be part
    // of the published hash.
    if (!digest_) return fail(IoError::other("Stream has data after EOF"));
    digest_->update(buffer.first(std::min(added, buffer.size())));
    count_ += added;
    return added;
  }
  // Zero bytes into an empty buffer says nothing about the end of the stream.
  if (buffer.empty() || !digest_) return added;
  HashAndSize result{digest_->finish(), count_};
  // Reset before publishing, so further reads at the end return 0 and do not try to set the cell
  // again.
  digest_.reset();
  if (!cell_->set(result)) return fail(IoError::other("Hash has already been finalized"));
  return added;
}

// ---- read_chunk_async ----

namespace {

// Fills `buffer` from `reader` up to `capacity` bytes (the bytes it holds count). The part
// offered to a read at most doubles what is filled (16 KiB at least), so a reader that
// delivers slowly touches little of a large capacity.
asio::awaitable<IoResult<Bytes>> fill_buffer(AsyncRead& reader, std::vector<std::uint8_t> buffer,
                                             std::size_t capacity) {
  constexpr std::size_t kFirstWindow = 16 * 1024;
  std::size_t filled = buffer.size();
  // Starts as a success, so a buffer that is already full, or a capacity of 0, returns without a
  // read.
  IoResult<std::size_t> read = 0;
  while (filled < capacity) {
    // With an empty buffer, 100 KiB of capacity and full reads, the window ends at 16, 32, 64 and
    // then 100 KiB.
    std::size_t window = std::min(capacity, filled + std::max(filled, kFirstWindow));
    if (buffer.size() < window) buffer.resize(window);
    read = co_await reader.read_some(std::span(buffer).subspan(filled, window - filled));
    if (!read || *read == 0) break;
    filled += std::min(*read, window - filled);
  }
  // An error discards what was read before it; the caller gets no partial block.
  if (!read) co_return unexpected(std::move(read).error());
  // Cuts off the zeroed tail that was offered to the reader but not filled.
  buffer.resize(filled);
  co_return Bytes(std::move(buffer));
}

}  // namespace

asio::awaitable<IoResult<Bytes>> read_chunk_async(AsyncRead& reader,
                                                  std::vector<std::uint8_t> buffer) {
  // Read before the move, which takes the capacity along with the storage. Three bytes in a buffer
  // of capacity 6 leave room for three more.
  const std::size_t capacity = buffer.capacity();
  return fill_buffer(reader, std::move(buffer), capacity);
}

asio::awaitable<IoResult<Bytes>> read_chunk_async(AsyncRead& reader, std::size_t capacity) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(capacity);
  // Passes the requested number, not buffer.capacity(), since reserve may allocate more than
  // asked.
  return fill_buffer(reader, std::move(buffer), capacity);
}

// ---- merge_chunks ----

namespace detail {
namespace {

// Hides the concrete handler type behind Waiter, so ChunkFetch can store one. complete moves the
// handler out and so may run once.
template <class Handler>
class WaiterOf final : public ChunkFetch::Waiter {
 public:
  explicit WaiterOf(Handler handler) : handler_(std::move(handler)) {}
  void complete(bool cancelled) override {
    auto executor = asio::get_associated_executor(handler_);
    // deliver or cancel may be running on a foreign thread, so the handler is posted to its own
    // executor instead of being called here.
    asio::post(executor, [handler = std::move(handler_), cancelled]() mutable {
      // On the waiter's own thread: the cancellation slot is no longer needed.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(cancelled);
    });
  }

 private:
  Handler handler_;
};

}  // namespace

void ChunkFetch::deliver(IoResult<ByteStreamPtr> result) {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    // The first result wins; a later one is dropped.
    if (result_) return;
    result_.emplace(std::move(result));
    waiter = std::move(waiter_);
  }
  if (waiter) waiter->complete(false);
}

void ChunkFetch::park(std::unique_ptr<Waiter> waiter) {
  {
    std::lock_guard lock(mutex_);
    // Checked again under the lock, because a result may arrive between wait's first look and this
    // call. Parking then would leave the waiter asleep, as its delivery has already passed.
    if (!result_) {
      waiter_ = std::move(waiter);
      return;
    }
  }
  waiter->complete(false);
}

// Wakes the waiter but leaves the fetch running, and its result can still be delivered. Whichever
// of cancel and deliver takes waiter_ first completes it; the other finds nothing.
void ChunkFetch::cancel() {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter = std::move(waiter_);
  }
  if (waiter) waiter->complete(true);
}

// Requires a delivered result. An error takes its place, so a second call fails cleanly instead of
// returning a moved-from stream, and result_ stays set for deliver's check.
IoResult<ByteStreamPtr> ChunkFetch::take_result() {
  std::lock_guard lock(mutex_);
  IoResult<ByteStreamPtr> result = std::move(*result_);
  result_.emplace(fail(IoError::other("The chunk's stream was already taken")));
  return result;
}

asio::awaitable<IoResult<ByteStreamPtr>> ChunkFetch::wait() {
  // Keeps this object alive while the coroutine is suspended, even if other owners let go.
  std::shared_ptr<ChunkFetch> self = shared_from_this();
  {
    // A fetch done already is taken without a trip through the executor.
    std::unique_lock lock(mutex_);
    if (result_) {
      // take_result locks the same mutex, so it has to be released first.
      lock.unlock();
      co_return take_result();
    }
  }
  const bool cancelled = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      [](auto handler, std::shared_ptr<ChunkFetch> fetch) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Assigned before park, since the handler is moved into the waiter there and may then
          // complete on another thread. The weak pointer keeps the slot from prolonging the
          // fetch's life.
          slot.assign([weak = std::weak_ptr<ChunkFetch>(fetch)](asio::cancellation_type) {
            if (auto fetch = weak.lock()) fetch->cancel();
          });
        }
        fetch->park(std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable, self);
  if (cancelled) {
    co_return unexpected(IoError::from_code(std::make_error_code(std::errc::operation_canceled)));
  }
  co_return self->take_result();
}

// If the task ends early or by an exception, the waiter still gets an error instead of waiting
// forever.
ChunkFetchGuard::~ChunkFetchGuard() {
  if (fetch_) fetch_->deliver(fail(IoError::other("The chunk fetch task ended without a result")));
}

void ChunkFetchGuard::deliver(IoResult<ByteStreamPtr> result) {
  // Moving fetch_ out leaves it empty, so a second delivery and the destructor do nothing.
  if (auto fetch = std::move(fetch_)) fetch->deliver(std::move(result));
}

}  // namespace detail

}  // namespace kelvor
