#include "kelvor/core/streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kelvor {
namespace {

using namespace std::chrono_literals;

template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.context(0), std::move(task), asio::use_future).get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Serves `data` at most `step` bytes per read, then fails after `fail_after` bytes if set,
// and counts the bytes handed out. Reports data after its end when `data_after_end` is set.
class FakeReader final : public AsyncRead {
 public:
  FakeReader(std::string data, std::size_t step, std::optional<std::size_t> fail_after = {})
      : data_(std::move(data)), step_(step), fail_after_(fail_after) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    co_return serve(buffer);
  }

  std::size_t served() const { return offset_; }
  bool data_after_end = false;

 private:
  IoResult<std::size_t> serve(std::span<std::uint8_t> buffer) {
    if (fail_after_ && offset_ >= *fail_after_) return fail(IoError::other("connection reset"));
    if (offset_ == data_.size() && data_after_end && ended_) {
      buffer[0] = 'x';
      return 1;
    }
    std::size_t n = std::min({step_, buffer.size(), data_.size() - offset_});
    if (fail_after_) n = std::min(n, *fail_after_ - offset_);
    std::copy_n(data_.data() + offset_, n, buffer.data());
    offset_ += n;
    if (n == 0) ended_ = true;
    return n;
  }

  std::string data_;
  std::size_t step_;
  std::optional<std::size_t> fail_after_;
  std::size_t offset_ = 0;
  bool ended_ = false;
};

// Reads the whole stream with reads of `chunk` bytes; returns the bytes or the error text.
asio::awaitable<std::string> drain(AsyncRead& reader, std::size_t chunk) {
  std::string out;
  std::vector<std::uint8_t> buffer(chunk);
  IoResult<std::size_t> read = 0;
  while (true) {
    read = co_await reader.read_some(buffer);
    if (!read || *read == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *read);
  }
  if (!read) out = "error: " + read.error().to_string();
  co_return out;
}

TEST(StreamHasher, PublishesDigestAndSizeOnceAtTheEnd) {
  Runtime runtime(1);
  std::string data;
  for (int i = 0; i < 1000; ++i) data += std::to_string(i);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    auto [hasher, cell] = StreamHasher::create(std::make_unique<FakeReader>(data, step));
    EXPECT_EQ(cell->get(), nullptr);
    StreamHasher* raw = hasher.get();
    std::string read = run_on(runtime, drain(*raw, 100));
    EXPECT_EQ(read, data);
    ASSERT_NE(cell->get(), nullptr) << step;
    EXPECT_EQ(cell->get()->hash, Hash::sha256_of(data));
    EXPECT_EQ(cell->get()->size, data.size());
    // Reading again after the end changes nothing.
    EXPECT_EQ(run_on(runtime, drain(*raw, 100)), "");
    EXPECT_EQ(cell->get()->size, data.size());
  }
}

TEST(StreamHasher, EmptyInputGivesTheEmptyDigest) {
  Runtime runtime(1);
  FakeReader empty("", 8);
  auto [hasher, cell] = StreamHasher::create(empty);  // borrowed
  EXPECT_EQ(run_on(runtime, drain(*hasher, 8)), "");
  ASSERT_NE(cell->get(), nullptr);
  EXPECT_EQ(cell->get()->hash.to_typed_base32(),
            "sha256:0mdqa9w1p6cmli6976v4wi0sw9r4p5prkj7lzfd1877wk11c9c73");
  EXPECT_EQ(cell->get()->size, 0u);
}

TEST(StreamHasher, ErrorsPassThroughAndPublishNothing) {
  Runtime runtime(1);
  auto [hasher, cell] =
      StreamHasher::create(std::make_unique<FakeReader>(std::string(100, 'a'), 4, 10));
  EXPECT_EQ(run_on(runtime, drain(*hasher, 8)), "error: connection reset");
  EXPECT_EQ(cell->get(), nullptr);
}

