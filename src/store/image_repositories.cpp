/*
 * Stores image repository records in SQLite and turns successful install tasks of an older kind
 * into such records. Reads go through a Reader and one shared column list, whose order the row
 * scanner follows. Inserts and full updates meet in one save routine that fills defaults, writes
 * and re-reads the row, while the two status-only writes run their own UPDATE. Writing methods
 * resolve the project id before they touch a row, since the plain reads use it as given. The
 * import reads finished tasks, builds a record from the command text and the cluster's maintenance
 * settings, skips one already stored, picks a free name and saves through that same routine.
 */
#include "store/image_repositories.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/json.hpp>
#include <cmath>

#include "platform/strings.hpp"
#include "store/image_repository_status_words.hpp"
#include "store/internal/store_parts.hpp"
#include "store/internal/text.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tarsen::store {

using internal::Reader;
using internal::WriterLock;

namespace json = boost::json;

namespace {

// The order here is a contract with scanImageRepository, which reads the columns one after another
// without naming them. A column added or moved in one place must be added or moved at the same
// position in the other, or values land in the wrong fields.
constexpr std::string_view kRepositoryColumns =
    "id, project_id, cluster_id, name, status, maintenance_host, installer_dir, deploy_host, "
    "use_maintenance_host, ssh_user, ssh_port, auth_type, ssh_password_encrypted, "
    "sudo_password_encrypted, ssh_private_key_path, sudo, listen_host, listen_port, "
    "admin_pass_encrypted, device, mount_dir, data_volume, solvane_dir, config_json, created_at, "
    "updated_at, installed_at";

constexpr std::string_view kLegacyInstallTaskType = "install-image-service";
// The trailing space is part of the marker, so what follows it in the command text starts directly
// with the host name.
constexpr std::string_view kLegacyStorageStepMarker = "Prepare image service storage ";
// Used both for imported tasks and for records saved with port 0, so the two paths agree on the
// default.
constexpr int kDefaultListenPort = 8090;
constexpr int kDefaultSSHPort = 22;

// Each call on the Row takes the next column, so these statements must stay in the order of
// kRepositoryColumns. A time that cannot be read fails the whole scan instead of leaving a default
// in the record.
Result<ImageRepository> scanImageRepository(const Stmt& s) {
  Row r(s);
  ImageRepository x;
  x.id = r.int64();
  x.project_id = r.int64();
  x.cluster_id = r.int64();
  x.name = r.text();
  x.status = r.text();
  x.maintenance_host = r.text();
  x.installer_dir = r.text();
  x.deploy_host = r.text();
  x.use_maintenance_host = r.boolean();
  x.ssh_user = r.text();
  x.ssh_port = r.int32();
  x.auth_type = r.text();
  x.ssh_password_encrypted = r.text();
  x.sudo_password_encrypted = r.text();
  x.ssh_private_key_path = r.text();
  x.sudo = r.boolean();
  x.listen_host = r.text();
  x.listen_port = r.int32();
  x.admin_pass_encrypted = r.text();
  x.device = r.text();
  x.mount_dir = r.text();
  x.data_volume = r.text();
  x.solvane_dir = r.text();
  x.config_json = r.text();
  TRY_ASSIGN(x.created_at, r.time());
  TRY_ASSIGN(x.updated_at, r.time());
  TRY_ASSIGN(x.installed_at, r.optTime());
  return x;
}

// Digits only, no sign, within int64; nullopt otherwise.
std::optional<int64_t> parseDigits(std::string_view s) {
  // Empty text is no number rather than 0, which lets legacyMaintenanceSSHNumber go on to its next
  // key when a setting is an empty string.
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, because signed overflow is undefined. With v = 922337203685477580
    // a next digit 7 passes, as (INT64_MAX - 7) / 10 is that same number, and gives INT64_MAX; a
    // digit 8 lowers the limit by one and is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Parsing with an error code makes malformed or empty text an ordinary nullopt instead of an
// exception. Valid JSON that is not an object, such as an array or null, gives nullopt too.
std::optional<json::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// The "ssh" member of the maintenance settings when it is an object.
std::optional<json::object> legacyMaintenanceSSH(std::string_view maintenance_json) {
  auto o = parseObject(maintenance_json);
  if (!o) return std::nullopt;
  auto it = o->find("ssh");
  if (it == o->end() || !it->value().is_object()) return std::nullopt;
  // Returns a copy of the nested object, since the parsed settings it sits in are destroyed on
  // return.
  return it->value().as_object();
}

// Lets callers append "/solvane" without doubling the slash: "/data/" becomes "/data". The root
// "/" becomes empty, so the joined path is still "/solvane".
std::string stripTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool equalFoldTrimmed(std::string_view a, std::string_view b) {
  return ToLowerASCII(TrimASCIISpace(a)) == ToLowerASCII(TrimASCIISpace(b));
}

// The columns of one install task that the import needs, copied out of the query so that the
// statement can be finished before records are written.
struct LegacyImageTask {
  int64_t id = 0;
  int64_t project_id = 0;
  int64_t cluster_id = 0;
  Time started_at{};
  std::optional<Time> finished_at;
  std::string command;
};

}  // namespace

json::value toJSON(const ImageRepository& r) {
  json::object o;
  o["id"] = r.id;
  o["project_id"] = r.project_id;
  o["cluster_id"] = r.cluster_id;
  o["name"] = r.name;
  o["status"] = r.status;
  o["maintenance_host"] = r.maintenance_host;
  o["installer_dir"] = r.installer_dir;
  o["deploy_host"] = r.deploy_host;
  o["use_maintenance_host"] = r.use_maintenance_host;
  o["ssh_user"] = r.ssh_user;
  o["ssh_port"] = r.ssh_port;
  o["auth_type"] = r.auth_type;
  o["ssh_private_key_path"] = r.ssh_private_key_path;
  o["sudo"] = r.sudo;
  o["listen_host"] = r.listen_host;
  o["listen_port"] = r.listen_port;
  o["device"] = r.device;
  o["mount_dir"] = r.mount_dir;
  o["data_volume"] = r.data_volume;
  o["solvane_dir"] = r.solvane_dir;
  o["config_json"] = r.config_json;
  o["created_at"] = internal::timeJSON(r.created_at);
  o["updated_at"] = internal::timeJSON(r.updated_at);
  // Without an install time the key is left out altogether, not written as null.
  if (r.installed_at) o["installed_at"] = internal::timeJSON(*r.installed_at);
  return o;
}

// ---- The legacy import's readers ----

std::string legacyShellAssignment(std::string_view command, std::string_view key) {
  // The key is quoted to match literally and must stand at the start of a line, so asking for
  // "dir" does not find "mount_dir=/data". The first such line wins. At least one character must
  // follow the equals sign, so a bare "device=" counts as absent.
  RE2 re("(?m)^" + RE2::QuoteMeta(re2::StringPiece(key.data(), key.size())) + "=([^\r\n]+)");
  std::string value;
  if (!re.ok() ||
      !RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), re, &value)) {
    return {};
  }
  // Trims outside the quotes, drops them, then trims inside: a value written as "/srv/reg " in
  // double quotes yields /srv/reg. Quotes are removed from each end independently, without
  // checking that they pair up. A missing and a blank value both come back empty, which callers
  // take as the sign to use their fallback.
  std::string_view v = TrimASCIISpace(value);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(TrimASCIISpace(v));
}

