// The HTTP/1 request parser of the server: Beast's incremental parser with a head store that
// refuses fields too large to keep (instead of throwing) and a body that goes straight into
// the reader's buffer. Thread-safety: one parser per request, used by one task.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvor::server::http {

namespace bhttp = boost::beast::http;

// Feed it with put() (the bytes it did not use must be offered again, followed by new ones),
// then put_eof() at the end of the input. Errors are Beast's parse errors; a field name or
// value longer than kFieldLimit, in the head or in a chunked trailer, fails with
// bhttp::error::header_limit like a head that is too large as a whole.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  // The longest field name or value a bhttp::fields can hold.
  static constexpr std::size_t kFieldLimit = 65533;

  // `header_limit`: the most bytes the request line and the header fields may take together.
  explicit RequestParser(std::size_t header_limit);

  // The request line and header fields; complete once is_header_done().
  bhttp::request_header<>& head() { return head_; }
  const bhttp::request_header<>& head() const { return head_; }

  // Body bytes of the next put() calls go to `out`, in order, up to its size; put() then
  // stops with bhttp::error::need_buffer. The input given to put() may lie inside `out`
  // itself at or after its start: the body is then compacted in place over the framing.
  void set_body_output(std::span<std::uint8_t> out);
  // Body bytes written since the last set_body_output().
  std::size_t body_produced() const { return produced_; }

 private:
  void on_request_impl(bhttp::verb method, boost::beast::string_view method_string,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int status, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(bhttp::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  bhttp::request_header<> head_;
  std::uint8_t* out_ = nullptr;
  std::size_t room_ = 0;
  std::size_t produced_ = 0;
};

}  // namespace kelvor::server::http
