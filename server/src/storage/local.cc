#include "storage/local.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kelvor/core/runtime.h"
#include "kelvor/core/sync.h"
#include "storage/debug_format.h"
#include "storage/io_util.h"
#include "storage/open_files.h"

namespace kelvor::server::storage {
namespace {

// Copy buffer of an upload: large enough that each hop to the blocking pool moves a good
// amount of data.
constexpr std::size_t kCopyBufferSize = 256 * 1024;

using FsResult = Result<void, std::string>;

std::atomic<std::uint64_t> sync_count{0};
std::atomic<int> injected_sync_error{0};

// fsync(2), counted, or the injected failure.
FsResult sync_fd(int fd) {
  if (int injected = injected_sync_error.load()) return fail(os_error_text(injected));
  ++sync_count;
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  return {};
}

Result<std::shared_ptr<FileHandle>, std::string> open_file(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  return std::make_shared<FileHandle>(fd);
}

FsResult write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// A file being written by upload_file. It is made without a name inside the directory
// (O_TMPFILE) and given its name only once it is complete and durable: the directory's lock is
// then taken by that one short step, not also while the inode is allocated, which is where
// uploads that create many files at once in the one directory queued. Where the file system
// cannot make unnamed files, the file is created under its name at once.
struct NewFile {
  std::shared_ptr<FileHandle> handle;
  bool named = false;
};

std::atomic<bool> named_files_only{false};

// Whether a file opened by descriptor can be linked into a directory by its /proc path.
bool can_link_unnamed_files() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can && !named_files_only.load();
}

Result<NewFile, std::string> create_new_file(const std::string& directory,
                                             const std::string& path) {
  if (can_link_unnamed_files()) {
    int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) return NewFile{std::make_shared<FileHandle>(fd), false};
    // Kernels and file systems without unnamed files refuse in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return fail(os_error_text(errno));
    }
  }
  KELVOR_ASSIGN_OR_RETURN(std::shared_ptr<FileHandle> file,
                          open_file(path, O_WRONLY | O_CREAT | O_TRUNC));
  return NewFile{std::move(file), true};
}

// Gives an unnamed file its name, replacing a file of that name as truncating it would.
FsResult name_new_file(NewFile& file, const std::string& path) {
  if (file.named) return {};
  const std::string source = fmt::format("/proc/self/fd/{}", file.handle->fd());
  for (int attempt = 0;; ++attempt) {
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt > 0) return fail(os_error_text(errno));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  }
  file.named = true;
  return {};
}

FsResult sync_directory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  FsResult synced = sync_fd(fd);
  ::close(fd);
  return synced;
}

std::string join(const std::string& directory, const std::string& name) {
  return (std::filesystem::path(directory) / name).string();
}

ServerError invalid_name(const std::string& name) {
  return ServerError::storage_error(
      fmt::format("Invalid file name {}: a stored file name must be a single path component",
                  debug_quote(name)));
}

// How much of a file opened for reading is asked into the page cache at once.
constexpr std::uint64_t kWillNeed = 8 * 1024 * 1024;

// A file opened for reading, with its size when it was opened.
struct OpenedFile {
  std::shared_ptr<FileHandle> file;
  std::uint64_t size = 0;
};

// Whether the head of a file just opened is asked into the page cache.
enum class ReadAhead { Ask, Skip };

// The rest of opening a file for reading, once it is open.
Result<OpenedFile, std::string> opened_for_reading(std::shared_ptr<FileHandle> file,
                                                   ReadAhead read_ahead) {
  struct stat info {};
  if (::fstat(file->fd(), &info) != 0) return fail(os_error_text(errno));
  // The file is read once, front to back, and often sent straight from the page cache by the
  // connection: start reading its head now, while the chunk before it is still being sent.
  if (read_ahead == ReadAhead::Ask) {
    ::posix_fadvise(file->fd(), 0,
                    static_cast<off_t>(std::min<std::uint64_t>(info.st_size, kWillNeed)),
                    POSIX_FADV_WILLNEED);
  }
  return OpenedFile{std::move(file), static_cast<std::uint64_t>(info.st_size)};
}