// Takes the text after the first occurrence of the marker, so "[Prepare image service storage
// node-a] ..." gives "node-a". Empty when the marker is absent.
std::string legacyStepHost(std::string_view command, std::string_view marker) {
  auto at = command.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = command.substr(at + marker.size());
  // Each cut shortens what the next one searches, so the result ends at whichever of the three
  // characters comes first, regardless of the order they are listed in.
  for (char stop : {']', '\n', '\r'}) {
    if (auto cut = rest.find(stop); cut != std::string_view::npos) rest = rest.substr(0, cut);
  }
  return std::string(TrimASCIISpace(rest));
}

// Reads a top-level setting. Unparsable settings, a missing key and a value that is not a string
// all give the empty string, so the caller needs one test only.
std::string legacyMaintenanceString(std::string_view maintenance_json, std::string_view key) {
  auto o = parseObject(maintenance_json);
  if (!o) return {};
  auto it = o->find(key);
  if (it == o->end() || !it->value().is_string()) return {};
  return std::string(TrimASCIISpace(it->value().as_string()));
}

// Keys are tried in the order given and a blank or non-string value does not stop the search: with
// {"ssh_user": " ", "user": "ops"} and the keys ssh_user, user the result is "ops".
std::string legacyMaintenanceSSHString(std::string_view maintenance_json,
                                       std::initializer_list<std::string_view> keys) {
  auto ssh = legacyMaintenanceSSH(maintenance_json);
  if (!ssh) return {};
  for (auto key : keys) {
    auto it = ssh->find(key);
    if (it == ssh->end() || !it->value().is_string()) continue;
    std::string_view v = TrimASCIISpace(it->value().as_string());
    if (!v.empty()) return std::string(v);
  }
  return {};
}

