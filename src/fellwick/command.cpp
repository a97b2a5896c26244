#include "fellwick/command.hpp"
#include "fellwick/remote_guard.hpp"
#include "platform/strings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace tarsen::fellwick {
namespace {

bool isShellSafe(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
    return true;
  }
  switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

// What single-quote nesting does to text that is quoted once more: every
// single quote becomes '\'' (the text between the outer quotes is otherwise
// kept as it is).
std::string escapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

void appendUnique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

const MaintenanceNode& maintenanceOf(const Client& client) {
  // Callers build steps toward the maintenance node only on a client that
  // carries one; an absent node is a programming error.
  return client.maintenance.value();
}

}  // namespace

// ---- quoting ----

std::string shellQuote(std::string_view value) {
  if (value.empty()) return "''";
  if (std::all_of(value.begin(), value.end(), isShellSafe)) return std::string(value);
  std::string out = "'";
  out += escapeQuotes(value);
  out += '\'';
  return out;
}

std::string shellJoin(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += shellQuote(args[i]);
  }
  return out;
}

std::string envAssignments(const std::vector<std::string>& env) {
  std::string out;
  for (const auto& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (!out.empty()) out += ' ';
    out += entry.substr(0, eq + 1);
    out += shellQuote(std::string_view(entry).substr(eq + 1));
  }
  return out;
}

// ---- redaction ----

bool isSecretFlag(std::string_view arg) {
  return arg == "--password" || arg == "--db-influx-token";
}

bool isSecretEnv(std::string_view entry) {
  std::string name(entry.substr(0, entry.find('=')));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name.find("TOKEN") != std::string::npos || name.find("PASS") != std::string::npos;
}

std::string RedactedCommand(const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
  std::vector<std::string> shown = args;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (isSecretFlag(shown[i]) && i + 1 < shown.size()) {
      shown[i + 1] = std::string(kSecretMask);
      ++i;
    }
  }
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& e : env) {
    if (isSecretEnv(e)) {
      entries.push_back(e.substr(0, e.find('=')) + "=" + std::string(kSecretMask));
    } else {
      entries.push_back(e);
    }
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) {
    out += e;
    out += ' ';
  }
  out += shellJoin(shown);
  return abbreviateGuards(out);
}

std::vector<std::string> cleanSecrets(const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  for (const auto& s : secrets) {
    if (!s.empty()) appendUnique(out, s);
  }
  return out;
}

std::string redactTextWithSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> cleaned = cleanSecrets(secrets);
  // Longer secrets first, so that one holding another is masked whole.
  std::stable_sort(cleaned.begin(), cleaned.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& secret : cleaned) {
    // The forms a secret takes in the shell text: raw, and inside k levels of
    // single quotes. The once-quoted form is shellQuote's; each further level
    // turns every single quote into '\''. Forms longer than the text cannot
    // occur; the deepest are masked first so that a shallower form inside a
    // deeper one never leaves a fragment behind.
    std::vector<std::string> forms;
    forms.push_back(secret);
    std::string quoted = shellQuote(secret);
    if (quoted != secret) forms.push_back(quoted);
    if (secret.find('\'') != std::string::npos) {
      std::string level = secret;
      while (true) {
        level = escapeQuotes(level);
        if (level.size() > out.size()) break;
        forms.push_back(level);
      }
    }
    std::stable_sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
    for (const auto& form : forms) out = MaskSecret(out, form, kSecretMask);
  }
  return out;
}

std::string redactedWithSecrets(const std::vector<std::string>& args,
                                const std::vector<std::string>& env,
                                const std::vector<std::string>& secrets) {
  return redactTextWithSecrets(RedactedCommand(args, env), secrets);
}

runner::Step addStepSecrets(runner::Step step, const std::vector<std::string>& secrets) {
  std::vector<std::string> cleaned = cleanSecrets(secrets);
  for (const auto& s : cleaned) appendUnique(step.secrets, s);
  step.redacted = redactTextWithSecrets(step.redacted, cleaned);
  return step;
}

