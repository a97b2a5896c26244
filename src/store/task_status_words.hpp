// The words of tasks.status: "running" from the insert, then "success" or
// "failed" once. Constants only.
#pragma once

#include <string_view>

namespace tarsen::store {

inline constexpr std::string_view kTaskRunning = "running";
inline constexpr std::string_view kTaskSuccess = "success";
inline constexpr std::string_view kTaskFailed = "failed";

}  // namespace tarsen::store
