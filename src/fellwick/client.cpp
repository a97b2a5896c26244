#include "fellwick/client.hpp"
#include "platform/strings.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cctype>
#include <utility>

namespace tarsen::fellwick {
namespace {

namespace json = boost::json;

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ---- JSON decoding helpers ----

// Finds `key` exactly, else ignoring ASCII case.
const json::value* findKey(const json::object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj) {
    std::string_view k = kv.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &kv.value();
  }
  return nullptr;
}

std::string_view jsonKind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

Error typeError(const json::value& v, std::string_view key, std::string_view want) {
  return Error{fmt::format("cannot unmarshal {} into field {} of type {}", jsonKind(v), key, want),
               ErrorKind::invalid};
}

class Decoder {
 public:
  explicit Decoder(const json::object& obj) : obj_(obj) {}

  void text(std::string_view key, std::string& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (!v->is_string()) return fail(typeError(*v, key, "string"));
    out = std::string(v->get_string());
  }
  void integer(std::string_view key, int64_t& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64()) {
      fail(Error{fmt::format("cannot unmarshal number {} into field {} of type int64",
                             v->get_uint64(), key),
                 ErrorKind::invalid});
    } else {
      fail(typeError(*v, key, "int64"));
    }
  }
  void boolean(std::string_view key, bool& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (!v->is_bool()) return fail(typeError(*v, key, "bool"));
    out = v->get_bool();
  }
  void list(std::string_view key, std::vector<std::string>& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (!v->is_array()) return fail(typeError(*v, key, "[]string"));
    std::vector<std::string> items;
    for (const auto& e : v->get_array()) {
      if (e.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!e.is_string()) return fail(typeError(e, key, "string"));
      items.emplace_back(e.get_string());
    }
    out = std::move(items);
  }
  template <class T>
  void record(std::string_view key, T& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (Status s = fromJSON(*v, out); !s) fail(wrap(key, s.error()));
  }

  Status status() const {
    if (error_) return Err(*error_);
    return Ok();
  }

 private:
  const json::value* find(std::string_view key) {
    if (error_) return nullptr;
    const json::value* v = findKey(obj_, key);
    if (v && v->is_null()) return nullptr;
    return v;
  }
  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }

  const json::object& obj_;
  std::optional<Error> error_;
};

Result<const json::object*> objectOf(const json::value& v, std::string_view type) {
  if (v.is_object()) return &v.get_object();
  return Err(fmt::format("cannot unmarshal {} into value of type {}", jsonKind(v), type),
             ErrorKind::invalid);
}

json::array stringArray(const std::vector<std::string>& items) {
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

void putIfSet(json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

}  // namespace

// ---- paths ----

std::string pathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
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
  if (out.empty()) return ".";
  return out;
}

std::string pathJoin(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return pathClean(b);
  if (b.empty()) return pathClean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return pathClean(joined);
}

std::string pathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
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
  c.installer_dir = std::string(kDefaultInstallerDir);
  return c;
}

Client Client::ForCluster(std::string_view name, std::optional<MaintenanceNode> node) const {
  Client c = *this;
  c.cluster_name = std::string(name);
  c.maintenance = std::move(node);
  return c;
}

Client Client::WithScripts(const std::map<std::string, std::string>& stored) const {
  Client c = *this;
  if (stored.empty()) {
    c.scripts.reset();
  } else {
    c.scripts = stored;
  }
  return c;
}

bool Client::hasMaintenanceHost() const { return maintenance && !IsBlank(maintenance->host); }

std::string Client::remoteInstallerDir() const {
  if (maintenance && !IsBlank(maintenance->installer_dir)) return maintenance->installer_dir;
  if (!IsBlank(installer_dir)) return installer_dir;
  return std::string(kDefaultInstallerDir);
}

std::string Client::remoteFellwickDir() const {
  if (maintenance && !IsBlank(maintenance->fellwick_dir)) return maintenance->fellwick_dir;
  return pathJoin(remoteInstallerDir(), "fellwick");
}