void maskStepSecrets(runner::Step& step, const std::vector<std::string>& secrets) {
  std::vector<std::string> cleaned = cleanSecrets(secrets);
  if (cleaned.empty()) return;
  for (const auto& s : cleaned) appendUnique(step.secrets, s);
  step.redacted = redactTextWithSecrets(step.redacted, cleaned);
}

// ---- derived values ----

std::string sshLoginUser(const SSHOptions& ssh) { return ssh.user.empty() ? "root" : ssh.user; }
bool isRootLogin(const SSHOptions& ssh) { return sshLoginUser(ssh) == "root"; }
bool sudoNeeded(const SSHOptions& ssh) { return ssh.sudo && !isRootLogin(ssh); }
std::string sudoPassword(const SSHOptions& ssh) {
  return ssh.sudo_password.empty() ? ssh.password : ssh.sudo_password;
}
bool passwordLogin(const SSHOptions& ssh) { return !TrimASCIISpace(ssh.password).empty(); }

// ---- ssh client options ----

std::vector<std::string> appendSSHClientArgs(std::vector<std::string> args, const SSHOptions& ssh,
                                             bool password_login) {
  // Keep-alives end a session whose peer stopped answering (a frozen or
  // vanished host) within about a minute, with ssh's own status and message,
  // instead of holding the task runner; a quiet command that is still alive
  // answers them and runs on.
  args.insert(args.end(), {"-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=15",
                           "-o", "NumberOfPasswordPrompts=1", "-o", "ServerAliveInterval=15", "-o",
                           "ServerAliveCountMax=4"});
  if (password_login) {
    args.insert(args.end(), {"-o", "BatchMode=no", "-o",
                             "PreferredAuthentications=password,keyboard-interactive,publickey"});
  } else {
    args.insert(args.end(), {"-o", "BatchMode=yes"});
  }
  if (!ssh.private_key_path.empty()) {
    args.push_back("-i");
    args.push_back(ssh.private_key_path);
  }
  if (ssh.port >= 1) {
    args.push_back("-p");
    args.push_back(std::to_string(ssh.port));
  }
  return args;
}

std::vector<std::string> appendSSHTarget(std::vector<std::string> args, const SSHOptions& ssh,
                                         std::string_view host) {
  args.push_back("--");
  args.push_back(sshLoginUser(ssh) + "@" + std::string(host));
  return args;
}

// ---- secret lines ----

std::string readSecretLine(std::string_view var) {
  return fmt::format("IFS= read -r {0} || {0}=", var);
}

std::string passSecretLines(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out +=
        "IFS= read -r tarsen_secret_line || tarsen_secret_line=; "
        "printf '%s\\n' \"$tarsen_secret_line\"; ";
  }
  if (count > 0) out += "tarsen_secret_line=; ";
  return out;
}

std::string secretInput(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    // A line feed would end the line early and hand the rest to the next
    // reader (a script read from standard input, say). ssh and sudo take a
    // password only up to its first line feed anyway.
    out += std::string_view(l).substr(0, l.find('\n'));
    out += '\n';
  }
  return out;
}