TEST(StreamHasher, RefusesDataAfterTheEndAndAForeignResult) {
  Runtime runtime(1);
  auto reader = std::make_unique<FakeReader>("abc", 8);
  reader->data_after_end = true;
  auto [hasher, cell] = StreamHasher::create(std::move(reader));
  EXPECT_EQ(run_on(runtime, drain(*hasher, 8)), "abc");
  EXPECT_EQ(run_on(runtime, drain(*hasher, 8)), "error: Stream has data after EOF");
  EXPECT_EQ(cell->get()->hash, Hash::sha256_of(std::string_view("abc")));

  auto [second, foreign] = StreamHasher::create(std::make_unique<FakeReader>("abc", 8));
  ASSERT_TRUE(foreign->set(HashAndSize{Hash(), 1}));
  EXPECT_EQ(run_on(runtime, drain(*second, 8)), "error: Hash has already been finalized");
  EXPECT_EQ(foreign->get()->size, 1u);
}

TEST(ReadChunkAsync, FillsUpToTheCapacityAndNoFurther) {
  Runtime runtime(1);
  struct Case {
    std::size_t input;
    std::size_t step;
    std::size_t capacity;
    std::size_t expected;
  } cases[] = {
      {5, 2, 8, 5}, {20, 3, 8, 8}, {20, 100, 8, 8}, {8, 8, 8, 8}, {0, 1, 8, 0}, {20, 1, 0, 0},
  };
  for (const Case& c : cases) {
    std::string data;
    for (std::size_t i = 0; i < c.input; ++i) data += static_cast<char>('a' + i % 26);
    FakeReader reader(data, c.step);
    auto chunk = run_on(runtime, read_chunk_async(reader, c.capacity));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->as_string_view(), data.substr(0, c.expected)) << c.input << "/" << c.capacity;
    EXPECT_EQ(reader.served(), c.expected) << "over-read";
  }
}

TEST(ReadChunkAsync, KeepsWhatTheBufferHoldsAndReturnsErrors) {
  Runtime runtime(1);
  FakeReader reader("defgh", 2);
  std::vector<std::uint8_t> buffer{'a', 'b', 'c'};
  buffer.reserve(6);
  const std::uint8_t* storage = buffer.data();
  auto chunk = run_on(runtime, read_chunk_async(reader, std::move(buffer)));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->as_string_view(), "abcdef");
  EXPECT_EQ(chunk->data(), storage) << "the block should reuse the buffer";

  FakeReader failing(std::string(100, 'a'), 4, 10);
  auto failed = run_on(runtime, read_chunk_async(failing, 64));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "connection reset");
}

// ---- merge_chunks ----

// A chunk stream of two blocks "<id>a" and "<id>b", optionally failing after the first.
class ChunkStream final : public ByteStream {
 public:
  ChunkStream(int id, bool fail_midway) : id_(id), fail_midway_(fail_midway) {}
  asio::awaitable<IoResult<std::optional<Bytes>>> next() override { co_return step(); }

 private:
  IoResult<std::optional<Bytes>> step() {
    ++served_;
    if (served_ == 1) return Bytes::copy_from(std::to_string(id_) + "a");
    if (served_ == 2 && fail_midway_) return fail(IoError::other("chunk broke"));
    if (served_ == 2) return Bytes::copy_from(std::to_string(id_) + "b");
    return std::optional<Bytes>();
  }
  int id_;
  bool fail_midway_;
  int served_ = 0;
};

// What the fake streamer saw, shared by all its copies.
struct FetchLog {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> opened_at_once{0};  // by a streamer that opens chunks at once
  std::mutex mutex;
  std::vector<int> start_order;
};

struct Chunk {
  int id;
  std::chrono::milliseconds delay;  // how long opening the chunk takes
  bool fetch_fails = false;
  bool stream_fails = false;
};

struct FakeStreamer {
  asio::awaitable<IoResult<ByteStreamPtr>> operator()(Chunk chunk,
                                                      std::shared_ptr<FetchLog> log) const {
    ++log->started;
    {
      std::lock_guard lock(log->mutex);
      log->start_order.push_back(chunk.id);
    }
    co_await sleep_for(chunk.delay);
    ++log->finished;
    co_return open(chunk);
  }
  static IoResult<ByteStreamPtr> open(const Chunk& chunk) {
    if (chunk.fetch_fails)
      return fail(IoError::other("open failed for " + std::to_string(chunk.id)));
    return std::make_unique<ChunkStream>(chunk.id, chunk.stream_fails);
  }
};

