// HTTP request and response values as handlers see them: the request head, typed extension
// slots, path parameters and a streaming body; the response with a full, empty or streamed
// body. Thread-safety: plain values owned by the task serving one request.
#pragma once

#include <atomic>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvor/core/result.h"
#include "kelvor/core/stream.h"

namespace kelvor::server::http {

namespace bhttp = boost::beast::http;

using Fields = bhttp::fields;
using Field = bhttp::field;
using Method = bhttp::verb;
using Status = bhttp::status;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Typed slots, at most one value per type. Inserting a value of a type that is present
// replaces it.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    insert_shared(std::make_shared<T>(std::move(value)));
  }

  // Inserts a value held elsewhere: the slot shares it instead of holding a copy.
  template <class T>
  void insert_shared(std::shared_ptr<T> holder) {
    for (auto& slot : slots_) {
      if (slot.key == key_of<T>()) {
        slot.value = std::move(holder);
        return;
      }
    }
    slots_.push_back(Slot{key_of<T>(), std::move(holder)});
  }

  // The value of type T, or null when none was inserted.
  template <class T>
  T* get() const {
    for (const auto& slot : slots_) {
      if (slot.key == key_of<T>()) return static_cast<T*>(slot.value.get());
    }
    return nullptr;
  }

 private:
  template <class T>
  static const void* key_of() {
    static const char key = 0;
    return &key;
  }
  struct Slot {
    const void* key;
    std::shared_ptr<void> value;
  };
  // The server's layers put two values in every request: room for them in place.
  boost::container::small_vector<Slot, 4> slots_;
};

class Response;

// An allowance of bytes shared by many requests, for bodies held in memory while they are
// read. Thread-safety: every member may be called from any thread.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}

  // Takes `bytes` when that many are free; false (and nothing taken) otherwise.
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);
  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

// Bytes taken from a ByteBudget, given back when the lease is dropped. Move-only; an empty
// lease (no budget) grows without limit.
class BudgetLease {
 public:
  BudgetLease() = default;
  explicit BudgetLease(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
  BudgetLease(BudgetLease&& other) noexcept
      : budget_(std::move(other.budget_)), held_(std::exchange(other.held_, 0)) {}
  BudgetLease& operator=(BudgetLease&& other) noexcept;
  ~BudgetLease() { reset(); }

  // Raises the held amount to `total` bytes. False when the budget cannot cover it.
  bool grow_to(std::size_t total);
  std::size_t held() const { return held_; }

 private:
  void reset();
  std::shared_ptr<ByteBudget> budget_;
  std::size_t held_ = 0;
};

// How the server bounds a body that a handler holds in memory (read_body_to_string): the
// bytes come out of a budget shared by all connections, and the whole body must have arrived
// within a time limit counted from the end of the request head.
struct BufferingBounds {
  std::shared_ptr<ByteBudget> budget;       // null: no budget
  std::chrono::milliseconds time_limit{0};  // zero: no limit
};

// The connection side of a request body, for the bounds only the transport can enforce.
class BodyTransport {
 public:
  virtual ~BodyTransport() = default;
  // Reads of the current request's body fail once `deadline` has passed; the connection then
  // closes.
  virtual void set_body_deadline(std::chrono::steady_clock::time_point deadline) = 0;
};

// One captured path segment: the route's parameter name and the segment as sent.
struct PathParam {
  std::string name;
  std::string raw;
};

class Request {
 public:
  // GET "/" with no headers and an empty body.
  Request();
  // A request with the given head; `body` null means an empty body. The target is kept as
  // sent: an origin-form path with an optional query, or an absolute URI.
  Request(Method method, std::string target, Fields headers, AsyncReadPtr body = nullptr,
          unsigned version = 11);

  Method method() const { return method_; }
  std::string_view method_string() const;
  std::string_view target() const { return target_; }
  // The percent-encoded path of the target (without query); "/" for an empty one.
  std::string_view path() const { return path_; }
  unsigned version() const { return version_; }
  // The host of an absolute-form target, without port.
  const std::optional<std::string>& uri_host() const { return uri_host_; }

  const Fields& headers() const { return headers_; }
  Fields& headers() { return headers_; }
  // The value of the first line of `name`, if any.
  std::optional<std::string_view> header(Field name) const;
  std::optional<std::string_view> header(std::string_view name) const;

  Extensions& extensions() { return extensions_; }
  const Extensions& extensions() const { return extensions_; }

  // The captures of the matched route, in pattern order (set by the router).
  const std::vector<PathParam>& params() const { return params_; }
  void set_params(std::vector<PathParam> params) { params_ = std::move(params); }
  // The percent-decoded capture `name`. Fails with the 400 plain-text answer "Invalid URL: "
  // and the reason when the segment is not valid percent-encoded UTF-8 ("+" stays "+").
  Result<std::string, Response> param(std::string_view name) const;

