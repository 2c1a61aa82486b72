/*
 * Serves HTTP/2 connections with nghttp2 doing the framing and Asio coroutines doing the I/O.
 * Three loops share one nghttp2 session: one feeds it socket bytes, one sends what it has queued,
 * and one enforces timeouts. The session's callbacks record what arrived on a stream and put off
 * starting or cancelling handler tasks until nghttp2 has returned. A handler task reads the
 * request body through flow-controlled buffers, then submits a response which the session pulls
 * from the stream as windows allow. No lock guards this state, so code that touches the session or
 * a stream must not run in parallel with the loops. Timers serve as wake-up signals: a waiter
 * checks its condition, waits without a suspension in between, and checks again after waking.
 */
#include "http/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server::http {

namespace {

constexpr std::string_view kTarget = "kelvor_server::http";
// Makes operations return their error as a value instead of throwing. Cancelling a timer is the
// normal way to wake a waiter here, so an aborted wait must not unwind the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Bytes asked of the socket per read, and gathered from nghttp2 per write.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kWriteBatch = 128 * 1024;
// A streamed response body is pulled while less than this is waiting to be sent.
constexpr std::size_t kResponseAhead = 128 * 1024;
// Frames that carry no request (PING, SETTINGS, PRIORITY, RST_STREAM, empty DATA): a client
// may send a burst of this many and then this many per second; beyond that it is flooding.
constexpr double kControlBurst = 1000;
constexpr double kControlRate = 100;
// A head this many times over the header limit is not decoded any further: the connection ends.
constexpr std::size_t kHeadHardFactor = 4;
// Pauses between the connection's checks of its timeouts, at most.
constexpr std::chrono::milliseconds kTickMax{1000};
// How long the last frames (a GOAWAY) may take to leave when the connection closes.
constexpr std::chrono::seconds kFinalWrite{2};

// May return null when there is no current runtime, so callers test the result before counting.
RuntimeStats* stats() {
  Runtime* runtime = Runtime::current();
  return runtime != nullptr ? &runtime->stats() : nullptr;
}

// Response fields that HTTP/2 forbids (connection-specific) or that the session sets itself.
bool is_dropped_response_field(std::string_view lower) {
  // The argument must already be lower case, since the comparison is exact. content-length is in
  // the list because send_response writes its own from the real body length; copying the handler's
  // too would send the field twice.
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length";
}

// HTTP/2 requires lower-case field names. The cast to unsigned char is needed because std::tolower
// is undefined for negative values, which bytes above 127 have where char is signed.
std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into both strings and owns nothing: they must stay alive and unmoved until
// nghttp2 has copied them during the submit call. The const_cast only satisfies nghttp2's field
// type.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One stream: the request head as it arrives, its body bytes not yet read by the handler, the
// response waiting to be sent, and the task that serves it.
struct Http2Stream final : public BodyTransport {
  Http2Stream(std::int32_t id, const asio::any_io_executor& executor)
      : id(id), body_signal(executor), pump_signal(executor) {}

  // An absolute limit on waiting for body bytes. read_body uses whichever comes first, this or its
  // own I/O timeout.
  void set_body_deadline(Clock::time_point deadline) override { body_deadline = deadline; }

  const std::int32_t id;
  // Start of the header timeout: the stream object is created when its HEADERS frame begins, not
  // when the head is complete.
  Clock::time_point opened = Clock::now();

  // Request head.
  std::string method;
  std::string path;
  std::string authority;
  Fields headers;
  // Keeps growing after the head is marked oversized, so that the hard limit can still be reached.
  // Trailer fields are added to it as well.
  std::size_t head_bytes = 0;
  // The header limit was passed: the fields are dropped and run_stream answers with an error
  // status without calling the handler.
  bool oversized = false;
  bool head_done = false;

  // Request body: bytes received and not yet read (nor returned to the client's window).
  std::deque<std::string> inbox;
  // Bytes of the front inbox entry already handed to the handler; goes back to 0 when that entry
  // is popped.
  std::size_t inbox_offset = 0;
  // Unread bytes across the inbox, excluding those before inbox_offset. This is exactly what is
  // still owed to the flow-control windows, so it must change together with the inbox.
  std::size_t inbox_bytes = 0;
  bool body_ended = false;
  // Set when a body read times out. Later reads that find nothing buffered fail at once, and data
  // that still arrives is discarded.
  bool body_failed = false;
  // The handler has answered: body bytes arriving now are discarded at once.
  bool body_abandoned = false;
  std::optional<Clock::time_point> body_deadline;
  asio::steady_timer body_signal;
  // The client asked for "100-continue" before it sends the body; sent at the first read.
  bool expect_continue = false;

  // Response body waiting to be sent: a full body, then streamed blocks.
  std::string out_full;
  std::size_t out_full_offset = 0;
  std::deque<Bytes> out_queue;
  std::size_t out_front_offset = 0;
  // Unsent bytes in out_queue alone; out_full is not included. The pump is throttled on this
  // number.
  std::size_t out_bytes = 0;
  // Nothing more will be added to the output, so on_read may end the stream once the buffers are
  // empty.
  bool out_ended = false;
  // on_read found nothing to send and told nghttp2 to stop asking. nghttp2 does not ask again
  // until resume clears this and calls it.
  bool deferred = false;
  bool responded = false;
  // Last time nghttp2 took body bytes, or the time the response was submitted. check_timeouts
  // measures a stalled client from here.
  Clock::time_point last_progress = Clock::now();
  asio::steady_timer pump_signal;

