// The rules of image repositories that need no HTTP: the status words that
// count as ready or installed, the manual way out of a failed install, the
// registry address of a record, remote path cleaning and the last JSON line
// of a query's output. Thread-safe, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fellwick/client.hpp"
#include "store/image_repositories.hpp"
#include "store/image_repository_status_words.hpp"

namespace tarsen::images {

inline constexpr int64_t kDefaultRegistryPort = 8090;

// The trimmed value (blank: the fallback unchanged) as a clean absolute path:
// empty parts and "." dropped, ".." removing the part before it (nothing
// above the root); "" when it does not begin with "/".
std::string cleanRemoteAbsPath(std::string_view value, std::string_view fallback);

// Trimmed, lower-cased: ready, active, inited, healthy, running, success,
// prepared.
bool imageServiceClusterReady(std::string_view status);
// A password, a key path, or a key auth type (private_key, key, public_key).
bool imageServiceHasCustomSSHCredential(const fellwick::SSHOptions& ssh);
// Trimmed, lower-cased: active, healthy, installed, running, success.
bool imageRepositoryInstalled(std::string_view status);
// install_failed (trimmed, any case) moves on to installed; nothing else.
std::optional<std::string> imageRepositoryManualNextStatus(std::string_view status);

// The host part of a listen host: a URL's host and port, else the text
// without leading "//" and surrounding "/"; "" when blank or unparsable.
std::string registryHost(std::string_view text);
// host:port of the registry, "" when the record has no listen host. A bare
// IPv6 address is bracketed; only a trailing ":digits" after the host counts
// as a port, else the listen port (8090 when unset) is appended.
std::string imageRepositoryRegistry(const store::ImageRepository& rec);

// The last line that, trimmed, begins with "{" and ends with "}"; "".
std::string lastJSONLine(std::string_view text);

}  // namespace tarsen::images
