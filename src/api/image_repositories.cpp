// Image repository records: the opening under a repository's path, list,
// create, read, change and manual advance, and the shared rules that turn a
// request or a stored record into an install target, install options, a
// password and a registry address.
#include "api/image_repositories.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <vector>

#include "api/frame.hpp"
#include "api/maintenance.hpp"
#include "cluster/maintenance.hpp"
#include "config/config.hpp"
#include "fellwick/image_repo_query.hpp"
#include "images/image_repository_rules.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"
#include "security/secrets.hpp"
#include "store/clusters.hpp"
#include "store/image_repositories.hpp"
#include "store/projects.hpp"

namespace tarsen::api {

namespace {

// Returns an own copy, so the result does not depend on the text it was cut from.
std::string trimmedText(std::string_view s) { return std::string(TrimASCIISpace(s)); }

// Removes all slashes at the end, so "/data//" becomes "/data" and "/" becomes empty. Callers
// append "/solvane" to the result, which gives "/solvane" for the root and not "//solvane".
std::string withoutTrailingSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// True when a "/"-separated part of the raw text is "..": such a path names
// somewhere other than what it reads like, so it is refused rather than
// resolved.
bool hasDotDot(std::string_view path) {
  // Walks the parts between slashes. "/data/../etc" has the parts "", "data", ".." and "etc" and
  // is refused, while "/data/..x" passes because the whole part has to match. The last part ends
  // at the end of the text, and moving start one past it ends the loop.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Trimmed, so that a part written as ".. " is caught as well.
    if (TrimASCIISpace(path.substr(start, end - start)) == "..") return true;
    start = end + 1;
  }
  return false;
}

// A device path the scripts can take as it is: "/dev/" and then letters,
// digits and "._-+:@/" only, no "." or ".." part and no empty part.
bool validDevicePath(std::string_view device) {
  // Five characters are "/dev/" alone, which names no device.
  if (!device.starts_with("/dev/") || device.size() == 5) return false;
  for (char c : device) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '@' ||
                    c == '/';
    if (!ok) return false;
  }
  std::string_view rest = device.substr(5);
  size_t start = 0;
  // The comparison includes the end of the text so that a trailing slash is seen as an empty part:
  // for "/dev/sdb/" the rest is "sdb/", start reaches 4, and the empty part found there refuses
  // the path.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Blank means that no secret is stored and opens as empty text. A value that fails to decrypt is
// returned as an error, so it is not mistaken for a missing password.
Result<std::string> openSealed(security::Secrets& secrets, std::string_view sealed) {
  if (IsBlank(sealed)) return std::string();
  return secrets.decrypt(sealed);
}

// The config_json of a record: compact, keys sorted.
std::string imageRepositoryConfig(const store::Cluster& cluster,
                                  const store::ImageRepository& rec) {
  // A copy of these settings as they are when the draft is built, with the cluster's name and
  // status at that moment. No password goes in. Sorted keys give the same text for the same
  // values.
  json::object o{{"data_volume", rec.data_volume},           {"deploy_host", rec.deploy_host},
                 {"listen_host", rec.listen_host},           {"listen_port", rec.listen_port},
                 {"maintenance_host", rec.maintenance_host}, {"source_cluster", cluster.name},
                 {"source_cluster_status", cluster.status}};
  json::SortKeys(o);
  return json::Write(o);
}

// The login stored on a record, both passwords opened.
Result<fellwick::SSHOptions> storedRepositoryLogin(security::Secrets& secrets,
                                                   const store::ImageRepository& rec) {
  // The result holds both passwords in plain text. If either one cannot be opened, the error is
  // returned instead of a login with a gap in it.
  fellwick::SSHOptions ssh;
  ssh.user = rec.ssh_user;
  ssh.port = rec.ssh_port;
  ssh.private_key_path = rec.ssh_private_key_path;
  ssh.sudo = rec.sudo;
  ssh.auth_type = rec.auth_type;
  TRY_ASSIGN(ssh.password, openSealed(secrets, rec.ssh_password_encrypted));
  TRY_ASSIGN(ssh.sudo_password, openSealed(secrets, rec.sudo_password_encrypted));
  return ssh;
}

// Cluster, readiness and maintenance node: the first steps of both target
// rules.
Result<ImageServiceTarget> clusterTarget(store::Store& store, security::Secrets& secrets,
                                         int64_t project_id, int64_t cluster_id) {
  // An id left out of the request is 0 and is reported by name here instead of as a cluster that
  // was not found.
  if (cluster_id <= 0) return Err("cluster_id is required", ErrorKind::invalid);
  TRY_ASSIGN(store::Cluster cluster,
             store.clusters().GetClusterByIDInProject(project_id, cluster_id));
  // The steps work through the cluster's maintenance node, so a cluster that is not ready is
  // refused before its login is opened.
  if (!images::imageServiceClusterReady(cluster.status)) {
    return Err(
        fmt::format("cluster {} must be prepared before installing image service", cluster.name),
        ErrorKind::invalid);
  }
  TRY_ASSIGN(fellwick::MaintenanceNode m, cluster::maintenanceFromCluster(secrets, cluster));
  ImageServiceTarget t;
  t.target.ip = trimmedText(m.host);
  // The target starts out as the maintenance node itself, marked by this role. pointAtHost clears
  // the roles when it chooses another host, and both target rules read an empty list as "not the
  // maintenance node".
  t.target.roles = {std::string(kImageServiceRole)};
  t.target.ssh = m.ssh;
  t.cluster = std::move(cluster);
  // Moved last, because the host and the login above are copied out of it.
  t.maintenance = std::move(m);
  return t;
}

// Points the target at `host`. The maintenance host in any letter case is
// the maintenance node itself, reached with its own login under the spelling
// the steps compare with, so that no step hops from that node to itself.
Status pointAtHost(ImageServiceTarget& t, std::string_view raw_host) {
  const std::string host = trimmedText(raw_host);
  if (host.empty()) return Err("deployment host is required", ErrorKind::invalid);
  // The target is left as it was: with a maintenance host "node1", a request for "NODE1" keeps the
  // address "node1", the role and the node's login.
  if (EqualFoldASCII(host, TrimASCIISpace(t.maintenance.host))) return Ok();
  if (!cluster::validHost(host)) {
    return Err("deployment host must be an IP address or a DNS host name", ErrorKind::invalid);
  }
  t.target.ip = host;
  // Clearing the roles marks another host. The login is still the maintenance node's at this point
  // and stays so unless the caller puts a different one in its place.
  t.target.roles.clear();
  return Ok();
}

}  // namespace

