// Small helpers shared by the backends: filling a buffer from a reader and OS error texts.
// Thread-safety: stateless.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "kelvor/core/stream.h"

namespace kelvor::server::storage {

// Reads into `buffer` until it is full or a read returns no bytes. Returns the count: less
// than buffer.size() exactly when the input has ended (its final empty read consumed). On a
// read error returns it; the bytes read so far are lost.
boost::asio::awaitable<IoResult<std::size_t>> fill_buffer(AsyncRead& input,
                                                          std::span<std::uint8_t> buffer);

// "No such file or directory (os error 2)" for an errno value.
std::string os_error_text(int error_number);

}  // namespace kelvor::server::storage
