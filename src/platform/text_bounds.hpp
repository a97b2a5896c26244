// Bounds on the text fields a request carries, checked before anything is
// stored. Thread-safe, no state.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarsen {

// Bounds on text fields taken from requests: identifiers and names (uids,
// user names, display names), and free-text descriptions. A larger value is
// refused before anything is stored, so that one request cannot
// make every later listing huge.
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxDescriptionBytes = 4096;

// Bounds on values that reach a command or a file name on a host. The
// scripts are quoted again at each hop, so a value that appears in a script
// costs several times its length in the one argument that carries it (the
// kernel takes at most 128 KiB for one); with every value at its bound the
// longest argument stays under kMaxCommandArgumentBytes (a test builds every
// step so). A path also leaves room under the 4096 bytes a host takes for
// one path for what the scripts append to it, and each of its components
// stays within the 255 bytes a file system takes for a name.
inline constexpr size_t kMaxCommandArgumentBytes = 120 * 1024;
inline constexpr size_t kMaxPathBytes = 1024;
inline constexpr size_t kMaxPathComponentBytes = 255;
// ssh and sudo read at most 1023 bytes of a password; a longer one would
// fail its login with no word about why.
inline constexpr size_t kMaxLoginPasswordBytes = 1023;
// Other secrets (registry passwords, tokens) travel on standard input and
// into 0600 files, never into a command line.
inline constexpr size_t kMaxSecretBytes = 4096;

// One text field of a request under the shared bounds: identifiers, names,
// keys and tags within kMaxNameBytes, descriptions within
// kMaxDescriptionBytes. `what` names the field in the answer ("cluster
// name", "tag"); `value` is what would be stored.
struct BoundedText {
  std::string_view what;
  std::string_view value;
  size_t limit = kMaxNameBytes;
  size_t component_limit = 0;  // of each "/"-separated part; 0: none
};
inline BoundedText nameText(std::string_view what, std::string_view value) {
  return {what, value, kMaxNameBytes};
}
inline BoundedText descriptionText(std::string_view what, std::string_view value) {
  return {what, value, kMaxDescriptionBytes};
}
// A path on a host (a directory, a key file, a device).
inline BoundedText pathText(std::string_view what, std::string_view value) {
  return {what, value, kMaxPathBytes, kMaxPathComponentBytes};
}
// A password that ssh or sudo reads.
inline BoundedText loginPasswordText(std::string_view what, std::string_view value) {
  return {what, value, kMaxLoginPasswordBytes};
}
inline BoundedText secretText(std::string_view what, std::string_view value) {
  return {what, value, kMaxSecretBytes};
}
// Ok, or for the first field over its bound the error (kind invalid)
// "<what> must be at most <limit> bytes", or for a path with a longer part
// "<what> must have path components of at most <component_limit> bytes".
Status checkTextBounds(std::initializer_list<BoundedText> fields);
// The same for every element of a list field (tags, addresses, roles).
Status checkNameList(std::string_view what, const std::vector<std::string>& values);

}  // namespace tarsen