// ---- request bodies ----

void imageServiceTargetRequest::readFields(json::FieldReader& f) {
  // The ssh value is kept raw at this stage, because finish has to tell an object from a missing
  // value before it converts it.
  f.Int("cluster_id", cluster_id)
      .Bool("use_maintenance_host", use_maintenance_host)
      .String("host", host)
      .Raw("ssh", ssh_raw);
}

// Must be called once after decoding and before ssh or has_ssh is read. A missing or null value
// leaves has_ssh false and is fine; any other value goes through the conversion, whose status is
// returned.
Status imageServiceTargetRequest::finish() {
  has_ssh = ssh_raw.is_object();
  if (ssh_raw.is_null()) return Ok();
  return fellwick::fromJSON(ssh_raw, ssh);
}

void imageServiceInstallRequest::readFields(json::FieldReader& f) {
  // The target fields are read first by the base type, so the same object can be handed to the
  // target rules and to the option rules.
  imageServiceTargetRequest::readFields(f);
  f.String("device", device)
      .String("mount_dir", mount_dir)
      .String("listen_host", listen_host)
      .Int("listen_port", listen_port)
      .String("admin_pass", admin_pass)
      .String("data_volume", data_volume)
      .Bool("format", format)
      .String("confirmation", confirmation);
}

void imageRepositoryRequest::readFields(json::FieldReader& f) {
  // Takes the same target fields as the install body but neither format nor confirmation: a record
  // stores settings, and formatting is decided anew with each install.
  imageServiceTargetRequest::readFields(f);
  f.String("name", name)
      .String("device", device)
      .String("mount_dir", mount_dir)
      .String("listen_host", listen_host)
      .Int("listen_port", listen_port)
      .String("admin_pass", admin_pass)
      .String("data_volume", data_volume);
}

// ---- install targets ----

