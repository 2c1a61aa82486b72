#include "storage/local.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "storage/testing.h"

namespace kelvor::server::storage {
namespace {

namespace fs = std::filesystem;
using testing::drain;
using testing::error_text;
using testing::MemoryReader;
using testing::pattern;
using testing::run;

class LocalBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a '/', which would make the root a subdirectory.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    root_ = fs::temp_directory_path() / ("kelvor-local-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    auto made = run(LocalBackend::create(LocalStorageConfig{(root_ / "a" / "b").string()}));
    ASSERT_TRUE(made.has_value()) << error_text(made);
    backend_ = *made;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string dir() const { return (root_ / "a" / "b").string(); }
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  ServerResult<RemoteFile> upload(const std::string& name, std::vector<std::uint8_t> data,
                                  std::size_t step = 65536) {
    MemoryReader reader(std::move(data), step);
    auto result = run(backend_->upload_file(name, reader));
    if (result) {
      EXPECT_EQ(reader.end_reads(), 1u) << "the final empty read was not consumed";
    }
    return result;
  }

  // Uploads a file of each size, each with its own pattern, and returns their contents.
  std::map<std::string, std::string> upload_patterned(
      const std::map<std::string, std::size_t>& sizes) {
    std::map<std::string, std::string> contents;
    for (const auto& [name, size] : sizes) {
      std::vector<std::uint8_t> bytes = pattern(size);
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(byte ^ name[0]);
      contents[name] = std::string(bytes.begin(), bytes.end());
      EXPECT_TRUE(upload(name, bytes).has_value()) << name;
    }
    return contents;
  }

  fs::path root_;
  std::shared_ptr<StorageBackend> backend_;
};

// A file to gather, by name ("s3" for a foreign reference), with its recorded size.
struct GatherFile {
  std::string name;
  std::optional<std::uint64_t> recorded;
};

// The references of files to gather and the entries that point to them.
struct GatherInput {
  explicit GatherInput(const std::vector<GatherFile>& list) {
    const RemoteFile foreign = S3RemoteFile{"r", "b", "a"};
    for (const GatherFile& file : list) {
      references.push_back(file.name == "s3" ? foreign : RemoteFile(LocalRemoteFile{file.name}));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      files.push_back({&references[i], list[i].recorded});
    }
  }
  GatherInput(const GatherInput&) = delete;
  GatherInput& operator=(const GatherInput&) = delete;

  std::vector<RemoteFile> references;
  std::vector<FileToGather> files;
};

// Expects the pipe to hold the contents of the files `names` (one letter each), in order.
void expect_piped(const GatheredFiles& gathered, std::string_view names,
                  const std::map<std::string, std::string>& contents) {
  std::string expected;
  for (char name : names) expected += contents.at(std::string(1, name));
  ASSERT_EQ(gathered.pipe_bytes, expected.size());
  if (expected.empty()) return;
  ASSERT_NE(gathered.pipe, nullptr);
  std::string piped(expected.size(), '\0');
  ASSERT_EQ(::read(gathered.pipe->read_end(), piped.data(), piped.size()),
            static_cast<ssize_t>(piped.size()));
  EXPECT_TRUE(piped == expected);
}

// Test suites carry the "storage_" prefix, by which the storage tests are selected.
using storage_LocalBackendTest = LocalBackendTest;

// The writing tests, run both where files are made unnamed and named once complete, and where
// they are created under their names at once.
class storage_LocalBackendWriteTest : public LocalBackendTest,
                                      public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    LocalBackend::create_named_files_for_test(GetParam());
    LocalBackendTest::SetUp();
  }
  void TearDown() override {
    LocalBackend::create_named_files_for_test(false);
    LocalBackendTest::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(FileCreation, storage_LocalBackendWriteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Named") : std::string("Unnamed");
                         });

TEST_F(storage_LocalBackendTest, CreatesMissingParentsAndAcceptsAnExistingDirectory) {
  EXPECT_TRUE(fs::is_directory(dir()));
  auto kept = upload("keep.chunk", pattern(10));
  ASSERT_TRUE(kept.has_value()) << error_text(kept);
  auto again = run(LocalBackend::create(LocalStorageConfig{dir()}));
  ASSERT_TRUE(again.has_value()) << error_text(again);
  EXPECT_EQ(fs::file_size(fs::path(dir()) / "keep.chunk"), 10u);
}

TEST_F(storage_LocalBackendTest, CreateFailsWhenThePathIsAFile) {
  std::ofstream(root_ / "file") << "x";
  auto made = run(LocalBackend::create(LocalStorageConfig{(root_ / "file" / "sub").string()}));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind.tag(), ErrorKind::StorageError);
  EXPECT_EQ(error_text(made), "Not a directory (os error 20)");
}