  // The declared Content-Length, if the request has one that parses.
  std::optional<std::uint64_t> content_length() const;

  // The body as a pull reader (0 = end). Read it from the task that serves the request.
  AsyncRead& body() { return *body_; }
  // Moves the body reader out; the request keeps an empty one.
  AsyncReadPtr take_body();

  // When the head had been read (construction time for requests made by hand).
  std::chrono::steady_clock::time_point received_at() const { return received_at_; }
  // The server's bounds for buffering this request's body in memory.
  const BufferingBounds& buffering_bounds() const { return buffering_; }
  void set_buffering_bounds(BufferingBounds bounds) { buffering_ = std::move(bounds); }
  // Reads of the body fail once `deadline` has passed (no effect on a request made by hand).
  void set_body_deadline(std::chrono::steady_clock::time_point deadline);

 private:
  Method method_ = Method::get;
  std::string method_string_;
  std::string target_;
  std::string path_ = "/";
  std::optional<std::string> uri_host_;
  unsigned version_ = 11;
  Fields headers_;
  Extensions extensions_;
  std::vector<PathParam> params_;
  AsyncReadPtr body_;
  std::chrono::steady_clock::time_point received_at_ = std::chrono::steady_clock::now();
  BufferingBounds buffering_;
  std::shared_ptr<BodyTransport> transport_;

  friend class Connection;
  friend class Http2Connection;
};

// Percent-decodes one path segment. Fails with a short reason when an escape is malformed or
// the bytes are not UTF-8. "+" is not a space here.
Result<std::string, std::string> decode_path_segment(std::string_view raw);

// A body produced block by block; `length` set means it is sent with that Content-Length,
// otherwise chunked.
struct StreamBody {
  ByteStreamPtr stream;
  std::optional<std::uint64_t> length;
};

class Response {
 public:
  Response() = default;
  explicit Response(Status status) : status_(status) {}

  // A full body with its content type.
  static Response with_body(Status status, std::string body, std::string_view content_type);
  // A full body with content type "text/plain; charset=utf-8".
  static Response text(Status status, std::string body);
  // A streamed body.
  static Response streamed(Status status, ByteStreamPtr stream, std::optional<std::uint64_t> length,
                           std::string_view content_type = {});

  Status status() const { return status_; }
  void set_status(Status status) { status_ = status; }
  Fields& headers() { return headers_; }
  const Fields& headers() const { return headers_; }
  std::optional<std::string_view> header(Field name) const;
  std::optional<std::string_view> header(std::string_view name) const;

  bool is_stream() const { return std::holds_alternative<StreamBody>(body_); }
  // The full body (empty for a streamed one).
  const std::string& body() const;
  std::string& mutable_body();
  // Moves the streamed body out (null stream for a full body).
  StreamBody take_stream();

 private:
  Status status_ = Status::ok;
  Fields headers_;
  std::variant<std::string, StreamBody> body_;
};

// An AsyncRead over bytes held in memory.
class MemoryReader final : public AsyncRead {
 public:
  explicit MemoryReader(std::string data) : data_(std::move(data)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// Why buffering a body failed.
struct BodyError {
  // Busy: the server's budget for buffered bodies cannot hold this one now.
  enum class Kind { LengthLimitExceeded, Busy, Io };
  Kind kind;
  IoError io;  // for Kind::Io
  // "length limit exceeded", the busy sentence or the I/O error's text.
  std::string to_string() const;
};

// Starts holding part of the body of `request` in memory under its buffering bounds: the
// time limit starts counting (from the end of the head) and the returned lease, still empty,
// draws on the budget as the caller grows it.
BudgetLease begin_buffering(Request& request);
// Lifts the time limit of begin_buffering for the rest of the body (which is then streamed,
// not held): later reads have only the per-read time-out.
void end_buffering(Request& request);

// Reads the whole body of `request` into memory, refusing more than `limit` bytes (a declared
// Content-Length above the limit is refused before anything is read). Under the request's
// buffering bounds, memory is taken from the budget as the body grows (Busy when it runs out)
// and the body must be complete within the time limit (else an I/O error, and the connection
// closes).
asio::awaitable<Result<std::string, BodyError>> read_body_to_string(Request& request,
                                                                    std::size_t limit);

// Whether `content_type` is a JSON media type: application/json or application/*+json,
// parameters allowed, letter case ignored.
bool is_json_content_type(std::string_view content_type);

}  // namespace kelvor::server::http
