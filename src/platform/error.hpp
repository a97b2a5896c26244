// Errors as values. Every fallible function returns Result<T>; an Error holds
// the message text and, where callers branch on it, a kind that says what the
// caller should do about it. Errors are wrapped with a short lower-case prefix
// as they travel up:
//   wrap("open database", err)  ->  "open database: <cause>"
// Wrapping keeps the kind, so a caller can still test for not_found or busy.
// Result is [[nodiscard]]: a caller handles every result, or discards one with
// `(void)` and a comment that says why it may.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarsen {

// What the caller of a failed operation should do. Pick the kind by the
// caller's next move, not by where the failure happened; a caller that must
// tell failures apart tests the kind.
enum class ErrorKind {
  // Use other when nothing the caller can change would make the call succeed:
  // the database, the disk or a library failed. The caller reports it and
  // gives up; retrying the same call rarely helps.
  other,
  // Use not_found when the thing the caller named (by id, key or name) does
  // not exist, or no longer does. The caller stops: asking again with the
  // same name gives the same answer until someone creates it.
  not_found,
  // Use busy when the operation would be accepted but the one worker it
  // needs is taken (the runner already runs a task). The caller can retry
  // the same call once the running work has finished.
  busy,
  // Use invalid when the input itself is wrong, whatever the state of the
  // system: a missing or malformed field, a value out of range, a refused
  // choice. The caller must change the request; retrying it unchanged fails
  // again.
  invalid,
  // Use failed_precondition when the request is fine but something stored
  // that it relies on is missing or unusable (the cluster has no usable
  // maintenance node). The caller fixes that state first, then sends the
  // same request again.
  failed_precondition,
  // Use conflict when the input is well formed but collides with the current
  // state: the name is taken, the row's status changed underneath. The caller
  // re-reads the state and decides again.
  conflict,
  // Use deadline when the operation ran out of time or was cancelled before
  // it finished ("context deadline exceeded", "context canceled"). What it
  // did before stopping may stand; the caller may retry with more time.
  deadline,
  // Use closed when a server, stream or terminal was closed on purpose while
  // the caller used it. The caller stops quietly: this is the normal end.
  closed,
  // Use unauthenticated when the request carries no valid session. The
  // caller signs in and tries again.
  unauthenticated,
  // Use forbidden when the caller is known but their role is too low. The
  // caller cannot fix it by retrying; someone with the role must act.
  forbidden,
  // Use program_not_found when a process could not start because its program
  // is not on the search path. The caller reports the missing program by name;
  // installing it makes the same call succeed.
  program_not_found,
  // Use unavailable when the resource is there but cannot take the call for
  // now: another connection holds the database locked, or the disk is full.
  // The caller may retry the same call after a pause.
  unavailable,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;

  const std::string& text() const { return message; }
  bool is(ErrorKind k) const { return kind == k; }
};

// A value or the Error that prevented it. A class rather than an alias so
// that [[nodiscard]] covers every function that returns one.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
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
