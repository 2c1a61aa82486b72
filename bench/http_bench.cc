// HTTP server figures over loopback, each beside a reference measured in the same run: a
// minimal server that answers with canned bytes without parsing anything.
//   small requests: one keep-alive connection, request/response round trips per second;
//   download: a 64 MiB streamed body in 256 KiB blocks, bytes per second;
//   upload: a 64 MiB request body (known length) read by the handler in 256 KiB pieces, bytes
//   per second; the reference reads the same bytes off the socket into one 256 KiB buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <vector>

#include "http/server.h"
#include "kelvor/core/runtime.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = kelvor::server::http;
using tcp = asio::ip::tcp;

// Runs two HTTP servers inside the process and drives them with blocking clients over loopback.
// Servers starts both on first use, each on its own runtime context and port, and they stay up for
// the later benchmarks. The run_ functions know only a port, so the same client code measures
// either server. Both sides share the block and body sizes below, and the servers count upload
// bytes against them.
constexpr std::size_t kBlock = 256 * 1024;
// Must stay a multiple of kBlock: the send loops advance by whole blocks, and Blocks ends only on
// an exact match. Here it is 256 blocks.
constexpr std::size_t kDownload = 64 * 1024 * 1024;

// A response body that hands out the same block again and again, so no large body is held in
// memory. An empty optional marks the end.
class Blocks final : public kelvor::ByteStream {
 public:
  explicit Blocks(kelvor::Bytes block) : block_(std::move(block)) {}
  asio::awaitable<kelvor::IoResult<std::optional<kelvor::Bytes>>> next() override {
    // Tests for equality, so the block size must divide the total: after 256 blocks of 262144
    // bytes the count is exactly 67108864, and the next call ends the stream.
    if (sent_ == kDownload) co_return std::optional<kelvor::Bytes>();
    sent_ += block_.size();
    co_return std::optional<kelvor::Bytes>(block_);
  }

 private:
  kelvor::Bytes block_;
  std::size_t sent_ = 0;
};

struct Servers {
  Servers() {
    http::Router router;
    router.route(http::Method::get, "/hello",
                 [](http::Request&) -> asio::awaitable<http::Response> {
                   co_return http::Response::text(http::Status::ok, "hello world");
                 });
    kelvor::Bytes block(std::vector<std::uint8_t>(kBlock, 'x'));
    // The handler captures the block by value because it outlives this constructor. A coroutine
    // lambda reads its captures from the closure, so the closure must stay alive until the
    // coroutine has used them.
    router.route(http::Method::get, "/download",
                 [block](http::Request&) -> asio::awaitable<http::Response> {
                   co_return http::Response::streamed(http::Status::ok,
                                                      std::make_unique<Blocks>(block), kDownload);
                 });
    router.route(http::Method::put, "/upload",
                 [](http::Request& request) -> asio::awaitable<http::Response> {
                   std::vector<std::uint8_t> piece(kBlock);
                   std::size_t total = 0;
                   for (;;) {
                     auto count = co_await request.body().read_some(piece);
                     // A read error and the end of the body both leave the loop; if either comes
                     // early, the total is short and the reply below becomes a 400, which the
                     // client reports.
                     if (!count || *count == 0) break;
                     total += *count;
                   }
                   co_return http::Response::text(
                       total == kDownload ? http::Status::ok : http::Status::bad_request, "done");
                 });
    // Port 0 lets the system choose a free port, so the real number can be read only after
    // binding.
    auto bound = http::Server::bind(runtime.context(0).get_executor(),
                                    tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                    router.into_service());
    server = std::move(*bound);
    kelvor_port = server->local_endpoint().port();
    kelvor::spawn_detached(runtime.context(0).get_executor(), server->serve());

    raw_acceptor = std::make_unique<tcp::acceptor>(
        runtime.context(1), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    raw_port = raw_acceptor->local_endpoint().port();
    // The acceptor is already listening once constructed, so a client that connects before this
    // coroutine runs waits in the backlog. The coroutine borrows the pointer; the member keeps
    // ownership.
    kelvor::spawn_detached(runtime.context(1).get_executor(), raw_accept(raw_acceptor.get()));
  }
  ~Servers() { runtime.stop(); }

  // Answers every request head with canned bytes: the 11-byte text, or the download.
  static asio::awaitable<void> raw_connection(tcp::socket socket) {
    // Errors come back as values instead of exceptions, so a client that closes its connection
    // simply ends the coroutine.
    auto token = asio::as_tuple(asio::use_awaitable);
    std::string small =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        "11\r\n\r\nhello world";
    std::string big_head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDownload) + "\r\n\r\n";
    std::string done =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        "4\r\n\r\ndone";
    std::vector<char> block(kBlock, 'x');
    // Lives across requests because a read may fetch bytes beyond the blank line, and those belong
    // to the body or to the next request.
    asio::streambuf input;
    for (;;) {
      // The length covers the head up to and including the blank line, while the buffer may hold
      // more; only the head is consumed below.
      auto [error, length] = co_await asio::async_read_until(socket, input, "\r\n\r\n", token);
      if (error) co_return;
      std::string head(asio::buffers_begin(input.data()),
                       asio::buffers_begin(input.data()) + length);
      input.consume(length);
      if (head.find("/upload") != std::string::npos) {
        // Body bytes that arrived together with the head count as received. If 1000 came early,
        // the loop reads only the remaining 67107864; without this it would wait for bytes the
        // client never sends.
        std::size_t received = std::min(input.size(), kDownload);
        input.consume(received);
        while (received < kDownload) {
          // The cap stops the read at the end of this body, so it cannot swallow the start of a
          // following request.
          std::size_t want = std::min(block.size(), kDownload - received);
          auto [read_error, count] =
              co_await socket.async_read_some(asio::buffer(block.data(), want), token);
          if (read_error) co_return;
          received += count;
        }
        auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(done), token);
        if (write_error) co_return;
      } else if (head.find("/download") != std::string::npos) {
        auto [head_error, head_written] =
            co_await asio::async_write(socket, asio::buffer(big_head), token);
        if (head_error) co_return;
        for (std::size_t sent = 0; sent < kDownload; sent += kBlock) {
          auto [block_error, written] =
              co_await asio::async_write(socket, asio::buffer(block), token);
          if (block_error) co_return;
        }
      } else {
        auto [write_error, written] =
            co_await asio::async_write(socket, asio::buffer(small), token);
        if (write_error) co_return;
      }
    }
  }
  // Accepts until the acceptor reports an error, giving each connection its own coroutine so that
  // one client does not hold up the next.
  static asio::awaitable<void> raw_accept(tcp::acceptor* acceptor) {
    for (;;) {
      auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      kelvor::spawn_detached(socket.get_executor(), raw_connection(std::move(socket)));
    }
  }

  // Declared first, so it is destroyed last, after the server and the acceptor that use its
  // executors.
  kelvor::Runtime runtime{2, 2};
  std::unique_ptr<http::Server> server;
  std::unique_ptr<tcp::acceptor> raw_acceptor;
  std::uint16_t kelvor_port = 0;
  std::uint16_t raw_port = 0;
};