  // Lifecycle.
  bool closed = false;
  bool task_running = false;
  // Its slot is bound to the task in start_stream, so emitting here cancels the coroutine that
  // runs the handler. task_running is tested before each emit.
  asio::cancellation_signal cancel;

  // Body bytes not yet taken by nghttp2. With 100 bytes in out_full, 40 of them sent, and 10 bytes
  // queued, this is 60 + 10 = 70.
  std::size_t out_waiting() const { return out_full.size() - out_full_offset + out_bytes; }
};

// Must be owned by a shared_ptr: handler tasks and request bodies take shared ownership through
// shared_from_this, so the object can outlive the coroutine that called run. The session holds a
// raw pointer to it as callback data, which is why it cannot be copied.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, std::shared_ptr<const Handler> service, ServerOptions options,
                  std::shared_ptr<ByteBudget> body_budget)
      : socket_(std::move(socket)),
        executor_(socket_.get_executor()),
        service_(std::move(service)),
        options_(options),
        body_budget_(std::move(body_budget)),
        write_signal_(executor_),
        tick_(executor_),
        tasks_done_(executor_),
        write_timer_(executor_) {}

  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  asio::awaitable<void> run(std::string received);

  // Reads body bytes of `stream` into `out` (0 = end of body).
  asio::awaitable<IoResult<std::size_t>> read_body(std::shared_ptr<Http2Stream> stream,
                                                   std::span<std::uint8_t> out);

 private:
  bool setup();
  bool feed(const std::uint8_t* data, std::size_t size);
  void after_callbacks();
  void stop();
  // Ends the write loop's wait. Calling it while that loop is not waiting has no effect and loses
  // nothing, because the loop drains the session before it waits again.
  void wake() { write_signal_.cancel(); }
  void reset_stream(Http2Stream& stream, std::uint32_t code);
  void resume(Http2Stream& stream);
  bool take_control_token();
  void check_timeouts();

  asio::awaitable<void> read_loop(std::string received);
  asio::awaitable<void> write_loop();
  asio::awaitable<void> tick_loop();
  asio::awaitable<bool> write_all(const std::vector<std::uint8_t>& bytes,
                                  std::chrono::milliseconds limit);

  void start_stream(const std::shared_ptr<Http2Stream>& stream);
  asio::awaitable<void> run_stream(std::shared_ptr<Http2Stream> stream);
  Request make_request(const std::shared_ptr<Http2Stream>& stream);
  void abandon_body(Http2Stream& stream);
  asio::awaitable<void> send_response(std::shared_ptr<Http2Stream> stream, Response response,
                                      bool head);
  asio::awaitable<void> pump(std::shared_ptr<Http2Stream> stream, StreamBody body);
  Http2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it != streams_.end() ? it->second.get() : nullptr;
  }

  // nghttp2 callbacks.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                       void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t on_read(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                         uint32_t* data_flags, nghttp2_data_source* source, void* user);

  // Declared before executor_, which is initialised from it, and executor_ before the timers built
  // on it. Members are initialised in declaration order, so moving them would read an
  // uninitialised value.
  tcp::socket socket_;
  asio::any_io_executor executor_;
  std::shared_ptr<const Handler> service_;
  ServerOptions options_;
  std::shared_ptr<ByteBudget> body_budget_;
  nghttp2_session* session_ = nullptr;

  // Streams nghttp2 still has open. The entry keeps the object alive for the raw pointer held by
  // the response's data provider; on_stream_close removes it. A task has its own reference and may
  // run on after that.
  std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  // Found inside nghttp2's callbacks, acted on after it has returned (a task started or
  // cancelled there could call back into the session).
  std::vector<std::shared_ptr<Http2Stream>> ready_;
  std::vector<std::shared_ptr<Http2Stream>> to_cancel_;

  asio::steady_timer write_signal_;
  asio::steady_timer tick_;
  asio::steady_timer tasks_done_;
  asio::steady_timer write_timer_;
  // Goes from false to true once and is not cleared. The loops and the tasks test it after they
  // resume.
  bool stopping_ = false;
  // Tells feed that a callback failed because of the control-frame limit, since nghttp2 reports
  // the same error code for any failing callback.
  bool flooded_ = false;
  // Tasks started and not yet finished, including those whose stream has already closed. It can
  // therefore be larger than the number of open streams.
  std::size_t live_tasks_ = 0;
  double control_tokens_ = kControlBurst;
  Clock::time_point control_refill_ = Clock::now();
  Clock::time_point last_activity_ = Clock::now();
};

