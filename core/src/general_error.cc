/*
 * Builds a chain of error messages, newest first, and prints it as a report with a list of causes.
 */
#include "kelvor/core/general_error.h"

#include <fmt/format.h>

namespace kelvor {

GeneralError GeneralError::context(std::string context) const& {
  GeneralError out{std::move(context), {}};
  out.causes.reserve(causes.size() + 1);
  out.causes.push_back(message);
  out.causes.insert(out.causes.end(), causes.begin(), causes.end());
  return out;
}

std::string GeneralError::report() const {
  std::string out = "Error: " + message + "\n";
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    " + causes.front() + "\n";
    return out;
  }
  // Causes are numbered from 0, nearest first; a single cause is printed above without a number.
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("    {}: {}\n", i, causes[i]);
  }
  return out;
}

}  // namespace kelvor
