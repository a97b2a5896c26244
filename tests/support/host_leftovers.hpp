// What a step may leave on an ssh rig host after it ended: files in the
// host's scratch directories that hold the rig's password, the secret
// directories the daemon's steps make there, and the login shells of
// sessions that run the daemon's steps (for a test that kills one).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "ssh_rig.hpp"

namespace tarsen::testing {

// The files under host n's /tmp and /var/tmp that hold the rig's password,
// then the "tarsen-*" entries there, one a line; "" when there are none.
std::string HostSecretsLeft(const SshRig& rig, int n);

// Waits until HostSecretsLeft is empty; what is left at the limit.
std::string HostSecretsLeftAfter(const SshRig& rig, int n,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// The login shell (the child of a session's sshd) on host n whose command
// line holds `holding`; the newest when several do.
std::optional<pid_t> HostLoginShell(const SshRig& rig, int n, const std::string& holding);

}  // namespace tarsen::testing
