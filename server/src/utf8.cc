/*
 * Scans text from the front, one sequence at a time, and stops at the first that is not valid
 * UTF-8. The error carries the index where that sequence starts, which is also the length of the
 * valid prefix, and its message differs for a bad sequence and one cut off by the end of the text.
 */
#include "utf8.h"

#include <fmt/format.h>

namespace kelvor::server::utf8 {

std::string Utf8Error::to_string() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> first_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  while (i < size) {
    const std::size_t start = i;
    const unsigned char first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    auto bad = [&](std::size_t len) { return Utf8Error{start, len}; };
    auto incomplete = [&] { return Utf8Error{start, std::nullopt}; };
    std::size_t width = 0;
    if (in(first, 0xC2, 0xDF)) {
      width = 2;
    } else if (in(first, 0xE0, 0xEF)) {
      width = 3;
    } else if (in(first, 0xF0, 0xF4)) {
      width = 4;
    } else {
      // Left over here are stray continuation bytes (80 to BF), C0 and C1, which could only start
      // overlong forms, and F5 upward, beyond U+10FFFF.
      return bad(1);
    }
    if (start + 1 >= size) return incomplete();
    // Four lead bytes narrow the second byte's range: E0 and F0 would otherwise admit overlong
    // forms, ED surrogates, and F4 values above U+10FFFF.
    const unsigned char second = bytes[start + 1];
    bool second_ok = false;
    if (width == 2) {
      second_ok = in(second, 0x80, 0xBF);
    } else if (width == 3) {
      if (first == 0xE0) {
        second_ok = in(second, 0xA0, 0xBF);
      } else if (first == 0xED) {
        second_ok = in(second, 0x80, 0x9F);
      } else {
        second_ok = in(second, 0x80, 0xBF);
      }
    } else {
      if (first == 0xF0) {
        second_ok = in(second, 0x90, 0xBF);
      } else if (first == 0xF4) {
        second_ok = in(second, 0x80, 0x8F);
      } else {
        second_ok = in(second, 0x80, 0xBF);
      }
    }
    if (!second_ok) return bad(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (start + k >= size) return incomplete();
      // The k bytes before this one form a valid prefix: E2 82 41 gives length 2, while E2 82 at
      // the end of the text gives no length.
      if (!in(bytes[start + k], 0x80, 0xBF)) return bad(k);
    }
    i = start + width;
  }
  return std::nullopt;
}

}  // namespace kelvor::server::utf8