namespace {

// The target rules; the public functions below give their errors one kind.
Result<ImageServiceTarget> targetFromRequest(Frame& f, store::Store& store,
                                             security::Secrets& secrets, const Request& r,
                                             const imageServiceTargetRequest& req) {
  TRY_ASSIGN(store::Project project, f.projectFromRequest(r));
  TRY_ASSIGN(ImageServiceTarget t, clusterTarget(store, secrets, project.id, req.cluster_id));
  // The target already is the maintenance node, so a host or login sent along with this flag is
  // ignored.
  if (req.use_maintenance_host) return t;
  TRY(pointAtHost(t, req.host));
  // A login from the request counts for another host only. Without a credential of its own, that
  // host is reached with the maintenance node's login, which the target still carries.
  if (t.target.roles.empty() && images::imageServiceHasCustomSSHCredential(req.ssh)) {
    // Normalized before it is validated, so the check sees the values the steps will use.
    fellwick::SSHOptions ssh = cluster::normalizeSSHOptions(req.ssh);
    TRY(cluster::validateSSHOptions(ssh));
    t.target.ssh = std::move(ssh);
  }
  return t;
}

Result<ImageServiceTarget> targetFromRepository(store::Store& store, security::Secrets& secrets,
                                                int64_t project_id,
                                                const store::ImageRepository& rec) {
  // Follows the same order as the rule for requests, with the host and login read from the record.
  TRY_ASSIGN(ImageServiceTarget t, clusterTarget(store, secrets, project_id, rec.cluster_id));
  if (rec.use_maintenance_host) return t;
  TRY(pointAtHost(t, rec.deploy_host));
  // Returning here leaves the stored passwords closed. A record that points at the maintenance
  // node therefore works even when its own login cannot be decrypted.
  if (!t.target.roles.empty()) return t;
  TRY_ASSIGN(fellwick::SSHOptions stored, storedRepositoryLogin(secrets, rec));
  fellwick::SSHOptions ssh = cluster::normalizeSSHOptions(std::move(stored));
  // Without a credential of its own the record falls back to the maintenance node's login, and the
  // stored user and port are not used.
  if (images::imageServiceHasCustomSSHCredential(ssh)) {
    TRY(cluster::validateSSHOptions(ssh));
    t.target.ssh = std::move(ssh);
  }
  return t;
}

// Replaces the kind of whatever error came back, a store lookup's included, and keeps its text. A
// resolved target passes through unchanged.
Result<ImageServiceTarget> withKind(Result<ImageServiceTarget> t, ErrorKind kind) {
  if (!t) t.error().kind = kind;
  return t;
}

}  // namespace

Result<ImageServiceTarget> imageServiceTargetFromRequest(Frame& f, store::Store& store,
                                                         security::Secrets& secrets,
                                                         const Request& r,
                                                         const imageServiceTargetRequest& req) {
  // What cannot be resolved here was named by the request, so the error counts as bad input.
  return withKind(targetFromRequest(f, store, secrets, r, req), ErrorKind::invalid);
}

Result<ImageServiceTarget> imageServiceTargetFromRepository(store::Store& store,
                                                            security::Secrets& secrets,
                                                            int64_t project_id,
                                                            const store::ImageRepository& rec) {
  // Nothing in the current request is wrong when a stored record no longer resolves, for example
  // because its cluster is not ready, so the kind differs from the one above.
  return withKind(targetFromRepository(store, secrets, project_id, rec),
                  ErrorKind::failed_precondition);
}

// ---- install options ----

