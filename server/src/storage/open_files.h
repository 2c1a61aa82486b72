// Open file descriptors of the local storage directory: one file's handle, and the files kept
// open between downloads so that sending a chunk file again costs no open and close.
// Thread-safety: FileHandle as any shared object; OpenFiles is safe for concurrent use.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kelvor/core/result.h"

namespace kelvor::server::storage {

// An open file descriptor, closed when the last holder lets go.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }
  // Closes now and reports the error of close itself.
  Result<void, std::string> close();

 private:
  int fd_;
};

// Files of one directory kept open after they were read, by name. A kept file is handed out
// only while it still has a name in the directory: once it is deleted, or replaced under its
// name, the caller opens the name afresh. Files unused for `idle_limit` are closed, so the
// space of a file deleted by another process comes back within about that time even when no
// download runs. When `capacity` files are kept, no more are until some are closed.
class OpenFiles {
 public:
  OpenFiles(std::size_t capacity, std::chrono::milliseconds idle_limit);
  ~OpenFiles();
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;

  // Half the descriptors that connections leave to the rest of the process (an eighth
  // of the process's limit), at most 65,536.
  static std::size_t default_capacity();
  static constexpr std::chrono::milliseconds kDefaultIdleLimit{10'000};

  // The kept file of `name` with its status now, or null when none is kept or the kept one
  // has no name any more (it is then closed).
  std::shared_ptr<FileHandle> find(const std::string& name, struct stat& info);
  // Keeps `file`, just opened under `name`, unless the capacity is reached.
  void keep(const std::string& name, std::shared_ptr<FileHandle> file);
  // Closes the kept file of `name`, if any.
  void forget(const std::string& name);
  // Closes every kept file (the process ran out of descriptors).
  void forget_all();

  std::size_t kept() const;

 private:
  struct Entry {
    std::shared_ptr<FileHandle> file;
    std::chrono::steady_clock::time_point used;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
  };
  // Shared with the task that closes idle files, which ends once it finds this gone.
  struct State {
    static constexpr std::size_t kShards = 16;
    std::array<Shard, kShards> shards;
    std::atomic<std::size_t> count{0};
    std::atomic<bool> sweeping{false};
    std::size_t capacity = 0;
    std::chrono::milliseconds idle_limit{};

    Shard& shard_of(const std::string& name);
    void close_unused_since(std::chrono::steady_clock::time_point before);
    // Closes the files unused for `idle_limit`; whether the sweeping goes on.
    bool sweep_once();
  };

  void start_sweeping();

  std::shared_ptr<State> state_;
};

}  // namespace kelvor::server::storage
