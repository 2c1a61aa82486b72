#include "kelvor/token/util.h"

#include <cstdint>

#include "kelvor/core/codec.h"

namespace kelvor::token {

namespace {

// Matches `word` (lower-case ASCII) at the start of `text` without regard to letter case,
// under simple case folding: besides the ASCII capitals, "s" also matches U+017F LATIN SMALL
// LETTER LONG S (UTF-8 C5 BF). Returns the number of bytes matched, or 0.
std::size_t match_scheme(std::string_view text, std::string_view word) {
  std::size_t at = 0;
  for (char w : word) {
    if (at >= text.size()) return 0;
    char c = text[at];
    if (c == w || (c >= 'A' && c <= 'Z' && c - 'A' + 'a' == w)) {
      ++at;
    } else if (w == 's' && text.substr(at, 2) == "\xC5\xBF") {
      at += 2;
    } else {
      return 0;
    }
  }
  return at;
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<std::uint8_t>(text[i]);
    std::size_t length;
    std::uint32_t min;
    std::uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      min = 0x80;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      min = 0x800;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      min = 0x10000;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto cc = static_cast<std::uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::string> parse_authorization_header(std::string_view value) {
  // Nothing in the value may be a line feed: the rest is matched by "." up to the very end.
  if (value.find('\n') != std::string_view::npos) return std::nullopt;

  bool bearer = false;
  std::size_t scheme = match_scheme(value, "bearer");
  if (scheme != 0) {
    bearer = true;
  } else {
    scheme = match_scheme(value, "basic");
    if (scheme == 0) return std::nullopt;
  }
  if (scheme >= value.size() || value[scheme] != ' ') return std::nullopt;
  std::string_view rest = value.substr(scheme + 1);

  if (bearer) return std::string(rest);

  auto decoded = base64_decode(rest);
  if (!decoded) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!is_utf8(text)) return std::nullopt;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(colon + 1));
}

}  // namespace kelvor::token
