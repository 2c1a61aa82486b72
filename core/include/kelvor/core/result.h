// Result<T, E>: the value of a fallible operation, or its error. Never throws.
// Thread-safety: a plain value type.
#pragma once

#include <tl/expected.hpp>

#include <utility>

namespace kelvor {

template <class T, class E>
using Result = tl::expected<T, E>;

using tl::unexpected;

// Wraps an error value for returning from a function whose result is a Result.
template <class E>
[[nodiscard]] auto fail(E&& error) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace kelvor

#define KELVOR_CONCAT_INNER_(a, b) a##b
#define KELVOR_CONCAT_(a, b) KELVOR_CONCAT_INNER_(a, b)

// KELVOR_TRY(expr): evaluates a Result<void-or-T, E>; on error returns the error from the
// enclosing function, whose result type must be constructible from tl::unexpected<E>.
#define KELVOR_TRY(expr)                                                      \
  do {                                                                        \
    auto&& kelvor_try_result_ = (expr);                                       \
    if (!kelvor_try_result_) {                                                \
      return ::tl::unexpected(std::move(kelvor_try_result_).error());         \
    }                                                                         \
  } while (false)

// KELVOR_ASSIGN_OR_RETURN(lhs, expr): `lhs = *expr` on success, else returns the error.
#define KELVOR_ASSIGN_OR_RETURN(lhs, expr) \
  KELVOR_ASSIGN_OR_RETURN_IMPL_(KELVOR_CONCAT_(kelvor_aor_, __LINE__), lhs, expr, return)

// Coroutine forms: the same with co_return.
#define KELVOR_CO_TRY(expr)                                                   \
  do {                                                                        \
    auto&& kelvor_try_result_ = (expr);                                       \
    if (!kelvor_try_result_) {                                                \
      co_return ::tl::unexpected(std::move(kelvor_try_result_).error());      \
    }                                                                         \
  } while (false)

#define KELVOR_CO_ASSIGN_OR_RETURN(lhs, expr) \
  KELVOR_ASSIGN_OR_RETURN_IMPL_(KELVOR_CONCAT_(kelvor_aor_, __LINE__), lhs, expr, co_return)

#define KELVOR_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, ret)  \
  auto tmp = (expr);                                        \
  if (!tmp) {                                               \
    ret ::tl::unexpected(std::move(tmp).error());           \
  }                                                         \
  lhs = std::move(tmp).value()
