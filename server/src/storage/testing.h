// Test helpers for the storage backends: running a coroutine to its end, in-memory readers
// with injected failures, and draining a download. Test-only.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "kelvor/core/stream.h"
#include "storage/storage.h"

namespace kelvor::server::storage::testing {

namespace asio = boost::asio;

// The I/O context of the test process. It outlives every backend, so connections a client
// keeps for reuse never outlive the context their sockets belong to.
inline asio::io_context& test_context() {
  static asio::io_context* context = new asio::io_context();
  return *context;
}

// Runs `task` on the test context until no work is left and returns its value.
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context& context = test_context();
  std::optional<T> out;
  asio::co_spawn(context, store_result(std::move(task), &out), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  context.restart();
  context.run();
  return std::move(*out);
}

// Bytes 0, 1, ... 250, 0, 1, ... of length `size` (a prime period shows misplaced blocks).
inline std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

// A reader over memory that hands out at most `step` bytes per read, optionally failing
// once `fail_at` bytes have been delivered. Counts its reads and its final empty read.
class MemoryReader final : public AsyncRead {
 public:
  explicit MemoryReader(std::vector<std::uint8_t> data, std::size_t step = 65536,
                        std::optional<std::size_t> fail_at = std::nullopt)
      : data_(std::move(data)), step_(step), fail_at_(fail_at) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    ++reads_;
    if (fail_at_ && position_ >= *fail_at_) {
      co_return fail(IoError::other("injected read failure"));
    }
    std::size_t limit = data_.size() - position_;
    if (fail_at_) limit = std::min(limit, *fail_at_ - position_);
    std::size_t n = std::min({buffer.size(), step_, limit});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
    position_ += n;
    if (n == 0) ++end_reads_;
    co_return n;
  }

  std::size_t position() const { return position_; }
  std::size_t end_reads() const { return end_reads_; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t step_;
  std::optional<std::size_t> fail_at_;
  std::size_t position_ = 0;
  std::size_t reads_ = 0;
  std::size_t end_reads_ = 0;
};

// Reads a Reader or Stream download to its end; nullopt and `error` set on an I/O error.
inline asio::awaitable<std::optional<std::string>> drain(Download download, std::string* error) {
  std::string out;
  if (auto* reader = download.as_reader()) {
    std::vector<std::uint8_t> buffer(100000);
    while (true) {
      auto n = co_await reader->reader->read_some(buffer);
      if (!n) {
        *error = n.error().to_string();
        co_return std::nullopt;
      }
      if (*n == 0) break;
      out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    co_return out;
  }
  if (auto* stream = download.as_stream()) {
    while (true) {
      auto item = co_await stream->stream->next();
      if (!item) {
        *error = item.error().to_string();
        co_return std::nullopt;
      }
      if (!*item) break;
      out.append((*item)->as_string_view());
    }
    co_return out;
  }
  *error = "the download is a URL";
  co_return std::nullopt;
}

// The storage error text of a failed result ("" when it succeeded).
template <class T>
std::string error_text(const ServerResult<T>& result) {
  if (result) return "";
  const BoxedError* boxed = result.error().kind.boxed();
  return boxed ? boxed->message : result.error().kind.to_string();
}

}  // namespace kelvor::server::storage::testing