Result<fellwick::ImageServiceInstallOptions> imageServiceInstallOptionsFromRequest(
    const imageServiceInstallRequest& req, const fellwick::NodeTarget& target,
    std::string_view default_admin_password) {
  // Lengths are checked before anything is derived from the texts. Device and listen_host are
  // measured trimmed, while the paths and the password are measured as sent.
  TRY(checkTextBounds({nameText("device", TrimUnicodeSpace(req.device)),
                       nameText("listen_host", TrimUnicodeSpace(req.listen_host)),
                       pathText("mount_dir", req.mount_dir),
                       pathText("data_volume", req.data_volume),
                       secretText("admin_pass", req.admin_pass)}));
  fellwick::ImageServiceInstallOptions o;
  o.mount_dir = images::cleanRemoteAbsPath(req.mount_dir, "/data");
  // Checks the raw text, because the cleaned path may no longer show that it had a ".." part.
  if (hasDotDot(req.mount_dir)) {
    return Err("mount_dir must not contain .. segments", ErrorKind::invalid);
  }
  if (o.mount_dir.empty() || HasASCIIControl(req.mount_dir)) {
    return Err("mount_dir must be an absolute path", ErrorKind::invalid);
  }
  o.device = trimmedText(req.device);
  // An empty device is accepted here. It becomes an error further down, when formatting is asked
  // for.
  if (!o.device.empty()) {
    if (!o.device.starts_with("/dev/")) {
      return Err("device must start with /dev/", ErrorKind::invalid);
    }
    if (!validDevicePath(o.device)) return Err("device path is invalid", ErrorKind::invalid);
  }
  o.listen_host = trimmedText(req.listen_host);
  // Without an address of its own the service listens on the address of the target host.
  if (o.listen_host.empty()) o.listen_host = trimmedText(target.ip);
  if (o.listen_host.empty()) return Err("listen_host is required", ErrorKind::invalid);
  if (HasASCIIControl(o.listen_host)) return Err("listen_host is invalid", ErrorKind::invalid);
  // 0 stands for a port that was not given and becomes the default. Other values must lie in 1 to
  // 65535, so -1 and 70000 are refused.
  o.listen_port = req.listen_port == 0 ? images::kDefaultRegistryPort : req.listen_port;
  if (o.listen_port < 1 || o.listen_port > 65535) {
    return Err("listen_port is invalid", ErrorKind::invalid);
  }
  // A host that gives no registry address (such as "10.0.0.5:abc") would
  // only be found out by the first copy to this repository.
  store::ImageRepository listening;
  // A scratch record that is never saved. It exists so that the same rule that later builds the
  // registry address can judge this host and port.
  listening.listen_host = o.listen_host;
  listening.listen_port = o.listen_port;
  if (images::imageRepositoryRegistry(listening).empty()) {
    return Err("listen_host is invalid", ErrorKind::invalid);
  }
  o.admin_pass = trimmedText(req.admin_pass);
  // A password of nothing but spaces counts as missing and gets the default.
  if (o.admin_pass.empty()) o.admin_pass = std::string(default_admin_password);
  // The default lies below the mount directory: "/data" gives "/data/solvane/data", and "/" gives
  // "/solvane/data".
  o.data_volume = images::cleanRemoteAbsPath(req.data_volume,
                                             withoutTrailingSlash(o.mount_dir) + "/solvane/data");
  if (hasDotDot(req.data_volume)) {
    return Err("data_volume must not contain .. segments", ErrorKind::invalid);
  }
  if (o.data_volume.empty() || HasASCIIControl(req.data_volume)) {
    return Err("data_volume must be an absolute path", ErrorKind::invalid);
  }
  if (req.format) {
    if (o.device.empty()) {
      return Err("device is required when format is enabled", ErrorKind::invalid);
    }
    // Formatting must be confirmed with the device spelled out, so a confirmation given for one
    // disk does not serve for another. For "/dev/sdb" the text has to be exactly "format
    // /dev/sdb"; it is not trimmed, and a capital letter is enough to refuse it.
    const std::string expected = "format " + o.device;
    if (req.confirmation != expected) {
      return Err("confirmation must be: " + expected, ErrorKind::invalid);
    }
  }
  o.format = req.format;
  return o;
}

// ---- the record from a request ----