Result<OpenedFile, std::string> open_for_reading(const std::string& path) {
  KELVOR_ASSIGN_OR_RETURN(std::shared_ptr<FileHandle> file, open_file(path, O_RDONLY));
  return opened_for_reading(std::move(file), ReadAhead::Ask);
}

// openat(2) of `name` relative to `at`, only when every component of it is in the kernel's
// lookup cache (openat2 with RESOLVE_CACHED); -1 with errno set otherwise.
int open_from_cached_lookups(int at, const char* name, std::uint64_t flags) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_CACHED;
  return static_cast<int>(::syscall(SYS_openat2, at, name, &how, sizeof(how)));
}

// Opens `path` for reading only if that cannot wait for the disk: every component of the path
// must already be in the kernel's lookup cache. Nullopt when it is not (or the kernel cannot
// tell), and the caller opens it on the blocking pool instead. Opening and inspecting a file
// whose inode is in memory does not block, so this may run on a thread that serves requests:
// a download of many small chunk files then costs no thread hand-off per file. A file whose
// path was cached was read lately, so its pages are most likely cached too: no read-ahead is
// asked for it, which would cost a walk over its pages on the serving thread. Should they be
// gone after all, sending the file reads them, as any read does.
std::optional<Result<OpenedFile, std::string>> open_for_reading_if_cached(const std::string& path) {
  int fd = open_from_cached_lookups(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
  // Every failure, a missing file too, is decided by the full open, whose error is the one
  // reported.
  if (fd < 0) return std::nullopt;
  return opened_for_reading(std::make_shared<FileHandle>(fd), ReadAhead::Skip);
}

// A reader over an open regular file; each read runs on the blocking pool and reads as much
// as the caller's buffer holds.
class FileReader final : public FileRead {
 public:
  explicit FileReader(OpenedFile opened) : file_(std::move(opened.file)), size_(opened.size) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    std::shared_ptr<FileHandle> file = file_;
    std::uint64_t offset = position_;
    auto read_job = [file, buffer, offset]() -> IoResult<std::size_t> {
      while (true) {
        ssize_t n = ::pread(file->fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(IoError::other(os_error_text(errno)));
      }
    };
    IoResult<std::size_t> read = co_await spawn_blocking(std::move(read_job));
    if (read) position_ += *read;
    co_return read;
  }

  int native_handle() const override { return file_->fd(); }
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return size_; }
  void advance(std::uint64_t count) override { position_ += count; }

 private:
  std::shared_ptr<FileHandle> file_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;  // the file offset of the next read
};

}  // namespace

// The directory syncs asked for and not yet begun. One sync runs at a time; it covers every
// entry made before it began, so all who asked before it share its outcome, and those who
// ask while it runs share the next one.
struct DirectorySyncs {
  struct Waiter {
    FsResult result;
    std::shared_ptr<Semaphore> done = Semaphore::create(0);
  };
  std::mutex mutex;
  bool running = false;
  std::vector<std::shared_ptr<Waiter>> waiting;
};

namespace {

asio::awaitable<void> run_directory_syncs(std::shared_ptr<DirectorySyncs> syncs,
                                          std::string directory) {
  for (;;) {
    std::vector<std::shared_ptr<DirectorySyncs::Waiter>> covered;
    {
      std::lock_guard lock(syncs->mutex);
      if (syncs->waiting.empty()) {
        syncs->running = false;
        break;
      }
      covered.swap(syncs->waiting);
    }
    auto sync_job = [directory] { return sync_directory(directory); };
    FsResult synced = co_await spawn_blocking(std::move(sync_job));
    for (const auto& waiter : covered) {
      waiter->result = synced;
      SemaphorePermit(waiter->done).release();
    }
  }
}

// Makes the entries of `directory` made so far durable, sharing the sync with others.
asio::awaitable<FsResult> sync_directory_shared(std::shared_ptr<DirectorySyncs> syncs,
                                                std::string directory) {
  auto waiter = std::make_shared<DirectorySyncs::Waiter>();
  bool start = false;
  {
    std::lock_guard lock(syncs->mutex);
    syncs->waiting.push_back(waiter);
    start = !syncs->running;
    syncs->running = true;
  }
  // The syncs run in a task of their own: a waiter that goes away stops nothing.
  if (start) spawn_detached(run_directory_syncs(syncs, std::move(directory)), "kelvor::storage");
  SemaphorePermit done = co_await waiter->done->acquire();
  co_return waiter->result;
}

}  // namespace