namespace {

void appendLines(std::vector<std::string>& to, const std::vector<std::string>& lines) {
  to.insert(to.end(), lines.begin(), lines.end());
}

// The askpass helper and the secret it prints, in a directory of its own
// that mktemp makes owner-only; the secret comes from a shell variable, is
// written by the printf builtin (no process shows it) and the variable is
// then cleared. The traps remove the directory on every way out but SIGKILL
// (and a shell killed before its trap ran); the directory's name holds the
// shell's pid, by which a later step's guard on the host tells that it is
// left over and removes it (remote_guard.hpp).
std::string askpassFile(std::string_view secret_var, std::string_view name) {
  // The variable and file names are this file's constants, never outside
  // input, so they may stand inside the double quotes.
  return fmt::format(
      "askpass_dir=\"$(mktemp -d \"${{TMPDIR:-/tmp}}/{1}.$$.XXXXXXXXXX\")\"\n"
      "askpass=\"$askpass_dir/askpass\"\n"
      "cleanup() {{ rm -rf \"$askpass_dir\"; }}\n"
      "trap cleanup EXIT\n"
      "trap 'exit 129' HUP\n"
      "trap 'exit 130' INT\n"
      "trap 'exit 143' TERM\n"
      "(umask 077 && printf '%s\\n' \"${0}\" >\"$askpass_dir/secret\" &&"
      " printf '%s\\n' '#!/bin/sh' 'exec cat \"${{0%/*}}/secret\"' >\"$askpass\")\n"
      "chmod 700 \"$askpass\"\n"
      "{0}=",
      secret_var, name);
}

constexpr std::string_view kSudoPasswordVar = "tarsen_sudo_password";

// An interactive ssh run in the background with `input` (a redirection
// target) as its standard input, and waited for: a shell that waits for a
// foreground command runs its traps only after that command has ended, so the
// terminal's hangup (which reaches the shell, the session's leader, and not
// the ssh) would otherwise wait for an ssh that never ends. With the trap the
// hangup ends the ssh, and with it the session on the far side.
std::string waitedTerminalRun(std::string_view ssh_command, std::string_view input) {
  return "exec 3<" + std::string(input) + "\n" + std::string(ssh_command) +
         " <&3 3<&- &\n"
         "relay_ssh=$!\n"
         "exec 3<&-\n"
         "trap 'kill -HUP \"$relay_ssh\" 2>/dev/null; exit 129' HUP\n"
         "trap 'kill -INT \"$relay_ssh\" 2>/dev/null; exit 130' INT\n"
         "trap 'kill -TERM \"$relay_ssh\" 2>/dev/null; exit 143' TERM\n"
         "wait \"$relay_ssh\"";
}

// A terminal step's standard input holds its secret lines; ssh gets the
// controlling terminal back (the null device when there is none).
const std::string kTerminalInput =
    "if { true </dev/tty; } 2>/dev/null; then tty_in=/dev/tty; else tty_in=/dev/null; fi\n";

// What an ssh run needs in front of it to take its password from the askpass
// helper that askpassFile set up.
constexpr std::string_view kAskpassEnv =
    "SSH_ASKPASS=\"$askpass\" SSH_ASKPASS_REQUIRE=force DISPLAY=\"${DISPLAY:-tarsen}\" ";

}  // namespace

// ---- askpass ----

std::string sshAskpassFile(std::string_view password_var) {
  return askpassFile(password_var, "tarsen-ssh-askpass");
}

std::string sshAskpassSetup(std::string_view password_var) {
  return readSecretLine(password_var) + "\n" + sshAskpassFile(password_var);
}

std::string sshAskpassRun(const std::vector<std::string>& ssh_args) {
  const std::string prefix(kAskpassEnv);
  const std::string joined = shellJoin(ssh_args);
  return "if command -v setsid >/dev/null 2>&1; then\n  " + prefix + "setsid " + joined +
         "\nelse\n  " + prefix + joined + "\nfi";
}

std::string sshAskpassTerminalRun(std::string_view ssh_command) {
  return std::string(kAskpassEnv) + std::string(ssh_command);
}

namespace {

std::string sshMissingCheck(std::string_view host_label) {
  const std::string missing = fmt::format(
      "ERROR: ssh client is required on {} but was not found; please install OpenSSH client.",
      host_label);
  return "set -e\n"
         "if ! command -v ssh >/dev/null 2>&1; then\n  echo " +
         shellQuote(missing) + " >&2\n  exit 127\nfi\n";
}

}  // namespace

std::string sshAskpassScript(std::string_view password_var,
                             const std::vector<std::string>& ssh_args,
                             std::string_view host_label) {
  return sshMissingCheck(host_label) + sshAskpassSetup(password_var) + "\n" +
         sshAskpassRun(ssh_args);
}

// ---- sudo ----

