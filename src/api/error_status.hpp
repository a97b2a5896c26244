// The one mapping from an error's kind to the HTTP status that answers it.
// Handlers that pass a store, driver or runner error through answer with
// httpStatusFor(err) (writeError(w, err) in server.hpp); a handler that refuses
// a request by its own validation picks its status where it refuses.
// Pure functions; any thread.
#pragma once

#include "platform/error.hpp"

namespace tarsen::api {

// A switch without a default, so that a new kind without a status is a
// compile warning (an error in CI).
constexpr int httpStatusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other:
      return 500;
    case ErrorKind::not_found:
      return 404;
    case ErrorKind::busy:
      return 409;
    case ErrorKind::invalid:
      return 400;
    case ErrorKind::failed_precondition:
      return 400;
    case ErrorKind::conflict:
      return 409;
    case ErrorKind::deadline:
      return 504;
    case ErrorKind::closed:
      return 503;
    case ErrorKind::unauthenticated:
      return 401;
    case ErrorKind::forbidden:
      return 403;
    case ErrorKind::program_not_found:
      return 500;
    case ErrorKind::unavailable:
      return 500;
  }
  return 500;  // a value outside the enumeration
}

constexpr int httpStatusFor(const Error& err) { return httpStatusFor(err.kind); }

}  // namespace tarsen::api
