// Asynchronous byte streams: a reader fills a caller's buffer (0 bytes = end of data), a
// block stream yields immutable shared blocks, and a sink takes a body's bytes in large spans
// (a file's bytes without reading them, where it can). Request bodies, storage downloads, the
// hasher, the compressor, the chunker and response bodies all speak these.
// Thread-safety: one task uses a stream or a sink.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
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
  // Shares `buffer` as it is; its deleter decides what becomes of the storage (a pool may
  // take it back for reuse).
  explicit Bytes(std::shared_ptr<const std::vector<std::uint8_t>> buffer)
      : buffer_(std::move(buffer)), offset_(0), size_(buffer_ ? buffer_->size() : 0) {}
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
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data()), size_}; }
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

class FileRead;

// A pull reader. read_some fills at most buffer.size() bytes and returns the count;
// 0 means end of data (for a non-empty buffer). After an error the reader is unusable.
class AsyncRead {
 public:
  virtual ~AsyncRead() = default;
  virtual asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // This reader as a reader of an open regular file, whose remaining bytes a sink may send
  // straight from the file; null for other readers.
  virtual FileRead* as_file() { return nullptr; }
};
using AsyncReadPtr = std::unique_ptr<AsyncRead>;

// A reader whose bytes are those of a regular file open as `native_handle()`, from
// `position()` to `size()` (the size when it was opened). Whoever sends bytes from the file
// itself reports them with `advance`, so that reads go on after them.
class FileRead : public AsyncRead {
 public:
  FileRead* as_file() override { return this; }
  virtual int native_handle() const = 0;
  virtual std::uint64_t position() const = 0;
  virtual std::uint64_t size() const = 0;
  virtual void advance(std::uint64_t count) = 0;
};

// Where the bytes of a body go (the connection sending a response). Each call hands over a
// large span at once; the sink writes all of it before it completes, or fails, after which
// it is unusable.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes the bytes of `buffers`, in order. The caller keeps them alive until completion.
  virtual asio::awaitable<IoResult<void>> write(std::span<const asio::const_buffer> buffers) = 0;
  // Sends `length` bytes of the regular file open as `fd`, starting at `offset`, without the
  // caller reading them; fails if the file ends before them. The file's own position is not
  // used or changed.
  virtual asio::awaitable<IoResult<void>> send_file(int fd, std::uint64_t offset,
                                                    std::uint64_t length) = 0;
  // Sends the first `length` bytes held in the pipe whose read end is `pipe_fd` (they are all
  // in it already), taking them out of the pipe. The sink may move them to its destination
  // without copying them (splice(2)); the default reads them and writes them.
  virtual asio::awaitable<IoResult<void>> send_pipe(int pipe_fd, std::size_t length);
  // Whether send_pipe moves a pipe's bytes without reading them, which makes gathering bytes
  // in a pipe for it worth while.
  virtual bool takes_pipes() const { return false; }
  // Tells the sink that exactly `bytes` more bytes follow, over any number of writes, before
  // the body ends or another announcement is due: a sink that frames its writes may frame them
  // as one. Writes beyond the announced bytes, and a body ended before they all came, are then
  // errors of the sink. Sinks that frame nothing ignore it.
  virtual void announce(std::uint64_t bytes) { (void)bytes; }
};

// A stream of blocks: nullopt is the end. After an error or the end, do not call again.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::awaitable<IoResult<std::optional<Bytes>>> next() = 0;
  // Writes the rest of the stream into `sink` and reports the first error of either. The
  // same bytes as next() would yield; streams that can hand over larger spans than their
  // blocks, or a file's bytes directly, override this. Use either next() or write_to on one
  // stream, not both.
  virtual asio::awaitable<IoResult<void>> write_to(ByteSink& sink);
};
using ByteStreamPtr = std::unique_ptr<ByteStream>;

}  // namespace kelvor
