// The daemon's effective settings: built-in defaults, then the YAML file, then
// TARSEN_CLUSTERD_* environment variables, then normalisation. Built once at
// start-up and copied into the parts that need it; nothing changes it later.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/duration.hpp"
#include "platform/error.hpp"

namespace tarsen::config {

struct DatabaseConfig {
  std::string type;         // "type"
  std::string dsn;          // "dsn"
  std::string sqlite_path;  // "sqlite_path"
};

// An AI card mode with the card type ids of that mode.
struct AcceleratorConfig {
  std::string mode;                // "mode"
  std::vector<std::string> types;  // "types"
};

struct Config {
  std::string addr;
  std::string data_dir;
  std::string db_path;  // after normalisation always equal to database.sqlite_path
  DatabaseConfig database;
  std::string fellwick_dir;
  std::string cluster_name;
  std::string resource_url;  // alias of installer_url
  std::string installer_url;
  std::string resources_url;
  std::vector<AcceleratorConfig> accelerators;
  std::string session_secret;  // accepted and used nowhere
  // Administrator password of an image service installed without one.
  std::string image_service_admin_password;
  Duration command_timeout{0};  // 0 or negative: no task deadline
  // Host names and addresses, beside the listen address, localhost and the
  // loopback addresses, that requests may name in their Host header (a
  // proxy's or a DNS name of the daemon).
  std::vector<std::string> allowed_hosts;
};

// The entries of an allowed_hosts value written as one text: separated by
// commas or blanks, empty ones dropped.
std::vector<std::string> splitHostList(std::string_view text);

inline constexpr std::string_view kDefaultConfigPath = "/etc/tarsen-clusterd/config.yaml";
inline constexpr std::string_view kDefaultDataDir = "/var/lib/tarsen-clusterd";
inline constexpr std::string_view kDefaultDBFile = "tarsen-clusterd.db";
inline constexpr std::string_view kDefaultClusterName = "cluster01";
inline constexpr std::string_view kDefaultAddr = ":8080";
inline constexpr std::string_view kDefaultImageServiceAdminPassword = "xQr7@vbnp";

// The built-in base URL from which maintenance nodes fetch installer
// resources: the stored system default's column default, seed and fallback
// for a blank value, and the driver's last choice. Its host is a deployment
// setting: operators set the real endpoint in the system defaults. The
// shipped value lies in a reserved domain, so an unset deployment fails to
// fetch instead of reaching someone else's bucket.
inline constexpr std::string_view kBuiltinResourcesBaseURL =
    "https://tarsen-resources.example.com/resources";

// The built-in defaults with the environment already applied.
Config Default();

// Defaults, then the file (a missing file is no error), then the environment,
// then normalisation. On a file error the defaults as they stood come back
// beside the error.
struct LoadResult {
  Config config;
  Status status;
};
LoadResult Load(std::string_view path);

// A fresh copy of the built-in AI card list (five modes).
std::vector<AcceleratorConfig> defaultAccelerators();

// The default local installer-tool directory.
std::string defaultFellwickDir();

// The value of an environment variable, or the fallback when unset or empty.
std::string getenv(const char* key, std::string_view fallback = "");

// Duration text ("90s", "5m", "-1s"), else a whole number of seconds, else 0.
Duration parseDuration(std::string_view text);

// The stages of Load, exposed for tests.
Status applyFile(Config& config, std::string_view path);
void applyEnv(Config& config);
void normalize(Config& config);

}  // namespace tarsen::config
