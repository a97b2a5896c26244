#include "platform/text_bounds.hpp"

#include <fmt/format.h>

namespace tarsen {

Status checkTextBounds(std::initializer_list<BoundedText> fields) {
  for (const BoundedText& f : fields) {
    if (f.value.size() > f.limit) {
      return Err(fmt::format("{} must be at most {} bytes", f.what, f.limit), ErrorKind::invalid);
    }
  }
  return Ok();
}

Status checkNameList(std::string_view what, const std::vector<std::string>& values) {
  for (const std::string& v : values) TRY(checkTextBounds({nameText(what, v)}));
  return Ok();
}

}  // namespace tarsen
