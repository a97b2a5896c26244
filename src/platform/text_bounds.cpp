/*
 * Refuses over-long text: each field is measured whole and then, where it has a component limit,
 * part by part, and the first failure ends the check.
 */
#include "platform/text_bounds.hpp"

#include <fmt/format.h>

namespace tarsen {

Status checkTextBounds(std::initializer_list<BoundedText> fields) {
  for (const BoundedText& f : fields) {
    if (f.value.size() > f.limit) {
      return Err(fmt::format("{} must be at most {} bytes", f.what, f.limit), ErrorKind::invalid);
    }
    if (f.component_limit == 0) continue;
    for (std::string_view rest = f.value; !rest.empty();) {
      const size_t slash = rest.find('/');
      if (rest.substr(0, slash).size() > f.component_limit) {
        return Err(fmt::format("{} must have path components of at most {} bytes", f.what,
                               f.component_limit),
                   ErrorKind::invalid);
      }
      // Without this stop npos + 1 would wrap to 0 and the loop would never get past the last
      // part.
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return Ok();
}

Status checkNameList(std::string_view what, const std::vector<std::string>& values) {
  for (const std::string& v : values) TRY(checkTextBounds({nameText(what, v)}));
  return Ok();
}

}  // namespace tarsen
