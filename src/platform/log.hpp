// The process log: standard error, every line prefixed with the local date and
// time to the microsecond ("2026/12/15 17:26:37.123456 message"). It carries
// only the listening line, the stopped line, a fatal error and a temporary
// directory of a step or terminal that could not be removed. Thread-safe.
#pragma once

#include <string_view>

namespace tarsen {

void LogLine(std::string_view message);

}  // namespace tarsen
