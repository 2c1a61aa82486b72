// A loopback HTTP server that stands in for S3 in tests: each connection is served by its own
// thread with blocking I/O, every request is recorded, and a handler decides each answer,
// including faults the real service never shows on demand (a dropped connection, a stalled
// body). Test-only.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvor::server::storage::testing {

// One request as the server received it. The query stays undecoded, so tests compare against the
// encoded form.
struct FakeRequest {
  std::string method;
  std::string path;                            // decoded? no: as sent, without the query
  std::string query;                           // as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  int connection = 0;

  // The value of one query parameter (as sent, not decoded); nullopt when absent.
  std::optional<std::string> param(const std::string& name) const {
    std::size_t from = 0;
    while (from <= query.size()) {
      std::size_t end = query.find('&', from);
      if (end == std::string::npos) end = query.size();
      std::string pair = query.substr(from, end - from);
      std::size_t equals = pair.find('=');
      std::string key = pair.substr(0, equals);
      // A key without '=' is present with an empty value, which is how a bare "uploads" query
      // counts as found.
      if (key == name) return equals == std::string::npos ? "" : pair.substr(equals + 1);
      from = end + 1;
    }
    return std::nullopt;
  }
  // "PutObject", "UploadPart", ... as far as the fake needs to tell them apart.
  std::string operation() const {
    // Operations marked by a query key are tested before the plain methods; otherwise an
    // UploadPart would be reported as PutObject. Keys match whole, so "uploadId" does not satisfy
    // "uploads".
    if (method == "POST" && param("uploads")) return "CreateMultipartUpload";
    if (method == "POST" && param("uploadId")) return "CompleteMultipartUpload";
    if (method == "PUT" && param("partNumber")) return "UploadPart";
    if (method == "DELETE" && param("uploadId")) return "AbortMultipartUpload";
    if (method == "PUT") return "PutObject";
    if (method == "DELETE") return "DeleteObject";
    if (method == "GET") return "GetObject";
    return method;
  }
};

struct FakeReply {
  enum class Action {
    Answer,      // answer and keep the connection
    CloseAfter,  // answer with keep-alive, then close the connection anyway
    Drop,        // close the connection without answering
    StallBody,   // send the header and `stall_after` body bytes, then nothing more
  };
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Action action = Action::Answer;
  // Read only for StallBody. Must not exceed body.size(), since that many bytes are sent straight
  // from the body.
  std::size_t stall_after = 0;
};

// An accept thread hands connections to threads of their own, which loop over reading a request,
// recording it, asking the handler and writing the reply. Handlers run there with no lock held, so
// they may call count() or requests(), but on several connections they can run at the same time
// and must guard their own shared state.
class FakeS3 {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeS3(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Binding to port 0 let the system choose a free port; reading it back here makes endpoint()
    // valid once the constructor returns.
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  // Blocked threads have to be woken before they can be joined: shutting the sockets down ends
  // reads, the notification ends gate waits, and a throwaway connection ends the accept. stopping_
  // is set first so that woken threads see it and leave.
  ~FakeS3() {
    stopping_ = true;
    {
      std::lock_guard lock(mutex_);
      for (auto& socket : sockets_) {
        boost::system::error_code ec;
        socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      }
    }
    released_.notify_all();
    // Wake the blocking accept.
    boost::asio::io_context wake;
    boost::asio::ip::tcp::socket poke(wake);
    boost::system::error_code ec;
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    // The accept thread is what appends to threads_, so it is joined first; after that the vector
    // no longer changes and can be walked without the mutex.
    accept_thread_.join();
    for (auto& thread : threads_) thread.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& request : requests_) n += request.operation() == operation;
    return n;
  }
  int connections() const { return connections_.load(); }

  // Waits until `operation` has been seen `n` times or `limit` passes; returns whether it was.
  bool wait_for(const std::string& operation, std::size_t n,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(operation) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline catches a request recorded during the final sleep, and
    // makes a zero limit a plain check.
    return count(operation) >= n;
  }

  // A gate handlers may wait on (for holding answers back) until the test opens it.
  void wait_until_released() {
    std::unique_lock lock(gate_mutex_);
    // stopping_ also satisfies the wait, so destruction does not depend on the test calling
    // release(). open_ is not set back, so later waiters pass at once.
    released_.wait(lock, [this] { return open_ || stopping_; });
  }
  void release() {
    {
      std::lock_guard lock(gate_mutex_);
      open_ = true;
    }
    released_.notify_all();
  }