// Returns the first key that holds a usable number, or 0 when there is none. A stored integer 0
// ends the search as well, so the caller cannot tell it from a missing one and must treat 0 as
// unset.
int64_t legacyMaintenanceSSHNumber(std::string_view maintenance_json,
                                   std::initializer_list<std::string_view> keys) {
  auto ssh = legacyMaintenanceSSH(maintenance_json);
  if (!ssh) return 0;
  for (auto key : keys) {
    auto it = ssh->find(key);
    if (it == ssh->end()) continue;
    const json::value& v = it->value();
    if (v.is_int64()) return v.as_int64();
    // The parser yields an unsigned value only for numbers above INT64_MAX; a plain cast would
    // turn them negative, so they are capped.
    if (v.is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v.as_uint64(), INT64_MAX));
    if (v.is_double()) {
      double d = std::trunc(v.as_double());
      // Converting a double outside the int64 range is undefined, and the bounds lie just inside
      // that range. Fractions are dropped, so 22.9 gives 22; a larger magnitude moves on to the
      // next key.
      if (d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
      continue;
    }
    if (v.is_string()) {
      // Digits stored as a string are accepted, "2222" for example, but untrimmed: " 2222" is
      // passed over.
      if (auto n = parseDigits(v.as_string())) return *n;
    }
  }
  return 0;
}

// Only a JSON true counts. The string "true" and the number 1 read as false, as does anything
// missing.
bool legacyMaintenanceSSHBool(std::string_view maintenance_json, std::string_view key) {
  auto ssh = legacyMaintenanceSSH(maintenance_json);
  if (!ssh) return false;
  auto it = ssh->find(key);
  return it != ssh->end() && it->value().is_bool() && it->value().as_bool();
}

