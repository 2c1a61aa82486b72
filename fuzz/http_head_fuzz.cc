// Fuzz target: a request head (and what follows it) through the request parser that the server
// uses for every connection, with the server's limits: the head limited to
// ServerOptions::header_limit, the input buffer bounded as a connection's is; then the request
// value the handlers see, and the body read into small blocks as far as the drain limit: from
// the input buffer, or, for a body of known length with nothing buffered, parsed in place in
// the block it was read into, as a connection reads straight into the handler's buffer.
//
// Input: one byte giving how many bytes arrive per read (0: all at once), then the bytes the
// client sends.
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/message.h"
#include "http/request_parser.h"
#include "http/server.h"

namespace http = kelvor::server::http;
namespace bhttp = boost::beast::http;

namespace {

// The client's bytes, delivered `step` at a time.
class Arrivals {
 public:
  Arrivals(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  bool empty() const { return bytes_.empty(); }
  // Appends the next delivery (at most what `buffer` has room for) to it; false when there
  // is nothing left or no room.
  bool deliver(boost::beast::flat_buffer& buffer) {
    std::size_t count = std::min({step_, bytes_.size(), buffer.max_size() - buffer.size()});
    if (count == 0) return false;
    auto target = buffer.prepare(count);
    std::copy_n(bytes_.data(), count, static_cast<char*>(target.data()));
    buffer.commit(count);
    bytes_.remove_prefix(count);
    return true;
  }
  // Copies the next delivery, at most `room` bytes, to `out`; the count.
  std::size_t deliver_to(std::uint8_t* out, std::size_t room) {
    std::size_t count = std::min({step_, bytes_.size(), room});
    std::memcpy(out, bytes_.data(), count);
    bytes_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view bytes_;
  std::size_t step_;
};

// One step through the input buffer: parse what is buffered; when the parser needs more, the
// next delivery arrives, and at the end of the bytes the parser learns of the end of input.
boost::system::error_code step(http::RequestParser& parser, boost::beast::flat_buffer& buffer,
                               Arrivals& arrivals, bool& ended) {
  boost::system::error_code error;
  if (buffer.size() == 0 && !arrivals.deliver(buffer)) {
    parser.put_eof(error);
    ended = true;
    return error;
  }
  std::size_t used = parser.put(buffer.data(), error);
  buffer.consume(used);
  if (error == bhttp::error::need_more) {
    error = {};
    if (!arrivals.deliver(buffer)) {
      if (!arrivals.empty()) return bhttp::error::buffer_overflow;
      parser.put_eof(error);
      ended = true;
    }
  }
  return error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t per_read = data[0] == 0 ? size : data[0];
  Arrivals arrivals(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), per_read);
  const http::ServerOptions options;

  http::RequestParser parser(options.header_limit);
  boost::beast::flat_buffer buffer(http::input_buffer_limit(options));
  bool ended = false;
  while (!parser.is_header_done()) {
    if (step(parser, buffer, arrivals, ended) || ended) return 0;
  }
  for (const auto& field : parser.head()) {
    KELVOR_FUZZ_CHECK(field.name_string().size() <= http::RequestParser::kFieldLimit);
    KELVOR_FUZZ_CHECK(field.value().size() <= http::RequestParser::kFieldLimit);
  }

  // The request as the handlers get it.
  auto& head = parser.head();
  std::string target(head.target());
  http::Method method = head.method();
  unsigned version = head.version();
  http::Request request(method, std::move(target),
                        http::Fields(std::move(static_cast<http::Fields&>(head))), nullptr,
                        version);
  (void)request.path();
  (void)request.uri_host();
  (void)request.header(http::Field::host);
  (void)parser.keep_alive();

  // The body, read into a small block at a time, as far as the drain limit.
  parser.eager(true);
  std::uint8_t block[4096];
  std::size_t total = 0;
  while (!parser.is_done() && !ended && total <= options.drain_limit) {
    boost::system::error_code error;
    parser.set_body_output(block);
    boost::optional<std::uint64_t> remaining = parser.content_length_remaining();
    if (buffer.size() == 0 && remaining && !arrivals.empty()) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(block), *remaining));
      std::size_t count = arrivals.deliver_to(block, want);
      std::size_t used = parser.put(boost::asio::const_buffer(block, count), error);
      KELVOR_FUZZ_CHECK(used == count);
      if (error == bhttp::error::need_more) error = {};
    } else {
      error = step(parser, buffer, arrivals, ended);
    }
    KELVOR_FUZZ_CHECK(parser.body_produced() <= sizeof(block));
    total += parser.body_produced();
    if (error && error != bhttp::error::need_buffer) break;
  }
  return 0;
}
