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
  if (!kelvor::is_utf8(text)) return std::nullopt;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(colon + 1));
}

}  // namespace kelvor::token