struct Item {
  std::string text;  // the block, "error: ..." or "end"
  int started;       // fetches started when it arrived
};

asio::awaitable<std::vector<Item>> consume(ByteStream& stream, std::shared_ptr<FetchLog> log,
                                           int limit = 100) {
  std::vector<Item> items;
  IoResult<std::optional<Bytes>> item{std::nullopt};
  for (int i = 0; i < limit; ++i) {
    item = co_await stream.next();
    if (!item) {
      items.push_back({"error: " + item.error().to_string(), log->started.load()});
    } else if (!*item) {
      items.push_back({"end", log->started.load()});
      break;
    } else {
      items.push_back({std::string((*item)->as_string_view()), log->started.load()});
    }
  }
  co_return items;
}

// A sink that records each write as an item, with the fetches started when it arrived. It
// takes no file bytes: the chunk streams here have no file.
class RecordingSink final : public ByteSink {
 public:
  RecordingSink(std::vector<Item>& items, std::shared_ptr<FetchLog> log)
      : items_(items), log_(std::move(log)) {}
  asio::awaitable<IoResult<void>> write(std::span<const asio::const_buffer> buffers) override {
    std::string text;
    for (const auto& buffer : buffers) {
      text.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    items_.push_back({std::move(text), log_->started.load()});
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> send_file(int, std::uint64_t, std::uint64_t) override {
    co_return fail(IoError::other("no file expected"));
  }

 private:
  std::vector<Item>& items_;
  std::shared_ptr<FetchLog> log_;
};

// The same items as consume(), from the stream writing itself into a sink: the error that
// ended it, then "end".
asio::awaitable<std::vector<Item>> consume_into_sink(ByteStream& stream,
                                                     std::shared_ptr<FetchLog> log) {
  std::vector<Item> items;
  RecordingSink sink(items, log);
  IoResult<void> written = co_await stream.write_to(sink);
  if (!written) items.push_back({"error: " + written.error().to_string(), log->started.load()});
  items.push_back({"end", log->started.load()});
  co_return items;
}

// The two ways a merged stream is read: block by block, or written into a sink.
struct Consumer {
  const char* name;
  asio::awaitable<std::vector<Item>> (*consume)(ByteStream&, std::shared_ptr<FetchLog>);
};
const Consumer kConsumers[] = {
    {"next", [](ByteStream& s, std::shared_ptr<FetchLog> log) { return consume(s, log); }},
    {"write_to", consume_into_sink},
};

std::vector<std::string> texts(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& item : items) out.push_back(item.text);
  return out;
}

void wait_until(const std::atomic<int>& value, int expected) {
  for (int i = 0; i < 2000 && value.load() < expected; ++i) std::this_thread::sleep_for(1ms);
}

TEST(MergeChunks, NoChunksEndsAtOnce) {
  Runtime runtime(2);
  auto log = std::make_shared<FetchLog>();
  auto stream = merge_chunks(std::deque<Chunk>{}, FakeStreamer{}, log, 2);
  auto items = run_on(runtime, consume(*stream, log));
  EXPECT_EQ(texts(items), std::vector<std::string>{"end"});
  EXPECT_EQ(log->started.load(), 0);
}

TEST(MergeChunks, OrderAndPrefetchBound) {
  for (const Consumer& consumer : kConsumers) {
    SCOPED_TRACE(consumer.name);
    Runtime runtime(2);
    auto log = std::make_shared<FetchLog>();
    // Later chunks open faster, so fetches finish out of order.
    std::vector<Chunk> chunks{{1, 40ms}, {2, 20ms}, {3, 10ms}, {4, 1ms}};
    auto stream = merge_chunks(chunks, FakeStreamer{}, log, 2);
    EXPECT_EQ(log->started.load(), 0) << "nothing starts before the first request";
    auto items = run_on(runtime, consumer.consume(*stream, log));
    EXPECT_EQ(texts(items),
              (std::vector<std::string>{"1a", "1b", "2a", "2b", "3a", "3b", "4a", "4b", "end"}));
    // Chunks 1 and 2 start at the first request; chunk k+1 when chunk k-1 is exhausted.
    const int started_at[] = {2, 2, 3, 3, 4, 4, 4, 4, 4};
    for (std::size_t i = 0; i < items.size() && i < std::size(started_at); ++i) {
      EXPECT_EQ(items[i].started, started_at[i]) << "item " << i;
    }
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->start_order, (std::vector<int>{1, 2, 3, 4}));
  }
}