Result<ImageRepositoryDraft> imageRepositoryFromRequest(
    Frame& f, store::Store& store, const config::Config& cfg, security::Secrets& secrets,
    const Request& r, const store::Project& project, imageRepositoryRequest req,
    const store::ImageRepository* existing) {
  // On a change, gaps in the request are filled from the stored record first, so the rules below
  // see a complete target. The request is taken by value because it is edited here.
  if (existing != nullptr) {
    if (req.cluster_id == 0) req.cluster_id = existing->cluster_id;
    if (IsBlank(req.name)) req.name = existing->name;
    if (IsBlank(req.host) && !req.use_maintenance_host) req.host = existing->deploy_host;
    if (!req.has_ssh) {
      // A change that names no login keeps the stored one whole.
      TRY_ASSIGN(req.ssh, storedRepositoryLogin(secrets, *existing));
    } else {
      // A blank password inside a sent login means "keep the stored one". The view tells clients
      // only whether a login password is set, so a client that changes the user name has no
      // password to send back.
      if (IsBlank(req.ssh.password)) {
        TRY_ASSIGN(req.ssh.password, openSealed(secrets, existing->ssh_password_encrypted));
      }
      if (IsBlank(req.ssh.sudo_password)) {
        TRY_ASSIGN(req.ssh.sudo_password, openSealed(secrets, existing->sudo_password_encrypted));
      }
    }
  }
  TRY(checkTextBounds({nameText("image repository name", TrimUnicodeSpace(req.name))}));
  TRY_ASSIGN(ImageServiceTarget t, imageServiceTargetFromRequest(f, store, secrets, r, req));
  // The target rules find the project from the request on their own. This comparison makes sure
  // the cluster belongs to the project the record is filed under.
  if (t.cluster.project_id != project.id) return Err(store::ErrNotFound);

  std::string admin_pass = trimmedText(req.admin_pass);
  // The password is chosen in order: the request's, then the stored one, then the default that the
  // option rules fill in.
  if (admin_pass.empty() && existing != nullptr) {
    TRY_ASSIGN(admin_pass, openSealed(secrets, existing->admin_pass_encrypted));
  }
  imageServiceInstallRequest opts;
  opts.device = req.device;
  opts.mount_dir = req.mount_dir;
  opts.listen_host = req.listen_host;
  opts.listen_port = req.listen_port;
  opts.admin_pass = admin_pass;
  opts.data_volume = req.data_volume;
  // Settings are validated when the record is saved, not just when it is installed. Format stays
  // false in opts, so no confirmation is asked for.
  TRY_ASSIGN(fellwick::ImageServiceInstallOptions o,
             imageServiceInstallOptionsFromRequest(opts, t.target, defaultAdminPassword(cfg)));
  // Still empty means that neither the request nor the record had a password. The default is taken
  // over so that it is stored with the record.
  if (admin_pass.empty()) admin_pass = o.admin_pass;

  store::ImageRepository rec;
  rec.id = existing != nullptr ? existing->id : 0;
  rec.project_id = project.id;
  rec.cluster_id = t.cluster.id;
  // Keeps the spelling of the request, even where the target uses the maintenance node's own
  // spelling for the same host.
  const std::string deploy_host =
      req.use_maintenance_host ? trimmedText(t.maintenance.host) : trimmedText(req.host);
  rec.name = trimmedText(req.name);
  if (rec.name.empty()) rec.name = "Harbor " + deploy_host;
  // A change keeps the stored status. A new record, or one whose status is blank, starts as a
  // draft.
  rec.status = existing != nullptr && !IsBlank(existing->status) ? existing->status
                                                                 : std::string(kRepoStatusDraft);
  rec.maintenance_host = trimmedText(t.maintenance.host);
  rec.installer_dir = IsBlank(t.maintenance.installer_dir)
                          ? std::string(fellwick::kDefaultInstallerDir)
                          : trimmedText(t.maintenance.installer_dir);
  rec.deploy_host = deploy_host;
  rec.use_maintenance_host = req.use_maintenance_host;
  // This is the login the target rules settled on. For the maintenance node, or a host without a
  // credential of its own, the maintenance node's login is copied into the record.
  const fellwick::SSHOptions& ssh = t.target.ssh;
  rec.ssh_user = IsBlank(ssh.user) ? "root" : ssh.user;
  rec.ssh_port = ssh.port == 0 ? 22 : static_cast<int>(ssh.port);
  rec.auth_type = IsBlank(ssh.auth_type) ? std::string(cluster::kAuthPassword) : ssh.auth_type;
  // Passwords are sealed again on each save, including those that were opened from the existing
  // record above.
  TRY_ASSIGN(rec.ssh_password_encrypted, secrets.encrypt(ssh.password));
  TRY_ASSIGN(rec.sudo_password_encrypted, secrets.encrypt(ssh.sudo_password));
  rec.ssh_private_key_path = ssh.private_key_path;
  rec.sudo = ssh.sudo;
  rec.listen_host = o.listen_host;
  rec.listen_port = static_cast<int>(o.listen_port);
  TRY_ASSIGN(rec.admin_pass_encrypted, secrets.encrypt(admin_pass));
  rec.device = o.device;
  rec.mount_dir = o.mount_dir;
  rec.data_volume = o.data_volume;
  rec.solvane_dir = withoutTrailingSlash(o.mount_dir) + "/solvane";
  // Has to follow the assignments above, since it reads the hosts, port and data volume from rec.
  rec.config_json = imageRepositoryConfig(t.cluster, rec);
  if (existing != nullptr) rec.installed_at = existing->installed_at;
  // Nothing has been written yet; saving the draft is up to the caller.
  return ImageRepositoryDraft{std::move(rec), std::move(t)};
}