Servers& servers() {
  static Servers instance;
  return instance;
}

void run_small(benchmark::State& state, std::uint16_t port) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  socket.set_option(tcp::no_delay(true));
  // Kept outside the loop, since Beast may read past one message and leave the surplus here for
  // the next read.
  beast::flat_buffer buffer;
  // HTTP/1.1 connections persist by default, so no header is needed to reuse the socket in each
  // iteration.
  const std::string request = "GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (auto _ : state) {
    asio::write(socket, asio::buffer(request));
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket, buffer, response);
    benchmark::DoNotOptimize(response.body().size());
  }
  state.SetItemsProcessed(state.iterations());
}

void run_download(benchmark::State& state, std::uint16_t port) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  beast::flat_buffer buffer;
  std::vector<char> sink(kBlock);
  const std::string request = "GET /download HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (auto _ : state) {
    asio::write(socket, asio::buffer(request));
    bhttp::response_parser<bhttp::buffer_body> parser;
    // Beast limits response bodies to 8 MiB by default, which the 64 MiB download would exceed.
    parser.body_limit(boost::none);
    bhttp::read_header(socket, buffer, parser);
    while (!parser.is_done()) {
      // The parser moves this pointer and shrinks the size as it fills the sink, so both are reset
      // before each read. Every round overwrites the previous data.
      parser.get().body().data = sink.data();
      parser.get().body().size = sink.size();
      boost::system::error_code error;
      bhttp::read(socket, buffer, parser, error);
      // need_buffer only says that the sink is full while more body remains, so the loop goes on;
      // any other error ends the benchmark.
      if (error && error != bhttp::error::need_buffer) {
        state.SkipWithError(error.message().c_str());
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDownload));
}

void run_upload(benchmark::State& state, std::uint16_t port) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  beast::flat_buffer buffer;
  std::vector<char> body(kBlock, 'y');
  const std::string request =
      "PUT /upload HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(kDownload) +
      "\r\n\r\n";
  for (auto _ : state) {
    asio::write(socket, asio::buffer(request));
    // Sends the body in 256 writes that add up exactly to the announced Content-Length. The reply
    // is read only afterwards, so the iteration covers the whole transfer.
    for (std::size_t sent = 0; sent < kDownload; sent += kBlock) {
      asio::write(socket, asio::buffer(body));
    }
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket, buffer, response);
    if (response.result_int() != 200) {
      state.SkipWithError("the upload was not read whole");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDownload));
}

void BM_KelvorSmallRequest(benchmark::State& state) { run_small(state, servers().kelvor_port); }
void BM_ReferenceSmallRequest(benchmark::State& state) { run_small(state, servers().raw_port); }
void BM_KelvorDownload(benchmark::State& state) { run_download(state, servers().kelvor_port); }
void BM_ReferenceDownload(benchmark::State& state) { run_download(state, servers().raw_port); }

void BM_KelvorUpload(benchmark::State& state) { run_upload(state, servers().kelvor_port); }
void BM_ReferenceUpload(benchmark::State& state) { run_upload(state, servers().raw_port); }

// Wall-clock time is used because the servers work on other threads, whose effort the client
// thread's CPU time would miss.
BENCHMARK(BM_KelvorSmallRequest)->UseRealTime();
BENCHMARK(BM_ReferenceSmallRequest)->UseRealTime();
BENCHMARK(BM_KelvorDownload)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceDownload)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KelvorUpload)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceUpload)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
