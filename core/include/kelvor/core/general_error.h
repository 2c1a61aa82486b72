// GeneralError: the error of a start-up path or one-shot mode: a message and the chain of
// the errors that caused it, outermost first. Thread-safety: a plain value type.
#pragma once

#include <string>
#include <vector>

namespace kelvor {

struct GeneralError {
  std::string message;
  std::vector<std::string> causes;

  // Returns a new error whose message is `context` and whose first cause is this error.
  [[nodiscard]] GeneralError context(std::string context) const&;

  // The report printed at exit: "Error: " and the message; with causes, a blank line,
  // "Caused by:" and each cause indented by four spaces (numbered from 0 when several).
  [[nodiscard]] std::string report() const;
};

}  // namespace kelvor
