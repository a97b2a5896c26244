/*
 * Decides what stored status words mean and brings paths, job output and registry addresses into
 * one form. The status checks share isOneOf, which ignores case and surrounding blanks.
 * imageRepositoryRegistry relies on registryHost to take a typed address apart and then sees to
 * the port and to IPv6 brackets. Apart from the manual next status, where no value means no change
 * is offered, the functions that return text answer unusable input with an empty string, so
 * callers have to test for it.
 */
#include "images/image_repository_rules.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "platform/strings.hpp"

namespace tarsen::images {
namespace {

// Only the status is lowered and trimmed, so the words must be passed in lower case or they never
// match.
bool isOneOf(std::string_view status, std::initializer_list<std::string_view> words) {
  const std::string v = ToLowerASCII(TrimASCIISpace(status));
  for (std::string_view w : words) {
    if (v == w) return true;
  }
  return false;
}

}  // namespace

bool imageServiceClusterReady(std::string_view status) {
  return isOneOf(status,
                 {"ready", "active", "inited", "healthy", "running", "success", "prepared"});
}

// A key-type auth_type is enough by itself, even with no password and no key path.
bool imageServiceHasCustomSSHCredential(const fellwick::SSHOptions& ssh) {
  return !IsBlank(ssh.password) || !IsBlank(ssh.private_key_path) ||
         isOneOf(ssh.auth_type, {"private_key", "key", "public_key"});
}

bool imageRepositoryInstalled(std::string_view status) {
  return isOneOf(status, {"active", "healthy", "installed", "running", "success"});
}

std::optional<std::string> imageRepositoryManualNextStatus(std::string_view status) {
  if (isOneOf(status, {store::kRepoStatusInstallFailed}))
    return std::string(store::kRepoStatusInstalled);
  return std::nullopt;
}

std::string cleanRemoteAbsPath(std::string_view value, std::string_view fallback) {
  std::string_view v = TrimASCIISpace(value);
  if (v.empty()) v = fallback;
  // The fallback replaces a blank value only; a relative one such as "data/x" gives "".
  if (v.empty() || v.front() != '/') return "";
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find('/', start);
    if (end == std::string_view::npos) end = v.size();
    std::string_view part = v.substr(start, end - start);
    if (part == "..") {
      // Resolved on the text alone, without asking the remote host about links: "/data//a/./../b/"
      // becomes "/data/b". At the root there is nothing to drop, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Searches from the end, so the last matching line wins over earlier ones. Only the outer braces
// are compared; the content is not parsed, and the caller may still get invalid JSON.
std::string lastJSONLine(std::string_view text) {
  size_t end = text.size();
  for (;;) {
    size_t start = text.rfind('\n', end == 0 ? std::string_view::npos : end - 1);
    std::string_view line = start == std::string_view::npos
                                ? text.substr(0, end)
                                : text.substr(start + 1, end - start - 1);
    std::string_view t = TrimASCIISpace(line);
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}') return std::string(t);
    if (start == std::string_view::npos) return "";
    end = start;
  }
}

std::string registryHost(std::string_view text) {
  std::string_view v = TrimASCIISpace(text);
  if (v.empty()) return "";
  auto trimSlashes = [](std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  const size_t scheme = v.find("://");
  // Without a scheme any path is kept, "reg.local/team" staying as it is; with one, the path is
  // cut off below.
  if (scheme == std::string_view::npos) {
    if (v.starts_with("//")) v.remove_prefix(2);
    return std::string(trimSlashes(v));
  }
  // scheme "://" authority [path]: the authority without user information.
  std::string_view name = v.substr(0, scheme);
  if (name.empty()) return "";
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return "";
  }
  std::string_view rest = v.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (HasASCIIControl(rest) || rest.find(' ') != std::string_view::npos) return "";
  return std::string(trimSlashes(rest));
}

std::string imageRepositoryRegistry(const store::ImageRepository& rec) {
  std::string host = registryHost(rec.listen_host);
  if (host.empty()) {
    std::string_view v = TrimASCIISpace(rec.listen_host);
    if (v.starts_with("http://")) v.remove_prefix(7);
    if (v.starts_with("https://")) v.remove_prefix(8);
    while (!v.empty() && v.front() == '/') v.remove_prefix(1);
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    host = std::string(v);
  }
  if (host.empty()) return "";
  // The host is what comes before a path.
  std::string path;
  // The port belongs between host and path: "reg.local/team" with listen_port 5000 becomes
  // "reg.local:5000/team".
  if (size_t slash = host.find('/'); slash != std::string::npos) {
    path = host.substr(slash);
    host.resize(slash);
  }
  const std::string port =
      std::to_string(rec.listen_port > 0 ? rec.listen_port : kDefaultRegistryPort);
  auto digitsOnly = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string::npos) return "";
    std::string_view after = std::string_view(host).substr(close + 1);
    if (after.empty()) return host + ":" + port + path;
    // A port written in the address beats listen_port: "[::1]:5001" stays, while "[::1]" gets the
    // port appended.
    if (after.front() == ':' && digitsOnly(after.substr(1))) return host + path;
    return "";
  }
  const size_t colons = std::count(host.begin(), host.end(), ':');
  // Two or more colons cannot be host and port, so "fd00::5" with port 5000 becomes
  // "[fd00::5]:5000".
  if (colons > 1) return "[" + host + "]:" + port + path;  // a bare IPv6 address
  if (colons == 1) {
    const size_t colon = host.find(':');
    // Needs a name before the colon and digits after it: ":5000" and "reg:abc" both give "".
    if (colon > 0 && digitsOnly(std::string_view(host).substr(colon + 1))) return host + path;
    return "";
  }
  return host + ":" + port + path;
}

}  // namespace tarsen::images