LocalBackend::LocalBackend(LocalStorageConfig config)
    : LocalBackend(std::move(config), OpenFiles::default_capacity(), OpenFiles::kDefaultIdleLimit) {
}

LocalBackend::LocalBackend(LocalStorageConfig config, std::size_t kept_open,
                           std::chrono::milliseconds idle_limit)
    : config_(std::move(config)),
      directory_syncs_(std::make_shared<DirectorySyncs>()),
      open_files_(std::make_unique<OpenFiles>(kept_open, idle_limit)) {}

LocalBackend::~LocalBackend() = default;

std::size_t LocalBackend::kept_open_for_test() const { return open_files_->kept(); }

bool is_single_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

asio::awaitable<ServerResult<std::shared_ptr<StorageBackend>>> LocalBackend::create(
    LocalStorageConfig config) {
  std::string path = config.path;
  // Jobs for the blocking pool are named before co_await: g++ 12 destroys closure and
  // aggregate temporaries of a co_await expression twice.
  auto job = [path]() -> FsResult {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = fs::absolute(path, ec);
    if (ec) return fail(os_error_text(ec.value()));
    // The directories about to be made, deepest first.
    std::vector<fs::path> missing;
    for (fs::path p = target; !p.empty() && p != p.parent_path() && !fs::exists(p, ec);
         p = p.parent_path()) {
      missing.push_back(p);
    }
    fs::create_directories(target, ec);
    if (ec) return fail(os_error_text(ec.value()));
    // Make each new directory entry itself durable.
    for (const fs::path& made : missing) KELVOR_TRY(sync_directory(made.parent_path().string()));
    return {};
  };
  FsResult made = co_await spawn_blocking(std::move(job));
  if (!made) co_return fail(ServerError::storage_error(std::move(made).error()));
  co_return std::make_shared<LocalBackend>(std::move(config));
}

std::string LocalBackend::debug() const {
  return fmt::format("LocalBackend {{ config: LocalStorageConfig {{ path: {} }} }}",
                     debug_quote(config_.path));
}

asio::awaitable<ServerResult<RemoteFile>> LocalBackend::upload_file(std::string name,
                                                                    AsyncRead& input) {
  if (!is_single_path_component(name)) co_return fail(invalid_name(name));
  std::string directory = config_.path;
  std::string path = join(directory, name);
  // Not zero-filled: only the bytes read into it are written.
  std::shared_ptr<std::uint8_t[]> buffer =
      std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
  const std::span<std::uint8_t> room(buffer.get(), kCopyBufferSize);
  // The first block is read before the file is made, so that a file of one block (most chunk
  // files) is created, written, synced, named and closed in one job. A failed read or write
  // still leaves the partial file under its name, for the caller's cleanup to remove.
  IoResult<std::size_t> filled = co_await fill_buffer(input, room);
  auto file = std::make_shared<std::optional<NewFile>>();
  while (true) {
    const bool read = filled.has_value();
    const std::size_t count = read ? *filled : 0;
    const bool ended = read && count < kCopyBufferSize;
    auto write_job = [directory, path, file, buffer, read, count, ended]() -> FsResult {
      if (!*file) {
        auto created = create_new_file(directory, path);
        if (!created) return fail(std::move(created).error());
        file->emplace(std::move(*created));
      }
      NewFile& target = **file;
      // A failure leaves what was written under the file's name.
      auto failed = [&](std::string error) -> FsResult {
        (void)name_new_file(target, path);
        return fail(std::move(error));
      };
      if (!read) return failed(std::string());
      if (count > 0) {
        FsResult written = write_all(target.handle->fd(), buffer.get(), count);
        if (!written) return failed(std::move(written).error());
      }
      if (!ended) return {};
      // The file is durable before it has a name, so no name ever shows an incomplete file.
      FsResult synced = sync_fd(target.handle->fd());
      if (!synced) return failed(std::move(synced).error());
      FsResult named = name_new_file(target, path);
      if (!named) return fail(std::move(named).error());
      return target.handle->close();
    };
    FsResult written = co_await spawn_blocking(std::move(write_job));
    if (!read) co_return fail(ServerError::storage_error(filled.error()));
    if (!written) co_return fail(ServerError::storage_error(std::move(written).error()));
    if (ended) break;
    filled = co_await fill_buffer(input, room);
  }
  // The new entry is durable once the directory is; uploads that end together share a sync.
  FsResult synced = co_await sync_directory_shared(directory_syncs_, std::move(directory));
  if (!synced) co_return fail(ServerError::storage_error(std::move(synced).error()));
  co_return RemoteFile(LocalRemoteFile{std::move(name)});
}

