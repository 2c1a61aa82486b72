/*
 * Quotes text through the core library and wraps the optional rendering around that result.
 */
#include "storage/debug_format.h"

#include "kelvor/core/codec.h"

#include <fmt/format.h>

namespace kelvor::server::storage {

// Without the kelvor:: qualifier this would call itself forever.
std::string debug_quote(std::string_view text) { return kelvor::debug_quote(text); }

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : "None";
}

}  // namespace kelvor::server::storage
