// Terminals: one step run outside the task runner, either to the end under a
// time limit with its whole output handed back (one-shot commands on nodes,
// disk probes, service and image listings), or attached to a pseudo-terminal
// and relayed over a WebSocket (the browser terminal). Neither records a task,
// neither waits for or blocks the task runner, and neither masks the output.
//
// Threads: every function may run on any request thread, beside a running
// task and beside each other. A browser terminal runs two helpers of its own
// (the output pump and the exit reporter), joined before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/duration.hpp"
#include "platform/error.hpp"
#include "platform/http_websocket.hpp"
#include "runner/step.hpp"

namespace tarsen::runner {

// Each output of a one-shot command is kept up to this size; the rest is read
// and dropped, so a chatty command cannot exhaust memory before its limit.
inline constexpr size_t kTerminalOutputLimit = size_t{8} << 20;
// The largest piece of terminal output sent in one message.
inline constexpr size_t kTerminalReadBytes = 8192;
inline constexpr uint16_t kTerminalCols = 120;
inline constexpr uint16_t kTerminalRows = 32;
// How long a session waits for its process to go after killing it.
inline constexpr std::chrono::seconds kTerminalStopWait{2};

inline constexpr std::string_view kTerminalTimedOut = "terminal command timed out";
inline constexpr std::string_view kTerminalCommandEmpty = "terminal command is empty";

struct TerminalStepResult {
  std::string stdout_text;
  std::string stderr_text;
  // 0 for a clean end, the exit status for another one, -1 for a signal, a
  // start failure, the time limit or a cancellation.
  int exit_code = 0;
  // None on a clean end; kTerminalTimedOut (kind deadline) past the limit;
  // else the run's own error: "exit status 3", "signal: killed", the start
  // error, "context canceled".
  std::optional<Error> error;
};

// Runs step.args (environment: the daemon's, without its own secrets,
// followed by step.env and a TMPDIR of its own, a ProcessTempDir removed when
// the run is over; step.dir is not applied) until it ends, `limit` passes or
// `stop` is requested; at the limit or on stop the process and every process
// it started are killed. Both outputs are collected, each up to
// kTerminalOutputLimit. No temporary directory: exit code -1 and its error.
TerminalStepResult runTerminalStep(std::stop_token stop, const Step& step, Duration limit);

// Message types of the browser terminal.
struct TerminalMessageType {
  static constexpr std::string_view status = "status";  // to the browser: data "connected"
  static constexpr std::string_view output = "output";  // to the browser: data
  static constexpr std::string_view exit = "exit";      // to the browser: data, exit_code
  static constexpr std::string_view error = "error";    // to the browser: data
  static constexpr std::string_view pong = "pong";      // to the browser
  static constexpr std::string_view input = "input";    // from the browser: data
  static constexpr std::string_view resize = "resize";  // from the browser: cols, rows
  static constexpr std::string_view ping = "ping";      // from the browser
};

// The one JSON message shape of the browser terminal, in both directions.
// Written with "type" always and every other key left out when empty or 0.
struct terminalWSMessage {
  std::string type;
  std::string data;
  int cols = 0;
  int rows = 0;
  int exit_code = 0;
};

std::string encodeTerminalWSMessage(const terminalWSMessage& message);
// Reads the first JSON value of the text; unknown keys are ignored and keys
// match without regard to case. Fails on text that is not JSON or a field of
// the wrong type.
Result<terminalWSMessage> decodeTerminalWSMessage(std::string_view text);

// Turns terminal output, read in arbitrary pieces, into valid UTF-8 text: a
// character cut at the end of a piece is held back and completed by the next
// piece; bytes that can never be part of valid UTF-8 become U+FFFD. Not
// thread-safe; one per stream.
class Utf8Carry {
 public:
  // The text of `piece` (with what was held back before it), minus an
  // incomplete character at its end.
  std::string Feed(std::string_view piece);
  // What is still held back, as U+FFFD, for the end of the stream.
  std::string Flush();

 private:
  std::string held_;
};

// Relays `step` on a new pseudo-terminal (kTerminalCols x kTerminalRows,
// environment and temporary directory as runTerminalStep, the directory
// removed when the session is over; step.dir when not empty) over `conn` until
// the process ends, the browser leaves, typing fails or `stop` is requested
// (which kills the process). Returns when the session is over, with the
// connection closed and its helper threads ended; at most kTerminalStopWait
// after the kill even when the process does not go (it is then left to the
// kernel, unreaped and unreported).
void runTerminalWebSocket(std::stop_token stop, std::shared_ptr<http::WebSocket> conn,
                          const Step& step);

}  // namespace tarsen::runner
