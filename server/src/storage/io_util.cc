/*
 * Gathers partial reads into one buffer, and turns errno values into readable messages.
 */
#include "storage/io_util.h"

#include <fmt/format.h>

#include <system_error>

namespace kelvor::server::storage {

boost::asio::awaitable<IoResult<std::size_t>> fill_buffer(AsyncRead& input,
                                                          std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  // Starts as a success, so an empty buffer skips the loop and returns 0.
  IoResult<std::size_t> step = std::size_t{0};
  while (filled < buffer.size()) {
    step = co_await input.read_some(buffer.subspan(filled));
    // With 10 bytes of room, reads of 6 then 0 return 6.
    if (!step || *step == 0) break;
    filled += *step;
  }
  if (!step) co_return unexpected(std::move(step).error());
  co_return filled;
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})",
                     std::error_code(error_number, std::system_category()).message(), error_number);
}

}  // namespace kelvor::server::storage