 private:
  void accept_loop() {
    while (true) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(context_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      // The destructor's wake-up connection lands here with stopping_ set and is dropped
      // uncounted.
      if (ec || stopping_) return;
      // Ids start at 1; requests with equal `connection` values came over the same kept-alive
      // connection.
      int id = ++connections_;
      std::lock_guard lock(mutex_);
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket, id] { serve(socket, id); });
    }
  }

  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket, int id) {
    namespace http = boost::beast::http;
    // Lives across requests because a read may pull in bytes of the next one, which the following
    // parse needs.
    boost::beast::flat_buffer buffer;
    while (!stopping_) {
      http::request_parser<http::string_body> parser;
      // Beast limits request bodies to 1 MB by default; this raises the limit to 128 MiB so that
      // large uploads fit.
      parser.body_limit(128 * 1024 * 1024);
      boost::system::error_code ec;
      http::read(*socket, buffer, parser, ec);
      if (ec) return;
      const auto& message = parser.get();
      FakeRequest request;
      request.method = std::string(message.method_string());
      std::string target(message.target());
      std::size_t question = target.find('?');
      request.path = target.substr(0, question);
      request.query = question == std::string::npos ? "" : target.substr(question + 1);
      for (const auto& field : message) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.headers[name] = std::string(field.value());
      }
      request.body = message.body();
      request.connection = id;
      {
        // Recorded before the handler runs, so wait_for() can see a request whose answer is still
        // held at the gate.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      FakeReply reply = handler_(request);
      if (reply.action == FakeReply::Action::Drop) {
        // sockets_ still holds a reference, so returning alone would leave the connection open;
        // the shutdown is what the client notices.
        socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        return;
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      for (const auto& [name, value] : reply.headers) response.set(name, value);
      response.body() = reply.body;
      response.prepare_payload();
      response.keep_alive(true);
      // The header promises the full length but only stall_after bytes follow: a 1000-byte body
      // with stall_after 10 leaves the client waiting for 990. reply.headers are not sent in this
      // case.
      if (reply.action == FakeReply::Action::StallBody) {
        http::response<http::empty_body> head{static_cast<http::status>(reply.status), 11};
        head.content_length(reply.body.size());
        http::response_serializer<http::empty_body> serializer(head);
        http::write_header(*socket, serializer, ec);
        boost::asio::write(*socket, boost::asio::buffer(reply.body.data(), reply.stall_after), ec);
        wait_until_released();
        return;
      }
      http::write(*socket, response, ec);
      if (ec || reply.action == FakeReply::Action::CloseAfter) {
        socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        return;
      }
    }
  }

  Handler handler_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  // Guards threads_, sockets_ and requests_; mutable so that the const accessors can lock it.
  // open_ is under gate_mutex_ instead.
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<FakeRequest> requests_;
  std::mutex gate_mutex_;
  std::condition_variable released_;
  bool open_ = false;
};

// Answers like a well-behaved S3 for the operations the backend uses; `objects` holds what
// was stored (key = path).
inline FakeReply well_behaved(const FakeRequest& request,
                              std::map<std::string, std::string>* objects = nullptr,
                              std::mutex* objects_mutex = nullptr) {
  // When `objects` is given, `objects_mutex` must be too, as it is dereferenced without a check;
  // handlers on several connections may share the map.
  std::string operation = request.operation();
  FakeReply reply;
  if (operation == "CreateMultipartUpload") {
    reply.body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><InitiateMultipartUploadResult><Bucket>b"
        "</Bucket><Key>k</Key><UploadId>upload-1</UploadId></InitiateMultipartUploadResult>";
  } else if (operation == "UploadPart") {
    // The dereference holds because operation() says UploadPart only when partNumber is present;
    // partNumber=3 gives the ETag "etag-3", quotes included.
    reply.headers.emplace_back("ETag", "\"etag-" + *request.param("partNumber") + "\"");
  } else if (operation == "CompleteMultipartUpload") {
    reply.body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult><Location>l"
        "</Location><Bucket>b</Bucket><Key>k</Key><ETag>\"x-2\"</ETag>"
        "</CompleteMultipartUploadResult>";
  } else if (operation == "AbortMultipartUpload" || operation == "DeleteObject") {
    reply.status = 204;
  } else if (operation == "PutObject") {
    if (objects) {
      std::lock_guard lock(*objects_mutex);
      (*objects)[request.path] = request.body;
    }
    reply.headers.emplace_back("ETag", "\"put\"");
  } else if (operation == "GetObject") {
    // Without a map every GetObject is a 404. Only PutObject stores anything, so completing a
    // multipart upload does not make its object readable here.
    std::optional<std::string> body;
    if (objects) {
      std::lock_guard lock(*objects_mutex);
      auto found = objects->find(request.path);
      if (found != objects->end()) body = found->second;
    }
    if (body) {
      reply.body = *body;
    } else {
      reply.status = 404;
      reply.body =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code><Message>The "
          "specified key does not exist.</Message></Error>";
    }
  }
  return reply;
}

}  // namespace kelvor::server::storage::testing