namespace {

// The body a handler reads from. It shares ownership of the connection and the stream, so a
// handler that keeps the body after the stream has closed still reads from live objects.
class Http2Body final : public AsyncRead {
 public:
  Http2Body(std::shared_ptr<Http2Connection> connection, std::shared_ptr<Http2Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    co_return co_await connection_->read_body(stream_, buffer);
  }

 private:
  std::shared_ptr<Http2Connection> connection_;
  std::shared_ptr<Http2Stream> stream_;
};

}  // namespace

// Creates the session and queues the server's SETTINGS; nothing reaches the socket until the write
// loop runs. If a step after the session's creation fails, the destructor frees it.
bool Http2Connection::setup() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Windows open as handlers read, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Closed streams are not retained by nghttp2, so a long connection does not gather memory for
  // them.
  nghttp2_option_set_no_closed_streams(option, 1);
  // nghttp2's own flood defences, stated here: at most 1000 unsent SETTINGS and PING
  // acknowledgements, 32 entries per SETTINGS frame, incoming RST_STREAM at a burst of 1000
  // and 33 per second, and no more CONTINUATION frames than a head within the header limit
  // needs (frames are at most 16 KiB: the client is not offered larger ones).
  nghttp2_option_set_max_outbound_ack(option, 1000);
  nghttp2_option_set_max_settings(option, 32);
  // A header limit of 65536 gives 65536 / 16384 + 1 = 5 frames.
  nghttp2_option_set_max_continuations(option, options_.header_limit / 16384 + 1);
  nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
  int made = nghttp2_session_server_new2(&session_, callbacks, this, option);
  // The session has copied what it needs from both objects, so they are freed whether or not it
  // was created.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return false;

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.http2_max_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.http2_stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options_.header_limit)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  // SETTINGS can change only the windows of streams, so the connection's window is set on stream
  // 0. The value is capped at the protocol maximum, 2^31 - 1, before the cast, as a larger one
  // would turn negative.
  std::int32_t window = static_cast<std::int32_t>(
      std::min<std::uint32_t>(options_.http2_connection_window, NGHTTP2_MAX_WINDOW_SIZE));
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window) == 0;
}

asio::awaitable<void> Http2Connection::run(std::string received) {
  using namespace asio::experimental::awaitable_operators;
  if (!setup()) {
    KELVOR_ERROR(kTarget, "HTTP/2 session could not be set up");
    co_return;
  }
  // Resumes when the three loops have ended. Whichever ends first calls stop or has seen
  // stopping_, and the write loop, on its way out, cancels the socket read that the read loop may
  // be waiting in.
  co_await (read_loop(std::move(received)) && write_loop() && tick_loop());
  stopping_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  // Every handler still running is cancelled, and waited for: its guards run now, and the
  // connection's place is not given back before its work has ended.
  for (auto& [id, stream] : streams_) {
    // Set before the cancellation, so that a task resuming from it sees a closed stream and leaves
    // the session alone.
    stream->closed = true;
    stream->body_signal.cancel();
    stream->pump_signal.cancel();
    if (stream->task_running) stream->cancel.emit(asio::cancellation_type::terminal);
  }
  streams_.clear();
  // Tasks of streams that closed earlier are counted here too, although they are no longer in the
  // map. The completion handler that brings the count to 0 cancels this timer; the condition is
  // tested again after each wake.
  while (live_tasks_ > 0) {
    tasks_done_.expires_at(Clock::time_point::max());
    co_await tasks_done_.async_wait(kTuple);
  }
}

// Asks the loops to finish and may be called repeatedly. The socket is left open on purpose: the
// write loop first sends what the session still holds, such as a GOAWAY, and then shuts it down.
void Http2Connection::stop() {
  stopping_ = true;
  wake();
  tick_.cancel();
}

// Passes received bytes to the session and acts on what its callbacks found. Returns false when
// reading must end, and has then already called stop.
bool Http2Connection::feed(const std::uint8_t* data, std::size_t size) {
  last_activity_ = Clock::now();
  ssize_t used = nghttp2_session_mem_recv(session_, data, size);
  // Runs before the result is examined, so streams completed earlier in the same input are started
  // even if a later frame was in error.
  after_callbacks();
  if (used < 0) {
    if (flooded_) {
      KELVOR_WARN(kTarget, "HTTP/2 client sent too many control frames; closing its connection");
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    } else if (used != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    }
    stop();
    return false;
  }
  // Input often creates output, such as acknowledgements and window updates, which would otherwise
  // sit in the session until something else woke the writer.
  wake();
  // Neither reading nor writing is wanted once the session is finished, for example after a GOAWAY
  // with no streams left.
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    stop();
    return false;
  }
  return true;
}

// Must run after each call that can invoke callbacks, which means both receiving and gathering
// output, since either can close streams. The lists are moved out first, so that entries added
// while tasks are cancelled or started do not disturb the loops here.
void Http2Connection::after_callbacks() {
  std::vector<std::shared_ptr<Http2Stream>> cancelled = std::move(to_cancel_);
  to_cancel_.clear();
  for (auto& stream : cancelled) {
    if (stream->task_running) stream->cancel.emit(asio::cancellation_type::terminal);
  }
  std::vector<std::shared_ptr<Http2Stream>> ready = std::move(ready_);
  ready_.clear();
  for (auto& stream : ready) start_stream(stream);
}

