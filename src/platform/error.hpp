// Errors as values. Every fallible function returns Result<T>; an Error holds
// the message text and, where callers branch on it, a sentinel kind. Errors are
// wrapped with a short lower-case prefix as they travel up:
//   wrap("open database", err)  ->  "open database: <cause>"
// Wrapping keeps the kind, so a caller can still test for not_found or busy.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarsen {

enum class ErrorKind {
  other,
  not_found,          // the store's one "not found" error
  busy,               // the runner already runs a task
  invalid,            // bad input from outside
  conflict,           // a state conflict (already exists, wrong status)
  deadline,           // a deadline passed ("context deadline exceeded")
  closed,             // a server or stream was closed on purpose
  unauthenticated,    // no valid session
  forbidden,          // role too low
  program_not_found,  // a process's program is not on the search path
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;

  const std::string& text() const { return message; }
  bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Err(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Error wrap(std::string_view prefix, const Error& cause) {
  std::string m(prefix);
  m += ": ";
  m += cause.message;
  return Error{std::move(m), cause.kind};
}

inline Status Ok() { return {}; }

}  // namespace tarsen

#define TARSEN_CONCAT_INNER_(a, b) a##b
#define TARSEN_CONCAT_(a, b) TARSEN_CONCAT_INNER_(a, b)

// TRY(expr): return the error of a Result-valued expression, else go on.
#define TRY(expr)                                                                           \
  do {                                                                                      \
    auto&& tarsen_try_result_ = (expr);                                                     \
    if (!tarsen_try_result_) return std::unexpected(std::move(tarsen_try_result_).error()); \
  } while (0)

// TRY_ASSIGN(decl, expr): declare-and-assign the value of a Result, or return its error.
#define TRY_ASSIGN(decl, expr) TARSEN_TRY_ASSIGN_(TARSEN_CONCAT_(tarsen_try_, __LINE__), decl, expr)
#define TARSEN_TRY_ASSIGN_(tmp, decl, expr)                 \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

// TRY_WRAP(prefix, expr): like TRY, but wraps the error with a prefix.
#define TRY_WRAP(prefix, expr)                                                      \
  do {                                                                              \
    auto&& tarsen_try_result_ = (expr);                                             \
    if (!tarsen_try_result_)                                                        \
      return std::unexpected(::tarsen::wrap((prefix), tarsen_try_result_.error())); \
  } while (0)
