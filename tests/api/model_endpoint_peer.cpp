/*
 * Runs a Python HTTP server as a child process and gives tests its address and the requests it
 * recorded. Start() makes a certificate if asked, spawns the server with its stdout on a pipe and
 * reads one JSON line from it to learn the port. After that base() builds URLs, and Records()
 * fetches the server's list over HTTP for RecordsUnder() to filter and RecordHeader() to search.
 * The object owns the child, so the destructor ends it, also when Start() gives up after the
 * spawn.
 */
#include "model_endpoint_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "http_client.hpp"
#include "platform/strings.hpp"

extern char** environ;

namespace tarsen::testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);
// The system interpreter starts in a fraction of a second; a version
// manager's shim on PATH can take seconds on a loaded machine.
constexpr const char* kSystemPython = "/usr/bin/python3";
constexpr std::string_view kScript = TARSEN_SOURCE_DIR "/tests/support/model_endpoint_server.py";

// The host goes into the subject and into an IP entry of subjectAltName, so it has to be an IP
// address literal. The output of openssl is discarded, which leaves the exit status as the one
// sign of failure.
Status MakeCertificate(const std::string& dir, const std::string& host) {
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN={0} -addext subjectAltName=IP:{0} -keyout '{1}/key.pem' -out '{1}/cert.pem' "
      ">/dev/null 2>&1",
      host, dir);
  if (std::system(cmd.c_str()) != 0) return Err("openssl could not make a certificate");
  return Ok();
}

}  // namespace

Result<std::unique_ptr<ModelEndpointPeer>> ModelEndpointPeer::Start(std::string host,
                                                                    std::string cert_dir) {
  std::unique_ptr<ModelEndpointPeer> p(new ModelEndpointPeer());
  p->host_ = host;
  // posix_spawnp runs a name with a slash as it stands and looks a bare "python3" up on PATH.
  const std::string python = access(kSystemPython, X_OK) == 0 ? kSystemPython : "python3";
  std::vector<std::string> args = {python, std::string(kScript), "--host", host};
  if (!cert_dir.empty()) {
    TRY(MakeCertificate(cert_dir, host));
    p->tls_ = true;
    args.insert(args.end(), {"--cert", cert_dir + "/cert.pem", "--key", cert_dir + "/key.pem"});
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Err(std::string("pipe: ") + strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&p->pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child keeps its own copy of the write end as stdout. With the parent's copy closed, a
  // server that dies early gives end of file and ends the read loop at once, not after the full 30
  // seconds.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // A failed spawn leaves the pid unspecified. Resetting it keeps the destructor from signalling
    // an unrelated process.
    p->pid_ = -1;
    return Err("spawn " + python + ": " + strerror(rc));
  }
  std::string line;
  char c;
  pollfd pfd{fds[0], POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0 and ends the wait. Each byte read
    // shortens the time for the next, which bounds the whole line, not each read.
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    if (read(fds[0], &c, 1) != 1) break;
    line.push_back(c);
  }
  close(fds[0]);
  Result<json::value> v = json::DecodeFirst(line);
  if (!v || !v->is_object() || !v->get_object().contains("port")) {
    return Err("model endpoint peer did not start: " + line);
  }
  p->port_ = static_cast<uint16_t>(v->get_object().at("port").to_number<int64_t>());
  return p;
}

ModelEndpointPeer::~ModelEndpointPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string ModelEndpointPeer::base() const {
  return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host_, port_);
}

Result<json::array> ModelEndpointPeer::Records() const {
  if (tls_) return Err("records are read from plain peers only");
  HttpClient client(port_, host_);
  client.set_timeout(std::chrono::milliseconds(15000));
  TRY_ASSIGN(HttpResponse resp, client.Get("/_records"));
  TRY_ASSIGN(json::value v, json::DecodeFirst(resp.body));
  if (!v.is_array()) return Err("records are not a list");
  return v.get_array();
}

std::vector<json::object> ModelEndpointPeer::RecordsUnder(std::string_view prefix) const {
  std::vector<json::object> out;
  Result<json::array> all = Records();
  if (!all) return out;
  for (const json::value& r : *all) {
    const json::object& o = r.get_object();
    if (std::string_view(o.at("path").get_string()).starts_with(prefix)) out.push_back(o);
  }
  return out;
}

std::optional<std::string> RecordHeader(const json::object& record, std::string_view name) {
  for (const json::value& h : record.at("headers").get_array()) {
    const json::array& pair = h.get_array();
    if (EqualFoldASCII(pair[0].get_string(), name)) return std::string(pair[1].get_string());
  }
  return std::nullopt;
}

std::string Hex(std::string_view text) {
  std::string out;
  // The unsigned type keeps bytes above 0x7f positive, and the width of two keeps leading zeros:
  // "/a" gives 2f61 and a newline gives 0a.
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace tarsen::testing