TEST_P(storage_LocalBackendWriteTest, RoundTripsFilesOfManySizes) {
  // Sizes around the copy buffer (256 KiB) and reads that never fill it in one go.
  for (std::size_t size : {0u, 1u, 262143u, 262144u, 262145u, 1000003u}) {
    std::string name = "f" + std::to_string(size) + ".chunk";
    auto stored = upload(name, pattern(size), 7777);
    ASSERT_TRUE(stored.has_value()) << error_text(stored);
    EXPECT_EQ(*stored, RemoteFile(LocalRemoteFile{name}));
    EXPECT_EQ(*stored, *run(backend_->make_db_reference(name)));

    for (bool prefer_stream : {false, true}) {
      auto download = run(backend_->download_file_db(*stored, prefer_stream));
      ASSERT_TRUE(download.has_value()) << error_text(download);
      ASSERT_NE(download->as_reader(), nullptr);
      std::string error;
      auto bytes = run(drain(std::move(*download), &error));
      ASSERT_TRUE(bytes.has_value()) << error;
      auto expected = pattern(size);
      EXPECT_EQ(*bytes, std::string(expected.begin(), expected.end())) << size;
    }
  }
}

TEST_P(storage_LocalBackendWriteTest, SyncsEveryFileAndItsDirectoryBeforeReporting) {
  std::uint64_t before = LocalBackend::syncs_for_test();
  ASSERT_TRUE(upload("durable.chunk", pattern(100)).has_value());
  EXPECT_EQ(LocalBackend::syncs_for_test() - before, 2u);  // the file, then the directory

  // A file that cannot be made durable is a failed upload, not a stored one.
  LocalBackend::fail_syncs_for_test(EIO);
  MemoryReader reader(pattern(100));
  auto result = run(backend_->upload_file("lost.chunk", reader));
  LocalBackend::fail_syncs_for_test(0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_text(result), "Input/output error (os error 5)");

  // Every directory the backend creates is made durable in its parent.
  before = LocalBackend::syncs_for_test();
  ASSERT_TRUE(run(LocalBackend::create(LocalStorageConfig{(root_ / "x" / "y").string()})));
  EXPECT_EQ(LocalBackend::syncs_for_test() - before, 2u);
  before = LocalBackend::syncs_for_test();
  ASSERT_TRUE(run(LocalBackend::create(LocalStorageConfig{(root_ / "x" / "y").string()})));
  EXPECT_EQ(LocalBackend::syncs_for_test() - before, 0u);
}

TEST_P(storage_LocalBackendWriteTest, UploadTruncatesAnExistingFile) {
  ASSERT_TRUE(upload("x.chunk", pattern(5000)).has_value());
  ASSERT_TRUE(upload("x.chunk", {'a', 'b'}).has_value());
  EXPECT_EQ(slurp(fs::path(dir()) / "x.chunk"), "ab");
}

// Reads from memory and notes, at each read after the first block, whether a file of the
// given path exists (it is being written then).
class WatchingReader final : public AsyncRead {
 public:
  WatchingReader(std::vector<std::uint8_t> data, fs::path watched)
      : inner_(std::move(data)), watched_(std::move(watched)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (inner_.position() >= 262144) seen_.push_back(fs::exists(watched_));
    co_return co_await inner_.read_some(buffer);
  }
  const std::vector<bool>& seen() const { return seen_; }