std::string Client::localInstallerDir() const {
  std::string_view trimmed = TrimASCIISpace(dir);
  if (trimmed.empty()) return "installer";
  std::string cleaned = pathClean(trimmed);
  if (pathBase(cleaned) != "fellwick") return cleaned;
  std::string parent = pathDir(cleaned);
  if (pathBase(parent) == "installer") return parent;
  if (pathExists("installer/fellwick")) return "installer";
  return parent;
}

// ---- JSON ----

json::value toJSON(const SSHOptions& v) {
  json::object o;
  o["ssh_user"] = v.user;
  o["ssh_port"] = v.port;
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
  TRY_ASSIGN(const json::object* obj, objectOf(value, "SSHOptions"));
  Decoder d(*obj);
  d.text("ssh_user", out.user);
  d.integer("ssh_port", out.port);
  d.text("password", out.password);
  d.text("private_key_path", out.private_key_path);
  d.boolean("sudo", out.sudo);
  d.text("sudo_password", out.sudo_password);
  d.text("auth_type", out.auth_type);
  return d.status();
}

Status fromJSON(const json::value& value, MaintenanceNode& out) {
  TRY_ASSIGN(const json::object* obj, objectOf(value, "MaintenanceNode"));
  Decoder d(*obj);
  d.text("host", out.host);
  d.record("ssh", out.ssh);
  d.text("access_mode", out.access_mode);
  d.text("resource_url", out.resource_url);
  d.text("installer_url", out.installer_url);
  d.text("resources_url", out.resources_url);
  d.text("kube_resources_base_url", out.kube_resources_base_url);
  d.text("installer_dir", out.installer_dir);
  d.text("fellwick_dir", out.fellwick_dir);
  return d.status();
}

Status fromJSON(const json::value& value, NodeOptions& out) {
  TRY_ASSIGN(const json::object* obj, objectOf(value, "NodeOptions"));
  Decoder d(*obj);
  d.list("masters", out.masters);
  d.list("etcds", out.etcds);
  d.list("workers", out.workers);
  d.text("xpu_mode", out.xpu_mode);
  d.text("xpu_type", out.xpu_type);
  d.record("ssh", out.ssh);
  return d.status();
}

Status fromJSON(const json::value& value, ClusterOptions& out) {
  TRY_ASSIGN(const json::object* obj, objectOf(value, "ClusterOptions"));
  Decoder d(*obj);
  d.list("masters", out.masters);
  d.list("etcds", out.etcds);
  d.list("workers", out.workers);
  d.text("service_cidr", out.service_cidr);
  d.text("cluster_cidr", out.cluster_cidr);
  d.text("port_range", out.port_range);
  d.integer("max_pods", out.max_pods);
  d.text("ntp_server", out.ntp_server);
  d.text("external_eip", out.external_eip);
  d.text("dns_domain", out.dns_domain);
  d.text("xpu_mode", out.xpu_mode);
  d.text("xpu_type", out.xpu_type);
  d.text("kubelet_root_data", out.kubelet_root_data);
  d.text("containerd_root_data", out.containerd_root_data);
  d.record("ssh", out.ssh);
  return d.status();
}

Status fromJSON(const json::value& value, ComponentOptions& out) {
  TRY_ASSIGN(const json::object* obj, objectOf(value, "ComponentOptions"));
  Decoder d(*obj);
  d.text("name", out.name);
  d.text("variant", out.variant);
  d.text("xpu_mode", out.xpu_mode);
  d.text("db_influx_conn", out.db_conn);
  d.text("db_influx_token", out.db_token);
  d.integer("server_port", out.server_port);
  d.text("db_data", out.db_data);
  d.boolean("install_db", out.install_db);
  d.text("kube_conn", out.kube_conn);
  d.integer("proxy_port", out.proxy_port);
  d.text("rdma_mode", out.rdma_mode);
  d.integer("hami_gpu_split", out.hami_gpu_split);
  d.integer("hami_mem_split", out.hami_mem_split);
  d.integer("minio_size", out.minio_size);
  d.text("minio_path", out.minio_path);
  return d.status();
}

Status fromJSON(const json::value& value, NodeStorageRepairOptions& out) {
  TRY_ASSIGN(const json::object* obj, objectOf(value, "NodeStorageRepairOptions"));
  Decoder d(*obj);
  d.list("devices", out.devices);
  return d.status();
}

}  // namespace tarsen::fellwick