asio::awaitable<ServerResult<void>> LocalBackend::delete_file(std::string name) {
  if (!is_single_path_component(name)) co_return fail(invalid_name(name));
  std::string path = join(config_.path, name);
  auto unlink_job = [path]() -> FsResult {
    if (::unlink(path.c_str()) != 0) return fail(os_error_text(errno));
    return {};
  };
  FsResult removed = co_await spawn_blocking(std::move(unlink_job));
  // A deleted file kept open would keep its space.
  open_files_->forget(name);
  if (!removed) co_return fail(ServerError::storage_error(std::move(removed).error()));
  co_return ServerResult<void>{};
}

asio::awaitable<ServerResult<void>> LocalBackend::delete_file_db(RemoteFile file) {
  const LocalRemoteFile* local = file.as_local();
  if (local == nullptr) {
    co_return fail(ServerError::storage_error(std::string(kUnknownReferenceMessage)));
  }
  std::string name = local->name;
  co_return co_await delete_file(std::move(name));
}

asio::awaitable<ServerResult<void>> LocalBackend::delete_file_db_if_exists(RemoteFile file) {
  const LocalRemoteFile* local = file.as_local();
  if (local == nullptr) {
    co_return fail(ServerError::storage_error(std::string(kUnknownReferenceMessage)));
  }
  if (!is_single_path_component(local->name)) co_return fail(invalid_name(local->name));
  std::string path = join(config_.path, local->name);
  auto unlink_job = [path]() -> FsResult {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return {};
  };
  FsResult removed = co_await spawn_blocking(std::move(unlink_job));
  // A deleted file kept open would keep its space.
  open_files_->forget(local->name);
  if (!removed) co_return fail(ServerError::storage_error(std::move(removed).error()));
  co_return ServerResult<void>{};
}

asio::awaitable<ServerResult<Download>> LocalBackend::download_file(std::string name,
                                                                    bool /*prefer_stream*/) {
  if (!is_single_path_component(name)) co_return fail(invalid_name(name));
  std::string path = join(config_.path, name);
  std::optional<Result<OpenedFile, std::string>> cached = open_for_reading_if_cached(path);
  if (!cached) {
    auto open_job = [path] { return open_for_reading(path); };
    cached.emplace(co_await spawn_blocking(std::move(open_job)));
  }
  Result<OpenedFile, std::string>& opened = *cached;
  if (!opened) co_return fail(ServerError::storage_error(std::move(opened).error()));
  co_return Download(Download::Reader{std::make_unique<FileReader>(std::move(opened).value())});
}

std::optional<Download> LocalBackend::download_file_db_now(const RemoteFile& file) {
  const LocalRemoteFile* local = file.as_local();
  if (local == nullptr || !is_single_path_component(local->name)) return std::nullopt;
  std::optional<Result<OpenedFile, std::string>> opened =
      open_for_reading_if_cached(join(config_.path, local->name));
  if (!opened || !*opened) return std::nullopt;
  return Download(Download::Reader{std::make_unique<FileReader>(std::move(*opened).value())});
}

namespace {

// A pipe of up to `capacity` bytes (less when the system's limits allow no more), with its
// capacity; null when none can be made.
std::pair<std::shared_ptr<Pipe>, std::size_t> make_pipe(std::size_t capacity) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return {nullptr, 0};
  auto pipe = std::make_shared<Pipe>(ends[0], ends[1]);
  int size = -1;
  for (std::size_t want = capacity; want >= 64 * 1024 && size < 0; want /= 4) {
    size = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(want));
  }
  if (size < 0) size = ::fcntl(ends[1], F_GETPIPE_SZ);
  if (size <= 0) return {nullptr, 0};
  return {std::move(pipe), std::min(capacity, static_cast<std::size_t>(size))};
}

