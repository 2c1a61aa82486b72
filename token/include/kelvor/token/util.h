// Extraction of the access token from an HTTP Authorization header value.
// Thread-safety: a pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvor::token {

// The token text of an Authorization header value, or nothing. The whole value must be the
// scheme word "bearer" or "basic" (any letter case), exactly one space and the rest, with no
// line feed. Bearer: the rest unchanged (possibly empty). Basic: the rest decoded as standard
// padded Base64, which must be UTF-8; the result is everything after its first ":" (the
// password), and nothing when it has no ":". Never logs and never fails otherwise.
std::optional<std::string> parse_authorization_header(std::string_view value);

}  // namespace kelvor::token
