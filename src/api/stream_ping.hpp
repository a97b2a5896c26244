// The keep-alive of the task log streams: how long a stream stays quiet
// before it sends ": ping". One per server, set before serving and only read
// afterwards, so the connections' threads read it without a lock.
#pragma once

#include <chrono>

namespace tarsen::api {

inline constexpr std::chrono::seconds kStreamPingInterval{20};

struct StreamPing {
  std::chrono::milliseconds every = kStreamPingInterval;
};

}  // namespace tarsen::api