// The pipe slots (pages) a file of `size` bytes takes when moved into a pipe from its start.
std::size_t pages_of(std::uint64_t size) {
  constexpr std::uint64_t kPage = 4096;
  return static_cast<std::size_t>((size + kPage - 1) / kPage);
}

// Whether every page of the first `size` bytes of `fd` is in the page cache, by cachestat(2)
// (Linux 6.5 and later; the C library may not wrap it yet). Nullopt when the kernel cannot
// tell; later calls then do not ask again.
std::optional<bool> all_pages_cached(int fd, std::uint64_t size) {
  // The kernel's structures of cachestat(2), and its number, the same on every architecture.
  struct CachestatRange {
    std::uint64_t offset;
    std::uint64_t length;
  };
  struct Cachestat {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
  };
  constexpr long kCachestat = 451;
  static std::atomic<bool> unsupported{false};
  if (size == 0) return true;
  if (unsupported.load(std::memory_order_relaxed)) return std::nullopt;
  CachestatRange range{0, size};
  Cachestat stat{};
  if (::syscall(kCachestat, fd, &range, &stat, 0) != 0) {
    // Without the call (an older kernel, or a filter that refuses it) nothing is known.
    if (errno == ENOSYS || errno == EPERM) unsupported.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  return stat.cached >= pages_of(size);
}

// How gather() may wait: on the blocking pool it opens and reads as any file access does; on
// a thread that must not wait, it takes a file only when opening it and moving its pages need
// not wait for the disk, and stops before the first file that cannot be taken so.
enum class GatherMode { Blocking, Now };

std::optional<GatheredFiles> gather(const std::string& directory_path, OpenFiles& kept,
                                    std::span<const FileToGather> files, std::size_t capacity,
                                    GatherMode mode) {
  using Failure = GatheredFiles::Failure;
  const bool now = mode == GatherMode::Now;
  GatheredFiles out;
  auto unavailable = [&](std::string text) {
    out.failure = Failure{Failure::Kind::Unavailable, 0,
                          ServerError::storage_error(std::move(text)).to_string()};
  };
  // Opens `name` relative to `at`; at once only when every component is in the kernel's
  // lookup cache. In that mode every failure, a missing file too, is left to the blocking
  // open, whose error is the one reported.
  auto open_at = [now](int at, const char* name, std::uint64_t flags) -> int {
    return now ? open_from_cached_lookups(at, name, flags)
               : ::openat(at, name, static_cast<int>(flags));
  };
  // The directory is opened for the first file that is not kept open.
  std::optional<FileHandle> directory;
  auto open_in_directory = [&](const std::string& name) -> int {
    if (!directory) {
      int fd = open_at(AT_FDCWD, directory_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return fd;
      directory.emplace(fd);
    }
    return open_at(directory->fd(), name.c_str(), O_RDONLY | O_CLOEXEC);
  };
  std::size_t free_pages = 0;
  for (const FileToGather& entry : files) {
    const LocalRemoteFile* local = entry.file->as_local();
    if (local == nullptr) {
      if (now) break;
      unavailable(std::string(kUnknownReferenceMessage));
      break;
    }
    if (!is_single_path_component(local->name)) {
      if (now) break;
      out.failure = Failure{Failure::Kind::Unavailable, 0, invalid_name(local->name).to_string()};
      break;
    }
    struct stat info {};
    std::shared_ptr<FileHandle> file = kept.find(local->name, info);
    if (!file) {
      int opened = open_in_directory(local->name);
      if (opened < 0 && (errno == EMFILE || errno == ENFILE) && kept.kept() != 0) {
        // Out of descriptors: the files kept open give theirs back.
        kept.forget_all();
        opened = open_in_directory(local->name);
      }
      if (opened < 0) {
        if (now) break;
        unavailable(os_error_text(errno));
        break;
      }
      file = std::make_shared<FileHandle>(opened);
      if (::fstat(opened, &info) != 0) {
        if (now) break;
        unavailable(os_error_text(errno));
        break;
      }
      kept.keep(local->name, file);
    }
    const int fd = file->fd();
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (entry.size && size > *entry.size) {
      out.failure = Failure{Failure::Kind::Longer, size, {}};
      break;
    }
    if (!out.opened.empty() || (out.pipe && pages_of(size) > free_pages) ||
        pages_of(size) > capacity / 4096) {
      // It does not fit. At once, it is left for the next pipe; otherwise it goes open, and
      // so do all after it, to keep their order.
      if (now) break;
      out.opened.emplace_back(
          Download::Reader{std::make_unique<FileReader>(OpenedFile{std::move(file), size})});
      continue;
    }
    // A file whose pages are all cached is moved into the pipe without waiting. Should some
    // of them be evicted between this check and the splice, the splice reads them back from
    // the disk, on this thread, which then waits that once; the bytes stay the same.
    if (now && all_pages_cached(fd, size) != true) break;
    if (!out.pipe) {
      auto [pipe, pipe_capacity] = make_pipe(capacity);
      if (!pipe || pages_of(size) > pipe_capacity / 4096) {
        if (now) break;
        out.opened.emplace_back(
            Download::Reader{std::make_unique<FileReader>(OpenedFile{std::move(file), size})});
        continue;
      }
      out.pipe = std::move(pipe);
      free_pages = pipe_capacity / 4096;
    }
    loff_t position = 0;
    std::optional<std::string> read_failure;
    bool unspliceable = false;
    while (static_cast<std::uint64_t>(position) < size) {
      ssize_t moved = ::splice(
          fd, &position, out.pipe->write_end(), nullptr,
          static_cast<std::size_t>(size - static_cast<std::uint64_t>(position)), SPLICE_F_NONBLOCK);
      if (moved > 0) continue;
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0 && errno == EINVAL && position == 0) {
        unspliceable = true;  // a file system that cannot splice: the file goes open
        break;
      }
      // The bytes moved so far stay in the pipe: they are sent before the failure.
      read_failure =
          moved == 0 ? std::string("the file ended before its stored size") : os_error_text(errno);
      break;
    }
    if (unspliceable) {
      if (now) break;
      out.opened.emplace_back(
          Download::Reader{std::make_unique<FileReader>(OpenedFile{std::move(file), size})});
      continue;
    }
    out.pipe_bytes += static_cast<std::size_t>(position);
    free_pages -= std::min(free_pages, pages_of(size));
    if (read_failure) {
      out.failure = Failure{Failure::Kind::Read, static_cast<std::uint64_t>(position),
                            std::move(*read_failure)};
      break;
    }
    if (entry.size && size < *entry.size) {
      out.failure = Failure{Failure::Kind::Shorter, size, {}};
      break;
    }
    ++out.gathered;
  }
  return out;
}

}  // namespace

