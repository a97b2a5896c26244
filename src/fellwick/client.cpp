/*
 * Holds the installer client's value-style construction, the choice of its local and remote
 * directories, the slash-path helpers behind that choice, and the JSON conversion of the option
 * records. A client starts local from New, and ForCluster and WithScripts return altered copies,
 * leaving the original untouched. The directory methods work through fallbacks from the
 * maintenance node's settings down to built-in ones. Each toJSON has a matching fromJSON, and the
 * two must agree on key names, because records written by one are read back by the other.
 */
#include "fellwick/client.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <utility>

#include "platform/json.hpp"
#include "platform/strings.hpp"

namespace tarsen::fellwick {
namespace {

// Follows symbolic links and treats a failed stat, even one caused by missing permissions, as
// absence. A relative path is resolved against the process's working directory.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Option records are read by the driver's rules: a key matches as spelled,
// else without regard to ASCII case, and the first mismatch ends the read.
json::FieldReader optionsReader(const json::value& v, std::string_view type) {
  return json::FieldReader(v, type, json::kDriverRules);
}

// Gives Record one unambiguous function for nested logins, since fromJSON itself is an overloaded
// name.
Status readSSH(const json::value& v, SSHOptions& out) { return fromJSON(v, out); }

// An empty list becomes [] rather than null, so the key still holds an array.
json::array stringArray(const std::vector<std::string>& items) {
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// A key left out here reads back as the empty string only if the target record is fresh, because
// reading leaves the fields of absent keys alone.
void putIfSet(json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

}  // namespace

// ---- paths ----

std::string pathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // The parts are views into the caller's text, so nothing is copied until the result is assembled
  // at the end.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    // Steps past the slash. After the last element j equals the size, so i ends one beyond it and
    // the loop stops.
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the named element before it. With none left, a rooted path drops it, since
      // nothing lies above "/", while a relative path keeps it: "/a/../../b" gives "/b", but
      // "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Reached when a relative path cancels out completely, as "a/.." does.
  if (out.empty()) return ".";
  return out;
}

std::string pathJoin(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return pathClean(b);
  if (b.empty()) return pathClean(a);
  // A leading slash in b does not restart the path: "/opt" with "/x" gives "/opt/x". A ".." in b
  // can still climb out of a: "/opt/a" with "../b" gives "/opt/b".
  std::string joined(a);
  joined += '/';
  joined += b;
  return pathClean(joined);
}

std::string pathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/a" yields "/" and not ".". A trailing slash counts as
  // an empty last element, so "a/b/" yields "a/b"; clean the path first to get the real parent.
  return pathClean(path.substr(0, slash + 1));
}

std::string pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// ---- construction, copies, directories ----

Client New(std::string_view dir, std::string_view cluster_name) {
  Client c;
  c.dir = std::string(dir);
  c.cluster_name = std::string(cluster_name);
  // Maintenance and scripts stay absent, so the new client works locally until ForCluster supplies
  // a node.
  c.installer_dir = std::string(kDefaultInstallerDir);
  return c;
}

// Everything else, including the stored scripts, is carried over. Passing no node removes the one
// this client had.
Client Client::ForCluster(std::string_view name, std::optional<MaintenanceNode> node) const {
  Client c = *this;
  c.cluster_name = std::string(name);
  c.maintenance = std::move(node);
  return c;
}

Client Client::WithScripts(const std::map<std::string, std::string>& stored) const {
  Client c = *this;
  if (stored.empty()) {
    // The copy may have inherited scripts from this client, so an empty map has to clear them
    // explicitly.
    c.scripts.reset();
  } else {
    c.scripts = stored;
  }
  return c;
}

bool Client::hasMaintenanceHost() const { return maintenance && !IsBlank(maintenance->host); }

std::string Client::remoteInstallerDir() const {
  // Blankness is only tested, so the chosen text comes back untrimmed and uncleaned. The node's
  // directory counts even when its host is blank.
  if (maintenance && !IsBlank(maintenance->installer_dir)) return maintenance->installer_dir;
  if (!IsBlank(installer_dir)) return installer_dir;
  return std::string(kDefaultInstallerDir);
}

std::string Client::remoteFellwickDir() const {
  if (maintenance && !IsBlank(maintenance->fellwick_dir)) return maintenance->fellwick_dir;
  // An installer directory set on the node carries through here: "/srv/inst/" gives
  // "/srv/inst/fellwick".
  return pathJoin(remoteInstallerDir(), "fellwick");
}

std::string Client::localInstallerDir() const {
  std::string_view trimmed = TrimASCIISpace(dir);
  if (trimmed.empty()) return "installer";
  std::string cleaned = pathClean(trimmed);
  // A directory not named "fellwick" is taken as the installer directory itself, so "/srv/tools/"
  // gives "/srv/tools".
  if (pathBase(cleaned) != "fellwick") return cleaned;
  std::string parent = pathDir(cleaned);
  // "/srv/installer/fellwick" gives "/srv/installer". For a parent with another name, as with
  // "/opt/fellwick", an installer/fellwick under the working directory wins, and otherwise "/opt"
  // is returned, so the result can depend on where the process was started.
  if (pathBase(parent) == "installer") return parent;
  if (pathExists("installer/fellwick")) return "installer";
  return parent;
}

// ---- JSON ----

json::value toJSON(const SSHOptions& v) {
  json::object o;
  o["ssh_user"] = v.user;
  o["ssh_port"] = v.port;
  // Passwords that are set are written as plain text, so handle the result as a secret.
  putIfSet(o, "password", v.password);
  putIfSet(o, "private_key_path", v.private_key_path);
  o["sudo"] = v.sudo;
  putIfSet(o, "sudo_password", v.sudo_password);
  putIfSet(o, "auth_type", v.auth_type);
  return o;
}

json::value toJSON(const MaintenanceNode& v) {
  json::object o;
  o["host"] = v.host;
  // The nested login is always written, even with default values; only its own empty text keys are
  // dropped.
  o["ssh"] = toJSON(v.ssh);
  o["access_mode"] = v.access_mode;
  putIfSet(o, "resource_url", v.resource_url);
  putIfSet(o, "installer_url", v.installer_url);
  putIfSet(o, "resources_url", v.resources_url);
  putIfSet(o, "kube_resources_base_url", v.kube_resources_base_url);
  putIfSet(o, "installer_dir", v.installer_dir);
  putIfSet(o, "fellwick_dir", v.fellwick_dir);
  return o;
}

json::value toJSON(const NodeOptions& v) {
  json::object o;
  o["masters"] = stringArray(v.masters);
  o["etcds"] = stringArray(v.etcds);
  o["workers"] = stringArray(v.workers);
  o["xpu_mode"] = v.xpu_mode;
  o["xpu_type"] = v.xpu_type;
  o["ssh"] = toJSON(v.ssh);
  return o;
}

json::value toJSON(const ClusterOptions& v) {
  json::object o;
  o["masters"] = stringArray(v.masters);
  o["etcds"] = stringArray(v.etcds);
  o["workers"] = stringArray(v.workers);
  o["service_cidr"] = v.service_cidr;
  o["cluster_cidr"] = v.cluster_cidr;
  o["port_range"] = v.port_range;
  o["max_pods"] = v.max_pods;
  o["ntp_server"] = v.ntp_server;
  o["external_eip"] = v.external_eip;
  o["dns_domain"] = v.dns_domain;
  o["xpu_mode"] = v.xpu_mode;
  o["xpu_type"] = v.xpu_type;
  o["kubelet_root_data"] = v.kubelet_root_data;
  o["containerd_root_data"] = v.containerd_root_data;
  o["ssh"] = toJSON(v.ssh);
  return o;
}

json::value toJSON(const ComponentOptions& v) {
  json::object o;
  o["name"] = v.name;
  o["variant"] = v.variant;
  o["xpu_mode"] = v.xpu_mode;
  // The key differs from the field name here and for the token below; fromJSON for this record
  // must use the same spelling.
  o["db_influx_conn"] = v.db_conn;
  o["db_influx_token"] = v.db_token;
  o["server_port"] = v.server_port;
  o["db_data"] = v.db_data;
  o["install_db"] = v.install_db;
  o["kube_conn"] = v.kube_conn;
  o["proxy_port"] = v.proxy_port;
  o["rdma_mode"] = v.rdma_mode;
  o["hami_gpu_split"] = v.hami_gpu_split;
  o["hami_mem_split"] = v.hami_mem_split;
  o["minio_size"] = v.minio_size;
  o["minio_path"] = v.minio_path;
  return o;
}

json::value toJSON(const NodeStorageRepairOptions& v) {
  json::object o;
  o["devices"] = stringArray(v.devices);
  return o;
}

Status fromJSON(const json::value& value, SSHOptions& out) {
  json::FieldReader r = optionsReader(value, "SSHOptions");
  // The chain's order decides which error is reported: if ssh_port and sudo both have the wrong
  // type, the port is named. The reader writes straight into out, so after a failure some earlier
  // fields may already have changed.
  r.String("ssh_user", out.user)
      .Int("ssh_port", out.port)
      .String("password", out.password)
      .String("private_key_path", out.private_key_path)
      .Bool("sudo", out.sudo)
      .String("sudo_password", out.sudo_password)
      .String("auth_type", out.auth_type);
  return r.status();
}

Status fromJSON(const json::value& value, MaintenanceNode& out) {
  json::FieldReader r = optionsReader(value, "MaintenanceNode");
  r.String("host", out.host)
      .Record("ssh", out.ssh, readSSH)
      .String("access_mode", out.access_mode)
      .String("resource_url", out.resource_url)
      .String("installer_url", out.installer_url)
      .String("resources_url", out.resources_url)
      .String("kube_resources_base_url", out.kube_resources_base_url)
      .String("installer_dir", out.installer_dir)
      .String("fellwick_dir", out.fellwick_dir);
  return r.status();
}

Status fromJSON(const json::value& value, NodeOptions& out) {
  json::FieldReader r = optionsReader(value, "NodeOptions");
  r.Strings("masters", out.masters)
      .Strings("etcds", out.etcds)
      .Strings("workers", out.workers)
      .String("xpu_mode", out.xpu_mode)
      .String("xpu_type", out.xpu_type)
      .Record("ssh", out.ssh, readSSH);
  return r.status();
}

Status fromJSON(const json::value& value, ClusterOptions& out) {
  json::FieldReader r = optionsReader(value, "ClusterOptions");
  // Adds no check of its own on ranges or empty lists, so a good status says nothing about whether
  // max_pods or the node sets make sense.
  r.Strings("masters", out.masters)
      .Strings("etcds", out.etcds)
      .Strings("workers", out.workers)
      .String("service_cidr", out.service_cidr)
      .String("cluster_cidr", out.cluster_cidr)
      .String("port_range", out.port_range)
      .Int("max_pods", out.max_pods)
      .String("ntp_server", out.ntp_server)
      .String("external_eip", out.external_eip)
      .String("dns_domain", out.dns_domain)
      .String("xpu_mode", out.xpu_mode)
      .String("xpu_type", out.xpu_type)
      .String("kubelet_root_data", out.kubelet_root_data)
      .String("containerd_root_data", out.containerd_root_data)
      .Record("ssh", out.ssh, readSSH);
  return r.status();
}

Status fromJSON(const json::value& value, ComponentOptions& out) {
  json::FieldReader r = optionsReader(value, "ComponentOptions");
  r.String("name", out.name)
      .String("variant", out.variant)
      .String("xpu_mode", out.xpu_mode)
      .String("db_influx_conn", out.db_conn)
      .String("db_influx_token", out.db_token)
      .Int("server_port", out.server_port)
      .String("db_data", out.db_data)
      .Bool("install_db", out.install_db)
      .String("kube_conn", out.kube_conn)
      .Int("proxy_port", out.proxy_port)
      .String("rdma_mode", out.rdma_mode)
      .Int("hami_gpu_split", out.hami_gpu_split)
      .Int("hami_mem_split", out.hami_mem_split)
      .Int("minio_size", out.minio_size)
      .String("minio_path", out.minio_path);
  return r.status();
}

Status fromJSON(const json::value& value, NodeStorageRepairOptions& out) {
  json::FieldReader r = optionsReader(value, "NodeStorageRepairOptions");
  // An object without devices still succeeds and keeps the list passed in, so success does not
  // prove that a device was named.
  r.Strings("devices", out.devices);
  return r.status();
}

}  // namespace tarsen::fellwick
