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

// One text field of a request under the shared bounds: identifiers, names,
// keys and tags within kMaxNameBytes, descriptions within
// kMaxDescriptionBytes. `what` names the field in the answer ("cluster
// name", "tag"); `value` is what would be stored.
struct BoundedText {
  std::string_view what;
  std::string_view value;
  size_t limit = kMaxNameBytes;
};
inline BoundedText nameText(std::string_view what, std::string_view value) {
  return {what, value, kMaxNameBytes};
}
inline BoundedText descriptionText(std::string_view what, std::string_view value) {
  return {what, value, kMaxDescriptionBytes};
}
// Ok, or for the first field over its bound the error (kind invalid)
// "<what> must be at most <limit> bytes".
Status checkTextBounds(std::initializer_list<BoundedText> fields);
// The same for every element of a list field (tags, addresses, roles).
Status checkNameList(std::string_view what, const std::vector<std::string>& values);

}  // namespace tarsen