// Builds a record from two sources without touching the database: assignments in the task's
// command come first, then the cluster's maintenance settings or a fixed default. Gives nullopt
// only when neither source names a deploy host. The id stays 0, so saving the result inserts a
// row, and the sealed password fields stay empty.
std::optional<ImageRepository> legacyImageRepositoryFromTask(int64_t task_id, Time started_at,
                                                             std::optional<Time> finished_at,
                                                             const Cluster& cluster,
                                                             std::string_view command) {
  const std::string& mj = cluster.maintenance_json;
  std::string mount_dir = legacyShellAssignment(command, "mount_dir");
  if (mount_dir.empty()) mount_dir = "/data";
  std::string listen_host = legacyShellAssignment(command, "listen_host");
  int listen_port = kDefaultListenPort;
  // Text that is not all digits, or a port outside 1 to 65535, leaves the default in place:
  // "70000" ends as 8090.
  if (auto p = parseDigits(legacyShellAssignment(command, "listen_port"));
      p && *p >= 1 && *p <= 65535) {
    listen_port = static_cast<int>(*p);
  }
  // The deploy host has to be settled before the listen host, which falls back to it.
  std::string deploy_host = legacyStepHost(command, kLegacyStorageStepMarker);
  if (deploy_host.empty()) deploy_host = legacyMaintenanceString(mj, "host");
  if (deploy_host.empty()) return std::nullopt;
  if (listen_host.empty()) listen_host = deploy_host;
  std::string data_volume = legacyShellAssignment(command, "data_volume");
  // Derived from the mount directory only when the command sets no volume: "/srv/" gives
  // "/srv/solvane/data".
  if (data_volume.empty()) data_volume = stripTrailingSlashes(mount_dir) + "/solvane/data";
  std::string installer_dir = legacyShellAssignment(command, "installer_dir");
  if (installer_dir.empty()) installer_dir = legacyMaintenanceString(mj, "installer_dir");
  std::string maintenance_host = legacyMaintenanceString(mj, "host");

  ImageRepository r;
  r.project_id = cluster.project_id;
  r.cluster_id = cluster.id;
  r.name = cluster.name + " Harbor";
  r.status = kRepoStatusInstalled;
  r.maintenance_host = maintenance_host;
  r.installer_dir = installer_dir;
  r.deploy_host = deploy_host;
  // True also when the deploy host was itself taken from the maintenance settings above, since
  // both then hold the same text.
  r.use_maintenance_host = equalFoldTrimmed(deploy_host, maintenance_host);
  r.ssh_user = legacyMaintenanceSSHString(mj, {"ssh_user", "user"});
  if (r.ssh_user.empty()) r.ssh_user = "root";
  int64_t port = legacyMaintenanceSSHNumber(mj, {"ssh_port", "port"});
  // Covers the 0 that means "not found" and rejects values that would not fit the int before
  // narrowing them.
  r.ssh_port = (port < 1 || port > INT32_MAX) ? kDefaultSSHPort : static_cast<int>(port);
  r.auth_type = legacyMaintenanceSSHString(mj, {"auth_type"});
  if (r.auth_type.empty()) r.auth_type = "password";
  r.sudo = legacyMaintenanceSSHBool(mj, "sudo");
  r.listen_host = listen_host;
  r.listen_port = listen_port;
  r.device = legacyShellAssignment(command, "device");
  r.mount_dir = mount_dir;
  r.data_volume = data_volume;
  r.solvane_dir = stripTrailingSlashes(mount_dir) + "/solvane";
  // A json::object serialises in insertion order, so the order of these assignments fixes the
  // stored text. The task id and the source record where the repository came from.
  json::object cfg;  // keys in sorted order
  cfg["data_volume"] = data_volume;
  cfg["deploy_host"] = deploy_host;
  cfg["legacy_task_id"] = task_id;
  cfg["listen_host"] = listen_host;
  cfg["listen_port"] = listen_port;
  cfg["maintenance_host"] = maintenance_host;
  cfg["source"] = "legacy_install_task";
  cfg["source_cluster"] = cluster.name;
  r.config_json = json::serialize(cfg);
  r.installed_at = finished_at ? *finished_at : started_at;
  return r;
}

// ---- Queries ----

Result<std::vector<ImageRepository>> ImageRepositories::ListImageRepositories(int64_t project_id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  // The id breaks ties, so repositories updated at the same moment still come in a fixed order,
  // the newest id first.
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format("SELECT {} FROM image_repositories WHERE "
                                                 "project_id=? ORDER BY updated_at DESC, id DESC",
                                                 kRepositoryColumns)));
  s.bindAll(project_id);
  return collect(s, scanImageRepository);
}

