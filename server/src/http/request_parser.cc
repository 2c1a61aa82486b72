#include "http/request_parser.h"

#include <algorithm>
#include <cstring>

namespace kelvor::server::http {

namespace beast = boost::beast;

RequestParser::RequestParser(std::size_t header_limit) {
  this->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(header_limit, UINT32_MAX)));
  // Route limits are the handlers' business; the parser only frames the body.
  this->body_limit(boost::none);
}

void RequestParser::set_body_output(std::span<std::uint8_t> out) {
  out_ = out.data();
  room_ = out.size();
  produced_ = 0;
}

void RequestParser::on_request_impl(bhttp::verb method, beast::string_view method_string,
                                    beast::string_view target, int version, beast::error_code& ec) {
  ec = {};
  head_.target(target);
  if (method != bhttp::verb::unknown) {
    head_.method(method);
  } else {
    head_.method_string(method_string);
  }
  head_.version(static_cast<unsigned>(version));
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  // A request parser never sees a status line.
  ec = bhttp::error::bad_version;
}

void RequestParser::on_field_impl(bhttp::field name, beast::string_view name_string,
                                  beast::string_view value, beast::error_code& ec) {
  ec = {};
  if (name_string.size() > kFieldLimit || value.size() > kFieldLimit) {
    ec = bhttp::error::header_limit;
    return;
  }
  // Trailer fields arrive after the head has been handed to the handler: nobody reads them.
  if (is_header_done()) return;
  head_.insert(name, name_string, value);
}

void RequestParser::on_header_impl(beast::error_code& ec) { ec = {}; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                      beast::error_code& ec) {
  ec = {};
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  ec = {};
  std::size_t count = std::min(body.size(), room_);
  // memmove: with an in-place parse the body bytes move left over the framing.
  if (count > 0) std::memmove(out_ + produced_, body.data(), count);
  produced_ += count;
  room_ -= count;
  if (count < body.size()) ec = bhttp::error::need_buffer;
  return count;
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) {
  // Extensions are not used; their length is bounded by the connection's input buffer.
  ec = {};
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              beast::error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(beast::error_code& ec) { ec = {}; }

}  // namespace kelvor::server::http