 private:
  MemoryReader inner_;
  fs::path watched_;
  std::vector<bool> seen_;
};

TEST_P(storage_LocalBackendWriteTest, ANameShowsOnlyACompleteFileWhereUnnamedFilesAreMade) {
  const fs::path path = fs::path(dir()) / "growing.chunk";
  WatchingReader reader(pattern(700000), path);
  auto stored = run(backend_->upload_file("growing.chunk", reader));
  ASSERT_TRUE(stored.has_value()) << error_text(stored);
  ASSERT_FALSE(reader.seen().empty());
  const bool named_at_once = GetParam();
  for (bool seen : reader.seen()) EXPECT_EQ(seen, named_at_once);
  EXPECT_EQ(fs::file_size(path), 700000u);
  // The directory holds the file and nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_P(storage_LocalBackendWriteTest, InputErrorFailsTheUploadAndLeavesThePartialFile) {
  MemoryReader reader(pattern(600000), 100000, 300000);
  auto result = run(backend_->upload_file("partial.chunk", reader));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_text(result), "injected read failure");
  EXPECT_TRUE(fs::exists(fs::path(dir()) / "partial.chunk"));
  EXPECT_TRUE(run(backend_->delete_file("partial.chunk")).has_value());
}

TEST_F(storage_LocalBackendTest, DeletesAndReportsMissingFiles) {
  ASSERT_TRUE(upload("d.chunk", pattern(3)).has_value());
  auto first = run(backend_->delete_file_db(LocalRemoteFile{"d.chunk"}));
  EXPECT_TRUE(first.has_value()) << error_text(first);
  EXPECT_FALSE(fs::exists(fs::path(dir()) / "d.chunk"));

  const std::string missing = "No such file or directory (os error 2)";
  EXPECT_EQ(error_text(run(backend_->delete_file("d.chunk"))), missing);
  EXPECT_EQ(error_text(run(backend_->delete_file_db(LocalRemoteFile{"d.chunk"}))), missing);
  EXPECT_EQ(error_text(run(backend_->download_file("d.chunk", true))), missing);
  EXPECT_EQ(error_text(run(backend_->download_file_db(LocalRemoteFile{"d.chunk"}, false))),
            missing);
}

TEST_F(storage_LocalBackendTest, RefusesForeignReferencesWithoutTouchingTheDisk) {
  ASSERT_TRUE(upload("k", pattern(3)).has_value());
  const RemoteFile foreign[] = {S3RemoteFile{"r", "b", "k"}, HttpRemoteFile{"k"}};
  for (const RemoteFile& file : foreign) {
    EXPECT_EQ(error_text(run(backend_->delete_file_db(file))),
              "Does not understand the remote file reference");
    EXPECT_EQ(error_text(run(backend_->download_file_db(file, true))),
              "Does not understand the remote file reference");
  }
  EXPECT_TRUE(fs::exists(fs::path(dir()) / "k"));
}

TEST_F(storage_LocalBackendTest, RefusesNamesThatAreNotOnePathComponent) {
  std::ofstream(root_ / "a" / "outside") << "keep";
  const std::string names[] = {
      "", ".", "..", "../outside", "sub/x", "/etc/passwd", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    std::string expected = "a stored file name must be a single path component";
    MemoryReader reader(pattern(4));
    auto uploaded = run(backend_->upload_file(name, reader));
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_NE(error_text(uploaded).find(expected), std::string::npos) << error_text(uploaded);
    EXPECT_NE(error_text(run(backend_->delete_file(name))).find(expected), std::string::npos);
    EXPECT_NE(error_text(run(backend_->delete_file_db(LocalRemoteFile{name}))).find(expected),
              std::string::npos);
    EXPECT_NE(error_text(run(backend_->download_file(name, true))).find(expected),
              std::string::npos);
  }
  EXPECT_EQ(error_text(run(backend_->delete_file(".."))),
            "Invalid file name \"..\": a stored file name must be a single path component");
  EXPECT_EQ(slurp(root_ / "a" / "outside"), "keep");
  for (const std::string name : {"a.chunk", "..chunk", "x..y", " "}) {
    EXPECT_TRUE(upload(name, pattern(1)).has_value()) << name;
  }
}

