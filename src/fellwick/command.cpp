#include "fellwick/command.hpp"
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

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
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
  if (entries.empty()) return shellJoin(shown);
  std::string out;
  for (const auto& e : entries) {
    out += e;
    out += ' ';
  }
  out += shellJoin(shown);
  return out;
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
    for (const auto& form : forms) replaceAll(out, form, kSecretMask);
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
  args.insert(args.end(), {"-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=15",
                           "-o", "NumberOfPasswordPrompts=1"});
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

// ---- askpass ----

std::string sshAskpassSetup(std::string_view password_var) {
  // The variable name is one of this file's constants, never outside input,
  // so it may stand inside the here-document body.
  return fmt::format(
      "askpass=\"$(mktemp \"${{TMPDIR:-/tmp}}/tarsen-ssh-askpass.XXXXXXXXXX\")\"\n"
      "cleanup() {{ rm -f \"$askpass\"; }}\n"
      "trap cleanup EXIT\n"
      "trap 'exit 129' HUP\n"
      "trap 'exit 130' INT\n"
      "trap 'exit 143' TERM\n"
      "(umask 077 && cat >\"$askpass\" <<'TARSEN_ASKPASS'\n"
      "#!/bin/sh\n"
      "printf '%s\\n' \"${}\"\n"
      "TARSEN_ASKPASS\n"
      ")\n"
      "chmod 700 \"$askpass\"",
      password_var);
}

std::string sshAskpassRun(const std::vector<std::string>& ssh_args) {
  const std::string prefix =
      "SSH_ASKPASS=\"$askpass\" SSH_ASKPASS_REQUIRE=force DISPLAY=\"${DISPLAY:-tarsen}\" ";
  const std::string joined = shellJoin(ssh_args);
  return "if command -v setsid >/dev/null 2>&1; then\n  " + prefix + "setsid " + joined +
         "\nelse\n  " + prefix + joined + "\nfi";
}

std::string sshAskpassScript(std::string_view password_var,
                             const std::vector<std::string>& ssh_args,
                             std::string_view host_label) {
  const std::string missing = fmt::format(
      "ERROR: ssh client is required on {} but was not found; please install OpenSSH client.",
      host_label);
  return "set -e\n"
         "if ! command -v ssh >/dev/null 2>&1; then\n  echo " +
         shellQuote(missing) + " >&2\n  exit 127\nfi\n" + sshAskpassSetup(password_var) + "\n" +
         sshAskpassRun(ssh_args);
}

// ---- sudo ----

SecretCommand wrapSudo(std::string_view command, const SSHOptions& ssh) {
  if (!sudoNeeded(ssh)) return {"bash -lc " + shellQuote(command), {}};
  std::string p = sudoPassword(ssh);
  if (!p.empty()) {
    return {
        "printf %s " + shellQuote(p + "\n") + " | sudo -S -p '' bash -lc " + shellQuote(command),
        {p}};
  }
  return {"sudo -n bash -lc " + shellQuote(command), {}};
}

std::string targetRootCommand(std::string_view command, const SSHOptions& ssh) {
  if (!sudoNeeded(ssh)) return std::string(command);
  std::string p = sudoPassword(ssh);
  if (!p.empty()) {
    return "printf %s " + shellQuote(p + "\n") + " | sudo -S -p '' bash -lc " + shellQuote(command);
  }
  return "sudo -n bash -lc " + shellQuote(command);
}

std::vector<std::string> targetSudoSecrets(const SSHOptions& ssh) {
  if (!sudoNeeded(ssh)) return {};
  std::string p = sudoPassword(ssh);
  if (p.empty()) return {};
  return {p};
}

// ---- hops to a target node ----

namespace {

SecretCommand targetInvocation(const SSHOptions& ssh, std::vector<std::string> ssh_args) {
  if (!passwordLogin(ssh)) return {shellJoin(ssh_args), {}};
  std::string script = sshAskpassScript(kTargetSSHPasswordEnv, ssh_args, kMaintenanceHostLabel);
  return {std::string(kTargetSSHPasswordEnv) + "=" + shellQuote(ssh.password) + " sh -c " +
              shellQuote(script),
          {ssh.password}};
}

}  // namespace

SecretCommand targetSSHInvocation(const SSHOptions& ssh, std::string_view host,
                                  std::string_view remote_command) {
  std::vector<std::string> args = appendSSHClientArgs({"ssh"}, ssh, passwordLogin(ssh));
  args = appendSSHTarget(std::move(args), ssh, host);
  args.push_back("bash -lc " + shellQuote(remote_command));
  return targetInvocation(ssh, std::move(args));
}

