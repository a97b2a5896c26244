// The shell forms through which a step reaches the maintenance node and,
// through it, a target node: the one quoting rule, the display text with
// secrets masked, the ssh client options, the askpass scripts, the sudo
// wrappers and the upload receiver. Nothing here starts a process; every
// function only builds text, argument vectors and lists, never fails, and is
// thread-safe (no state).
//
// Every value placed into shell text goes through shellQuote and lands where
// the shell reads a whole word, never inside double quotes or a here-document
// body. Each level of nesting quotes the level inside it exactly once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fellwick/client.hpp"
#include "runner/step.hpp"

namespace tarsen::fellwick {

// The mask shown in place of every password and token.
inline constexpr std::string_view kSecretMask = "******";

// Environment variable of a local step that carries the maintenance-node
// password to the askpass script on the management host.
inline constexpr std::string_view kSSHPasswordEnv = "TARSEN_SSH_PASSWORD";
// Variable assigned inside the command text run on the maintenance node that
// carries the target-node password to the askpass script there.
inline constexpr std::string_view kTargetSSHPasswordEnv = "TARSEN_TARGET_SSH_PASSWORD";
// Host labels of the "ssh missing" message of the askpass script.
inline constexpr std::string_view kLocalHostLabel = "local tarsen-clusterd host";
inline constexpr std::string_view kMaintenanceHostLabel = "maintenance host";

// A command text together with the secrets written into it.
struct SecretCommand {
  std::string command;
  std::vector<std::string> secrets;
};

// ---- Quoting and joining -------------------------------------------------

// "''" for the empty string; unchanged when made only of ASCII letters,
// digits and _ @ % + = : , . / -; otherwise single-quoted with each inner
// single quote written as '\''.
std::string shellQuote(std::string_view value);

// Each element through shellQuote, joined by one space.
std::string shellJoin(const std::vector<std::string>& args);

// "NAME=<quoted value>" for each entry holding "=" (the name as is, split at
// the first "="), joined by one space; entries without "=" are dropped.
std::string envAssignments(const std::vector<std::string>& env);

// ---- Redaction -----------------------------------------------------------

// "--password" and "--db-influx-token": flags whose next argument is secret.
bool isSecretFlag(std::string_view arg);
// The name (text before the first "=") upper-cased holds "TOKEN" or "PASS".
bool isSecretEnv(std::string_view entry);

// Display text of an argument vector run with added environment: the value
// after a secret flag and the value of a secret environment entry become
// "******"; the environment entries come first, sorted by bytes, unquoted.
std::string RedactedCommand(const std::vector<std::string>& args,
                            const std::vector<std::string>& env);

// Drops empty strings and repeats, keeping first-seen order; trims nothing.
std::vector<std::string> cleanSecrets(const std::vector<std::string>& secrets);

// Replaces every form in which the forms of this file write a secret into
// text: the raw value, its shellQuote form, and the escaped forms that each
// further level of single-quote nesting produces. Longer forms are masked
// first, so a secret that contains another is masked whole.
std::string redactTextWithSecrets(std::string_view text, const std::vector<std::string>& secrets);

// RedactedCommand followed by redactTextWithSecrets.
std::string redactedWithSecrets(const std::vector<std::string>& args,
                                const std::vector<std::string>& env,
                                const std::vector<std::string>& secrets);

// The step with the cleaned secrets appended to `secrets` (existing entries
// kept, repeats not added twice) and `redacted` passed through
// redactTextWithSecrets.
runner::Step addStepSecrets(runner::Step step, const std::vector<std::string>& secrets);

// The simple masking of the step forms: every non-empty secret is appended to
// `secrets` and masked in `redacted` (with the same coverage as
// redactTextWithSecrets).
void maskStepSecrets(runner::Step& step, const std::vector<std::string>& secrets);

// ---- Derived values of an SSH login ----------------------------------------

// `user` when non-empty, else "root".
std::string sshLoginUser(const SSHOptions& ssh);
// The login user is exactly "root" (case-sensitive).
bool isRootLogin(const SSHOptions& ssh);
// `sudo` is set and the login is not a root login.
bool sudoNeeded(const SSHOptions& ssh);
// `sudo_password` when non-empty, else `password`.
std::string sudoPassword(const SSHOptions& ssh);
// `password` is non-empty after trimming white space.
bool passwordLogin(const SSHOptions& ssh);

// ---- SSH client options ------------------------------------------------------

// Appends, in order: StrictHostKeyChecking=accept-new, ConnectTimeout=15,
// NumberOfPasswordPrompts=1; with `password_login` BatchMode=no and
// PreferredAuthentications=password,keyboard-interactive,publickey, else
// BatchMode=yes; "-i" and the key path when set; "-p" and the port when 1 or
// more. Every caller passes the password login of the same options.
std::vector<std::string> appendSSHClientArgs(std::vector<std::string> args, const SSHOptions& ssh,
                                             bool password_login);

// Appends "--" and the login user joined to `host` by "@". The "--" keeps a
// user or host that begins with "-" from being read as an option.
std::vector<std::string> appendSSHTarget(std::vector<std::string> args, const SSHOptions& ssh,
                                         std::string_view host);

// ---- Askpass pieces (shell text) ---------------------------------------------

// Creates the askpass script with mktemp (owner-only, unpredictable name) in
// the shell variable `askpass`; it prints the named environment variable and
// a newline. The file is removed on exit, also after HUP, INT and TERM.
std::string sshAskpassSetup(std::string_view password_var);

// Runs the ssh arguments with SSH_ASKPASS="$askpass", SSH_ASKPASS_REQUIRE=force
// and DISPLAY (existing or "tarsen"), under setsid when it exists.
std::string sshAskpassRun(const std::vector<std::string>& ssh_args);

// "set -e", a check that ssh exists (else an error naming `host_label` and
// exit status 127), sshAskpassSetup, sshAskpassRun; lines joined by newlines.
std::string sshAskpassScript(std::string_view password_var,
                             const std::vector<std::string>& ssh_args, std::string_view host_label);

// ---- Sudo forms -------------------------------------------------------------

// The command the maintenance node runs for `command`:
//   no sudo needed:           bash -lc <q command>
//   sudo with a password p:   printf %s <q p+"\n"> | sudo -S -p '' bash -lc <q command>  [p]
//   sudo without a password:  sudo -n bash -lc <q command>
SecretCommand wrapSudo(std::string_view command, const SSHOptions& ssh);

// The same three forms for a target node, except that without sudo the
// command comes back unchanged.
std::string targetRootCommand(std::string_view command, const SSHOptions& ssh);

// [sudo password] when sudo is needed and the sudo password is non-empty.
std::vector<std::string> targetSudoSecrets(const SSHOptions& ssh);

// ---- Hops from the maintenance node to a target node -------------------------

// Shell text, run on the maintenance node, that runs `remote_command` on
// `host` through "bash -lc". With a password login the ssh call is wrapped in
// the askpass script for TARSEN_TARGET_SSH_PASSWORD, whose quoted value is
// assigned in front of "sh -c"; the secrets are then [password].
SecretCommand targetSSHInvocation(const SSHOptions& ssh, std::string_view host,
                                  std::string_view remote_command);

// The same for an interactive session: "ssh -tt", no remote command.
SecretCommand targetSSHTerminalInvocation(const SSHOptions& ssh, std::string_view host);

// ---- Upload receiver --------------------------------------------------------

// The command that unpacks a tar stream from standard input into
// `installer_dir` on the maintenance node and checks that its "fellwick"
// subdirectory exists; with sudo it runs the three commands through
// "sudo -A" (an askpass script made with mktemp) or "sudo -n".
SecretCommand remoteUntarCommand(std::string_view installer_dir, const SSHOptions& ssh);

}  // namespace tarsen::fellwick