// Both ids must match, so a repository of another project reads as not found. Project 0 is not
// mapped to the default here; callers pass a resolved id.
Result<ImageRepository> ImageRepositories::GetImageRepository(int64_t project_id, int64_t id) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  TRY_ASSIGN(Stmt s, rd.db().prepare(fmt::format(
                         "SELECT {} FROM image_repositories WHERE project_id=? AND id=?",
                         kRepositoryColumns)));
  s.bindAll(project_id, id);
  return scanOne(s, scanImageRepository, ErrNotFound);
}

// Takes the lock and leaves the work to the shared routine, which UpdateImageRepositoryIfStatus
// runs under the lock it already holds.
Result<ImageRepository> ImageRepositories::SaveImageRepository(const ImageRepository& in) {
  WriterLock lock(parts_);
  return internal::saveImageRepositoryLocked(parts_, in);
}

// Takes no writer lock itself. An id of 0 inserts, any other id updates, and the row is read back
// so that the caller sees the defaults and times as stored.
Result<ImageRepository> internal::saveImageRepositoryLocked(StoreParts& parts,
                                                            const ImageRepository& in) {
  ImageRepository r = in;
  TRY_ASSIGN(r.project_id, projectIDOrDefaultLocked(parts, in.project_id));
  r.name = std::string(TrimASCIISpace(r.name));
  // Defaults replace only empty strings and zero ports; a status made of spaces is kept as it is.
  // Only the name is trimmed.
  if (r.status.empty()) r.status = std::string(kRepoStatusDraft);
  if (r.ssh_user.empty()) r.ssh_user = "root";
  if (r.ssh_port == 0) r.ssh_port = kDefaultSSHPort;
  if (r.auth_type.empty()) r.auth_type = "password";
  if (r.listen_port == 0) r.listen_port = kDefaultListenPort;
  if (r.mount_dir.empty()) r.mount_dir = "/data";
  if (r.config_json.empty()) r.config_json = "{}";
  Time now = NowUTC();
  if (r.id != 0) {
    // The project appears in the WHERE clause and not among the assignments, so a wrong project
    // matches no row instead of moving one. created_at is left alone, but installed_at is
    // overwritten even with null, so a caller must pass the stored value to keep it.
    TRY(parts.db->exec(
        "UPDATE image_repositories SET cluster_id=?, name=?, status=?, maintenance_host=?, "
        "installer_dir=?, deploy_host=?, use_maintenance_host=?, ssh_user=?, ssh_port=?, "
        "auth_type=?, ssh_password_encrypted=?, sudo_password_encrypted=?, "
        "ssh_private_key_path=?, sudo=?, listen_host=?, listen_port=?, admin_pass_encrypted=?, "
        "device=?, mount_dir=?, data_volume=?, solvane_dir=?, config_json=?, updated_at=?, "
        "installed_at=? WHERE project_id=? AND id=?",
        r.cluster_id, r.name, r.status, r.maintenance_host, r.installer_dir, r.deploy_host,
        r.use_maintenance_host, r.ssh_user, r.ssh_port, r.auth_type, r.ssh_password_encrypted,
        r.sudo_password_encrypted, r.ssh_private_key_path, r.sudo, r.listen_host, r.listen_port,
        r.admin_pass_encrypted, r.device, r.mount_dir, r.data_volume, r.solvane_dir, r.config_json,
        now, r.installed_at, r.project_id, r.id));
    // SQLite counts matched rows even when the values were already the same, so zero means that
    // the row does not exist in this project.
    if (parts.db->changes() == 0) return Err(ErrNotFound);
  } else {
    TRY(parts.db->exec(
        "INSERT INTO image_repositories (project_id, cluster_id, name, status, maintenance_host, "
        "installer_dir, deploy_host, use_maintenance_host, ssh_user, ssh_port, auth_type, "
        "ssh_password_encrypted, sudo_password_encrypted, ssh_private_key_path, sudo, "
        "listen_host, listen_port, admin_pass_encrypted, device, mount_dir, data_volume, "
        "solvane_dir, config_json, created_at, updated_at, installed_at) VALUES (?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        r.project_id, r.cluster_id, r.name, r.status, r.maintenance_host, r.installer_dir,
        r.deploy_host, r.use_maintenance_host, r.ssh_user, r.ssh_port, r.auth_type,
        r.ssh_password_encrypted, r.sudo_password_encrypted, r.ssh_private_key_path, r.sudo,
        r.listen_host, r.listen_port, r.admin_pass_encrypted, r.device, r.mount_dir, r.data_volume,
        r.solvane_dir, r.config_json, now, now, r.installed_at));
    r.id = parts.db->lastInsertRowid();
  }
  // Uses the resolved project id, because a lookup with the caller's 0 would not be mapped to the
  // default project.
  return parts.image_repositories.GetImageRepository(r.project_id, r.id);
}