SecretCommand targetSSHTerminalInvocation(const SSHOptions& ssh, std::string_view host) {
  std::vector<std::string> args = appendSSHClientArgs({"ssh", "-tt"}, ssh, passwordLogin(ssh));
  args = appendSSHTarget(std::move(args), ssh, host);
  return targetInvocation(ssh, std::move(args));
}

// ---- upload receiver ----

SecretCommand remoteUntarCommand(std::string_view installer_dir, const SSHOptions& ssh) {
  const std::string head = "set -e; installer_dir=" + shellQuote(installer_dir) + "; ";
  const std::string mkdir = "mkdir -p \"$installer_dir\"";
  const std::string untar = "tar -C \"$installer_dir\" -xf -";
  const std::string check = "test -d \"$installer_dir/fellwick\"";
  if (!sudoNeeded(ssh)) {
    return {head + mkdir + "; " + untar + "; " + check, {}};
  }
  std::string p = sudoPassword(ssh);
  if (p.empty()) {
    return {head + "sudo -n " + mkdir + "; sudo -n " + untar + "; sudo -n " + check, {}};
  }
  // The script's lines are written with printf, each line one quoted word,
  // so no password can end a here-document early.
  const std::string line2 = "printf '%s\\n' " + shellQuote(p);
  const std::string sudo = "SUDO_ASKPASS=\"$askpass\" sudo -A ";
  std::string cmd = head +
                    "askpass=\"$(mktemp \"${TMPDIR:-/tmp}/tarsen-sudo-askpass.XXXXXXXXXX\")\"; "
                    "cleanup() { rm -f \"$askpass\"; }; trap cleanup EXIT; "
                    "trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM; "
                    "(umask 077 && printf '%s\\n' '#!/bin/sh' " +
                    shellQuote(line2) + " >\"$askpass\"); chmod 700 \"$askpass\"; " + sudo + mkdir +
                    "; " + sudo + untar + "; " + sudo + check;
  return {cmd, {p}};
}

// ---- steps toward the maintenance node ----

namespace {

Step sshStep(std::string_view name, const SSHOptions& ssh, std::vector<std::string> ssh_args,
             std::vector<std::string> secrets) {
  Step st;
  st.name = std::string(name);
  if (passwordLogin(ssh)) {
    st.env.push_back(std::string(kSSHPasswordEnv) + "=" + ssh.password);
    secrets.push_back(ssh.password);
    st.args = {"sh", "-c", sshAskpassScript(kSSHPasswordEnv, ssh_args, kLocalHostLabel)};
  } else {
    st.args = std::move(ssh_args);
  }
  st.redacted = RedactedCommand(st.args, st.env);
  maskStepSecrets(st, secrets);
  return st;
}

}  // namespace

Step Client::remoteStep(std::string_view name, std::string_view command) const {
  const MaintenanceNode& node = maintenanceOf(*this);
  SecretCommand remote = wrapSudo(command, node.ssh);
  std::vector<std::string> args = appendSSHClientArgs({"ssh"}, node.ssh, passwordLogin(node.ssh));
  args = appendSSHTarget(std::move(args), node.ssh, node.host);
  args.push_back(std::move(remote.command));
  return sshStep(name, node.ssh, std::move(args), std::move(remote.secrets));
}

Step Client::remoteTerminalStep(std::string_view name, std::string_view command) const {
  const MaintenanceNode& node = maintenanceOf(*this);
  std::vector<std::string> args =
      appendSSHClientArgs({"ssh", "-tt"}, node.ssh, passwordLogin(node.ssh));
  args = appendSSHTarget(std::move(args), node.ssh, node.host);
  if (!TrimASCIISpace(command).empty()) args.emplace_back(command);
  return sshStep(name, node.ssh, std::move(args), {});
}

Step Client::nodeHopStep(std::string_view name, const SSHOptions& node, std::string_view host,
                         std::string_view command, bool as_root) const {
  std::string cmd = as_root ? targetRootCommand(command, node) : std::string(command);
  SecretCommand hop = targetSSHInvocation(node, host, cmd);
  std::vector<std::string> secrets = hop.secrets;
  if (as_root) {
    for (auto& s : targetSudoSecrets(node)) secrets.push_back(std::move(s));
  }
  Step st = remoteStep(name, "set -e; " + hop.command);
  maskStepSecrets(st, secrets);
  return st;
}

}  // namespace tarsen::fellwick