TEST(MergeChunks, FailedFetchEndsTheStreamAfterEarlierChunks) {
  for (const Consumer& consumer : kConsumers) {
    SCOPED_TRACE(consumer.name);
    Runtime runtime(2);
    auto log = std::make_shared<FetchLog>();
    std::vector<Chunk> chunks{{1, 5ms}, {2, 1ms, true}, {3, 30ms}, {4, 1ms}};
    auto stream = merge_chunks(chunks, FakeStreamer{}, log, 2);
    auto items = run_on(runtime, consumer.consume(*stream, log));
    EXPECT_EQ(texts(items),
              (std::vector<std::string>{"1a", "1b", "error: open failed for 2", "end"}));
    // Chunk 3 was started when chunk 1 ran out; it finishes unobserved. Chunk 4 never starts.
    wait_until(log->finished, 3);
    EXPECT_EQ(log->finished.load(), 3);
    EXPECT_EQ(log->started.load(), 3);
  }
}

TEST(MergeChunks, ChunkStreamErrorEndsTheStream) {
  for (const Consumer& consumer : kConsumers) {
    SCOPED_TRACE(consumer.name);
    Runtime runtime(2);
    auto log = std::make_shared<FetchLog>();
    std::vector<Chunk> chunks{{1, 1ms}, {2, 1ms, false, true}, {3, 1ms}};
    auto stream = merge_chunks(chunks, FakeStreamer{}, log, 2);
    auto items = run_on(runtime, consumer.consume(*stream, log));
    EXPECT_EQ(texts(items),
              (std::vector<std::string>{"1a", "1b", "2a", "error: chunk broke", "end"}));
  }
}

TEST(MergeChunks, DroppingTheStreamDetachesStartedFetches) {
  Runtime runtime(2);
  auto log = std::make_shared<FetchLog>();
  std::vector<Chunk> chunks{{1, 1ms}, {2, 50ms}, {3, 1ms}};
  auto stream = merge_chunks(chunks, FakeStreamer{}, log, 2);
  auto items = run_on(runtime, consume(*stream, log, 1));
  EXPECT_EQ(texts(items), std::vector<std::string>{"1a"});
  stream.reset();
  wait_until(log->finished, 2);
  EXPECT_EQ(log->finished.load(), 2);
  EXPECT_EQ(log->started.load(), 2);
}

// A streamer that opens the chunks with an even id at once (a failure too, when asked) and
// leaves the others to tasks.
struct HalfAtOnceStreamer {
  asio::awaitable<IoResult<ByteStreamPtr>> operator()(Chunk chunk,
                                                      std::shared_ptr<FetchLog> log) const {
    return FakeStreamer{}(chunk, std::move(log));
  }
  std::optional<IoResult<ByteStreamPtr>> open_now(Chunk& chunk, std::shared_ptr<FetchLog>& log,
                                                  bool& /*rest*/) const {
    if (chunk.id % 2 != 0) return std::nullopt;
    ++log->opened_at_once;
    return FakeStreamer::open(chunk);
  }
};