Result<ImageRepository> ImageRepositories::UpdateImageRepositoryStatus(
    int64_t project_id, int64_t id, std::string_view status, std::optional<Time> installed_at) {
  WriterLock lock(parts_);
  TRY_ASSIGN(int64_t pid, internal::projectIDOrDefaultLocked(parts_, project_id));
  // COALESCE keeps the stored install time when none is given, so this method can set or replace
  // that time but not clear it.
  TRY(
      parts_.db->exec("UPDATE image_repositories SET status=?, updated_at=?, "
                      "installed_at=COALESCE(?, installed_at) WHERE project_id=? AND id=?",
                      status, NowUTC(), installed_at, pid, id));
  if (parts_.db->changes() == 0) return Err(ErrNotFound);
  return GetImageRepository(pid, id);
}

Result<bool> ImageRepositories::SwapImageRepositoryStatus(int64_t project_id, int64_t id,
                                                          std::string_view from,
                                                          std::string_view to,
                                                          std::optional<Time> installed_at) {
  WriterLock lock(parts_);
  TRY_ASSIGN(int64_t pid, internal::projectIDOrDefaultLocked(parts_, project_id));
  // The expected status is part of the WHERE clause, so the check and the write are one statement.
  // If the row holds "installing" and `from` is "draft", nothing matches and the result is false.
  TRY(parts_.db->exec(
      "UPDATE image_repositories SET status=?, updated_at=?, "
      "installed_at=COALESCE(?, installed_at) WHERE project_id=? AND id=? AND status=?",
      to, NowUTC(), installed_at, pid, id, from));
  return parts_.db->changes() > 0;
}

Result<ImageRepository> ImageRepositories::UpdateImageRepositoryIfStatus(
    const ImageRepository& r, std::string_view expected_status) {
  // One lock across the read and the write: no other store operation runs
  // between them.
  WriterLock lock(parts_);
  TRY_ASSIGN(int64_t pid, internal::projectIDOrDefaultLocked(parts_, r.project_id));
  // A missing row ends the call here with ErrNotFound, which keeps it distinct from the conflict
  // below.
  TRY_ASSIGN(ImageRepository current, GetImageRepository(pid, r.id));
  if (current.status != expected_status) {
    return Err("image repository status changed", ErrorKind::conflict);
  }
  // Writes every field of r, including its own status, which may differ from expected_status; that
  // is how a caller changes settings and status together.
  return internal::saveImageRepositoryLocked(parts_, r);
}