// ---- the administrator password ----

std::string defaultAdminPassword(const config::Config& cfg) {
  // A configured value of nothing but spaces counts as unset and gives way to the built-in
  // default.
  std::string_view configured = TrimASCIISpace(cfg.image_service_admin_password);
  return std::string(configured.empty() ? config::kDefaultImageServiceAdminPassword : configured);
}

Result<store::ImageRepository> ensureImageRepositoryAdminPassword(store::Store& store,
                                                                  security::Secrets& secrets,
                                                                  store::ImageRepository rec,
                                                                  std::string_view password) {
  const std::string pw = trimmedText(password);
  // With no password to offer there is nothing to fill in, and the record goes back as it came.
  if (pw.empty()) return rec;
  TRY_ASSIGN(std::string current, openSealed(secrets, rec.admin_pass_encrypted));
  // A password that is already stored wins over the one passed in, so calling this again changes
  // nothing.
  if (!IsBlank(current)) return rec;
  TRY_ASSIGN(rec.admin_pass_encrypted, secrets.encrypt(pw));
  // Written only while the stored status is still the one in rec. A caller must expect a conflict
  // error when it has moved; the install reads the record again and retries.
  return store.imageRepositories().UpdateImageRepositoryIfStatus(rec, rec.status);
}

Result<AdminPasswordForCopy> imageRepositoryAdminPasswordForCopy(store::Store& store,
                                                                 const config::Config& cfg,
                                                                 security::Secrets& secrets,
                                                                 store::ImageRepository rec) {
  TRY_ASSIGN(std::string pw, openSealed(secrets, rec.admin_pass_encrypted));
  // Only an installed record gets the default filled in. For others a blank password is returned,
  // and the caller has to check for it.
  if (IsBlank(pw) && images::imageRepositoryInstalled(rec.status)) {
    TRY_ASSIGN(rec, ensureImageRepositoryAdminPassword(store, secrets, std::move(rec),
                                                       defaultAdminPassword(cfg)));
    // Opened again from the returned record, so the password handed out is the one stored there.
    TRY_ASSIGN(pw, openSealed(secrets, rec.admin_pass_encrypted));
  }
  return AdminPasswordForCopy{std::move(pw), std::move(rec)};
}

// ---- the view ----

json::value imageRepositoryPayload(store::Store& store, int64_t project_id,
                                   const store::ImageRepository& rec) {
  std::string cluster_name;
  // A cluster that cannot be read does not fail the view: its name is left empty and the rest of
  // the record is still shown.
  if (Result<store::Cluster> c =
          store.clusters().GetClusterByIDInProject(project_id, rec.cluster_id)) {
    cluster_name = c->name;
  }
  const bool installed = images::imageRepositoryInstalled(rec.status);
  // Passwords do not appear here; flags say whether the login and administrator passwords are set.
  // The keys installed and locked carry the same value, as an installed record is the one that can
  // no longer be changed.
  json::object o{
      {"id", rec.id},
      {"project_id", rec.project_id},
      {"cluster_id", rec.cluster_id},
      {"cluster_name", cluster_name},
      {"name", rec.name},
      {"status", rec.status},
      {"installed", installed},
      {"locked", installed},
      {"maintenance_host", rec.maintenance_host},
      {"installer_dir", rec.installer_dir},
      {"deploy_host", rec.deploy_host},
      {"use_maintenance_host", rec.use_maintenance_host},
      {"ssh_user", rec.ssh_user},
      {"ssh_port", rec.ssh_port},
      {"auth_type", rec.auth_type},
      {"ssh_private_key_path", rec.ssh_private_key_path},
      {"sudo", rec.sudo},
      {"ssh_password_set", !IsBlank(rec.ssh_password_encrypted)},
      {"has_admin_password", !IsBlank(rec.admin_pass_encrypted)},
      {"listen_host", rec.listen_host},
      {"listen_port", rec.listen_port},
      {"device", rec.device},
      {"mount_dir", rec.mount_dir},
      {"data_volume", rec.data_volume},
      {"solvane_dir", rec.solvane_dir},
      {"config_json", rec.config_json},
      {"service_command", IsBlank(rec.solvane_dir)
                              ? ""
                              : fellwick::imageServiceServicesDisplayCommand(rec.solvane_dir)},
      {"created_at", FormatRFC3339(rec.created_at)},
      {"updated_at", FormatRFC3339(rec.updated_at)},
  };
  // The key is present either way, with null for a record that has no install time.
  if (rec.installed_at) {
    o["installed_at"] = FormatRFC3339(*rec.installed_at);
  } else {
    o["installed_at"] = nullptr;
  }
  json::SortKeys(o);
  return o;
}

