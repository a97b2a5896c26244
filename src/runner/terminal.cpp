#include "runner/terminal.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/strings.hpp"
#include "platform/utf8.hpp"
#include "runner/temp_dir.hpp"

namespace tarsen::runner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

terminalWSMessage Message(std::string_view type, std::string data = {}) {
  terminalWSMessage message;
  message.type = type;
  message.data = std::move(data);
  return message;
}

// What the session's threads share. The connection serialises writers
// itself, so any thread may send; only the request thread reads it.
struct Session {
  std::shared_ptr<http::WebSocket> conn;
  std::unique_ptr<PtyProcess> pty;

  // Guards exited; taken alone (the exit reporter sets it, stopProcess
  // waits for it).
  std::mutex mu;
  std::condition_variable exited_cv;
  bool exited = false;

  bool writeMessage(const terminalWSMessage& message) {
    return conn->WriteText(encodeTerminalWSMessage(message)).has_value();
  }

  // Closes the terminal, hard-kills the process tree and waits until the
  // exit has been reported or kTerminalStopWait has passed. True when the
  // process has been reaped and reported.
  bool stopProcess() {
    pty->Close();
    pty->Kill();
    std::unique_lock lock(mu);
    return exited_cv.wait_for(lock, kTerminalStopWait, [&] { return exited; });
  }
};

// Relays terminal output until a read or a send fails.
void pumpOutput(const std::shared_ptr<Session>& session) {
  std::string buffer(kTerminalReadBytes, '\0');
  Utf8Carry carry;
  for (;;) {
    auto got = session->pty->Read(buffer.data(), buffer.size());
    if (!got || *got == 0) break;
    std::string text = carry.Feed(std::string_view(buffer.data(), *got));
    if (text.empty()) continue;
    if (!session->writeMessage(Message(TerminalMessageType::output, text))) {
      return;
    }
  }
  std::string rest = carry.Flush();
  if (!rest.empty()) {
    session->writeMessage(Message(TerminalMessageType::output, rest));
  }
}

// Waits for the process, reports its end, fires the exited signal and closes
// the connection (which ends the request thread's read). A stop abandons a
// process that outlived its kill: the session is over without its report.
void reportExit(std::stop_token stop, const std::shared_ptr<Session>& session) {
  auto waited = session->pty->Wait(stop);
  if (!waited && stop.stop_requested()) return;
  terminalWSMessage message = Message(TerminalMessageType::exit);
  if (waited) {
    message.data = DescribeExit(*waited);
    message.exit_code = ExitCodeOf(*waited);
  } else {
    message.data = waited.error().message;
    message.exit_code = -1;
  }
  session->writeMessage(message);
  {
    std::lock_guard lock(session->mu);
    session->exited = true;
  }
  session->exited_cv.notify_all();
  session->conn->Close();
}

}  // namespace

TerminalStepResult runTerminalStep(std::stop_token stop, const Step& step, Duration limit) {
  TerminalStepResult result;
  if (step.args.empty()) {
    result.exit_code = -1;
    result.error = Error{std::string(kTerminalCommandEmpty)};
    return result;
  }
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  auto keep_into = [](std::string& text) {
    return [&text](std::string_view bytes) {
      if (text.size() < kTerminalOutputLimit) {
        text.append(bytes.substr(0, kTerminalOutputLimit - text.size()));
      }
    };
  };
  // Removed once the command has ended, also when it was killed at the limit.
  Result<ProcessTempDir> tmp = ProcessTempDir::Make();
  if (!tmp) {
    result.exit_code = -1;
    result.error = tmp.error();
    return result;
  }
  ProcessOptions options;
  options.args = step.args;
  options.env = step.env;
  options.env.push_back(tmp->EnvEntry());
  options.input = step.input;
  options.deadline = deadline;
  options.stop = stop;
  options.out.chunk = keep_into(result.stdout_text);
  options.err.chunk = keep_into(result.stderr_text);

  auto run = RunProcess(options);
  const bool past_limit = Clock::now() >= deadline;
  const Error timed_out{std::string(kTerminalTimedOut), ErrorKind::deadline};
  if (!run) {
    result.exit_code = -1;
    result.error = run.error().is(ErrorKind::deadline) || past_limit ? timed_out : run.error();
    return result;
  }
  if (run->success()) return result;
  result.exit_code = run->exit_code();
  result.error =
      run->deadline_exceeded || (past_limit && !run->stopped) ? timed_out : Error{run->describe()};
  return result;
}

std::string encodeTerminalWSMessage(const terminalWSMessage& message) {
  json::object o;
  o["type"] = message.type;
  if (!message.data.empty()) o["data"] = message.data;
  if (message.cols != 0) o["cols"] = message.cols;
  if (message.rows != 0) o["rows"] = message.rows;
  if (message.exit_code != 0) o["exit_code"] = message.exit_code;
  return json::Write(o);
}