// Looks for a free name but reserves nothing: the name is taken only once the caller saves a
// record with it. The project id is used as given, so it must already be resolved.
Result<std::string> ImageRepositories::uniqueImageRepositoryName(int64_t project_id,
                                                                 std::string_view base) {
  TRY_ASSIGN(Reader rd, parts_.reader());
  std::string b(TrimASCIISpace(base));
  if (b.empty()) b = std::string(kDefaultImageRepositoryBaseName);
  for (int n = 1; n <= kImageRepositoryNameCandidates; ++n) {
    // The first try is the bare base and numbering starts at 2: with "base" and "base 2" taken,
    // the third try returns "base 3".
    std::string candidate = n == 1 ? b : fmt::format("{} {}", b, n);
    TRY_ASSIGN(
        Stmt s,
        rd.db().prepare("SELECT COUNT(*) FROM image_repositories WHERE project_id=? AND name=?"));
    s.bindAll(project_id, candidate);
    TRY_ASSIGN(bool row, s.step());
    if (row && s.int64(0) == 0) return candidate;
  }
  return Err(fmt::format("unable to allocate unique image repository name for {}", GoQuote(b)));
}

// Can run repeatedly, because a task whose repository is already stored is skipped. Tasks are
// taken in id order, so of several installs at the same place the oldest one makes the record.
Status Store::ensureLegacyImageRepositories() {
  std::vector<LegacyImageTask> tasks;
  {
    TRY_ASSIGN(Stmt s, parts_->db->prepare(
                           "SELECT id, project_id, cluster_id, started_at, finished_at, "
                           "command_redacted FROM tasks WHERE type=? AND status='success' AND "
                           "cluster_id IS NOT NULL ORDER BY id ASC"));
    s.bindAll(kLegacyInstallTaskType);
    // Reads the columns in the order of the SELECT above. All tasks are collected first, and the
    // enclosing block ends the statement before the loop starts writing.
    TRY_ASSIGN(tasks, collect(s, [](const Stmt& st) -> Result<LegacyImageTask> {
                 Row r(st);
                 LegacyImageTask t;
                 t.id = r.int64();
                 t.project_id = r.int64();
                 t.cluster_id = r.int64();
                 TRY_ASSIGN(t.started_at, r.time());
                 TRY_ASSIGN(t.finished_at, r.optTime());
                 t.command = r.text();
                 return t;
               }));
  }
  for (const auto& t : tasks) {
    auto cluster = parts_->clusters.GetClusterByIDInProject(t.project_id, t.cluster_id);
    // Falls back to the id alone when the cluster is not in the task's project. From here on the
    // cluster's own project counts, not the task's.
    if (!cluster && IsNotFound(cluster.error()))
      cluster = parts_->clusters.GetClusterByID(t.cluster_id);
    if (!cluster) continue;
    auto built =
        legacyImageRepositoryFromTask(t.id, t.started_at, t.finished_at, *cluster, t.command);
    if (!built) continue;
    int64_t twins = 0;
    {
      // The place of installation identifies a repository; the name is left out because it may
      // have been given a number. As solvane_dir has no doubled slash, "/data" and "/data/" count
      // as the same place.
      TRY_ASSIGN(Stmt s, parts_->db->prepare(
                             "SELECT COUNT(*) FROM image_repositories WHERE project_id=? AND "
                             "cluster_id=? AND deploy_host=? AND listen_host=? AND listen_port=? "
                             "AND solvane_dir=?"));
      s.bindAll(cluster->project_id, cluster->id, built->deploy_host, built->listen_host,
                built->listen_port, built->solvane_dir);
      TRY_ASSIGN(bool row, s.step());
      if (row) twins = s.int64(0);
    }
    if (twins > 0) continue;
    built->project_id = cluster->project_id;
    built->cluster_id = cluster->id;
    TRY_ASSIGN(built->name, parts_->image_repositories.uniqueImageRepositoryName(
                                cluster->project_id, built->name));
    // Saved before the next task is examined, so that a later task for the same place finds this
    // row as its twin.
    TRY(internal::saveImageRepositoryLocked(*parts_, *built));
  }
  return Ok();
}

}  // namespace tarsen::store
