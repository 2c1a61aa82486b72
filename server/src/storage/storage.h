// The chunk-file store: the interface every storage backend implements, and the result of a
// read. One backend instance serves all tasks of a server state at once.
// Thread-safety: implementations are safe for concurrent use without outside locking.
#pragma once

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "error.h"
#include "kelvor/core/stream.h"
#include "storage/remote_file.h"

namespace kelvor::server::storage {

namespace asio = boost::asio;

// The result of opening a stored file for reading.
class Download {
 public:
  // A URL the client is redirected to (a presigned GET valid 600 seconds).
  struct Url {
    std::string url;
  };
  // The bytes as a stream of blocks; a transport failure arrives as an error item.
  struct Stream {
    ByteStreamPtr stream;
  };
  // The bytes through a reader (the local backend's open file).
  struct Reader {
    AsyncReadPtr reader;
  };

  Download(Url url) : value(std::move(url)) {}           // NOLINT: implicit by design
  Download(Stream stream) : value(std::move(stream)) {}  // NOLINT
  Download(Reader reader) : value(std::move(reader)) {}  // NOLINT

  Url* as_url() { return std::get_if<Url>(&value); }
  Stream* as_stream() { return std::get_if<Stream>(&value); }
  Reader* as_reader() { return std::get_if<Reader>(&value); }

  std::variant<Url, Stream, Reader> value;
};

// The two ends of a pipe, closed with it.
class Pipe {
 public:
  Pipe(int read_end, int write_end) : read_(read_end), write_(write_end) {}
  ~Pipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return read_; }
  int write_end() const { return write_; }

 private:
  int read_;
  int write_;
};

// One stored file to gather: its reference and, when recorded, its size.
struct FileToGather {
  const RemoteFile* file = nullptr;
  std::optional<std::uint64_t> size;
};

// Stored files gathered in a pipe, in their order (see StorageBackend::gather_files). The
// first `gathered` files are in the pipe whole, `pipe_bytes` bytes in all; the next ones are
// in `opened`, open and unread, for the caller to send; then, with a `failure`, the file after
// those could not be had.
struct GatheredFiles {
  struct Failure {
    enum class Kind {
      Unavailable,  // it cannot be opened: `text` is the storage error's text
      Longer,       // it is longer than its recorded size: nothing of it is in the pipe
      Shorter,      // it holds only `size` bytes, fewer than recorded: those are in the pipe
      Read,         // reading it failed or it ended early: `text` says how
    };
    Kind kind = Kind::Unavailable;
    std::uint64_t size = 0;
    std::string text;
  };
  std::shared_ptr<Pipe> pipe;  // null when nothing was gathered
  std::size_t pipe_bytes = 0;
  std::size_t gathered = 0;
  std::vector<Download> opened;
  std::optional<Failure> failure;
};

// Error text of a reference the active backend does not serve.
inline constexpr std::string_view kUnknownReferenceMessage =
    "Does not understand the remote file reference";

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // A record-style rendering for diagnostics. Never shows secrets.
  virtual std::string debug() const = 0;

  // Reads `input` until a read returns no bytes and stores everything under `name`.
  // On success returns make_db_reference(name). On failure (storage or input error) returns a
  // StorageError; a partial file may remain, which delete_file removes.
  // `input` is borrowed for the call.
  virtual asio::awaitable<ServerResult<RemoteFile>> upload_file(std::string name,
                                                                AsyncRead& input) = 0;

  // Removes the file `name` from the configured location; a missing file is an error for the
  // local backend.
  virtual asio::awaitable<ServerResult<void>> delete_file(std::string name) = 0;

  // Removes the file a stored reference points to. A reference of a variant this backend
  // does not serve fails with kUnknownReferenceMessage and touches nothing.
  virtual asio::awaitable<ServerResult<void>> delete_file_db(RemoteFile file) = 0;

  // As delete_file_db, except that a file that does not exist counts as deleted: for files
  // whose upload may never have begun. The default suits backends whose deletion of a
  // missing file already succeeds.
  virtual asio::awaitable<ServerResult<void>> delete_file_db_if_exists(RemoteFile file) {
    co_return co_await delete_file_db(std::move(file));
  }

  // Opens the file `name`. With `prefer_stream` false a backend that can hand out URLs
  // answers Download::Url; otherwise the bytes (Download::Stream or Download::Reader).
  virtual asio::awaitable<ServerResult<Download>> download_file(std::string name,
                                                                bool prefer_stream) = 0;

  // Opens the file a stored reference points to, as download_file; unknown variants fail
  // with kUnknownReferenceMessage.
  virtual asio::awaitable<ServerResult<Download>> download_file_db(RemoteFile file,
                                                                   bool prefer_stream) = 0;

  // Opens the file a stored reference points to for streaming (as download_file_db with
  // `prefer_stream` true) when that can be done at once on the calling thread, without
  // waiting for a disk or the network. Nullopt when it cannot, for whatever reason (a failure
  // too): the caller then opens it with download_file_db, which reports the error. The
  // default never opens at once.
  virtual std::optional<Download> download_file_db_now(const RemoteFile& file) {
    (void)file;
    return std::nullopt;
  }

  // For a backend that keeps its files as local files: moves `files`, in order, into a new
  // pipe of up to `capacity` bytes without copying them (page references), as long as each
  // fits whole in what the pipe has left; the files after the first that does not fit are
  // opened instead. A file of another size than recorded stops the gathering (one that is
  // shorter after its bytes). Blocks: only for threads reserved for blocking work. Nullopt for
  // backends without local files.
  // Whether gather_files gathers (the backend keeps local files).
  virtual bool gathers_files() const { return false; }
  virtual std::optional<GatheredFiles> gather_files(std::span<const FileToGather> files,
                                                    std::size_t capacity) {
    (void)files;
    (void)capacity;
    return std::nullopt;
  }
  // As gather_files, on a thread that must not wait for a disk: takes the files in order only
  // while each can be had without waiting (opened from cached lookups, its bytes all in the
  // page cache, whole in what the pipe has left), and stops before the first that cannot,
  // which with those after it is left for gather_files. `opened` stays empty. A file found
  // longer or shorter than recorded, or failing to read, ends the gathering as in
  // gather_files; a file that cannot be opened so is left, with its error, to gather_files.
  // Nullopt for backends that cannot gather at once.
  virtual std::optional<GatheredFiles> gather_files_now(std::span<const FileToGather> files,
                                                        std::size_t capacity) {
    (void)files;
    (void)capacity;
    return std::nullopt;
  }

  // The reference a file uploaded under `name` gets, from the configuration alone. No I/O;
  // never fails.
  virtual asio::awaitable<ServerResult<RemoteFile>> make_db_reference(std::string name) = 0;
};

using StorageBackendPtr = std::shared_ptr<StorageBackend>;

}  // namespace kelvor::server::storage
