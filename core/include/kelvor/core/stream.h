// Asynchronous byte streams: a reader fills a caller's buffer (0 bytes = end of data), a
// block stream yields immutable shared blocks. Request bodies, storage downloads, the hasher,
// the compressor and the chunker all speak these. Thread-safety: one task uses a stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvor/core/result.h"

namespace kelvor {

namespace asio = boost::asio;

// An I/O error: a system error code and/or a message (the message wins in display).
struct IoError {
  std::error_code code;
  std::string message;

  static IoError from_code(std::error_code code) { return IoError{code, {}}; }
  static IoError other(std::string message) {
    return IoError{std::make_error_code(std::errc::io_error), std::move(message)};
  }
  std::string to_string() const { return message.empty() ? code.message() : message; }
};

template <class T>
using IoResult = Result<T, IoError>;

// An immutable, reference-counted view of bytes. Slicing shares the buffer (zero copy).
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> data)
      : buffer_(std::make_shared<const std::vector<std::uint8_t>>(std::move(data))),
        offset_(0),
        size_(buffer_->size()) {}
  static Bytes copy_from(std::span<const std::uint8_t> data) {
    return Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  static Bytes copy_from(std::string_view text) {
    return Bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  const std::uint8_t* data() const { return buffer_ ? buffer_->data() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data()), size_};
  }
  // Bytes [offset, offset + length) of this view; the caller keeps them in range.
  Bytes slice(std::size_t offset, std::size_t length) const {
    Bytes out;
    out.buffer_ = buffer_;
    out.offset_ = offset_ + offset;
    out.size_ = length;
    return out;
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buffer_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// A pull reader. read_some fills at most buffer.size() bytes and returns the count;
// 0 means end of data (for a non-empty buffer). After an error the reader is unusable.
class AsyncRead {
 public:
  virtual ~AsyncRead() = default;
  virtual asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
};
using AsyncReadPtr = std::unique_ptr<AsyncRead>;

// A stream of blocks: nullopt is the end. After an error or the end, do not call again.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::awaitable<IoResult<std::optional<Bytes>>> next() = 0;
};
using ByteStreamPtr = std::unique_ptr<ByteStream>;

}  // namespace kelvor
