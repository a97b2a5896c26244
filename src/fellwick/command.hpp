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
//
// No password or token is ever written into a command's text, its arguments
// or its environment, which any local user can list on the management host
// and on the remote hosts. Secrets travel as lines on standard input: each
// level reads the lines it needs first (with the shell's read builtin, one
// byte at a time, so the rest of the stream is left for the next level) and
// hands the rest on; a secret that a helper needs (an askpass script) is
// written by the printf builtin into a file of an owner-only directory made
// by mktemp and removed when the level ends. A step carries the lines of
// every level, outermost first, in Step::input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fellwick/client.hpp"
#include "runner/step.hpp"

namespace tarsen::fellwick {

// The mask shown in place of every password and token.
inline constexpr std::string_view kSecretMask = "******";

// Shell variable (never exported) into which the local step's script reads
// the maintenance-node password for its askpass file.
inline constexpr std::string_view kSSHPasswordEnv = "TARSEN_SSH_PASSWORD";
// Shell variable (never exported) into which the script run on the
// maintenance node reads the target-node password for its askpass file.
inline constexpr std::string_view kTargetSSHPasswordEnv = "TARSEN_TARGET_SSH_PASSWORD";
// Host labels of the "ssh missing" message of the askpass script.
inline constexpr std::string_view kLocalHostLabel = "local tarsen-clusterd host";
inline constexpr std::string_view kMaintenanceHostLabel = "maintenance host";

// A command text, the secrets to mask wherever it is shown, and the secret
// lines it reads from its standard input before anything else, in order.
struct SecretCommand {
  std::string command;
  std::vector<std::string> secrets;
  std::vector<std::string> input;
  // The command already runs under the step guard (remote_guard.hpp).
  bool guarded = false;
};

// The pieces of a sudo form: `setup` (shell text ending in a newline, run
// first in the same shell: it reads the sudo password line and makes the
// askpass file), `prefix` to put before each command that needs root
// ("SUDO_ASKPASS=\"$askpass\" sudo -A ", "sudo -n " or empty), the lines the
// setup reads, and the secrets.
struct SudoForm {
  std::string setup;
  std::string prefix;
  std::vector<std::string> input;
  std::vector<std::string> secrets;
};

// ---- Quoting and joining -------------------------------------------------

// Quoted only when needed: "''" for the empty string; unchanged when made
// only of ASCII letters, digits and _ @ % + = : , . / -; otherwise
// single-quoted with each inner single quote written as '\''. The quoting of
// every step's shell text (shellQuoteAlways in image_copy_job.hpp is the
// other form).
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
// first, so a secret that contains another is masked whole. A short secret
// is masked only where it stands as a whole token (MaskSecret).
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

// ---- Secret lines (shell text) -----------------------------------------------

// "IFS= read -r <var> || <var>=": one line of standard input into a shell
// variable, empty at end of input.
std::string readSecretLine(std::string_view var);

// Shell text that copies `count` lines from standard input to standard
// output, for the left side of a pipeline whose right side reads them first;
// empty for 0. Ends in "; " when not empty.
std::string passSecretLines(size_t count);

// The lines, each cut at its first line feed and followed by one, so that no
// secret can spill into the input of the next reader.
std::string secretInput(const std::vector<std::string>& lines);

// ---- Askpass pieces (shell text) ---------------------------------------------

// Makes the askpass script in a directory of its own (mktemp -d: owner-only,
// unpredictable name), in the shell variable `askpass`; it prints the value
// that the shell variable `password_var` held, which is then cleared. The
// directory is removed on exit, also after HUP, INT and TERM.
std::string sshAskpassFile(std::string_view password_var);

// readSecretLine of `password_var`, then sshAskpassFile.
std::string sshAskpassSetup(std::string_view password_var);

// Runs the ssh arguments with SSH_ASKPASS="$askpass", SSH_ASKPASS_REQUIRE=force
// and DISPLAY (existing or "tarsen"), under setsid when it exists.
std::string sshAskpassRun(const std::vector<std::string>& ssh_args);

// The same assignments in front of `ssh_command` (shell text), without
// setsid: an interactive ssh stays in its terminal's session, so that the
// terminal's hangup ends it.
std::string sshAskpassTerminalRun(std::string_view ssh_command);

// "set -e", a check that ssh exists (else an error naming `host_label` and
// exit status 127), sshAskpassSetup, sshAskpassRun; lines joined by newlines.
std::string sshAskpassScript(std::string_view password_var,
                             const std::vector<std::string>& ssh_args, std::string_view host_label);

// ---- Sudo forms -------------------------------------------------------------

// The sudo pieces for a login: none when sudo is not needed; "sudo -n "
// without a sudo password; with a password p, a setup that reads p from the
// first line of standard input into an askpass file and the prefix
// SUDO_ASKPASS="$askpass" sudo -A (input and secrets [p]).
SudoForm sudoForm(const SSHOptions& ssh);

// The command the maintenance node runs for `command`, G being the step
// guard (stepGuard in remote_guard.hpp) around "bash -lc <q command>":
//   no sudo needed:           G
//   sudo with a password p:   <setup> SUDO_ASKPASS="$askpass" sudo -A G
//                             (reads p first; input and secrets [p])
//   sudo without a password:  sudo -n G
// With sudo -A the command keeps the session's standard input after p. The
// result is marked guarded.
SecretCommand wrapSudo(std::string_view command, const SSHOptions& ssh);

// The same three forms for a target node, except that without sudo the
// command comes back unchanged (and unguarded: targetSSHInvocation adds it).
SecretCommand targetRootCommand(std::string_view command, const SSHOptions& ssh);

// [sudo password] when sudo is needed and the sudo password is non-empty.
std::vector<std::string> targetSudoSecrets(const SSHOptions& ssh);

// ---- Hops from the maintenance node to a target node -------------------------

// Shell text, run on the maintenance node, that runs `remote_command` on
// `host` through "bash -lc". With a password login the ssh call is wrapped in
// "sh -c" and the askpass script for TARSEN_TARGET_SSH_PASSWORD, which reads
// the password as its first input line; the secrets are then [password].
// The input is that line, then `remote_input` (the lines the remote command
// reads first), which ssh carries on to the node.
// The node runs the command under the step guard, unless `guarded` says that
// `remote_command` brings its own (a sudo form does).
SecretCommand targetSSHInvocation(const SSHOptions& ssh, std::string_view host,
                                  std::string_view remote_command,
                                  const std::vector<std::string>& remote_input = {},
                                  bool guarded = false);

// The same for an interactive session: "ssh -tt" with the terminal guard
// (terminalGuard in remote_guard.hpp) as the remote command. With a
// password login the text is a relay that expects, as its last word, the path
// of a stash directory on the maintenance node holding the password in the
// file "secret" (see Client::remoteTerminalHopStep); its input is [password].
SecretCommand targetSSHTerminalInvocation(const SSHOptions& ssh, std::string_view host);

// ---- Upload receiver --------------------------------------------------------

// The command that unpacks a tar stream from standard input into
// `installer_dir` on the maintenance node and checks that its "fellwick"
// subdirectory exists; with sudo it runs the three commands through
// "sudo -A" (the password the stream's first line, see sudoForm) or "sudo -n".
SecretCommand remoteUntarCommand(std::string_view installer_dir, const SSHOptions& ssh);

}  // namespace tarsen::fellwick
