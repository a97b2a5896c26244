// One command of a task, as the installer driver and the handlers build it and
// the runner (or a terminal) executes it. A plain value; copy freely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarsen::runner {

struct Step {
  std::string name;               // shown in log lines and the task's command text
  std::string dir;                // working directory; empty means the daemon's own
  std::vector<std::string> env;   // "NAME=value" added after the daemon's environment; later wins
  std::vector<std::string> args;  // program and arguments, run without a shell
  std::string redacted;           // the command as it may be shown, secrets masked
  std::vector<std::string> secrets;  // values to mask in every log line of the task
  // Bytes for the program's standard input (secret lines the command reads
  // first, never shown or stored); empty gives no input.
  std::string input;
  std::string capture_key;    // when set, stdout is captured under this key
  int64_t capture_limit = 0;  // bytes to capture; 0 or less means 1 MiB
};

}  // namespace tarsen::runner