SudoForm sudoForm(const SSHOptions& ssh) {
  if (!sudoNeeded(ssh)) return {};
  std::string p = sudoPassword(ssh);
  if (p.empty()) return {"", "sudo -n ", {}, {}};
  return {readSecretLine(kSudoPasswordVar) + "\n" +
              askpassFile(kSudoPasswordVar, "tarsen-sudo-askpass") + "\n",
          "SUDO_ASKPASS=\"$askpass\" sudo -A ",
          {p},
          {p}};
}

SecretCommand wrapSudo(std::string_view command, const SSHOptions& ssh) {
  // The guard stands inside sudo, so that it may end root's processes.
  const std::string guarded = stepGuard("bash -lc " + shellQuote(command));
  if (!sudoNeeded(ssh)) return {guarded, {}, {}, true};
  SudoForm sudo = sudoForm(ssh);
  return {sudo.setup + sudo.prefix + guarded, sudo.secrets, sudo.input, true};
}

SecretCommand targetRootCommand(std::string_view command, const SSHOptions& ssh) {
  if (!sudoNeeded(ssh)) return {std::string(command), {}, {}};
  return wrapSudo(command, ssh);
}

std::vector<std::string> targetSudoSecrets(const SSHOptions& ssh) {
  if (!sudoNeeded(ssh)) return {};
  std::string p = sudoPassword(ssh);
  if (p.empty()) return {};
  return {p};
}

// ---- hops to a target node ----

SecretCommand targetSSHInvocation(const SSHOptions& ssh, std::string_view host,
                                  std::string_view remote_command,
                                  const std::vector<std::string>& remote_input, bool guarded) {
  std::vector<std::string> args = appendSSHClientArgs({"ssh"}, ssh, passwordLogin(ssh));
  args = appendSSHTarget(std::move(args), ssh, host);
  const std::string login = "bash -lc " + shellQuote(remote_command);
  args.push_back(guarded ? login : stepGuard(login));
  SecretCommand out;
  if (passwordLogin(ssh)) {
    out.command =
        "sh -c " + shellQuote(sshAskpassScript(kTargetSSHPasswordEnv, args, kMaintenanceHostLabel));
    out.secrets = {ssh.password};
    out.input = {ssh.password};
  } else {
    out.command = shellJoin(args);
  }
  appendLines(out.input, remote_input);
  return out;
}

SecretCommand targetSSHTerminalInvocation(const SSHOptions& ssh, std::string_view host) {
  std::vector<std::string> args = appendSSHClientArgs({"ssh", "-tt"}, ssh, passwordLogin(ssh));
  args = appendSSHTarget(std::move(args), ssh, host);
  args.push_back(terminalGuard());
  if (!passwordLogin(ssh)) return {shellJoin(args), {}, {}};
  // A relay that runs on the maintenance node with the stash directory as its
  // first argument: it takes the password out of the stash and removes it
  // before anything else. The ssh stays in the terminal's session (no setsid)
  // so that the terminal's hangup ends it together with the relay.
  std::string relay = sshMissingCheck(kMaintenanceHostLabel) + "stash=$1\n" + "IFS= read -r " +
                      std::string(kTargetSSHPasswordEnv) + " <\"$stash/secret\" || " +
                      std::string(kTargetSSHPasswordEnv) + "=\nrm -rf \"$stash\"\n" +
                      sshAskpassFile(kTargetSSHPasswordEnv) + "\n" +
                      waitedTerminalRun(sshAskpassTerminalRun(shellJoin(args)), "&0");
  return {"sh -c " + shellQuote(relay) + " tarsen-terminal", {ssh.password}, {ssh.password}};
}

// ---- upload receiver ----