std::optional<GatheredFiles> LocalBackend::gather_files(std::span<const FileToGather> files,
                                                        std::size_t capacity) {
  return gather(config_.path, *open_files_, files, capacity, GatherMode::Blocking);
}

std::optional<GatheredFiles> LocalBackend::gather_files_now(std::span<const FileToGather> files,
                                                            std::size_t capacity) {
  return gather(config_.path, *open_files_, files, capacity, GatherMode::Now);
}

asio::awaitable<ServerResult<Download>> LocalBackend::download_file_db(RemoteFile file,
                                                                       bool prefer_stream) {
  const LocalRemoteFile* local = file.as_local();
  if (local == nullptr) {
    co_return fail(ServerError::storage_error(std::string(kUnknownReferenceMessage)));
  }
  std::string name = local->name;
  co_return co_await download_file(std::move(name), prefer_stream);
}

std::uint64_t LocalBackend::syncs_for_test() { return sync_count.load(); }
void LocalBackend::fail_syncs_for_test(int error_number) { injected_sync_error = error_number; }
void LocalBackend::create_named_files_for_test(bool named) { named_files_only = named; }

asio::awaitable<ServerResult<RemoteFile>> LocalBackend::make_db_reference(std::string name) {
  co_return RemoteFile(LocalRemoteFile{std::move(name)});
}

}  // namespace kelvor::server::storage
