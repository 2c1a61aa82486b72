// The local storage backend: every chunk file is a plain file directly inside one configured
// directory. File-system calls run on the blocking pool, but for those of the `_now` calls,
// which run on the caller's thread and only where they need not wait for the disk.
// Thread-safety: safe for concurrent use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "config.h"
#include "storage/storage.h"

namespace kelvor::server::storage {

class LocalBackend final : public StorageBackend {
 public:
  // Creates the directory `config.path` with every missing parent (an existing directory is
  // accepted as it is) and returns the backend. Fails with a StorageError carrying the
  // file-system error when the directory cannot be created.
  static asio::awaitable<ServerResult<std::shared_ptr<StorageBackend>>> create(
      LocalStorageConfig config);

  // Chunk files sent lately are kept open (up to an eighth of the process's descriptor limit,
  // each until unused for ten seconds), so that sending them again costs no open.
  explicit LocalBackend(LocalStorageConfig config);
  // As above, with at most `kept_open` files kept open, each until unused for `idle_limit`.
  LocalBackend(LocalStorageConfig config, std::size_t kept_open,
               std::chrono::milliseconds idle_limit);
  ~LocalBackend() override;

  const LocalStorageConfig& config() const { return config_; }

  // LocalBackend { config: LocalStorageConfig { path: ".." } }
  std::string debug() const override;

  // Writes the input to `path`/name (created or replaced) and syncs the file and the
  // directory to stable storage before returning. The name appears only once the file is
  // complete and durable, where the file system allows; a failed upload leaves what it wrote
  // under the name. A name that is not one path component
  // (empty, ".", "..", or holding "/" or NUL) is refused; so in every operation below.
  asio::awaitable<ServerResult<RemoteFile>> upload_file(std::string name,
                                                        AsyncRead& input) override;
  asio::awaitable<ServerResult<void>> delete_file(std::string name) override;
  asio::awaitable<ServerResult<void>> delete_file_db(RemoteFile file) override;
  asio::awaitable<ServerResult<void>> delete_file_db_if_exists(RemoteFile file) override;
  // Always a Download::Reader over the open file; `prefer_stream` is ignored.
  asio::awaitable<ServerResult<Download>> download_file(std::string name,
                                                        bool prefer_stream) override;
  asio::awaitable<ServerResult<Download>> download_file_db(RemoteFile file,
                                                           bool prefer_stream) override;
  // The file opened on the calling thread when every component of its path is in the
  // kernel's lookup cache already (opening it then does not wait for the disk).
  std::optional<Download> download_file_db_now(const RemoteFile& file) override;
  bool gathers_files() const override { return true; }
  // Files not kept open are opened relative to the directory as it is when the first of them
  // is opened.
  std::optional<GatheredFiles> gather_files(std::span<const FileToGather> files,
                                            std::size_t capacity) override;
  // Runs on the calling thread; a file's pages evicted between their check and their move
  // into the pipe are read back on it.
  std::optional<GatheredFiles> gather_files_now(std::span<const FileToGather> files,
                                                std::size_t capacity) override;
  asio::awaitable<ServerResult<RemoteFile>> make_db_reference(std::string name) override;

  // Test hooks: the number of syncs to stable storage made so far (files and directories),
  // and an errno that every later sync reports instead of syncing (0 turns that off).
  static std::uint64_t syncs_for_test();
  static void fail_syncs_for_test(int error_number);
  // Test hook: new files are created under their names at once, as on file systems that
  // cannot make unnamed files (false: unnamed first, where the file system can).
  static void create_named_files_for_test(bool named);
  // Test hook: the number of files kept open.
  std::size_t kept_open_for_test() const;

 private:
  LocalStorageConfig config_;
  // Syncs of the directory's entries, shared by the uploads that wait at one time.
  std::shared_ptr<struct DirectorySyncs> directory_syncs_;
  std::unique_ptr<class OpenFiles> open_files_;
};

// Whether `name` is usable as one file name inside the storage directory: not empty, not "."
// or "..", and free of "/" and NUL.
bool is_single_path_component(std::string_view name);

}  // namespace kelvor::server::storage
