// Fuzz target: a request head (and what follows it) through the HTTP parser that the server
// uses for every connection, with the server's limits: a request parser over a buffer body,
// the head limited to ServerOptions::header_limit, no body limit in the parser; then the
// request value the handlers see, and the body read in small blocks as the server drains it.
//
// Input: one byte giving how many bytes arrive per read (0: all at once), then the bytes the
// client sends.
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/message.h"
#include "http/server.h"

namespace http = kelvor::server::http;
namespace bhttp = boost::beast::http;

namespace {

// The client's bytes, delivered `step` at a time.
class Arrivals {
 public:
  Arrivals(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  // Appends the next delivery to `buffer`; false at the end of the bytes.
  bool deliver(boost::beast::flat_buffer& buffer) {
    if (bytes_.empty()) return false;
    std::size_t count = std::min(step_, bytes_.size());
    auto target = buffer.prepare(count);
    std::copy_n(bytes_.data(), count, static_cast<char*>(target.data()));
    buffer.commit(count);
    bytes_.remove_prefix(count);
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t step_;
};

// One step as Beast's reads take it: parse what is buffered; when the parser needs more, the
// next delivery arrives, and at the end of the bytes the parser learns of the end of input.
// Returns the parser's error (need_buffer: the body block is full; need_more was handled).
boost::system::error_code step(bhttp::request_parser<bhttp::buffer_body>& parser,
                               boost::beast::flat_buffer& buffer, Arrivals& arrivals, bool& ended) {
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

  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
  parser.body_limit(boost::none);
  boost::beast::flat_buffer buffer;
  bool ended = false;
  while (!parser.is_header_done()) {
    if (step(parser, buffer, arrivals, ended) || ended) return 0;
  }

  // The request as the handlers get it.
  const auto& head = parser.get();
  http::Fields headers;
  for (const auto& field : head) {
    if (field.name() != http::Field::unknown) {
      headers.insert(field.name(), field.value());
    } else {
      headers.insert(field.name_string(), field.value());
    }
  }
  http::Request request(head.method(), std::string(head.target()), std::move(headers), nullptr,
                        head.version());
  (void)request.path();
  (void)request.uri_host();
  (void)request.header(http::Field::host);
  (void)parser.keep_alive();

  // The body, read into a small block at a time, as far as the drain limit.
  char block[4096];
  std::size_t total = 0;
  while (!parser.is_done() && !ended && total <= options.drain_limit) {
    parser.get().body().data = block;
    parser.get().body().size = sizeof(block);
    boost::system::error_code error = step(parser, buffer, arrivals, ended);
    total += sizeof(block) - parser.get().body().size;
    if (error && error != bhttp::error::need_buffer) break;
  }
  return 0;
}
