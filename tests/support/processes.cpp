/*
 * Polls /proc until a process has vanished or only its zombie is left.
 */
#include "processes.hpp"

#include <fstream>
#include <string>
#include <thread>

namespace tarsen::testing {

bool ProcessGone(pid_t pid, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name before the state letter may itself contain ")", so the last one is taken.
    auto close = line.rfind(')');
    if (close != std::string::npos && line.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace tarsen::testing
