// A small HTTP/1.1 client for the S3 service: plain or TLS (verified) connections, kept alive
// in a per-client pool and reused by tasks on the same executor, a time limit on every
// network step, and response bodies read whole or streamed with back-pressure.
// Thread-safety: one HttpClient may be used by any number of tasks on any threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvor/core/result.h"
#include "kelvor/core/stream.h"

namespace kelvor::server::storage::s3 {

namespace asio = boost::asio;

struct HttpClientOptions {
  // Limit for connecting, for sending a request, for the answer's header and for each read
  // of an answer body (a stalled body fails after this long without data).
  std::chrono::milliseconds io_timeout{60000};
  // Extra trusted certificates (PEM file) besides the system store; tests only.
  std::optional<std::string> extra_ca_file_for_test;
};

// Where a request goes: one pool of connections per origin.
struct HttpOrigin {
  bool tls = true;
  std::string host;
  std::uint16_t port = 443;
};

struct HttpRequest {
  std::string method;  // "GET", "PUT", "POST", "DELETE"
  std::string target;  // encoded path and query
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;                                          // the whole body, unless streamed
  ByteStreamPtr stream;  // the body, when a stream was asked for and the status is 2xx

  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and reads the answer. With `stream_body` and a 2xx status the body is
  // left to HttpResponse::stream (its connection returns to the pool when the stream has been
  // read to its end); otherwise it is read whole (at most 16 MiB). A request on a reused
  // connection that fails before any answer arrives is sent once more on a new connection.
  // Fails with a transport error text.
  asio::awaitable<Result<HttpResponse, std::string>> send(HttpOrigin origin, HttpRequest request,
                                                          bool stream_body);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvor::server::storage::s3