TEST_F(storage_LocalBackendTest, AReferenceFollowsTheConfiguredDirectory) {
  ASSERT_TRUE(upload("moved.chunk", pattern(9)).has_value());
  fs::rename(dir(), root_ / "new");
  auto moved = run(LocalBackend::create(LocalStorageConfig{(root_ / "new").string()}));
  ASSERT_TRUE(moved.has_value());
  auto download = run((*moved)->download_file_db(LocalRemoteFile{"moved.chunk"}, false));
  ASSERT_TRUE(download.has_value()) << error_text(download);
  std::string error;
  EXPECT_EQ(run(drain(std::move(*download), &error))->size(), 9u);
}

// Files gathered in a pipe come out of it byte for byte; what does not fit stays open, in
// order; a file of another size than recorded, or one that cannot be opened, stops the
// gathering there.
TEST_F(storage_LocalBackendTest, GathersFilesInAPipeUntilOneDoesNotFitOrFails) {
  using Kind = GatheredFiles::Failure::Kind;
  const std::map<std::string, std::size_t> sizes = {{"a", 5000}, {"b", 0}, {"c", 9000}};
  std::map<std::string, std::string> contents = upload_patterned(sizes);
  ASSERT_FALSE(HasFailure());
  struct Case {
    const char* name;
    std::vector<GatherFile> files;
    std::size_t capacity;
    std::string piped;  // the names whose bytes are in the pipe
    std::size_t gathered;
    std::vector<std::string> opened;
    std::optional<Kind> failure;
    std::string failure_text = {};
  } cases[] = {
      {"all fit", {{"a", 5000}, {"b", 0}, {"c", 9000}}, 1 << 20, "abc", 3, {}, std::nullopt},
      {"sizes not recorded", {{"c", {}}, {"a", {}}}, 1 << 20, "ca", 2, {}, std::nullopt},
      {"a pipe of two pages",
       {{"a", 5000}, {"c", 9000}, {"b", 0}},
       8192,
       "a",
       1,
       {"c", "b"},
       std::nullopt},
      {"too large for any pipe", {{"c", 9000}, {"a", 5000}}, 8192, "", 0, {"c", "a"}, std::nullopt},
      {"longer than recorded",
       {{"a", 5000}, {"c", 8999}, {"b", 0}},
       1 << 20,
       "a",
       1,
       {},
       Kind::Longer},
      {"shorter than recorded",
       {{"a", 5000}, {"c", 9001}, {"b", 0}},
       1 << 20,
       "ac",
       1,
       {},
       Kind::Shorter},
      {"missing",
       {{"a", 5000}, {"gone", 10}, {"b", 0}},
       1 << 20,
       "a",
       1,
       {},
       Kind::Unavailable,
       "Storage error: No such file or directory (os error 2)"},
      {"foreign reference",
       {{"a", 5000}, {"s3", 10}},
       1 << 20,
       "a",
       1,
       {},
       Kind::Unavailable,
       "Storage error: Does not understand the remote file reference"},
      {"not one path component", {{"../a", 5000}}, 1 << 20, "", 0, {}, Kind::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatherInput input(c.files);
    std::optional<GatheredFiles> gathered = backend_->gather_files(input.files, c.capacity);
    ASSERT_TRUE(gathered.has_value());
    expect_piped(*gathered, c.piped, contents);
    EXPECT_EQ(gathered->gathered, c.gathered);
    ASSERT_EQ(gathered->opened.size(), c.opened.size());
    for (std::size_t i = 0; i < c.opened.size(); ++i) {
      std::string error;
      auto bytes = run(drain(std::move(gathered->opened[i]), &error));
      ASSERT_TRUE(bytes.has_value()) << error;
      EXPECT_TRUE(*bytes == contents[c.opened[i]]) << c.opened[i];
    }
    ASSERT_EQ(gathered->failure.has_value(), c.failure.has_value());
    if (c.failure) {
      EXPECT_EQ(gathered->failure->kind, *c.failure);
      // The storage error's text, as its download would report it.
      EXPECT_TRUE(gathered->failure->text.starts_with(c.failure_text)) << gathered->failure->text;
      if (*c.failure == Kind::Shorter) {
        EXPECT_EQ(gathered->failure->size, 9000u);
      }
    }
  }
}

// Drops the file's pages from the page cache, as memory pressure would.
void drop_cached_pages(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ::fdatasync(fd);
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

// Gathering at once takes the files in order while each is cached and fits whole, and stops
// before the first that is not (its pages dropped, missing, foreign, too large for what is
// left), leaving it unopened; a file of another size than recorded ends it as the blocking
// gathering does.
TEST_F(storage_LocalBackendTest, GathersAtOnceOnlyWhileFilesAreCached) {
  using Kind = GatheredFiles::Failure::Kind;
  const std::map<std::string, std::size_t> sizes = {
      {"a", 5000}, {"b", 0}, {"c", 9000}, {"d", 70000}};
  std::map<std::string, std::string> contents = upload_patterned(sizes);
  ASSERT_FALSE(HasFailure());
  struct Case {
    const char* name;
    std::vector<GatherFile> files;
    std::string dropped;  // the names whose pages are dropped first
    std::size_t capacity;
    std::string piped;  // the names whose bytes are in the pipe
    std::size_t gathered;
    std::optional<Kind> failure;
  } cases[] = {
      {"all cached", {{"a", 5000}, {"b", 0}, {"d", 70000}, {"c", {}}}, "", 1 << 20, "abdc", 4, {}},
      {"pages of one dropped", {{"a", 5000}, {"d", 70000}, {"c", 9000}}, "d", 1 << 20, "a", 1, {}},
      {"pages of the first dropped", {{"c", 9000}, {"a", 5000}}, "c", 1 << 20, "", 0, {}},
      {"does not fit what is left", {{"a", 5000}, {"c", 9000}}, "", 8192, "a", 1, {}},
      {"missing", {{"a", 5000}, {"gone", 10}, {"b", 0}}, "", 1 << 20, "a", 1, {}},
      {"foreign reference", {{"a", 5000}, {"s3", 10}}, "", 1 << 20, "a", 1, {}},
      {"not one path component", {{"../a", 5000}}, "", 1 << 20, "", 0, {}},
      {"longer than recorded", {{"a", 5000}, {"c", 8999}}, "", 1 << 20, "a", 1, Kind::Longer},
      {"longer, pages dropped", {{"c", 8999}}, "c", 1 << 20, "", 0, Kind::Longer},
      {"shorter than recorded", {{"a", 5000}, {"c", 9001}}, "", 1 << 20, "ac", 1, Kind::Shorter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every file cached (read whole), but for those whose pages are dropped.
    for (const auto& [name, content] : contents) {
      ASSERT_TRUE(slurp(fs::path(dir()) / name) == content) << name;
    }
    for (char name : c.dropped) drop_cached_pages(fs::path(dir()) / std::string(1, name));
    GatherInput input(c.files);
    std::optional<GatheredFiles> gathered = backend_->gather_files_now(input.files, c.capacity);
    ASSERT_TRUE(gathered.has_value());
    expect_piped(*gathered, c.piped, contents);
    EXPECT_EQ(gathered->gathered, c.gathered);
    EXPECT_TRUE(gathered->opened.empty());
    ASSERT_EQ(gathered->failure.has_value(), c.failure.has_value());
    if (c.failure) {
      EXPECT_EQ(gathered->failure->kind, *c.failure);
    }
    // A file left behind is untouched: its pages were not read back on this thread.
    for (char name : c.dropped) {
      if (c.piped.find(name) != std::string::npos) continue;
      int fd = ::open((fs::path(dir()) / std::string(1, name)).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      unsigned char resident = 0;
      void* head = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
      ASSERT_NE(head, MAP_FAILED);
      ASSERT_EQ(::mincore(head, 4096, &resident), 0);
      EXPECT_EQ(resident & 1, 0) << name << ": its first page was read in";
      ::munmap(head, 4096);
      ::close(fd);
    }
  }
}

// Whether this process holds a descriptor of `path` deleted.
bool holds_deleted(const fs::path& path) {
  const std::string deleted = path.string() + " (deleted)";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    if (fs::read_symlink(entry.path(), link_error).string() == deleted) return true;
  }
  return false;
}

// Files sent are kept open for the next sends, up to the capacity, but only while they keep
// their names: a file replaced under its name, or deleted by the backend or by another
// process, is opened afresh (and found missing).
TEST_F(storage_LocalBackendTest, FilesKeptOpenFollowTheirNames) {
  using Kind = GatheredFiles::Failure::Kind;
  std::map<std::string, std::string> contents =
      upload_patterned({{"a", 5000}, {"b", 9000}, {"c", 100}});
  ASSERT_FALSE(HasFailure());
  LocalBackend backend(LocalStorageConfig{dir()}, 2, std::chrono::hours(1));
  auto gather = [&](const std::vector<GatherFile>& files) {
    GatherInput input(files);
    std::optional<GatheredFiles> gathered = backend.gather_files(input.files, 1 << 20);
    EXPECT_TRUE(gathered.has_value());
    return gathered ? std::move(*gathered) : GatheredFiles{};
  };
  expect_piped(gather({{"a", 5000}, {"b", 9000}, {"c", 100}}), "abc", contents);
  EXPECT_EQ(backend.kept_open_for_test(), 2u);
  expect_piped(gather({{"c", 100}, {"a", 5000}, {"b", 9000}}), "cab", contents);

  contents["a"] = upload_patterned({{"a", 7000}}).at("a");  // replaced under its name
  expect_piped(gather({{"a", 7000}}), "a", contents);

  ASSERT_EQ(::unlink((fs::path(dir()) / "b").c_str()), 0);  // as another process would
  GatheredFiles missing = gather({{"b", 9000}});
  ASSERT_TRUE(missing.failure.has_value());
  EXPECT_EQ(missing.failure->kind, Kind::Unavailable);
  EXPECT_FALSE(holds_deleted(fs::path(dir()) / "b"));

  expect_piped(gather({{"c", 100}}), "c", contents);
  EXPECT_EQ(backend.kept_open_for_test(), 2u);
  ASSERT_TRUE(run(backend.delete_file("c")).has_value());
  EXPECT_EQ(backend.kept_open_for_test(), 1u);
  EXPECT_FALSE(holds_deleted(fs::path(dir()) / "c"));
}

// A file kept open and then deleted by another process gives its space back once unused for
// the idle limit, with no further download.
TEST_F(storage_LocalBackendTest, FilesKeptOpenAreClosedOnceIdle) {
  std::map<std::string, std::string> contents = upload_patterned({{"a", 5000}});
  ASSERT_FALSE(HasFailure());
  LocalBackend backend(LocalStorageConfig{dir()}, 16, std::chrono::milliseconds(50));
  GatherInput input({{"a", 5000}});
  std::optional<GatheredFiles> gathered = backend.gather_files(input.files, 1 << 20);
  ASSERT_TRUE(gathered.has_value());
  expect_piped(*gathered, "a", contents);
  ASSERT_EQ(::unlink((fs::path(dir()) / "a").c_str()), 0);
  gathered.reset();
  ASSERT_TRUE(holds_deleted(fs::path(dir()) / "a"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (holds_deleted(fs::path(dir()) / "a") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(holds_deleted(fs::path(dir()) / "a"));
  EXPECT_EQ(backend.kept_open_for_test(), 0u);
}

// Downloads beside deletions and replacements of the same files, and beside the closing of
// idle ones, each see a file whole, in one of the versions written under its name, or
// missing; never a mix of two nor another file's bytes.
TEST_F(storage_LocalBackendTest, FilesKeptOpenStayWholeBesideDeletionsAndReplacements) {
  const std::string names = "abcd";
  // Version v of a file: its name, then 1,000 + 97 v copies of one letter of v.
  auto version = [](char name, int v) {
    return std::string(1, name) + std::string(1000 + 97 * v, static_cast<char>('A' + v));
  };
  auto write = [&](char name, int v) {
    std::string bytes = version(name, v);
    return upload(std::string(1, name), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  };
  for (char name : names) ASSERT_TRUE(write(name, 0).has_value());
  LocalBackend backend(LocalStorageConfig{dir()}, 3, std::chrono::milliseconds(2));
  constexpr int kVersions = 20;
  std::atomic<bool> writing{true};
  std::atomic<int> whole{0};
  auto download = [&](unsigned seed) {
    while (writing.load()) {
      seed = seed * 1103515245u + 12345u;
      const char name = names[(seed >> 16) % names.size()];
      GatherInput input({{std::string(1, name), {}}});
      std::optional<GatheredFiles> gathered = backend.gather_files(input.files, 1 << 20);
      ASSERT_TRUE(gathered.has_value());
      if (gathered->failure) {
        EXPECT_EQ(gathered->failure->kind, GatheredFiles::Failure::Kind::Unavailable);
        continue;
      }
      ASSERT_EQ(gathered->gathered, 1u);
      std::string piped(gathered->pipe_bytes, '\0');
      ASSERT_EQ(::read(gathered->pipe->read_end(), piped.data(), piped.size()),
                static_cast<ssize_t>(piped.size()));
      const int v = static_cast<int>((piped.size() - 1001) / 97);
      ASSERT_TRUE(v >= 0 && v < kVersions && piped == version(name, v))
          << name << ": " << piped.size() << " bytes";
      ++whole;
    }
  };
  // Each version replaces the last under its name, after a deletion by the backend, one by
  // another process, or none.
  auto write_versions = [&] {
    for (int v = 1; v < kVersions; ++v) {
      for (char name : names) {
        const std::string file(1, name);
        if (v % 3 == 0) {
          ASSERT_TRUE(run(backend.delete_file(file)).has_value());
        } else if (v % 3 == 1) {
          ASSERT_EQ(::unlink((fs::path(dir()) / file).c_str()), 0);
        }
        ASSERT_TRUE(write(name, v).has_value());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::vector<std::thread> downloads;
  for (unsigned i = 0; i < 4; ++i) downloads.emplace_back(download, i + 1);
  write_versions();
  writing = false;
  for (std::thread& thread : downloads) thread.join();
  ASSERT_FALSE(HasFailure());
  EXPECT_GT(whole.load(), 0);
  // The last versions, whole, once the writing is over.
  for (char name : names) {
    GatherInput input({{std::string(1, name), {}}});
    std::optional<GatheredFiles> gathered = backend.gather_files(input.files, 1 << 20);
    ASSERT_TRUE(gathered.has_value());
    expect_piped(*gathered, std::string(1, name),
                 {{std::string(1, name), version(name, kVersions - 1)}});
  }
}

TEST_F(storage_LocalBackendTest, DebugRenderingShowsTheConfiguration) {
  LocalBackend backend(LocalStorageConfig{"/var/lib/x \"y\""});
  EXPECT_EQ(backend.debug(),
            "LocalBackend { config: LocalStorageConfig { path: \"/var/lib/x \\\"y\\\"\" } }");
}

}  // namespace
}  // namespace kelvor::server::storage
