/*
 * Implements the request and response values that handlers work with, and the bounded buffering of
 * a request body into a string. A request derives its path and host from the target once, at
 * construction, and decodes captured segments only when asked. Reading a body goes through a pull
 * reader where a count of 0 means the end, while a lease charges the memory to a budget that many
 * requests may share. The lease returns its bytes on destruction, so every early exit settles the
 * account. A response holds either a string or a stream, and its accessors switch between the two
 * forms.
 */
#include "http/message.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>
#include <cstring>

#include "kelvor/core/codec.h"

namespace kelvor::server::http {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The returned view points into the stored field, so it is valid only while that field stays
// unchanged in the container.
std::optional<std::string_view> first_value(const Fields& fields, auto name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

Request::Request() : Request(Method::get, "/", Fields{}) {}

Request::Request(Method method, std::string target, Fields headers, AsyncReadPtr body,
                 unsigned version)
    : method_(method),
      target_(std::move(target)),
      version_(version),
      headers_(std::move(headers)),
      body_(body ? std::move(body) : std::make_unique<MemoryReader>(std::string())) {
  // The view is taken from the member, since the parameter has already been moved from.
  std::string_view target_view = target_;
  if (!target_view.empty() && target_view.front() == '/') {
    // Cuts at the first "?" or "#", so "/a/b?x=1" gives "/a/b"; with neither present, the whole
    // target is the path.
    path_ = std::string(target_view.substr(0, target_view.find_first_of("?#")));
  } else if (auto uri = boost::urls::parse_absolute_uri(target_view)) {
    if (uri->has_authority()) uri_host_ = std::string(uri->encoded_host());
    path_ = std::string(uri->encoded_path());
    if (path_.empty()) path_ = "/";
  } else {
    // A target such as "*" is neither a path nor an absolute URI and gets an empty path, which
    // keeps it distinct from "/".
    path_ = std::string();
  }
}

std::string_view Request::method_string() const {
  if (method_ == Method::unknown) return method_string_;
  auto text = bhttp::to_string(method_);
  return {text.data(), text.size()};
}

std::optional<std::string_view> Request::header(Field name) const {
  return first_value(headers_, name);
}
std::optional<std::string_view> Request::header(std::string_view name) const {
  return first_value(headers_, boost::beast::string_view(name.data(), name.size()));
}

Result<std::string, std::string> decode_path_segment(std::string_view raw) {
  // Checks the escapes without decoding them, so a malformed one such as "%4" is reported here and
  // decode() below runs on well-formed input.
  auto encoded = boost::urls::make_pct_string_view(raw);
  if (!encoded) return fail(std::string(encoded.error().message()));
  std::string decoded = encoded->decode();
  // Well-formed escapes can still yield bad text: "%FF" passes the check above but decodes to a
  // byte that is not UTF-8.
  if (!kelvor::is_utf8(decoded)) {
    return fail(std::string("the decoded path segment is not valid UTF-8"));
  }
  return decoded;
}

// Decodes anew on each call, and the first capture with the name wins. A bad segment is the
// client's error (400), whereas an unknown name is answered with 500.
Result<std::string, Response> Request::param(std::string_view name) const {
  for (const auto& param : params_) {
    if (param.name != name) continue;
    auto decoded = decode_path_segment(param.raw);
    if (!decoded) {
      return fail(Response::text(Status::bad_request, "Invalid URL: " + decoded.error()));
    }
    return std::move(decoded).value();
  }
  return fail(Response::text(Status::internal_server_error,
                             "No path parameter named " + std::string(name)));
}

std::optional<std::uint64_t> Request::content_length() const {
  auto value = header(Field::content_length);
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The number must span the entire value: "12a", an empty value and one too large for 64 bits all
  // count as no declared length.
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

AsyncReadPtr Request::take_body() {
  AsyncReadPtr out = std::move(body_);
  // Puts an empty reader back because body() dereferences the pointer without a check.
  body_ = std::make_unique<MemoryReader>(std::string());
  return out;
}

Response Response::with_body(Status status, std::string body, std::string_view content_type) {
  Response response(status);
  response.headers_.set(Field::content_type,
                        boost::beast::string_view(content_type.data(), content_type.size()));
  response.body_ = std::move(body);
  return response;
}

Response Response::text(Status status, std::string body) {
  return with_body(status, std::move(body), kTextPlain);
}

Response Response::streamed(Status status, ByteStreamPtr stream,
                            std::optional<std::uint64_t> length, std::string_view content_type) {
  Response response(status);
  // An empty content type leaves the header out altogether instead of sending a blank one.
  if (!content_type.empty()) {
    response.headers_.set(Field::content_type,
                          boost::beast::string_view(content_type.data(), content_type.size()));
  }
  response.body_ = StreamBody{std::move(stream), length};
  return response;
}

std::optional<std::string_view> Response::header(Field name) const {
  return first_value(headers_, name);
}
std::optional<std::string_view> Response::header(std::string_view name) const {
  return first_value(headers_, boost::beast::string_view(name.data(), name.size()));
}

const std::string& Response::body() const {
  // Gives the returned reference something to refer to when the body is a stream.
  static const std::string empty;
  if (const auto* text = std::get_if<std::string>(&body_)) return *text;
  return empty;
}

std::string& Response::mutable_body() {
  // Asking for a mutable body on a streamed response discards the stream and starts from an empty
  // string.
  if (!std::holds_alternative<std::string>(body_)) body_ = std::string();
  return std::get<std::string>(body_);
}

StreamBody Response::take_stream() {
  if (auto* stream = std::get_if<StreamBody>(&body_)) {
    StreamBody out = std::move(*stream);
    // Leaves an empty full body behind, so is_stream() turns false and a second call returns a
    // null stream.
    body_ = std::string();
    return out;
  }
  return StreamBody{};
}

asio::awaitable<IoResult<std::size_t>> MemoryReader::read_some(std::span<std::uint8_t> buffer) {
  // Once all data is consumed this is 0, which callers read as the end of the body.
  std::size_t count = std::min(buffer.size(), data_.size() - offset_);
  if (count > 0) std::memcpy(buffer.data(), data_.data() + offset_, count);
  offset_ += count;
  co_return count;
}

bool ByteBudget::try_take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting from the capacity avoids the overflow that used + bytes could cause. With
    // capacity 100 and 70 in use, a request for 40 is refused because only 30 are free.
    if (bytes > capacity_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void ByteBudget::give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

BudgetLease& BudgetLease::operator=(BudgetLease&& other) noexcept {
  if (this != &other) {
    // Returns this lease's own bytes to its old budget before taking over the other's; the
    // self-check above keeps self-assignment from giving them away.
    reset();
    budget_ = std::move(other.budget_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool BudgetLease::grow_to(std::size_t total) {
  if (total <= held_) return true;
  // Takes only the difference: going from 4096 to 12288 asks the budget for 8192. On refusal the
  // held amount stays as it was.
  if (budget_ && !budget_->try_take(total - held_)) return false;
  held_ = total;
  return true;
}

void BudgetLease::reset() {
  // Must run before the budget pointer is dropped; zeroing the amount afterwards makes a repeated
  // reset harmless.
  if (budget_ && held_ > 0) budget_->give_back(held_);
  held_ = 0;
  budget_.reset();
}

void Request::set_body_deadline(std::chrono::steady_clock::time_point deadline) {
  if (transport_) transport_->set_body_deadline(deadline);
}

std::string BodyError::to_string() const {
  switch (kind) {
    case Kind::LengthLimitExceeded:
      return "length limit exceeded";
    case Kind::Busy:
      return "the server is holding too many request bodies, try again later";
    case Kind::Io:
      break;
  }
  return io.to_string();
}

BudgetLease begin_buffering(Request& request) {
  const BufferingBounds& bounds = request.buffering_bounds();
  if (bounds.time_limit.count() > 0) {
    // Counting from the request head means time spent before buffering is used up too: with a 30 s
    // limit and a start 10 s after the head, 20 s remain.
    request.set_body_deadline(request.received_at() + bounds.time_limit);
  }
  return BudgetLease(bounds.budget);
}

void end_buffering(Request& request) {
  // The largest time point stands for a deadline that never arrives.
  request.set_body_deadline(std::chrono::steady_clock::time_point::max());
}

asio::awaitable<Result<std::string, BodyError>> read_body_to_string(Request& request,
                                                                    std::size_t limit) {
  std::optional<std::uint64_t> declared = request.content_length();
  if (declared && *declared > limit) {
    co_return fail(BodyError{BodyError::Kind::LengthLimitExceeded, {}});
  }
  // The body is gathered in blocks of 4 KiB, 8 KiB, ... up to 64 KiB, never larger than what
  // may still arrive, plus one byte that shows an overlong body (and, with a declared length,
  // lets the last read see the end). A body trickling in holds little; blocks of a few fixed
  // sizes are reused across requests instead of fragmenting the heap as a doubling buffer does.
  constexpr std::size_t kFirstBlock = 4096;
  constexpr std::size_t kLargestBlock = 64 * 1024;
  // A declared length has been checked against the limit by now, so the cast loses nothing. With
  // no declared length and a limit of 10000, `most` is 10001 and the blocks are 4096 and then 5905
  // bytes.
  const std::size_t most = (declared ? static_cast<std::size_t>(*declared) : limit) + 1;
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
    std::size_t filled;
  };
  BudgetLease lease = begin_buffering(request);
  std::vector<Block> blocks;
  std::size_t total = 0;
  std::size_t next_size = kFirstBlock;
  for (;;) {
    // A partly filled block is topped up by further reads; a new one is added only when the last
    // is full.
    if (blocks.empty() || blocks.back().filled == blocks.back().size) {
      std::size_t size = std::min(next_size, most - total);
      // The budget is charged for the block's full size before it is allocated, not for the bytes
      // that later arrive in it.
      if (!lease.grow_to(lease.held() + size)) co_return fail(BodyError{BodyError::Kind::Busy, {}});
      blocks.push_back(Block{std::make_unique_for_overwrite<std::uint8_t[]>(size), size, 0});
      next_size = std::min(next_size * 2, kLargestBlock);
    }
    Block& block = blocks.back();
    auto count = co_await request.body().read_some(
        std::span(block.data.get() + block.filled, block.size - block.filled));
    if (!count) co_return fail(BodyError{BodyError::Kind::Io, std::move(count).error()});
    if (*count == 0) break;
    block.filled += *count;
    total += *count;
    // Reaching this with one byte over the limit is what the extra byte in `most` allows; a body
    // of exactly `limit` bytes passes and ends on a read of 0.
    if (total > limit) co_return fail(BodyError{BodyError::Kind::LengthLimitExceeded, {}});
  }
  std::string out;
  out.reserve(total);
  for (Block& block : blocks) {
    out.append(reinterpret_cast<const char*>(block.data.get()), block.filled);
    // Frees each block as soon as it is copied, so the blocks and the finished string do not all
    // stay in memory together.
    block.data.reset();
  }
  co_return out;
}

bool is_json_content_type(std::string_view content_type) {
  // Drops parameters and surrounding blanks: "Application/JSON ; charset=utf-8" becomes
  // "Application/JSON", which is then lowercased for the comparisons.
  std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  std::string media = lower(essence);
  auto slash = media.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(media).substr(0, slash);
  std::string_view subtype = std::string_view(media).substr(slash + 1);
  if (type != "application" || subtype.empty()) return false;
  if (subtype == "json") return true;
  // The length test rejects a bare "+json", which is exactly 5 characters, while "problem+json" is
  // accepted.
  return subtype.size() > 5 && subtype.ends_with("+json");
}

}  // namespace kelvor::server::http
