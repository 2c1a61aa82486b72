// Helpers for the record-style debug renderings of the backends and S3 answers.
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvor::server::storage {

// A quoted string with ", \ and control characters escaped: "a\"b\n".
std::string debug_quote(std::string_view text);

// Some("..") or None.
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace kelvor::server::storage
