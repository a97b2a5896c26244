// The remote side of an image copy: a detached job on the maintenance node
// that lives in its own directory under /tmp/sk-tarsen, and the three short
// scripts through which the daemon starts, inspects and cancels it. Only
// text is built here; nothing runs. Thread-safe, no state (the token reads
// the clock).
//
// The job directory holds run.sh (the copy, removed once it has ended),
// started_at, status, pid, pid_start_time (the wrapper's start time from
// /proc/PID/stat, so that a recycled pid is never mistaken for the job),
// process.txt, copy.log, exit_code, finished_at and the done marker; while
// the copy runs also its logins: the secrets file until run.sh has read it,
// skopeo's auth files or docker's configuration directory (docker-config,
// mode 0700), which go when the copy ends, fails or is cancelled.
//
// The wrapper runs in a session and process group of its own with every
// standard stream redirected, so the SSH start returns at once; cancel
// signals that whole group, and only while the recorded start time still
// matches and no done marker exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarsen::fellwick {

inline constexpr std::string_view kImageCopyJobBase = "/tmp/sk-tarsen";
inline constexpr std::string_view kImageCopySkopeoBin = "/etc/fellwick/bin/skopeo";

inline constexpr std::string_view kCopyStatusRunning = "running";
inline constexpr std::string_view kCopyStatusSuccess = "success";
inline constexpr std::string_view kCopyStatusFailed = "failed";
inline constexpr std::string_view kCopyStatusCanceled = "canceled";
inline constexpr std::string_view kCopyStatusMissing = "missing";

inline constexpr std::string_view kCopyStatusMarker = "__TARSEN_COPY_STATUS__=";
inline constexpr std::string_view kCopyExitCodeMarker = "__TARSEN_COPY_EXIT_CODE__=";
inline constexpr std::string_view kCopyLogMarker = "__TARSEN_COPY_LOG_BEGIN__";
inline constexpr int kCopyLogTailLines = 1000;

// The values written into run.sh.
struct imageCopyCommandData {
  std::string SourceRegistry;
  std::string SourceImage;
  std::string SourceAuthType;
  std::string SourceUsername;
  std::string SourcePassword;
  std::string SourceToken;
  bool SourceTLSSkip = false;
  std::string TargetRegistry;
  std::string TargetImage;
  std::string TargetUsername;
  std::string TargetPassword;
};

// Always single-quoted, safe words too ("abc" gives 'abc', "" gives ''), each
// inner single quote written as '"'"'. The copy job and registry query
// scripts quote this way; shellQuote (command.hpp) leaves safe words bare and
// writes '\'' instead.
std::string shellQuoteAlways(std::string_view text);

// The current Unix time in nanoseconds as decimal text.
std::string imageCopyTaskToken();
// kImageCopyJobBase + "/" + the token trimmed of blanks and "/".
std::string imageCopyRemoteTaskDir(std::string_view token);

// The text of run.sh. The caller has refused values holding CR, LF or NUL.
std::string imageCopyCommand(const imageCopyCommandData& d);
// The secret lines the start command reads from its standard input: the
// source password, the source token and the target password, each Base64
// encoded (so any bytes survive a line).
std::vector<std::string> imageCopySecretLines(const imageCopyCommandData& d);
// The start, status and cancel scripts for a job directory.
std::string imageCopyRemoteStartCommand(std::string_view dir, std::string_view run_script);
std::string imageCopyRemoteStatusCommand(std::string_view dir);
std::string imageCopyRemoteCancelCommand(std::string_view dir);

struct CopyRemoteStatus {
  std::string status;  // blank when no status line was printed
  int exit_code = 0;
  std::string log;
};
// Reads the markers of the status script's output; see the .cpp.
CopyRemoteStatus parseImageCopyRemoteStatus(std::string_view out);

}  // namespace tarsen::fellwick
