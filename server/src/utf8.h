// UTF-8 validation with the position and kind of the first fault, for the configuration
// loader's messages. Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvor::server::utf8 {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; nullopt when the text ends inside a sequence.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string to_string() const;
};

// The first fault of `text`, or nullopt when it is valid UTF-8.
std::optional<Utf8Error> first_error(std::string_view text);

}  // namespace kelvor::server::utf8
