/*
 * Formats a message behind a local timestamp and sends it to standard error in one locked write.
 */
#include "platform/log.hpp"

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tarsen {

void LogLine(std::string_view message) {
  // Guards standard error, so that lines of different threads never
  // interleave; taken alone, for one write.
  static std::mutex mu;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Only the part below one second; secs holds the rest.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm local{};
  localtime_r(&secs, &local);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}",
                                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                 local.tm_hour, local.tm_min, local.tm_sec, micros, message);
  // A message that brings its own line feed gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  // Taken after formatting, so lines of two threads may appear slightly out of timestamp order.
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tarsen