// The bytes in `received` were read before this connection took over and go in ahead of the
// socket's. Order matters, as the session expects the client's preface first.
asio::awaitable<void> Http2Connection::read_loop(std::string received) {
  if (!feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size())) co_return;
  // The coroutine frame lives as long as the connection, so the buffer is released now rather than
  // at the end.
  received = std::string();
  std::vector<std::uint8_t> buffer(kReadSize);
  while (!stopping_) {
    auto [error, count] = co_await socket_.async_read_some(asio::buffer(buffer), kTuple);
    // Tested before the error, because the write loop cancels this read when it shuts the
    // connection down.
    if (stopping_) break;
    if (error) {
      stop();
      break;
    }
    if (!feed(buffer.data(), count)) break;
  }
}

// Returns false on an error or when `limit` runs out first. The limit covers the whole batch, not
// each partial write. After false an unknown part may have been sent, so the byte stream cannot be
// continued.
asio::awaitable<bool> Http2Connection::write_all(const std::vector<std::uint8_t>& bytes,
                                                 std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  write_timer_.expires_after(limit);
  auto outcome = co_await (asio::async_write(socket_, asio::buffer(bytes), kTuple) ||
                           write_timer_.async_wait(kTuple));
  // Index 1 means the timer finished first. A failed write still arrives as index 0, because its
  // error is a value and not an exception, and is judged below.
  if (outcome.index() != 0) co_return false;
  auto [error, written] = std::get<0>(outcome);
  co_return !error;
}

// The one place that writes to the socket. It gathers frames into a batch, sends it, and sleeps
// when the session has nothing more. When it ends it also releases the read loop.
asio::awaitable<void> Http2Connection::write_loop() {
  std::vector<std::uint8_t> out;
  out.reserve(kWriteBatch);
  for (;;) {
    out.clear();
    bool failed = false;
    // Tested before a frame is added, so a batch can exceed kWriteBatch by the last frame.
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t size = nghttp2_session_mem_send(session_, &data);
      if (size < 0) {
        failed = true;
        break;
      }
      if (size == 0) break;
      // Copied because nghttp2 keeps `data` valid only until the next call.
      out.insert(out.end(), data, data + size);
    }
    // Gathering output can close streams, for instance when a stream's last frame goes out, and
    // their tasks are cancelled here.
    after_callbacks();
    if (!out.empty()) {
      auto limit = stopping_ ? std::chrono::milliseconds(kFinalWrite) : options_.io_timeout;
      if (!co_await write_all(out, limit)) break;
      // More output may have been queued during the write, so the session is drained again before
      // sleeping. After a session error, the frames gathered before it have still been sent, and
      // the loop ends below.
      if (!failed) continue;
    }
    // While stopping, this is reached only when the session has nothing left or has failed, so a
    // queued GOAWAY goes out first.
    if (failed || stopping_) break;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    write_signal_.expires_at(Clock::time_point::max());
    co_await write_signal_.async_wait(kTuple);
  }
  stop();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  // Completes the pending read, without which the read loop, and so run, could wait on a silent
  // client.
  socket_.cancel(ignored);
}

asio::awaitable<void> Http2Connection::tick_loop() {
  // A quarter of the shorter timeout, capped at a second: with 10 s for headers and 2 s for I/O
  // the pause is 500 ms. A timeout is therefore noticed up to about one pause late. The floor of 1
  // ms keeps very small timeouts from turning this into a busy loop.
  auto interval = std::min({kTickMax, options_.header_timeout / 4, options_.io_timeout / 4});
  if (interval < std::chrono::milliseconds(1)) interval = std::chrono::milliseconds(1);
  while (!stopping_) {
    tick_.expires_after(interval);
    co_await tick_.async_wait(kTuple);
    if (stopping_) break;
    check_timeouts();
  }
}

void Http2Connection::check_timeouts() {
  auto now = Clock::now();
  // An idle connection gets the header timeout as its keep-alive time, counted from the last bytes
  // received or the last stream closed. A task still unwinding counts as work. Once the GOAWAY has
  // been sent the session wants nothing more and the write loop ends.
  if (streams_.empty() && live_tasks_ == 0 && now - last_activity_ > options_.header_timeout) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    wake();
    return;
  }
  for (auto& [id, stream] : streams_) {
    if (!stream->head_done && now - stream->opened > options_.header_timeout) {
      // A head that does not finish blocks the whole connection's header decoding.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      wake();
      return;
    }
  }
  std::vector<Http2Stream*> stalled;
  for (auto& [id, stream] : streams_) {
    // Counts only streams that have bytes ready and cannot send them. One whose handler is slow to
    // produce the next block has nothing waiting and is left alone. Streams are collected first,
    // so that the resets are submitted outside the walk over the map.
    if (stream->responded && !stream->closed && stream->out_waiting() > 0 &&
        now - stream->last_progress > options_.io_timeout) {
      stalled.push_back(stream.get());
    }
  }
  // A client that lets its window stay shut keeps nothing open beyond the write time-out.
  for (Http2Stream* stream : stalled) reset_stream(*stream, NGHTTP2_CANCEL);
}

