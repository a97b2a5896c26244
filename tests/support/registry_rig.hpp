// A Debian docker-registry on 127.0.0.1 for the image tests, prepared and
// seeded offline by tests/integration/registry_rig.sh. The registry binds
// port 0 and names the port it got in its log ("listening on ..."), so no
// other process can take the port between a probe and the bind. The TLS
// form serves a self-signed certificate and asks for Basic auth (user
// "robot", password "robot-pass", plus any users given). The destructor
// kills the registry. Not thread-safe; one owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarsen::testing {

// The seeding script, for tests that call it themselves.
std::string RegistryRigScript();

class RegistryRig {
 public:
  // Prepares `dir` (config, image layout, certificate), starts the registry
  // and waits for its listening line. `users` are added to the htpasswd file
  // of a TLS registry.
  RegistryRig(std::string dir, bool tls,
              const std::vector<std::pair<std::string, std::string>>& users = {});
  ~RegistryRig();
  RegistryRig(const RegistryRig&) = delete;
  RegistryRig& operator=(const RegistryRig&) = delete;

  // Whether the registry is up; error() says why not.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  std::string url() const;

  // Pushes the test image under each NAME:TAG with skopeo.
  bool Push(const std::vector<std::string>& refs);
  // Gives the image already pushed as `from` each NAME:TAG through the
  // registry's blob mounts (fast for many names).
  bool Mount(const std::string& from, const std::vector<std::string>& refs);

 private:
  bool Script(std::vector<std::string> args);
  bool WaitListening();

  std::string dir_;
  bool tls_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string error_;
};

}  // namespace tarsen::testing
