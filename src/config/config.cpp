/*
 * Builds the configuration in layers, and the order of the layers decides which value wins. Load
 * starts from Default, which already looks at the environment, lays the YAML file over it, applies
 * the environment again so that it beats the file, and ends with normalize, which fills gaps and
 * makes paired fields agree. The file's text is fully parsed into a FileConfig before
 * applyFileConfig touches the Config, so a file that fails to parse changes nothing. In the text
 * fields an empty string means "not given" and leaves the earlier layer's value standing.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

namespace tarsen::config {
namespace {

namespace fs = std::filesystem;

// An absolute `name` replaces `dir` altogether, as std::filesystem joins paths: "/data" and
// "/x.db" give "/x.db".
std::string joinPath(std::string_view dir, std::string_view name) {
  return (fs::path(dir) / fs::path(name)).string();
}

// The shape of the configuration file. Every scalar is read as text.
struct FileDefaults {
  std::string fellwick_dir, cluster_name, resource_url, installer_url, resources_url;
};
// An absent key leaves its field empty, which applyFileConfig takes as "keep what the Config has".
// The five names shared with FileDefaults may be given at the top level, under "defaults", or in
// both places.
struct FileConfig {
  std::string addr, data_dir, db_path;
  DatabaseConfig database;
  std::string fellwick_dir, cluster_name, resource_url, installer_url, resources_url;
  std::vector<AcceleratorConfig> accelerators;
  std::string session_secret, command_timeout;
  std::string image_service_admin_password;
  std::vector<std::string> allowed_hosts;
  FileDefaults defaults;
};

// Names the node's kind for error messages. Numbers and booleans are scalars to yaml-cpp, so they
// too are reported as "!!str".
std::string kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Scalar:
      return "!!str";
    default:
      return "!!null";
  }
}

Error shapeError(const YAML::Node& n, std::string_view want) {
  return Error{fmt::format("yaml: line {}: cannot unmarshal {} into {}", n.Mark().line + 1,
                           kindName(n), want),
               ErrorKind::invalid};
}

// Reads a scalar field; null and absent leave the target untouched.
Status readText(const YAML::Node& parent, const char* key, std::string& out) {
  // `parent` is const, so the lookup of a missing key yields an undefined node and adds nothing to
  // the tree.
  const YAML::Node n = parent[key];
  if (!n || n.IsNull()) return Ok();
  if (!n.IsScalar()) return Err(shapeError(n, "string"));
  out = n.Scalar();
  return Ok();
}

// As readText does, but for a nested mapping: absent or null is no error and leaves `out` as the
// caller made it.
Status readMapOf(const YAML::Node& parent, const char* key, YAML::Node& out) {
  const YAML::Node n = parent[key];
  if (!n || n.IsNull()) return Ok();
  if (!n.IsMap()) return Err(shapeError(n, "map"));
  out = n;
  return Ok();
}

// A key given twice in one mapping makes the file invalid YAML; the reader
// would silently keep one of the two.
Status checkUniqueKeys(const YAML::Node& n) {
  if (n.IsSequence()) {
    for (const YAML::Node& item : n) TRY(checkUniqueKeys(item));
  } else if (n.IsMap()) {
    std::map<std::string, int, std::less<>> seen;
    for (const auto& kv : n) {
      const YAML::Node& key = kv.first;
      // Keys that are themselves lists or mappings are not compared, but their values are still
      // searched below.
      if (key.IsScalar()) {
        const int line = key.Mark().line + 1;
        auto [at, fresh] = seen.emplace(key.Scalar(), line);
        if (!fresh) {
          return Err(fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}",
                                 line, key.Scalar(), at->second),
                     ErrorKind::invalid);
        }
      }
      TRY(checkUniqueKeys(kv.second));
    }
  }
  return Ok();
}

// yaml-cpp takes a quoted scalar left open at the end of the text as closed
// there once a line break follows it; without the trailing line breaks it
// reports the open scalar, so the text is first read once without them.
Result<YAML::Node> loadYAML(const std::string& text) {
  try {
    // The result of this first read is dropped; it runs only for the exception it may throw. Text
    // made up of blanks alone gives npos and is read as an empty string.
    const size_t end = text.find_last_not_of(" \t\r\n");
    (void)YAML::Load(end == std::string::npos ? std::string() : text.substr(0, end + 1));
    YAML::Node root = YAML::Load(text);
    TRY(checkUniqueKeys(root));
    return root;
  } catch (const YAML::Exception& e) {
    return Err(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg), ErrorKind::invalid);
  }
}

// Asks only for the keys it knows, so an unknown key passes without an error. The first field of
// the wrong shape ends the parse.
Result<FileConfig> parseFileConfig(const std::string& text) {
  FileConfig fc;
  TRY_ASSIGN(YAML::Node root, loadYAML(text));
  if (!root || root.IsNull()) return fc;  // an empty file is valid
  if (!root.IsMap()) return Err(shapeError(root, "config.fileConfig"));
  // Node access in yaml-cpp can throw as well, and loadYAML's handler no longer covers it here, so
  // the walk over the tree turns exceptions into errors itself.
  try {
    TRY(readText(root, "addr", fc.addr));
    TRY(readText(root, "data_dir", fc.data_dir));
    TRY(readText(root, "db_path", fc.db_path));
    YAML::Node db;
    TRY(readMapOf(root, "database", db));
    if (db) {
      TRY(readText(db, "type", fc.database.type));
      TRY(readText(db, "dsn", fc.database.dsn));
      TRY(readText(db, "sqlite_path", fc.database.sqlite_path));
    }
    TRY(readText(root, "fellwick_dir", fc.fellwick_dir));
    TRY(readText(root, "cluster_name", fc.cluster_name));
    TRY(readText(root, "resource_url", fc.resource_url));
    TRY(readText(root, "installer_url", fc.installer_url));
    TRY(readText(root, "resources_url", fc.resources_url));
    const YAML::Node acc = root["accelerators"];
    if (acc && !acc.IsNull()) {
      if (!acc.IsSequence()) return Err(shapeError(acc, "[]config.AcceleratorConfig"));
      for (const YAML::Node& item : acc) {
        AcceleratorConfig a;
        // A null entry still takes its place in the list, as an accelerator with no mode and no
        // types. Null types below likewise become empty strings, whereas null host names are
        // skipped.
        if (item.IsNull()) {
          fc.accelerators.push_back(a);
          continue;
        }
        if (!item.IsMap()) return Err(shapeError(item, "config.AcceleratorConfig"));
        TRY(readText(item, "mode", a.mode));
        const YAML::Node types = item["types"];
        if (types && !types.IsNull()) {
          if (!types.IsSequence()) return Err(shapeError(types, "[]string"));
          for (const YAML::Node& t : types) {
            if (t.IsNull()) {
              a.types.emplace_back();
            } else if (!t.IsScalar()) {
              return Err(shapeError(t, "string"));
            } else {
              a.types.push_back(t.Scalar());
            }
          }
        }
        fc.accelerators.push_back(std::move(a));
      }
    }
    TRY(readText(root, "session_secret", fc.session_secret));
    TRY(readText(root, "command_timeout", fc.command_timeout));
    TRY(readText(root, "image_service_admin_password", fc.image_service_admin_password));
    // A list, or one text of names separated by commas or blanks.
    const YAML::Node hosts = root["allowed_hosts"];
    if (hosts && !hosts.IsNull()) {
      if (hosts.IsScalar()) {
        fc.allowed_hosts = splitHostList(hosts.Scalar());
      } else if (!hosts.IsSequence()) {
        return Err(shapeError(hosts, "[]string"));
      } else {
        for (const YAML::Node& h : hosts) {
          if (h.IsNull()) continue;
          if (!h.IsScalar()) return Err(shapeError(h, "string"));
          // An entry of the list may itself hold several names: ["a b", "c"] gives a, b and c.
          for (std::string& name : splitHostList(h.Scalar())) {
            fc.allowed_hosts.push_back(std::move(name));
          }
        }
      }
    }
    YAML::Node defaults;
    TRY(readMapOf(root, "defaults", defaults));
    if (defaults) {
      TRY(readText(defaults, "fellwick_dir", fc.defaults.fellwick_dir));
      TRY(readText(defaults, "cluster_name", fc.defaults.cluster_name));
      TRY(readText(defaults, "resource_url", fc.defaults.resource_url));
      TRY(readText(defaults, "installer_url", fc.defaults.installer_url));
      TRY(readText(defaults, "resources_url", fc.defaults.resources_url));
    }
  } catch (const YAML::Exception& e) {
    return Err(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg), ErrorKind::invalid);
  }
  return fc;
}

// Since empty values are ignored, the file cannot blank a field: `session_secret: ""` keeps the
// value already there.
void setIf(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

void applyFileConfig(Config& c, const FileConfig& f) {
  setIf(c.addr, f.addr);
  setIf(c.data_dir, f.data_dir);
  // "db_path" sets all three database locations first, so that the more specific "database" keys
  // below can replace one of them. With db_path "/a.db" and database.dsn "x", sqlite_path stays
  // "/a.db" and dsn becomes "x".
  if (!f.db_path.empty()) {
    c.db_path = f.db_path;
    c.database.sqlite_path = f.db_path;
    c.database.dsn = f.db_path;
  }
  setIf(c.database.type, f.database.type);
  setIf(c.database.sqlite_path, f.database.sqlite_path);
  setIf(c.database.dsn, f.database.dsn);
  setIf(c.fellwick_dir, f.fellwick_dir);
  // In each of these pairs the value under "defaults" is applied second and so wins over the
  // top-level one.
  setIf(c.fellwick_dir, f.defaults.fellwick_dir);
  setIf(c.cluster_name, f.cluster_name);
  setIf(c.cluster_name, f.defaults.cluster_name);
  setIf(c.resource_url, f.resource_url);
  setIf(c.resource_url, f.defaults.resource_url);
  setIf(c.installer_url, f.installer_url);
  setIf(c.installer_url, f.defaults.installer_url);
  setIf(c.resources_url, f.resources_url);
  setIf(c.resources_url, f.defaults.resources_url);
  // The file's list replaces the built-in one as a whole, with no merging by mode. An empty list
  // in the file keeps the built-in one.
  if (!f.accelerators.empty()) c.accelerators = f.accelerators;
  setIf(c.session_secret, f.session_secret);
  // The test is on the text, not on the parsed value, so "0" does override an earlier timeout.
  // Text that cannot be parsed also sets zero.
  if (!f.command_timeout.empty()) c.command_timeout = parseDuration(f.command_timeout);
  setIf(c.image_service_admin_password, f.image_service_admin_password);
  if (!f.allowed_hosts.empty()) c.allowed_hosts = f.allowed_hosts;
}

// The fallback serves only an unset or empty variable; a value that cannot be parsed gives zero
// instead.
Duration durationEnv(const char* key, Duration fallback) {
  const std::string v = getenv(key);
  if (v.empty()) return fallback;
  return parseDuration(v);
}

// True for a directory too. Any failure of stat, a denied permission included, counts as absent.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Hides the C function of the same name inside this namespace. A variable set to nothing is
// treated as unset, and the result is a copy that later changes to the environment do not reach.
std::string getenv(const char* key, std::string_view fallback) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

// Text that ParseGoDuration refuses is tried as a whole number of seconds. Trailing characters, a
// lone "+" or a number too large for 64 bits give zero, so the caller cannot tell bad text from a
// real zero.
Duration parseDuration(std::string_view text) {
  if (auto d = ParseGoDuration(text)) return *d;
  int64_t secs = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars accepts a minus sign but no plus, so the plus is stepped over by hand.
  if (!text.empty() && text[0] == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, secs);
  if (ec != std::errc() || ptr != last || first == last) return Duration(0);
  // Guard the multiplication; an absurd count of seconds means no deadline.
  if (secs > INT64_MAX / 1000000000 || secs < INT64_MIN / 1000000000) return Duration(0);
  return std::chrono::seconds(secs);
}

// Each entry is a mode followed by its types.
std::vector<AcceleratorConfig> defaultAccelerators() {
  return {
      {"nvidia",
       {"nvidia-h80080g",     "nvidia-h200141g",    "nvidia-h10080g",    "nvidia-h2096g",
        "nvidia-a10040g",     "nvidia-a10080g",     "nvidia-a80040g",    "nvidia-a80080g",
        "nvidia-a4048g",      "nvidia-a3024g",      "nvidia-a1024g",     "nvidia-rtxa600048g",
        "nvidia-rtxa500024g", "nvidia-rtxa400016g", "nvidia-rtxa20006g", "nvidia-rtxa200012g",
        "nvidia-rtx309024g",  "nvidia-rtx306012g",  "nvidia-l4048g",     "nvidia-l40s48g",
        "nvidia-l2048g",      "nvidia-l20s48g",     "nvidia-l424g",      "nvidia-l224g",
        "nvidia-rtx600048g",  "nvidia-rtx500032g",  "nvidia-rtx450024g", "nvidia-rtx400020g",
        "nvidia-rtx200016g",  "nvidia-rtx409024g",  "nvidia-rtx4090d24g"}},
      {"ascend910", {"ascend-ascend910b64g", "ascend-ascend910c64g"}},
      {"enflame", {"enflame-106-32g"}},
      {"biren", {"biren-s60-48g"}},
      {"hygon", {"hygon-bw200-64g"}},
  };
}

// The bundled installer under the working directory is chosen only when it exists and the one in
// /etc does not; with neither present the answer is still "/etc/fellwick".
std::string defaultFellwickDir() {
  if (fileExists("/etc/fellwick/brandle") || !fileExists("installer/fellwick/brandle")) {
    return "/etc/fellwick";
  }
  // Made absolute so that a later change of working directory does not move it: started in
  // /srv/app, the result is "/srv/app/installer/fellwick". If the working directory cannot be
  // read, the relative path is returned.
  std::error_code ec;
  const fs::path wd = fs::current_path(ec);
  if (ec) return "installer/fellwick";
  return (wd / "installer" / "fellwick").string();
}

// Runs of separators yield no empty names: "a, b,,c" gives a, b and c. Order, letter case and
// duplicates are kept.
std::vector<std::string> splitHostList(std::string_view text) {
  std::vector<std::string> out;
  std::string item;
  for (char ch : text) {
    if (ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      // std::exchange leaves `item` truly empty for the next name, which a bare move would not
      // guarantee.
      if (!item.empty()) out.push_back(std::exchange(item, {}));
    } else {
      item.push_back(ch);
    }
  }
  // The last name has no separator after it, so it is added here.
  if (!item.empty()) out.push_back(std::move(item));
  return out;
}

// The data directory is settled first because the database path is built from it when
// TARSEN_CLUSTERD_DB is not given. The database type and DSN variables are not read here but in
// applyEnv.
Config Default() {
  const std::string data_dir = getenv("TARSEN_CLUSTERD_DATA_DIR", kDefaultDataDir);
  const std::string db_path = getenv("TARSEN_CLUSTERD_DB", joinPath(data_dir, kDefaultDBFile));
  Config c;
  c.database.type = "sqlite";
  c.addr = getenv("TARSEN_CLUSTERD_ADDR", kDefaultAddr);
  c.data_dir = data_dir;
  c.db_path = db_path;
  c.database.sqlite_path = db_path;
  c.database.dsn = db_path;
  c.fellwick_dir = getenv("TARSEN_CLUSTERD_FELLWICK_DIR", "");
  if (c.fellwick_dir.empty()) c.fellwick_dir = defaultFellwickDir();
  c.cluster_name = getenv("TARSEN_CLUSTERD_CLUSTER", kDefaultClusterName);
  c.resource_url = getenv("TARSEN_CLUSTERD_RESOURCE_URL");
  c.installer_url = getenv("TARSEN_CLUSTERD_INSTALLER_URL");
  c.resources_url = getenv("TARSEN_CLUSTERD_RESOURCES_URL");
  c.session_secret = getenv("TARSEN_CLUSTERD_SESSION_SECRET");
  c.accelerators = defaultAccelerators();
  c.command_timeout = durationEnv("TARSEN_CLUSTERD_COMMAND_TIMEOUT", Duration(0));
  c.image_service_admin_password =
      getenv("TARSEN_CLUSTERD_IMAGE_SERVICE_ADMIN_PASSWORD", kDefaultImageServiceAdminPassword);
  c.allowed_hosts = splitHostList(getenv("TARSEN_CLUSTERD_ALLOWED_HOSTS"));
  return c;
}

// A file that does not exist is no error and leaves `config` unchanged; any other failure to open
// or read is reported.
Status applyFile(Config& config, std::string_view path) {
  const std::string p(path);
  // Read through the descriptor so that every failure has its errno: a stream
  // opens a directory fine and then reads it as an empty file.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later library calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return Ok();
    return Err(fmt::format("open {}: {}", p, std::strerror(err)));
  }
  std::string text;
  char buf[16384];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      // A read of zero bytes is the end of the file. A read interrupted by a signal (EINTR) falls
      // through both branches and is tried again.
      break;
    } else if (errno != EINTR) {
      // Kept aside because close may change errno before the message is made. Text read so far is
      // then discarded, not parsed.
      err = errno;
      break;
    }
  }
  ::close(fd);
  if (err != 0) return Err(fmt::format("read {}: {}", p, std::strerror(err)));
  TRY_ASSIGN(FileConfig fc, parseFileConfig(text));
  applyFileConfig(config, fc);
  return Ok();
}

// Repeats variables Default has already read, because the file may have overwritten them since.
void applyEnv(Config& c) {
  auto set = [](std::string& field, const char* key) {
    const std::string v = getenv(key);
    if (!v.empty()) field = v;
  };
  set(c.addr, "TARSEN_CLUSTERD_ADDR");
  set(c.data_dir, "TARSEN_CLUSTERD_DATA_DIR");
  // Comes before the DSN variable for the same reason as in applyFileConfig: this one sets all
  // three locations, and TARSEN_CLUSTERD_DB_DSN may then replace the DSN alone.
  if (const std::string db = getenv("TARSEN_CLUSTERD_DB"); !db.empty()) {
    c.db_path = db;
    c.database.sqlite_path = db;
    c.database.dsn = db;
  }
  set(c.database.type, "TARSEN_CLUSTERD_DB_TYPE");
  set(c.database.dsn, "TARSEN_CLUSTERD_DB_DSN");
  set(c.fellwick_dir, "TARSEN_CLUSTERD_FELLWICK_DIR");
  set(c.cluster_name, "TARSEN_CLUSTERD_CLUSTER");
  set(c.resource_url, "TARSEN_CLUSTERD_RESOURCE_URL");
  set(c.installer_url, "TARSEN_CLUSTERD_INSTALLER_URL");
  set(c.resources_url, "TARSEN_CLUSTERD_RESOURCES_URL");
  set(c.session_secret, "TARSEN_CLUSTERD_SESSION_SECRET");
  set(c.image_service_admin_password, "TARSEN_CLUSTERD_IMAGE_SERVICE_ADMIN_PASSWORD");
  if (const std::string t = getenv("TARSEN_CLUSTERD_COMMAND_TIMEOUT"); !t.empty()) {
    c.command_timeout = parseDuration(t);
  }
  // Replaces the file's list, it does not add to it. A value of separators only, such as ",", is
  // not empty text and so leaves an empty list.
  if (const std::string h = getenv("TARSEN_CLUSTERD_ALLOWED_HOSTS"); !h.empty()) {
    c.allowed_hosts = splitHostList(h);
  }
}

// The order matters: the data directory is filled before a path is built on it, and sqlite_path
// before the DSN that falls back to it.
void normalize(Config& c) {
  if (c.data_dir.empty()) c.data_dir = std::string(kDefaultDataDir);
  if (c.database.type.empty()) c.database.type = "sqlite";
  if (c.database.sqlite_path.empty()) c.database.sqlite_path = c.db_path;
  if (c.database.sqlite_path.empty()) c.database.sqlite_path = joinPath(c.data_dir, kDefaultDBFile);
  if (c.database.dsn.empty()) c.database.dsn = c.database.sqlite_path;
  // sqlite_path has the last word, so after this line the two fields are equal even if they were
  // given different values.
  c.db_path = c.database.sqlite_path;
  if (c.fellwick_dir.empty()) c.fellwick_dir = defaultFellwickDir();
  if (c.cluster_name.empty()) c.cluster_name = std::string(kDefaultClusterName);
  // These two lines leave both URLs equal, with installer_url preferred: resource "A" alone gives
  // "A" for both, while resource "A" with installer "B" gives "B" for both.
  if (c.installer_url.empty()) c.installer_url = c.resource_url;
  if (!c.installer_url.empty()) c.resource_url = c.installer_url;
  if (c.accelerators.empty()) c.accelerators = defaultAccelerators();
  if (c.image_service_admin_password.empty()) {
    c.image_service_admin_password = std::string(kDefaultImageServiceAdminPassword);
  }
}

// An empty path skips the file layer.
LoadResult Load(std::string_view path) {
  LoadResult r{Default(), Ok()};
  if (!path.empty()) {
    if (Status s = applyFile(r.config, path); !s) {
      // On a file error the result carries Default's values beside the status; applyEnv and
      // normalize have not run on them, so check the status before using the config.
      r.status = s;
      return r;
    }
  }
  applyEnv(r.config);
  normalize(r.config);
  return r;
}

}  // namespace tarsen::config