SecretCommand remoteUntarCommand(std::string_view installer_dir, const SSHOptions& ssh) {
  const std::string head = "set -e; installer_dir=" + shellQuote(installer_dir) + "; ";
  const std::string mkdir = "mkdir -p \"$installer_dir\"";
  const std::string untar = "tar -C \"$installer_dir\" -xf -";
  const std::string check = "test -d \"$installer_dir/fellwick\"";
  if (!sudoNeeded(ssh)) {
    return {head + mkdir + "; " + untar + "; " + check, {}, {}};
  }
  // The sudo password is the first line of the stream; tar reads the rest.
  SudoForm sudo = sudoForm(ssh);
  return {head + sudo.setup + sudo.prefix + mkdir + "; " + sudo.prefix + untar + "; " +
              sudo.prefix + check,
          sudo.secrets, sudo.input};
}

// ---- steps toward the maintenance node ----

namespace {

// The local script of a terminal step toward the maintenance node: the check
// for ssh, the askpass helper when the login takes a password (its line
// first on standard input), then `middle`, then the interactive ssh on the
// controlling terminal, waited for so that the terminal's hangup ends it.
std::string localTerminalScript(bool password, std::string_view middle,
                                std::string_view ssh_command) {
  std::string script = sshMissingCheck(kLocalHostLabel);
  if (password) script += sshAskpassSetup(kSSHPasswordEnv) + "\n";
  script += middle;
  script += kTerminalInput;
  script += waitedTerminalRun(std::string(password ? kAskpassEnv : "") + std::string(ssh_command),
                              "\"$tty_in\"");
  return script;
}

Step sshStep(std::string_view name, const SSHOptions& ssh, std::vector<std::string> ssh_args,
             std::vector<std::string> secrets, const std::vector<std::string>& remote_input) {
  Step st;
  st.name = std::string(name);
  std::vector<std::string> input;
  if (passwordLogin(ssh)) {
    input.push_back(ssh.password);
    secrets.push_back(ssh.password);
    st.args = {"sh", "-c", sshAskpassScript(kSSHPasswordEnv, ssh_args, kLocalHostLabel)};
  } else {
    st.args = std::move(ssh_args);
  }
  appendLines(input, remote_input);
  st.input = secretInput(input);
  st.redacted = RedactedCommand(st.args, st.env);
  maskStepSecrets(st, secrets);
  return st;
}

}  // namespace

Step Client::remoteStep(std::string_view name, std::string_view command) const {
  return remoteStep(name, SecretCommand{std::string(command), {}, {}});
}

Step Client::remoteStep(std::string_view name, const SecretCommand& command) const {
  const MaintenanceNode& node = maintenanceOf(*this);
  SecretCommand remote = wrapSudo(command.command, node.ssh);
  appendLines(remote.input, command.input);
  std::vector<std::string> args = appendSSHClientArgs({"ssh"}, node.ssh, passwordLogin(node.ssh));
  args = appendSSHTarget(std::move(args), node.ssh, node.host);
  args.push_back(std::move(remote.command));
  std::vector<std::string> secrets = std::move(remote.secrets);
  appendLines(secrets, command.secrets);
  return sshStep(name, node.ssh, std::move(args), std::move(secrets), remote.input);
}

Step Client::remoteTerminalStep(std::string_view name, std::string_view command) const {
  const MaintenanceNode& node = maintenanceOf(*this);
  std::vector<std::string> args =
      appendSSHClientArgs({"ssh", "-tt"}, node.ssh, passwordLogin(node.ssh));
  args = appendSSHTarget(std::move(args), node.ssh, node.host);
  if (!TrimASCIISpace(command).empty()) args.emplace_back(command);
  Step st;
  st.name = std::string(name);
  if (passwordLogin(node.ssh)) {
    // The password comes on standard input, so ssh is given the terminal
    // back; without setsid it stays in the terminal's session and ends with it.
    st.args = {"sh", "-c", localTerminalScript(true, "", shellJoin(args))};
    st.input = secretInput({node.ssh.password});
  } else {
    st.args = std::move(args);
  }
  st.redacted = RedactedCommand(st.args, st.env);
  maskStepSecrets(st, {node.ssh.password});
  return st;
}

