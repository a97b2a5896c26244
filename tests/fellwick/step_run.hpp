// Helpers of the step-builder tests: run a built step (or a script) as a
// local process and collect its output, and undo one level of shell quoting.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "fellwick/remote_guard.hpp"
#include "platform/process.hpp"
#include "runner/step.hpp"

namespace tarsen::fellwick::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline RunResult runArgs(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}, const std::string& dir = "",
                         std::chrono::seconds limit = std::chrono::seconds(120),
                         const std::string& input = "") {
  RunResult r;
  ProcessOptions o;
  o.args = args;
  o.env = env;
  o.input = input;
  o.dir = dir;
  o.deadline = std::chrono::steady_clock::now() + limit;
  o.out.line = [&](std::string_view l) {
    r.out += l;
    r.out += '\n';
  };
  o.err.line = [&](std::string_view l) {
    r.err += l;
    r.err += '\n';
  };
  auto exit = RunProcess(o);
  if (!exit) {
    r.err += exit.error().message;
    return r;
  }
  r.status = exit->exit_code();
  return r;
}

inline RunResult runStep(const runner::Step& st, std::vector<std::string> extra_env = {}) {
  std::vector<std::string> env = st.env;
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return runArgs(st.args, env, st.dir, std::chrono::seconds(120), st.input);
}

inline RunResult runBash(const std::string& script, const std::vector<std::string>& env = {},
                         const std::string& dir = "") {
  return runArgs({"bash", "-c", script}, env, dir);
}

// The word inside one level of shellQuote: 'a'\''b' gives a'b; a word
// without quotes comes back unchanged.
inline std::string shellUnquote(std::string_view word) {
  if (word.size() < 2 || word.front() != '\'' || word.back() != '\'') return std::string(word);
  std::string inner(word.substr(1, word.size() - 2));
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner.compare(i, 4, "'\\''") == 0) {
      out += '\'';
      i += 3;
    } else {
      out += inner[i];
    }
  }
  return out;
}

// The command a remote step runs on the maintenance node as root or its
// login: the last ssh argument without its "bash -lc " and quotes.
// `text` without the remote guards' own shell text at any level of quoting,
// so that what a step runs reads as it would without them.
inline std::string withoutGuards(std::string text) {
  for (std::string guard : {stepGuard(""), terminalGuard()}) {
    for (int level = 0; level < 6; ++level) {
      for (size_t at; (at = text.find(guard)) != std::string::npos;) text.erase(at, guard.size());
      std::string escaped;
      for (char c : guard) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
      guard = std::move(escaped);
    }
  }
  return text;
}

inline std::string remoteCommand(const runner::Step& st) {
  const std::string unguarded = withoutGuards(st.args.back());
  std::string_view last = unguarded;
  constexpr std::string_view kPrefix = "bash -lc ";
  if (last.substr(0, kPrefix.size()) == kPrefix) last.remove_prefix(kPrefix.size());
  return shellUnquote(last);
}

}  // namespace tarsen::fellwick::testing