// ---- handlers ----

namespace {

// Decodes a body and its ssh object; false after answering 400.
template <class T>
bool decodeImageRequest(ResponseWriter& w, const Request& r, T& req) {
  // decode answers by itself when it fails, while an error of finish is answered here. Callers
  // return on false without writing anything.
  if (!decode(w, r, req)) return false;
  if (Status st = req.finish(); !st) {
    writeErrorText(w, 400, "invalid json: " + st.error().text());
    return false;
  }
  return true;
}

void listRepositories(Frame& f, store::Store& store, ResponseWriter& w, const Request& r) {
  // No role is named, so reading the list does not ask for an administrator as creating does.
  if (!f.require(w, r)) return;
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  Result<std::vector<store::ImageRepository>> list =
      store.imageRepositories().ListImageRepositories(project->id);
  if (!list) return writeError(w, list.error());
  // A project without repositories gives an empty array and not null.
  json::array out;
  for (const store::ImageRepository& rec : *list) {
    out.push_back(imageRepositoryPayload(store, project->id, rec));
  }
  writeJSON(w, 200, out);
}

void createRepository(Frame& f, store::Store& store, const config::Config& cfg,
                      security::Secrets& secrets, ResponseWriter& w, const Request& r) {
  if (!f.require(w, r, store::kRoleAdmin)) return;
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  imageRepositoryRequest req;
  if (!decodeImageRequest(w, r, req)) return;
  // The null pointer says there is no stored record: nothing is filled in from one, and the draft
  // gets id 0 and the draft status.
  Result<ImageRepositoryDraft> draft =
      imageRepositoryFromRequest(f, store, cfg, secrets, r, *project, std::move(req), nullptr);
  if (!draft) return writeError(w, 400, draft.error());
  Result<store::ImageRepository> saved =
      store.imageRepositories().SaveImageRepository(draft->record);
  if (!saved) return writeError(w, saved.error());
  // The view is built from the record the store returned, not from the draft, so it shows the id
  // given on saving.
  writeJSON(w, 201, imageRepositoryPayload(store, project->id, *saved));
}

}  // namespace

void handleImageServiceRepositories(Frame& f, store::Store& store, const config::Config& cfg,
                                    security::Secrets& secrets, ResponseWriter& w,
                                    const Request& r) {
  // The role is checked inside each branch, because listing and creating ask for different ones.
  if (r.method == "GET") return listRepositories(f, store, w, r);
  if (r.method == "POST") return createRepository(f, store, cfg, secrets, w, r);
  methodNotAllowed(w);
}

// Splits the path below the prefix into the record id and the rest of the route. Slashes at both
// ends are dropped, so "/12/install/" is read as "12" and "install". Nullopt means that the
// request has been answered already.
Opened<RepositoryScope> handleImageServiceRepository(ResponseWriter& w, const Request& r) {
  std::string_view rest = subtreeRest(r.path, kImageRepositoriesPrefix);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::vector<PathPart> parts = rawParts(rest);
  // A path with no id after the prefix names no record and is answered as a wrong method.
  if (parts[0]->empty()) {
    methodNotAllowed(w);
    return std::nullopt;
  }
  Result<int64_t> id = parseInt64(*parts[0]);
  if (!id) {
    writeErrorText(w, 400, "invalid repository id");
    return std::nullopt;
  }
  // The id is only parsed here. Whether such a record exists is for the chosen handler to find
  // out, after its own role check.
  return SubtreeOpening<RepositoryScope>{matchSubtree(imageRepositoryRoutes(), parts),
                                         RepositoryScope{*id}};
}

