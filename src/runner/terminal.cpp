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

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The host part ("host" or "host:port") of an absolute URL as a URL parser
// that follows RFC 3986 leniently reads it; nullopt when the text is not a
// URL. A text without "//" after its scheme has an empty host.
std::optional<std::string> ParseURLHost(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = url;
  size_t colon = rest.find(':');
  size_t delimiter = rest.find_first_of("/?#");
  if (colon != std::string_view::npos &&
      (delimiter == std::string_view::npos || colon < delimiter)) {
    if (colon == 0) return std::nullopt;  // missing protocol scheme
    std::string_view scheme = rest.substr(0, colon);
    bool valid = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    for (char c : scheme) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      valid = valid && ok;
    }
    // A colon in a first path segment that is no scheme is malformed.
    if (!valid) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
  size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  size_t query = rest.find('?');
  if (query != std::string_view::npos) rest = rest.substr(0, query);
  if (!rest.starts_with("//")) {
    // An opaque or relative reference: no host.
    return std::string();
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);

  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;  // missing ']' in host
    name = host.substr(0, close + 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t last_colon = host.rfind(':');
    if (last_colon != std::string_view::npos) {
      name = host.substr(0, last_colon);
      port = host.substr(last_colon + 1);
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;  // invalid port
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || !IsHex(name[i + 1]) || !IsHex(name[i + 2])) return std::nullopt;
      i += 2;
      continue;
    }
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return std::nullopt;  // invalid character in host name
    }
  }
  return std::string(host);
}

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

  std::mutex mu;  // guards exited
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

bool terminalOriginAllowed(std::string_view origin, std::string_view host) {
  origin = TrimASCIISpace(origin);
  if (origin.empty()) return true;
  auto origin_host = ParseURLHost(origin);
  if (!origin_host) return false;
  return EqualFoldASCII(*origin_host, host);
}

const http::WebSocketUpgrader terminalWSUpgrader{
    .check_origin =
        [](const http::Request& r) {
          return terminalOriginAllowed(r.Header("Origin"), r.Header("Host"));
        },
};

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