Step Client::remoteTerminalHopStep(std::string_view name, const SSHOptions& node,
                                   std::string_view host) const {
  SecretCommand hop = targetSSHTerminalInvocation(node, host);
  if (hop.input.empty()) {
    Step st = remoteTerminalStep(name, hop.command);
    maskStepSecrets(st, hop.secrets);
    return st;
  }
  // A terminal's standard input is the browser, so the node's password
  // cannot follow the terminal session's input. A first, plain session (the
  // keeper) leaves it in an owner-only stash on the maintenance node, prints
  // the stash's path and stays until the terminal session's relay has read
  // and removed it, removing it itself when its own session ends first. Its
  // output comes through a fifo, since the keeper outlives the line.
  const MaintenanceNode& m = maintenanceOf(*this);
  const bool password = passwordLogin(m.ssh);
  std::vector<std::string> plain = appendSSHClientArgs({"ssh"}, m.ssh, password);
  plain = appendSSHTarget(std::move(plain), m.ssh, m.host);
  plain.push_back(terminalStashKeeper());
  std::vector<std::string> tty = appendSSHClientArgs({"ssh", "-tt"}, m.ssh, password);
  tty = appendSSHTarget(std::move(tty), m.ssh, m.host);

  const std::string run_prefix(password ? kAskpassEnv : "");
  std::string script = readSecretLine("tarsen_target_secret") + "\n";
  if (!password) {
    script +=
        "askpass_dir=\"$(mktemp -d \"${TMPDIR:-/tmp}/tarsen-terminal-relay.XXXXXXXXXX\")\"\n"
        "cleanup() { rm -rf \"$askpass_dir\"; }\n"
        "trap cleanup EXIT\n"
        "trap 'exit 129' HUP\n"
        "trap 'exit 130' INT\n"
        "trap 'exit 143' TERM\n";
  }
  script += "mkfifo \"$askpass_dir/stash\"\n";
  script += "printf '%s\\n' \"$tarsen_target_secret\" | " + run_prefix + shellJoin(plain) +
            " >\"$askpass_dir/stash\" &\n";
  script += "tarsen_target_secret=\n";
  script += "exec 4<\"$askpass_dir/stash\"\n";
  script += "IFS= read -r stash <&4 || stash=\n";
  script +=
      "case $stash in\n"
      "  /*) ;;\n"
      "  *) echo 'ERROR: could not pass the node login to the maintenance host.' >&2; exit 1 ;;\n"
      "esac\n"
      "case $stash in\n"
      "  *[!A-Za-z0-9_./-]*) echo 'ERROR: unexpected stash path on the maintenance host.' >&2; "
      "exit 1 ;;\n"
      "esac\n";
  script += "relay=" + shellQuote(hop.command) + "\n";
  Step st;
  st.name = std::string(name);
  st.args = {"sh", "-c",
             localTerminalScript(password, script, shellJoin(tty) + " \"$relay $stash\"")};
  std::vector<std::string> input;
  if (password) input.push_back(m.ssh.password);
  appendLines(input, hop.input);
  st.input = secretInput(input);
  st.redacted = RedactedCommand(st.args, st.env);
  std::vector<std::string> secrets = hop.secrets;
  secrets.push_back(m.ssh.password);
  maskStepSecrets(st, secrets);
  return st;
}

Step Client::nodeHopStep(std::string_view name, const SSHOptions& node, std::string_view host,
                         std::string_view command, bool as_root,
                         const std::vector<std::string>& input) const {
  SecretCommand root =
      as_root ? targetRootCommand(command, node) : SecretCommand{std::string(command), {}, {}};
  appendLines(root.input, input);
  SecretCommand hop = targetSSHInvocation(node, host, root.command, root.input, root.guarded);
  std::vector<std::string> secrets = hop.secrets;
  appendLines(secrets, root.secrets);
  Step st = remoteStep(name, SecretCommand{"set -e; " + hop.command, {}, hop.input});
  maskStepSecrets(st, secrets);
  return st;
}

}  // namespace tarsen::fellwick