Result<terminalWSMessage> decodeTerminalWSMessage(std::string_view text) {
  TRY_ASSIGN(json::value v, json::DecodeFirst(text));
  terminalWSMessage message;
  json::FieldReader reader(v, "terminalWSMessage");
  reader.String("type", message.type)
      .String("data", message.data)
      .Int("cols", message.cols)
      .Int("rows", message.rows)
      .Int("exit_code", message.exit_code);
  TRY(reader.status());
  return message;
}

std::string Utf8Carry::Feed(std::string_view piece) {
  std::string text = std::move(held_);
  held_.clear();
  text.append(piece);
  // An incomplete character can only start in the last three bytes.
  size_t from = text.size() > 3 ? text.size() - 3 : 0;
  for (size_t i = text.size(); i > from; --i) {
    auto c = static_cast<unsigned char>(text[i - 1]);
    if (IsContinuationByte(c)) continue;
    if (IsIncompleteRune(std::string_view(text).substr(i - 1))) {
      held_ = text.substr(i - 1);
      text.resize(i - 1);
    }
    break;
  }
  return json::ValidUTF8(text);
}

std::string Utf8Carry::Flush() {
  std::string text;
  for (size_t i = 0; i < held_.size(); ++i) text.append(kReplacement);
  held_.clear();
  return text;
}

void runTerminalWebSocket(std::stop_token stop, std::shared_ptr<http::WebSocket> conn,
                          const Step& step) {
  // Before the session starts no other thread exists, so a failure to start
  // is written directly. A browser that is already gone cannot be told, and
  // the connection closes next either way.
  auto refuse = [&conn](std::string text) {
    (void)conn->WriteText(
        encodeTerminalWSMessage(Message(TerminalMessageType::error, std::move(text))));
    conn->Close();
  };
  if (step.args.empty()) return refuse(std::string(kTerminalCommandEmpty));
  // Removed when the session is over: the browser's leaving kills the shell,
  // which then cannot remove its askpass secrets itself.
  Result<ProcessTempDir> tmp = ProcessTempDir::Make();
  if (!tmp) return refuse("failed to start terminal: " + tmp.error().message);
  std::vector<std::string> env = step.env;
  env.push_back(tmp->EnvEntry());
  PtyOptions options;
  options.args = step.args;
  options.env = ChildEnvironment(env);
  options.dir = step.dir;
  options.input = step.input;
  options.cols = kTerminalCols;
  options.rows = kTerminalRows;
  auto started = PtyProcess::Start(options);
  if (!started) return refuse("failed to start terminal: " + started.error().message);

  auto session = std::make_shared<Session>();
  session->conn = conn;
  session->pty = std::move(*started);
  // The request's end kills the process; the session then ends as when the
  // process ends by itself.
  std::stop_callback kill_on_stop(stop, [pty = session->pty.get()] { pty->Kill(); });

  // The exit reporter waits for the process itself: the wait result reaches
  // it without a queue, and it alone fires the exited signal. Both helpers
  // are joined before this returns.
  std::jthread reporter([session](std::stop_token wait_stop) { reportExit(wait_stop, session); });
  session->writeMessage(Message(TerminalMessageType::status, "connected"));
  std::jthread pump([session] { pumpOutput(session); });

  bool input_failed = false;
  while (!input_failed) {
    auto text = conn->Read();
    if (!text) break;
    auto message = decodeTerminalWSMessage(*text);
    if (!message) break;
    if (message->type == TerminalMessageType::input) {
      if (message->data.empty()) continue;
      auto written = session->pty->Write(message->data);
      if (!written) {
        session->writeMessage(Message(TerminalMessageType::error, written.error().message));
        input_failed = true;
      }
    } else if (message->type == TerminalMessageType::resize) {
      if (message->cols >= 1 && message->rows >= 1) {
        constexpr int kMax = 0xFFFF;
        // A refused size leaves the old one, which the shell still draws in.
        (void)session->pty->Resize(static_cast<uint16_t>(std::min(message->cols, kMax)),
                                   static_cast<uint16_t>(std::min(message->rows, kMax)));
      }
    } else if (message->type == TerminalMessageType::ping) {
      session->writeMessage(Message(TerminalMessageType::pong));
    }
  }

  // The terminal is closed, which ends the pump. A process that did not go
  // (stuck in the kernel, for instance) is left to the kernel unreaped, so
  // that its waiter ends too.
  if (!session->stopProcess()) reporter.request_stop();
  conn->Close();
  pump.join();
  reporter.join();
}

}  // namespace tarsen::runner
