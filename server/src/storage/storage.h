// The chunk-file store: the interface every storage backend implements, and the result of a
// read. One backend instance serves all tasks of a server state at once.
// Thread-safety: implementations are safe for concurrent use without outside locking.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>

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

  // The reference a file uploaded under `name` gets, from the configuration alone. No I/O;
  // never fails.
  virtual asio::awaitable<ServerResult<RemoteFile>> make_db_reference(std::string name) = 0;
};

using StorageBackendPtr = std::shared_ptr<StorageBackend>;

}  // namespace kelvor::server::storage