// Chunks opened at once and chunks opened by tasks keep the queue's order, even when an
// at-once chunk is ready long before the task-opened chunk ahead of it; no task is spent on a
// chunk opened at once, and an immediate failure ends the stream like a failed fetch, with
// nothing after it opened.
TEST(MergeChunks, ChunksOpenedAtOnceKeepTheirPlace) {
  for (const Consumer& consumer : kConsumers) {
    SCOPED_TRACE(consumer.name);
    Runtime runtime(2);
    auto log = std::make_shared<FetchLog>();
    std::vector<Chunk> chunks{{1, 30ms}, {2, 0ms}, {3, 20ms}, {4, 0ms}, {6, 0ms}, {5, 5ms}};
    auto stream = merge_chunks(chunks, HalfAtOnceStreamer{}, log, 2);
    auto items = run_on(runtime, consumer.consume(*stream, log));
    EXPECT_EQ(texts(items), (std::vector<std::string>{"1a", "1b", "2a", "2b", "3a", "3b", "4a",
                                                      "4b", "6a", "6b", "5a", "5b", "end"}));
    EXPECT_EQ(log->started.load(), 3);
    EXPECT_EQ(log->opened_at_once.load(), 3);
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->start_order, (std::vector<int>{1, 3, 5}));
  }
  for (const Consumer& consumer : kConsumers) {
    SCOPED_TRACE(consumer.name);
    Runtime runtime(2);
    auto log = std::make_shared<FetchLog>();
    std::vector<Chunk> chunks{{1, 1ms}, {2, 0ms, true}, {3, 1ms}, {4, 0ms}, {5, 1ms}};
    auto stream = merge_chunks(chunks, HalfAtOnceStreamer{}, log, 2);
    auto items = run_on(runtime, consumer.consume(*stream, log));
    EXPECT_EQ(texts(items),
              (std::vector<std::string>{"1a", "1b", "error: open failed for 2", "end"}));
    wait_until(log->finished, 2);
    EXPECT_EQ(log->started.load(), 2);
    EXPECT_EQ(log->opened_at_once.load(), 1);
  }
}

// A streamer that opens at once the head of each chunk of two parts (id 10 * head + rest) and
// leaves the rest (and every chunk of one part) to tasks.
struct HeadAtOnceStreamer {
  asio::awaitable<IoResult<ByteStreamPtr>> operator()(Chunk chunk,
                                                      std::shared_ptr<FetchLog> log) const {
    return FakeStreamer{}(chunk, std::move(log));
  }
  std::optional<IoResult<ByteStreamPtr>> open_now(Chunk& chunk, std::shared_ptr<FetchLog>& log,
                                                  bool& rest) const {
    if (chunk.id < 10) return std::nullopt;
    ++log->opened_at_once;
    Chunk head = chunk;
    head.id = chunk.id / 10;
    chunk.id %= 10;
    rest = true;
    return FakeStreamer::open(head);
  }
};

// The head of a chunk opened at once comes first, then its rest, opened as a chunk of its own
// in the head's place in the queue, before the chunks after it.
TEST(MergeChunks, TheRestOfAChunkOpenedInPartFollowsItsHead) {
  for (const Consumer& consumer : kConsumers) {
    SCOPED_TRACE(consumer.name);
    Runtime runtime(2);
    auto log = std::make_shared<FetchLog>();
    std::vector<Chunk> chunks{{12, 20ms}, {34, 1ms}, {5, 0ms}};
    auto stream = merge_chunks(chunks, HeadAtOnceStreamer{}, log, 2);
    auto items = run_on(runtime, consumer.consume(*stream, log));
    EXPECT_EQ(texts(items), (std::vector<std::string>{"1a", "1b", "2a", "2b", "3a", "3b", "4a",
                                                      "4b", "5a", "5b", "end"}));
    EXPECT_EQ(log->opened_at_once.load(), 2);
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->start_order, (std::vector<int>{2, 4, 5}));
  }
}

TEST(MergeChunks, WaitingForAFetchCanBeCancelled) {
  Runtime runtime(1);
  auto log = std::make_shared<FetchLog>();
  std::vector<Chunk> chunks{{1, 200ms}};
  auto stream = merge_chunks(chunks, FakeStreamer{}, log, 2);
  asio::cancellation_signal signal;
  auto next = [](ByteStream& s) -> asio::awaitable<std::string> {
    auto item = co_await s.next();
    co_return item ? std::string("item") : item.error().to_string();
  };
  auto done = asio::co_spawn(runtime.context(0), next(*stream),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  wait_until(log->started, 1);
  asio::post(runtime.context(0), [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(done.get(), std::make_error_code(std::errc::operation_canceled).message());
  stream.reset();
  wait_until(log->finished, 1);
}

}  // namespace
}  // namespace kelvor