// A token bucket, refilled from the time passed since the last call. After the burst is used up,
// 50 ms bring back 0.05 * 100 = 5 tokens; after 10 s or more it is full again at 1000. Fractions
// are kept, so frequent calls lose nothing.
bool Http2Connection::take_control_token() {
  auto now = Clock::now();
  double seconds = std::chrono::duration<double>(now - control_refill_).count();
  control_refill_ = now;
  control_tokens_ = std::min(kControlBurst, control_tokens_ + seconds * kControlRate);
  if (control_tokens_ < 1) return false;
  control_tokens_ -= 1;
  return true;
}

// Only queues the RST_STREAM. The stream stays open in the map until the write loop has sent it
// and nghttp2 calls on_stream_close, which does the clean-up and cancels the task.
void Http2Connection::reset_stream(Http2Stream& stream, std::uint32_t code) {
  if (stream.closed) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, code);
  wake();
}

// Call after adding output or setting out_ended. Only a deferred stream needs to be handed back to
// nghttp2; otherwise the new bytes are picked up by the next on_read.
void Http2Connection::resume(Http2Stream& stream) {
  if (stream.deferred && !stream.closed) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_, stream.id);
  }
  wake();
}

// ---- callbacks ----------------------------------------------------------------------------

int Http2Connection::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  bool control = false;
  switch (hd->type) {
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
      // Acknowledgements answer frames this server sent and cost no token.
      control = (hd->flags & NGHTTP2_FLAG_ACK) == 0;
      break;
    case NGHTTP2_PRIORITY:
    case NGHTTP2_RST_STREAM:
      control = true;
      break;
    case NGHTTP2_DATA:
      // An empty DATA frame that ends the stream is an ordinary way to finish a body, so only
      // those without END_STREAM are charged.
      control = hd->length == 0 && (hd->flags & NGHTTP2_FLAG_END_STREAM) == 0;
      break;
    default:
      break;
  }
  if (control && !self->take_control_token()) {
    self->flooded_ = true;
    // Makes the receive call in feed fail, which then closes the connection; flooded_ selects the
    // error code it sends.
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  // Trailers also arrive as HEADERS, but with another category, and must not replace the stream
  // that is already there.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  try {
    self->streams_[frame->hd.stream_id] =
        std::make_shared<Http2Stream>(frame->hd.stream_id, self->executor_);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                               size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                               void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  Http2Stream* stream = self->find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: name, value and 32 bytes per field.
  stream->head_bytes += namelen + valuelen + 32;
  // With a limit of 16384, a head above 16384 bytes is still decoded but its fields are dropped,
  // and one above 65536 ends the connection. Decoding goes on in between because header
  // compression state is shared by the connection: skipping fields would corrupt the heads that
  // follow.
  if (stream->head_bytes > self->options_.header_limit * kHeadHardFactor) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (stream->head_bytes > self->options_.header_limit) {
    if (!stream->oversized) stream->headers.clear();
    stream->oversized = true;
    return 0;
  }
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not kept
  std::string_view field(reinterpret_cast<const char*>(name), namelen);
  std::string_view text(reinterpret_cast<const char*>(value), valuelen);
  try {
    if (field == ":method") {
      stream->method = text;
    } else if (field == ":path") {
      stream->path = text;
    } else if (field == ":authority") {
      stream->authority = text;
    } else if (!field.empty() && field.front() != ':') {
      stream->headers.insert(boost::beast::string_view(field.data(), field.size()),
                             boost::beast::string_view(text.data(), text.size()));
    }
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  auto& stream = it->second;
  // Set before the stream is queued as ready, so a request without a body is known as such when
  // make_request looks. The flag can come on the head, on DATA or on trailers.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->body_ended = true;
    stream->body_signal.cancel();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    stream->head_done = true;
    try {
      // nghttp2 reports HEADERS here once the whole head is decoded, including continuation
      // frames. The task is started later, by after_callbacks.
      self->ready_.push_back(stream);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  return 0;
}

int Http2Connection::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                                   const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  Http2Stream* stream = self->find(stream_id);
  if (stream == nullptr || stream->body_abandoned || stream->body_failed) {
    // Discarded bytes are returned to both the stream's and the connection's window; otherwise an
    // ignored upload would use up the window that other streams share.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  try {
    // Not consumed here. The client can have no more than a window's worth unread, which bounds
    // the inbox without a limit of its own.
    stream->inbox.emplace_back(reinterpret_cast<const char*>(data), len);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  stream->inbox_bytes += len;
  stream->body_signal.cancel();
  return 0;
}

// Called by nghttp2 for a normal end as well as a reset. It detaches the stream from the
// connection and wakes its task, which then sees `closed`.
int Http2Connection::on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t,
                                     void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<Http2Stream> stream = std::move(it->second);
  self->streams_.erase(it);
  stream->closed = true;
  // Bytes nobody will read go back to the connection's window.
  if (stream->inbox_bytes > 0) nghttp2_session_consume_connection(session, stream->inbox_bytes);
  stream->inbox.clear();
  stream->inbox_bytes = 0;
  stream->out_queue.clear();
  stream->out_bytes = 0;
  stream->body_signal.cancel();
  stream->pump_signal.cancel();
  self->last_activity_ = Clock::now();
  if (stream->task_running) {
    try {
      // Cancellation is left to after_callbacks, since emitting here could re-enter the session
      // from within nghttp2.
      self->to_cancel_.push_back(std::move(stream));
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  return 0;
}

int Http2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                                   void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  Http2Stream* stream = self->find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  // The answer is complete while the request still arrives: the client may stop sending.
  if (!stream->body_ended) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

// Called by nghttp2 when it can send body bytes for a stream. Copies up to `length` bytes,
// out_full first and then the queue, and reports whether the body is finished, merely paused, or
// still going.
ssize_t Http2Connection::on_read(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                 uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Http2Stream*>(source->ptr);
  std::size_t copied = 0;
  if (stream->out_full_offset < stream->out_full.size()) {
    std::size_t n = std::min(length, stream->out_full.size() - stream->out_full_offset);
    std::memcpy(buf, stream->out_full.data() + stream->out_full_offset, n);
    stream->out_full_offset += n;
    copied += n;
  }
  while (copied < length && !stream->out_queue.empty()) {
    const Bytes& front = stream->out_queue.front();
    std::size_t n = std::min(length - copied, front.size() - stream->out_front_offset);
    std::memcpy(buf + copied, front.data() + stream->out_front_offset, n);
    copied += n;
    stream->out_front_offset += n;
    stream->out_bytes -= n;
    if (stream->out_front_offset == front.size()) {
      stream->out_queue.pop_front();
      stream->out_front_offset = 0;
    }
  }
  if (copied > 0) stream->last_progress = Clock::now();
  // Lets the pump fetch more. Harmless when the pump is not waiting, as it tests out_bytes itself.
  if (stream->out_bytes < kResponseAhead) stream->pump_signal.cancel();
  // The end flag goes with the last bytes where possible: 10 bytes of a full body with room for
  // 16384 are copied and flagged in one call. If the buffers empty before out_ended is set, the
  // copied bytes are returned first and the next call defers.
  if (stream->out_waiting() == 0) {
    if (stream->out_ended) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (copied == 0) {
      // Must be recorded, or resume would not tell nghttp2 to ask again and the body would hang.
      stream->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(copied);
}

// ---- streams ------------------------------------------------------------------------------

void Http2Connection::start_stream(const std::shared_ptr<Http2Stream>& stream) {
  // The same input may have both completed and reset the stream before the ready list was
  // processed.
  if (stream->closed || stopping_) return;
  if (live_tasks_ >= options_.http2_max_streams) {
    stream->body_abandoned = true;
    // Streams the client has reset may still be unwinding: a client cannot start more work
    // than the stream limit by resetting what it started.
    reset_stream(*stream, NGHTTP2_REFUSED_STREAM);
    return;
  }
  // Counted before the task is spawned; the completion handler below counts it down again on
  // success and on failure, which is what run waits for.
  ++live_tasks_;
  stream->task_running = true;
  if (RuntimeStats* figures = stats()) figures->requests_in_flight++;
  auto self = shared_from_this();
  asio::co_spawn(
      task_executor(executor_), run_stream(stream),
      asio::bind_cancellation_slot(stream->cancel.slot(), [self, stream](std::exception_ptr error) {
        stream->task_running = false;
        if (RuntimeStats* figures = stats()) figures->requests_in_flight--;
        if (error && !stream->closed && !self->stopping_) {
          KELVOR_ERROR(kTarget, "HTTP/2 stream failed with an exception");
          self->reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
        }
        if (--self->live_tasks_ == 0) self->tasks_done_.cancel();
      }));
}

// Call once per stream, as the path and the headers are moved out of it. The method is copied, so
// its original text is available for verbs the library does not know.
Request Http2Connection::make_request(const std::shared_ptr<Http2Stream>& stream) {
  Method method = bhttp::string_to_verb(stream->method);
  Request request(method, std::move(stream->path), std::move(stream->headers),
                  std::make_unique<Http2Body>(shared_from_this(), stream), 20);
  if (method == Method::unknown) request.method_string_ = stream->method;
  if (!stream->authority.empty()) {
    // Keeps the host without its port: "host:8443" gives "host". An authority that cannot be
    // parsed leaves the request's host unset here.
    if (auto authority = boost::urls::parse_authority(stream->authority)) {
      request.uri_host_ = std::string(authority->encoded_host());
    }
  }
  if (auto expect = request.header(Field::expect)) {
    stream->expect_continue =
        !stream->body_ended &&
        boost::beast::iequals(boost::beast::string_view(expect->data(), expect->size()),
                              "100-continue");
  }
  request.buffering_ = BufferingBounds{body_budget_, options_.buffered_body_time_limit};
  // Lets the request set a deadline on the stream's body reads through the BodyTransport
  // interface.
  request.transport_ = stream;
  return request;
}

// The life of one request: build it, run the handler, discard the unread body, send the answer. An
// exception thrown by the handler becomes a 500 response, while one from the later steps reaches
// the completion handler in start_stream.
asio::awaitable<void> Http2Connection::run_stream(std::shared_ptr<Http2Stream> stream) {
  if (stream->oversized) {
    abandon_body(*stream);
    co_await send_response(stream, Response::text(Status::request_header_fields_too_large, ""),
                           false);
    co_return;
  }
  Request request = make_request(stream);
  bool head = request.method() == Method::head;
  std::optional<Response> response;
  bool threw = false;
  try {
    response.emplace(co_await (*service_)(request));
  } catch (...) {
    // Only noted here, because a coroutine cannot co_await inside a catch block and the response
    // is sent further down.
    threw = true;
  }
  // Comes before the exception is looked at: cancelling the handler can make it throw, and that is
  // neither logged nor answered.
  if (stream->closed || stopping_) co_return;
  if (threw) {
    KELVOR_ERROR(kTarget, "request handler failed with an exception");
    response.emplace(Response::text(Status::internal_server_error, "Internal Server Error"));
  }
  abandon_body(*stream);
  co_await send_response(stream, std::move(*response), head);
}

// Gives the unread bytes back to the windows and makes on_data_chunk discard what follows.
// inbox_bytes leaves out what read_body has already consumed, so nothing is credited twice.
void Http2Connection::abandon_body(Http2Stream& stream) {
  stream.body_abandoned = true;
  if (stream.inbox_bytes > 0 && !stream.closed) {
    nghttp2_session_consume(session_, stream.id, stream.inbox_bytes);
    wake();
  }
  stream.inbox.clear();
  stream.inbox_bytes = 0;
}

asio::awaitable<void> Http2Connection::send_response(std::shared_ptr<Http2Stream> stream,
                                                     Response response, bool head) {
  std::vector<std::string> texts;
  // Room for name and value of each field, plus ":status" and content-length: 3 response fields
  // need 2 * (3 + 2) = 10 strings.
  texts.reserve(2 * (std::distance(response.headers().begin(), response.headers().end()) + 2));
  std::vector<nghttp2_nv> fields;
  // Pseudo-fields must come before regular ones in HTTP/2, so the status goes first.
  texts.push_back(":status");
  texts.push_back(std::to_string(static_cast<unsigned>(response.status())));
  for (const auto& field : response.headers()) {
    std::string name =
        lower_case(std::string_view(field.name_string().data(), field.name_string().size()));
    if (is_dropped_response_field(name)) continue;
    texts.push_back(std::move(name));
    texts.push_back(std::string(field.value()));
  }
  std::optional<std::uint64_t> length;
  StreamBody body;
  bool send_body = false;
  if (response.is_stream()) {
    body = response.take_stream();
    // A stream response without an actual stream is sent as an empty body of length 0. A stream of
    // unknown length goes without content-length, and its end is marked by the END_STREAM flag
    // alone.
    length = body.stream ? body.length : std::optional<std::uint64_t>(0);
    send_body = !head && body.stream != nullptr;
  } else {
    length = response.body().size();
    // The answer to HEAD states the length its body would have, but sends none.
    send_body = !head && !response.body().empty();
    if (send_body) {
      // Stored on the stream because nghttp2 reads it through on_read long after this function has
      // returned.
      stream->out_full = std::move(response.mutable_body());
      stream->out_ended = true;
    }
  }
  if (length) {
    texts.push_back("content-length");
    texts.push_back(std::to_string(*length));
  }
  // The entries point into the strings, so they are made only after `texts` has stopped growing; a
  // reallocation would leave them dangling. nghttp2 copies names and values during the submit
  // call, so the strings may go afterwards.
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
    fields.push_back(make_nv(texts[i], texts[i + 1]));
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = stream.get();
  provider.read_callback = on_read;
  stream->responded = true;
  stream->last_progress = Clock::now();
  // Without a provider the HEADERS frame itself ends the stream. For a streamed body nothing is
  // queued yet: on_read defers until the pump delivers its first block.
  int submitted = nghttp2_submit_response(session_, stream->id, fields.data(), fields.size(),
                                          send_body ? &provider : nullptr);
  wake();
  if (submitted != 0) {
    reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
    co_return;
  }
  if (send_body && body.stream) co_await pump(stream, std::move(body));
}

// Pulls the body while less than kResponseAhead waits to be sent. A failed, short or long
// body resets the stream: the client never takes it for complete.
asio::awaitable<void> Http2Connection::pump(std::shared_ptr<Http2Stream> stream, StreamBody body) {
  std::uint64_t pulled = 0;
  for (;;) {
    // The limit is tested before a pull, so it can be passed by one block. With blocks of 100 KiB,
    // a second is pulled at 100 KiB waiting, and at 200 KiB the pump sleeps until on_read has
    // brought it below 128 KiB.
    while (!stream->closed && !stopping_ && stream->out_bytes >= kResponseAhead) {
      stream->pump_signal.expires_at(Clock::time_point::max());
      co_await stream->pump_signal.async_wait(kTuple);
    }
    if (stream->closed || stopping_) co_return;
    IoResult<std::optional<Bytes>> next = fail(IoError::other("the response body failed"));
    bool threw = false;
    try {
      next = co_await body.stream->next();
    } catch (...) {
      threw = true;
    }
    // The stream may have closed while the next block was awaited. Its failure is then a result of
    // the cancellation and not worth reporting.
    if (stream->closed || stopping_) co_return;
    if (threw) {
      KELVOR_ERROR(kTarget, "response body failed with an exception");
      reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    if (!next) {
      KELVOR_ERROR(kTarget, "response body failed: {}", next.error().to_string());
      reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    // An empty optional marks the end of the body. With a declared length of 10 and 6 bytes
    // pulled, the stream is reset instead of being ended normally.
    if (!*next) {
      if (body.length && pulled != *body.length) {
        KELVOR_ERROR(kTarget, "response body is shorter than its declared length");
        reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
        co_return;
      }
      stream->out_ended = true;
      resume(*stream);
      co_return;
    }
    Bytes block = std::move(**next);
    // An empty block is not the end, and queuing it would wake the writer for nothing.
    if (block.empty()) continue;
    pulled += block.size();
    // Tested before queuing, so the excess is not sent: with a length of 10, a second block of 6
    // bytes makes 12 and resets the stream.
    if (body.length && pulled > *body.length) {
      KELVOR_ERROR(kTarget, "response body is longer than its declared length");
      reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    stream->out_bytes += block.size();
    stream->out_queue.push_back(std::move(block));
    resume(*stream);
  }
}

// Returns buffered bytes at once, or waits for more. A result of 0 means the end of the body,
// except for an empty `out`, which gives 0 without looking at the stream.
asio::awaitable<IoResult<std::size_t>> Http2Connection::read_body(
    std::shared_ptr<Http2Stream> stream, std::span<std::uint8_t> out) {
  if (out.empty()) co_return std::size_t{0};
  for (;;) {
    // Buffered data is tested before body_ended, so that what came with or before the final frame
    // is delivered before the end is reported. With entries of 5 and 3 bytes and room for 6, the
    // first is popped, one byte is taken from the second, inbox_offset becomes 1 and 2 bytes
    // remain.
    if (stream->inbox_bytes > 0) {
      std::size_t copied = 0;
      while (copied < out.size() && !stream->inbox.empty()) {
        const std::string& front = stream->inbox.front();
        std::size_t n = std::min(out.size() - copied, front.size() - stream->inbox_offset);
        std::memcpy(out.data() + copied, front.data() + stream->inbox_offset, n);
        copied += n;
        stream->inbox_offset += n;
        if (stream->inbox_offset == front.size()) {
          stream->inbox.pop_front();
          stream->inbox_offset = 0;
        }
      }
      stream->inbox_bytes -= copied;
      if (!stream->closed) {
        // Only now may the client send as much again.
        nghttp2_session_consume(session_, stream->id, copied);
        wake();
      }
      co_return copied;
    }
    if (stream->body_ended) co_return std::size_t{0};
    if (stream->closed || stopping_ || stream->body_failed) {
      co_return fail(IoError::other("the request stream was reset"));
    }
    if (stream->expect_continue) {
      // Cleared before sending, so the interim response goes out once. It is reached only when
      // nothing is buffered, which spares a client that sent its body without waiting.
      stream->expect_continue = false;
      std::string status = ":status";
      std::string code = "100";
      nghttp2_nv field = make_nv(status, code);
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream->id, nullptr, &field, 1, nullptr);
      wake();
    }
    // Computed anew on each pass, so the I/O timeout limits the gap between arrivals, while
    // body_deadline is fixed and limits the body as a whole. With 30 s for I/O and a deadline 10 s
    // away, the wait is 10 s.
    auto deadline = Clock::now() + options_.io_timeout;
    if (stream->body_deadline && *stream->body_deadline < deadline) {
      deadline = *stream->body_deadline;
    }
    stream->body_signal.expires_at(deadline);
    auto [error] = co_await stream->body_signal.async_wait(kTuple);
    // An error means the timer was cancelled as a signal, so the loop looks at the state again.
    // Expiry counts as a timeout only if nothing has changed meanwhile, as data may arrive just as
    // the timer fires.
    if (!error && stream->inbox_bytes == 0 && !stream->body_ended && !stream->closed) {
      // Set at once, because the reset is only queued: data received before it leaves is
      // discarded, and another read fails without waiting again.
      stream->body_failed = true;
      reset_stream(*stream, NGHTTP2_CANCEL);
      co_return fail(IoError::from_code(std::make_error_code(std::errc::timed_out)));
    }
  }
}

// Returns once the socket is closed and the handler tasks have ended. The connection is made with
// make_shared because its tasks call shared_from_this, which needs an owning shared_ptr.
asio::awaitable<void> serve_http2(tcp::socket socket, std::string received,
                                  std::shared_ptr<const Handler> service, ServerOptions options,
                                  std::shared_ptr<ByteBudget> body_budget) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(service),
                                                      options, std::move(body_budget));
  co_await connection->run(std::move(received));
}

}  // namespace kelvor::server::http