void handleImageServiceRepositoryRecord(Frame& f, store::Store& store, const config::Config& cfg,
                                        security::Secrets& secrets, ResponseWriter& w,
                                        const Request& r, const RepositoryScope& scope) {
  // Unlike the record operations that ask for the role first, the method comes first here, because
  // it decides which role is needed.
  if (r.method != "GET" && r.method != "PATCH") return methodNotAllowed(w);
  const bool change = r.method == "PATCH";
  if (!f.require(w, r, change ? store::kRoleAdmin : "")) return;
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  Result<store::ImageRepository> rec =
      store.imageRepositories().GetImageRepository(project->id, scope.id);
  if (!rec) return writeError(w, 404, rec.error());
  if (!change) return writeJSON(w, 200, imageRepositoryPayload(store, project->id, *rec));

  if (images::imageRepositoryInstalled(rec->status)) {
    return writeErrorText(w, 409, "installed image repository cannot be modified");
  }
  // The install steps read the stored settings while they run.
  if (EqualFoldASCII(TrimASCIISpace(rec->status), kRepoStatusInstalling)) {
    return writeErrorText(w, 409, "image repository is installing and cannot be modified");
  }
  imageRepositoryRequest req;
  if (!decodeImageRequest(w, r, req)) return;
  Result<ImageRepositoryDraft> draft =
      imageRepositoryFromRequest(f, store, cfg, secrets, r, *project, std::move(req), &*rec);
  if (!draft) return writeError(w, 400, draft.error());
  // A change of settings must not move the status. The builder turns a blank status into draft, so
  // the value that was read is put back, and it is also the one the update compares with.
  draft->record.id = rec->id;
  draft->record.status = rec->status;
  draft->record.installed_at = rec->installed_at;
  // The write happens only if the status is still the one read. An install that claimed the record
  // after the checks above therefore keeps its settings, and this request gets 409.
  Result<store::ImageRepository> saved =
      store.imageRepositories().UpdateImageRepositoryIfStatus(draft->record, rec->status);
  if (!saved) {
    if (saved.error().kind == ErrorKind::conflict) {
      return writeErrorText(w, 409, "image repository status changed; reload and try again");
    }
    return writeError(w, saved.error());
  }
  writeJSON(w, 200, imageRepositoryPayload(store, project->id, *saved));
}

void handleImageServiceRepositoryAdvanceStatus(Frame& f, store::Store& store, ResponseWriter& w,
                                               const Request& r, const RepositoryScope& scope) {
  const int64_t id = scope.id;
  if (!f.require(w, r, store::kRoleAdmin)) return;
  if (r.method != "POST") return methodNotAllowed(w);
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  Result<store::ImageRepository> rec =
      store.imageRepositories().GetImageRepository(project->id, id);
  if (!rec) return writeError(w, 404, rec.error());
  // Nullopt means that the current status has no next step by hand.
  std::optional<std::string> next = images::imageRepositoryManualNextStatus(rec->status);
  if (!next) return writeErrorText(w, 409, "image repository status cannot be advanced manually");
  // Swaps from the status that was read, so when two requests advance the same record at once, the
  // later one finds it moved and gets 409 instead of skipping a step.
  Result<bool> moved = store.imageRepositories().SwapImageRepositoryStatus(
      project->id, id, rec->status, *next, NowUTC());
  if (!moved) return writeError(w, moved.error());
  if (!*moved) {
    return writeErrorText(w, 409, "image repository status cannot be advanced manually");
  }
  // The swap reports just whether it happened, so the record is read again to show its new status
  // and times.
  Result<store::ImageRepository> updated =
      store.imageRepositories().GetImageRepository(project->id, id);
  if (!updated) return writeError(w, updated.error());
  writeJSON(w, 200, imageRepositoryPayload(store, project->id, *updated));
}

}  // namespace tarsen::api
