/*
 * Normalises and checks logins and the maintenance node's settings, and turns stored rows into the
 * values the fellwick driver takes. Input goes through normalizeMaintenance before
 * validateMaintenance, because the checks compare modes and login types exactly. A cluster's JSON
 * record is read back by storedMaintenance, with its passwords as stored; maintenanceFromCluster
 * opens them for work, while safeMaintenanceMap builds a view without them. selectNodes picks
 * rows, and nodeTargetsFromStore or nodeOptionsFromStore adds the logins. Nothing is kept between
 * calls.
 */
#include "cluster/maintenance.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>

#include "platform/strings.hpp"
#include "platform/text_bounds.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"
#include "store/tasks.hpp"

namespace tarsen::cluster {
namespace {

// The limits of DNS for a whole name in text form and, below, for one label of it.
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxLabelBytes = 63;
constexpr size_t kMaxLoginBytes = 64;
constexpr int64_t kDefaultSSHPort = 22;
constexpr std::string_view kRootUser = "root";

std::string trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

Error invalid(std::string message) { return Error{std::move(message), ErrorKind::invalid}; }

// Only an empty name becomes root. Blanks count as a name, so callers with raw input trim first.
std::string userOrRoot(std::string_view user) {
  return user.empty() ? std::string(kRootUser) : std::string(user);
}
// Zero means not set. A negative port is passed on unchanged, so that validateSSHOptions can
// refuse it.
int64_t portOr22(int64_t port) { return port == 0 ? kDefaultSSHPort : port; }

// Takes 1 to 63 letters, digits and hyphens, with no hyphen at either end: "node-1" passes,
// "-node" and "node_1" do not.
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    // The cast is needed because isalnum is undefined for a negative char, which a byte above 127
    // can be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

}  // namespace

// ---- logins ----

std::string authType(const fellwick::SSHOptions& ssh) {
  if (!ssh.auth_type.empty()) {
    // "public_key" is accepted as another name for private key login; other given types are
    // returned unchanged, even unknown ones.
    if (ssh.auth_type == "public_key") return std::string(kAuthPrivateKey);
    return ssh.auth_type;
  }
  // With no type given, the login is judged by what it carries, and a password wins over a key
  // path when both are there.
  if (!ssh.password.empty()) return std::string(kAuthPassword);
  if (!ssh.private_key_path.empty()) return std::string(kAuthPrivateKey);
  return std::string(kAuthKey);
}

// Works on its own copy and fills user, port and login type, so the result can go straight to
// validateSSHOptions.
fellwick::SSHOptions normalizeSSHOptions(fellwick::SSHOptions ssh) {
  ssh.user = userOrRoot(TrimUnicodeSpace(ssh.user));
  ssh.port = portOr22(ssh.port);
  ssh.password = trimmed(ssh.password);
  ssh.sudo_password = trimmed(ssh.sudo_password);
  ssh.private_key_path = trimmed(ssh.private_key_path);
  ssh.auth_type = ToLowerASCII(TrimUnicodeSpace(ssh.auth_type));
  // Runs after the trimming, so a blank password does not count: password "  " with path "/k"
  // becomes private key login, not password login.
  if (ssh.auth_type.empty()) {
    ssh.auth_type = authType(ssh);
  } else if (ssh.auth_type == "public_key") {
    ssh.auth_type = std::string(kAuthPrivateKey);
  }
  // Keeps just the credential that the login type uses. The sudo password stays in both cases, and
  // an unknown type keeps everything for validation to refuse.
  if (ssh.auth_type == kAuthPassword) {
    ssh.private_key_path.clear();
  } else if (ssh.auth_type == kAuthPrivateKey || ssh.auth_type == kAuthKey) {
    ssh.password.clear();
  }
  return ssh;
}

// Expects a normalised login: an empty auth_type or port 0 is refused here, not filled in.
Status validateSSHOptions(const fellwick::SSHOptions& ssh) {
  if (ssh.port < 1 || ssh.port > 65535) return Err(invalid("ssh port is invalid"));
  if (!validLoginName(TrimUnicodeSpace(ssh.user))) {
    return Err(
        invalid("ssh user must be a login name (letters, digits, '.', '_' and '-', not starting "
                "with '-')"));
  }
  if (ssh.auth_type == kAuthPassword) {
    if (TrimUnicodeSpace(ssh.password).empty()) {
      return Err(invalid("ssh password is required for password auth"));
    }
  } else if (ssh.auth_type != kAuthKey && ssh.auth_type != kAuthPrivateKey) {
    return Err(invalid("ssh auth_type must be password or private_key"));
  }
  // The name is compared without regard to case, so "Root" needs no sudo flag either.
  if (!EqualFoldASCII(TrimUnicodeSpace(ssh.user), kRootUser) && !ssh.sudo) {
    return Err(invalid("sudo must be enabled for non-root ssh user"));
  }
  return checkTextBounds({loginPasswordText("password", ssh.password),
                          loginPasswordText("sudo_password", ssh.sudo_password),
                          pathText("private_key_path", ssh.private_key_path)});
}

// For raw input only. After normalizeSSHOptions the user and the port are filled in, so the answer
// would be true for any login.
bool hasSSHOptions(const fellwick::SSHOptions& ssh) {
  return !TrimUnicodeSpace(ssh.user).empty() || ssh.port != 0 ||
         !TrimUnicodeSpace(ssh.auth_type).empty() || !TrimUnicodeSpace(ssh.password).empty() ||
         !TrimUnicodeSpace(ssh.private_key_path).empty() || ssh.sudo;
}

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  // Sixteen bytes hold an IPv6 address; an IPv4 address fills the first four. Only the return
  // value is used.
  unsigned char addr[16];
  if (inet_pton(AF_INET, text.c_str(), addr) == 1) return true;
  if (inet_pton(AF_INET6, text.c_str(), addr) == 1) return true;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    // For the last label the length is npos, which substr cuts to the rest. "node-1.lan" is
    // checked as "node-1" and "lan"; "a..b" and "a." fail on an empty label.
    if (!validLabel(host.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Takes 1 to 64 bytes. Unlike a host label, a name may hold '.' and '_' and may end with '-'.
bool validLoginName(std::string_view user) {
  if (user.empty() || user.size() > kMaxLoginBytes || user.front() == '-') return false;
  return std::all_of(user.begin(), user.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// ---- the maintenance node ----

fellwick::MaintenanceNode normalizeMaintenance(fellwick::MaintenanceNode m,
                                               std::string_view default_installer_url,
                                               std::string_view default_resources_url,
                                               std::string_view default_kube_resources_base_url) {
  m.host = trimmed(m.host);
  m.access_mode = ToLowerASCII(TrimUnicodeSpace(m.access_mode));
  // An empty mode means online; any other unknown word stays for validateMaintenance to refuse.
  if (m.access_mode.empty()) m.access_mode = std::string(kAccessOnline);
  m.resource_url = trimmed(m.resource_url);
  m.installer_url = trimmed(m.installer_url);
  m.resources_url = trimmed(m.resources_url);
  m.kube_resources_base_url = trimmed(m.kube_resources_base_url);
  // The order of these fallbacks matters. A lone resource_url "u" also becomes the installer_url;
  // with neither given and default "d", installer_url takes "d" first and resource_url then copies
  // it.
  if (m.installer_url.empty()) m.installer_url = m.resource_url;
  if (m.installer_url.empty()) m.installer_url = std::string(default_installer_url);
  if (m.resource_url.empty()) m.resource_url = m.installer_url;
  if (m.resources_url.empty()) m.resources_url = std::string(default_resources_url);
  // The caller's default comes first, then resources_url, which already has its own default by
  // now, and last the built-in address.
  if (m.kube_resources_base_url.empty()) {
    m.kube_resources_base_url = std::string(default_kube_resources_base_url);
  }
  if (m.kube_resources_base_url.empty()) m.kube_resources_base_url = m.resources_url;
  if (m.kube_resources_base_url.empty()) {
    m.kube_resources_base_url = std::string(store::kBuiltinResourcesBaseURL);
  }
  if (m.installer_dir.empty()) m.installer_dir = std::string(fellwick::kDefaultInstallerDir);
  if (m.fellwick_dir.empty()) {
    // Trailing slashes go so that the join has just one: "/opt/x//" gives "/opt/x/fellwick", and
    // "/" gives "/fellwick". The view points into installer_dir, which must not change before the
    // join.
    std::string_view dir = m.installer_dir;
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    m.fellwick_dir = std::string(dir) + "/fellwick";
  }
  m.ssh = normalizeSSHOptions(std::move(m.ssh));
  return m;
}

Status validateMaintenance(const fellwick::MaintenanceNode& m) {
  std::string_view host = TrimUnicodeSpace(m.host);
  if (host.empty()) return Err(invalid("maintenance host is required"));
  if (!validHost(host)) {
    return Err(invalid("maintenance host must be an IP address or a DNS host name"));
  }
  // An exact comparison, so the mode must already be lower-cased and filled in by
  // normalizeMaintenance.
  if (m.access_mode != kAccessOnline && m.access_mode != kAccessOffline) {
    return Err(invalid("maintenance access_mode must be online or offline"));
  }
  // An offline node may go without this address.
  if (m.access_mode == kAccessOnline && TrimUnicodeSpace(m.kube_resources_base_url).empty()) {
    return Err(invalid("kube_resources_base_url is required for online maintenance node"));
  }
  TRY(checkTextBounds({pathText("installer_dir", m.installer_dir),
                       descriptionText("resource_url", m.resource_url),
                       descriptionText("installer_url", m.installer_url),
                       descriptionText("resources_url", m.resources_url),
                       descriptionText("kube_resources_base_url", m.kube_resources_base_url)}));
  // The login is checked last, so an error in the host, mode or text fields is the one reported
  // first.
  return validateSSHOptions(m.ssh);
}

Result<fellwick::MaintenanceNode> storedMaintenance(const store::Cluster& cluster) {
  std::string_view text = TrimUnicodeSpace(cluster.maintenance_json);
  if (text.empty()) return Err("maintenance node is not configured");
  TRY_ASSIGN(json::value decoded, json::DecodeFirst(text));
  fellwick::MaintenanceNode m;
  TRY(fellwick::fromJSON(decoded, m));
  // The defaults are passed empty, so the current settings do not slip into an old record; gaps
  // are filled from the record's own fields and the built-in values.
  m = normalizeMaintenance(std::move(m), "", "", "");
  // A record without a host is treated like no record, with the same message, so callers have one
  // case to handle.
  if (TrimUnicodeSpace(m.host).empty()) return Err("maintenance node is not configured");
  return m;
}

json::value safeMaintenanceMap(const store::Cluster& cluster) {
  Result<fellwick::MaintenanceNode> stored = storedMaintenance(cluster);
  // A missing or unreadable record shows as an empty object, so one damaged cluster does not fail
  // the reply.
  if (!stored) return json::object{};
  const fellwick::MaintenanceNode& m = *stored;
  // Fields are copied one by one, and both passwords are left out. A field added to the login
  // appears here only when it is listed.
  json::object ssh{
      {"auth_type", authType(m.ssh)},
      {"private_key_path", m.ssh.private_key_path},
      {"ssh_port", portOr22(m.ssh.port)},
      {"ssh_user", userOrRoot(m.ssh.user)},
      {"sudo", m.ssh.sudo},
  };
  json::object view{
      {"access_mode", m.access_mode},
      {"fellwick_dir", m.fellwick_dir},
      {"host", m.host},
      {"installer_dir", m.installer_dir},
      {"installer_url", m.installer_url},
      {"kube_resources_base_url", m.kube_resources_base_url},
      {"resource_url", m.resource_url},
      {"resources_url", m.resources_url},
      {"ssh", std::move(ssh)},
  };
  json::SortKeys(view, true);
  return view;
}

store::Node maintenanceNode(int64_t cluster_id, const fellwick::MaintenanceNode& m,
                            std::string_view status) {
  store::Node n;
  n.cluster_id = cluster_id;
  n.ip = m.host;
  // The row carries the login without its passwords; nodeTargetsFromStore takes the login of a
  // maintenance node from the cluster's record instead.
  n.roles = std::vector<std::string>{std::string(kRoleMaintenance)};
  n.ssh_user = userOrRoot(m.ssh.user);
  n.ssh_port = static_cast<int>(portOr22(m.ssh.port));
  n.auth_type = authType(m.ssh);
  n.ssh_private_key_path = m.ssh.private_key_path;
  n.sudo = m.ssh.sudo;
  n.is_maintenance = true;
  n.status = std::string(status);
  return n;
}

store::Node withMaintenanceRole(store::Node n, const std::optional<fellwick::MaintenanceNode>& m) {
  // Addresses are compared as plain text, so a maintenance host given by name does not match a row
  // that holds its IP.
  if (!m || n.ip != m->host) return n;
  std::vector<std::string> roles = n.roles.value_or(std::vector<std::string>{});
  // Put in front and only once, so applying the function again leaves the roles as they are.
  if (std::find(roles.begin(), roles.end(), kRoleMaintenance) == roles.end()) {
    roles.insert(roles.begin(), std::string(kRoleMaintenance));
  }
  n.roles = std::move(roles);
  // The row keeps its own user and port where the maintenance login has none; the login type, key
  // path and sudo flag below are replaced in any case.
  if (!m->ssh.user.empty()) n.ssh_user = m->ssh.user;
  if (m->ssh.port != 0) n.ssh_port = static_cast<int>(m->ssh.port);
  n.auth_type = authType(m->ssh);
  n.ssh_private_key_path = m->ssh.private_key_path;
  n.sudo = m->ssh.sudo;
  n.is_maintenance = true;
  return n;
}

bool onlyMaintenanceNode(const store::Node& n) {
  // Tested first because all_of is true for an empty range, which would make a node without roles
  // a maintenance node.
  if (!n.roles || n.roles->empty()) return false;
  return std::all_of(n.roles->begin(), n.roles->end(),
                     [](const std::string& role) { return role == kRoleMaintenance; });
}

std::vector<store::Node> withoutMaintenanceNodes(const std::vector<store::Node>& nodes) {
  std::vector<store::Node> out;
  for (const store::Node& n : nodes) {
    if (!isMaintenanceNode(n)) out.push_back(n);
  }
  return out;
}

// ---- stored rows into driver values ----

// The login of a stored node, both sealed passwords opened.
Result<fellwick::SSHOptions> storedLogin(security::Secrets& secrets, const store::Node& n) {
  fellwick::SSHOptions ssh;
  // The first password that does not open ends the function with its error, so no half-filled
  // login is returned.
  TRY_ASSIGN(ssh.password, secrets.decrypt(n.ssh_password_encrypted));
  TRY_ASSIGN(ssh.sudo_password, secrets.decrypt(n.sudo_password_encrypted));
  ssh.user = userOrRoot(n.ssh_user);
  ssh.port = portOr22(n.ssh_port);
  ssh.private_key_path = n.ssh_private_key_path;
  ssh.sudo = n.sudo;
  ssh.auth_type = n.auth_type;
  return ssh;
}

fellwick::Client fellwickWithSystemScripts(store::Store& st, const fellwick::Client& base) {
  Result<std::vector<store::SystemScript>> scripts = st.settings().ListSystemScripts();
  // When the scripts cannot be read, the client works on with those it already has.
  if (!scripts) return base;
  std::map<std::string, std::string> by_key;
  for (const store::SystemScript& s : *scripts) by_key[s.key] = s.content;
  return base.WithScripts(by_key);
}

Result<fellwick::MaintenanceNode> maintenanceFromCluster(security::Secrets& secrets,
                                                         const store::Cluster& cluster) {
  auto open = [&secrets](std::string& value) -> Status {
    // The prefix marks a sealed value. One without it, an empty password included, is taken as it
    // stands.
    if (!value.starts_with("v1:")) return Ok();
    TRY_ASSIGN(value, secrets.decrypt(value));
    return Ok();
  };
  // The steps run inside a lambda so that an error from any of them comes out in one place, where
  // it gets its kind.
  Result<fellwick::MaintenanceNode> opened = [&]() -> Result<fellwick::MaintenanceNode> {
    TRY_ASSIGN(fellwick::MaintenanceNode m, storedMaintenance(cluster));
    TRY(open(m.ssh.password));
    TRY(open(m.ssh.sudo_password));
    return m;
  }();
  // Whatever stopped it (no node, a damaged record, a password that no longer
  // opens), the cluster's maintenance node must be set again before any work.
  if (!opened) return Err(opened.error().message, ErrorKind::failed_precondition);
  return opened;
}

Result<std::vector<store::Node>> selectNodes(store::Store& st, int64_t cluster_id,
                                             const std::vector<std::string>& ips,
                                             const std::set<std::string>& allowed_statuses) {
  auto admitted = [&](std::string_view status) {
    // An empty set admits every status. The words in a filled set must be lower case, since only
    // the node's status is folded.
    return allowed_statuses.empty() || allowed_statuses.contains(ToLowerASCII(status));
  };
  std::vector<std::string> wanted = cleanStrings(ips);
  std::vector<store::Node> out;
  // With no address left, the whole cluster is meant. A caller that needs an explicit choice must
  // check for it beforehand.
  if (wanted.empty()) {
    TRY_ASSIGN(std::vector<store::Node> all, st.clusters().ListNodes(cluster_id));
    for (store::Node& n : all) {
      // A node that holds another role beside maintenance stays in. Nodes that do not fit are
      // passed over here, while a node named by address gives an error below.
      if (admitted(n.status) && !onlyMaintenanceNode(n)) out.push_back(std::move(n));
    }
    return out;
  }
  // All or nothing: one bad address fails the selection, even when earlier ones were accepted. The
  // result follows the order of the cleaned addresses.
  for (const std::string& ip : wanted) {
    Result<store::Node> n = st.clusters().GetNode(cluster_id, ip);
    if (!n) return Err(invalid("node " + ip + " not found"));
    if (!admitted(n->status)) {
      return Err(invalid("node " + ip + " status " + n->status + " is not allowed"));
    }
    out.push_back(std::move(*n));
  }
  return out;
}

Result<std::vector<fellwick::NodeTarget>> nodeTargetsFromStore(
    security::Secrets& secrets, const std::vector<store::Node>& nodes,
    const std::optional<fellwick::MaintenanceNode>& m) {
  std::vector<fellwick::NodeTarget> out;
  for (const store::Node& n : nodes) {
    fellwick::NodeTarget t;
    t.ip = n.ip;
    t.roles = n.roles.value_or(std::vector<std::string>{});
    if (isMaintenanceNode(n)) {
      // The node's row cannot stand in for the missing record, so the whole list fails rather than
      // leaving this node out.
      if (!m) return Err("maintenance node is not configured");
      // Takes the whole login from the record, with passwords in whatever form the caller passed
      // them; use maintenanceFromCluster to have them opened.
      t.ssh = m->ssh;
    } else {
      TRY_ASSIGN(t.ssh, storedLogin(secrets, n));
      t.xpu_mode = n.xpu_mode;
      t.xpu_type = n.xpu_type;
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<fellwick::NodeTarget> terminalTargetFromNode(security::Secrets& secrets,
                                                    const store::Node& n,
                                                    const fellwick::MaintenanceNode& m) {
  // A terminal never opens a node's own sudo password (the maintenance node
  // takes the maintenance login whole, which the row does not hold).
  store::Node row = n;
  // Cleared on the copy, before nodeTargetsFromStore would open it; the caller's row keeps its
  // password.
  row.sudo_password_encrypted.clear();
  TRY_ASSIGN(std::vector<fellwick::NodeTarget> targets, nodeTargetsFromStore(secrets, {row}, m));
  // One row in gives one target out, and an error has already returned, so front() exists.
  return std::move(targets.front());
}

Result<fellwick::NodeOptions> nodeOptionsFromStore(security::Secrets& secrets,
                                                   const std::vector<store::Node>& nodes) {
  fellwick::NodeOptions options;
  if (!nodes.empty()) {
    const store::Node& first = nodes.front();
    // The first node's login stands for all of them. sameNodeSSH tells whether the nodes really
    // share one.
    TRY_ASSIGN(options.ssh, storedLogin(secrets, first));
    options.xpu_mode = first.xpu_mode;
    options.xpu_type = first.xpu_type;
  }
  for (const store::Node& n : nodes) {
    if (!n.roles) continue;
    // A node is listed once for each matching role, so a master that is also etcd appears in both
    // lists. Other roles add nothing.
    for (const std::string& role : *n.roles) {
      if (role == kRoleMaster) {
        options.masters.push_back(n.ip);
      } else if (role == kRoleEtcd) {
        options.etcds.push_back(n.ip);
      } else if (role == kRoleWorker) {
        options.workers.push_back(n.ip);
        // Set only while still empty: with a first node that has no mode and workers with "" and
        // then "x", the result is "x". A mode on the first node wins even if it is no worker.
        if (options.xpu_mode.empty()) options.xpu_mode = n.xpu_mode;
        if (options.xpu_type.empty()) options.xpu_type = n.xpu_type;
      }
    }
  }
  return options;
}

bool sameNodeSSH(security::Secrets& secrets, const std::vector<store::Node>& nodes) {
  // Fewer than two nodes cannot differ, so no password is opened.
  if (nodes.size() < 2) return true;
  auto key = [](const fellwick::SSHOptions& s) {
    // The tuple holds references, so both logins must live until the comparison is done. It
    // compares the opened passwords, not the sealed texts.
    return std::tie(s.user, s.port, s.auth_type, s.password, s.sudo_password, s.private_key_path,
                    s.sudo);
  };
  Result<fellwick::SSHOptions> first = storedLogin(secrets, nodes.front());
  // A login that cannot be opened cannot be shown to be equal, so it counts as different and gives
  // no error.
  if (!first) return false;
  for (size_t i = 1; i < nodes.size(); ++i) {
    Result<fellwick::SSHOptions> other = storedLogin(secrets, nodes[i]);
    if (!other || key(*other) != key(*first)) return false;
  }
  return true;
}

}  // namespace tarsen::cluster
