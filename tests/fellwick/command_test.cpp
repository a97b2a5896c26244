/*
 * Checks how commands are quoted for a shell, how secrets are masked in display text, and how ssh,
 * sudo and tar commands are built for the maintenance node and the nodes behind it. Some tests
 * compare text; others run it in a real sh through runOutput. One rule ties the builders together:
 * a password travels as a line of standard input, in the order the nested scripts read it,
 * outermost first, and is also listed in secrets so the redacted text can mask it. nestedForms
 * repeats the quoting by hand, so expectNoSecret does not lean on the code it checks.
 */
#include "fellwick/command.hpp"
#include "fellwick/remote_guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fellwick/image_copy_job.hpp"
#include "platform/process.hpp"

namespace tarsen::fellwick {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

// Runs argv and returns its standard output; the test fails on a start error.
std::string runOutput(const Args& argv, const Args& env = {}, int* status = nullptr) {
  // Output is gathered chunk by chunk through the callback. A process that starts but exits
  // non-zero does not fail the test here, so a caller that cares must pass status; it receives -1
  // when the start itself failed.
  std::string out;
  ProcessOptions opts;
  opts.args = argv;
  opts.env = env;
  opts.out.chunk = [&](std::string_view b) { out.append(b); };
  Result<ProcessExit> exit = RunProcess(opts);
  EXPECT_TRUE(exit.has_value()) << (exit ? "" : exit.error().message);
  if (status) *status = exit ? exit->status : -1;
  return out;
}

// Every form of `s` inside k levels of single quotes, written independently
// of the code under test: each level turns ' into '\''.
std::vector<std::string> nestedForms(const std::string& s, int levels) {
  // The first entry is the plain text and each level adds one, so six levels give seven forms. The
  // outer quotes of a level are left off, which lets a form match in the middle of a longer quoted
  // command. Each quote turns into three per level: one in the secret is 3 after the first level
  // and 9 after the second. A secret without quotes yields the same form each time.
  std::vector<std::string> forms = {s};
  std::string cur = s;
  for (int i = 0; i < levels; ++i) {
    std::string next;
    for (char c : cur) next += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cur = next;
    forms.push_back(cur);
  }
  return forms;
}

// The secret must not be empty, because an empty string is a substring of any text and the check
// would fail. It should also be distinctive enough not to occur in the fixed words of a script.
void expectNoSecret(const std::string& text, const std::string& secret, const std::string& what) {
  for (const auto& form : nestedForms(secret, 6)) {
    EXPECT_THAT(text, Not(HasSubstr(form))) << what << " shows secret " << secret;
  }
  EXPECT_THAT(text, Not(HasSubstr(shellQuote(secret)))) << what;
}

// Words made of characters with no meaning to the shell stay bare; anything else, the empty word
// and non-ASCII bytes included, is put in single quotes. A quote inside closes the string, adds an
// escaped quote and opens it again, so two quotes alone become three empty strings with an escaped
// quote between each.
TEST(ShellQuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "''"},
      {"192.168.10.21", "192.168.10.21"},
      {"/opt/tarsen/installer", "/opt/tarsen/installer"},
      {"user_1@host-a:22,b+c=d%e", "user_1@host-a:22,b+c=d%e"},
      {"a b", "'a b'"},
      {"*", "'*'"},
      {"#x", "'#x'"},
      {"~/x", "'~/x'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$HOME", "'$HOME'"},
      {"a\nb", "'a\nb'"},
      {"`id`", "'`id`'"},
      {"\"q\"", "'\"q\"'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.want) << c.in;
}

TEST(ShellQuoteTest, JoinAndEnvAssignments) {
  // The empty argument is written as '' because it would otherwise vanish when the shell splits
  // the line.
  EXPECT_EQ(shellJoin({"./brandle", "install", "--ntp-server", " a b", ""}),
            "./brandle install --ntp-server ' a b' ''");
  EXPECT_EQ(shellJoin({}), "");
  // An entry without an equals sign is dropped. The split is at the first one, so X=a=b keeps a=b
  // as its value, and quoting covers the value but not the name, which the shell must see bare to
  // treat it as an assignment.
  EXPECT_EQ(envAssignments({"A=plain", "NOEQUALS", "B=with blank"}), "A=plain B='with blank'");
  EXPECT_EQ(envAssignments({"X=a=b", "Y="}), "X=a=b Y=''");
  EXPECT_EQ(envAssignments({}), "");
}

// The property that makes every other form safe: the shell reads the quoted
// word back as exactly the original bytes.
TEST(ShellQuoteTest, ShellReadsQuotedWordBackExactly) {
  // A fixed seed gives the same 300 words on each run, so a failure can be repeated. Lengths run
  // from 0 to 23, which lets the empty word come up too.
  std::mt19937 rng(20240611);
  const std::string specials = "'\" \t\n$`\\!*?[]{}()<>|&;#~=%@:,./-_";
  std::string script;
  std::vector<std::string> values;
  for (int i = 0; i < 300; ++i) {
    std::string s;
    int len = static_cast<int>(rng() % 24);
    for (int j = 0; j < len; ++j) {
      switch (rng() % 4) {
        case 0:
          s += specials[rng() % specials.size()];
          break;
        case 1:
          s += static_cast<char>(0x80 + rng() % 0x80);  // non-ASCII bytes
          break;
        case 2:
          // The range is 1 to 31. NUL cannot be tried because a process argument ends at it.
          s += static_cast<char>(1 + rng() % 31);  // control bytes except NUL
          break;
        default:
          s += static_cast<char>('a' + rng() % 26);
      }
    }
    values.push_back(s);
  }
  for (const auto& s : values) {
    // printf %s adds no newline of its own, so a newline at the end of the word shows up in the
    // comparison as it is.
    std::string out = runOutput({"sh", "-c", "printf %s " + shellQuote(s)});
    ASSERT_EQ(out, s) << "quoted: " << shellQuote(s);
  }
}

// The two quoting forms write different text (bare safe words and '\'' against
// always quoted and '"'"'), which matters wherever a quoted secret is masked in
// its quoted form; the shell reads both back as the same word.
TEST(ShellQuoteTest, TheTwoFormsWriteDifferentTextForTheSameWord) {
  struct Case {
    std::string in, if_needed, always;
  };
  const Case cases[] = {
      {"", "''", "''"},
      {"abc", "abc", "'abc'"},
      {"a/b:c=d", "a/b:c=d", "'a/b:c=d'"},
      {"a b", "'a b'", "'a b'"},
      {"it's", R"('it'\''s')", R"('it'"'"'s')"},
      {"'", R"(''\''')", R"(''"'"'')"},
  };
  // Text first, then meaning: each form must match its own column, and sh must turn both back into
  // the input. For it's, the second form closes the single quotes, writes the quote inside double
  // quotes and opens single quotes again.
  for (const auto& c : cases) {
    EXPECT_EQ(shellQuote(c.in), c.if_needed) << c.in;
    EXPECT_EQ(shellQuoteAlways(c.in), c.always) << c.in;
    EXPECT_EQ(runOutput({"sh", "-c", "printf %s " + shellQuote(c.in)}), c.in);
    EXPECT_EQ(runOutput({"sh", "-c", "printf %s " + shellQuoteAlways(c.in)}), c.in);
  }
}

TEST(RedactionTest, RedactedCommandMasksFlagsAndEnvironment) {
  // The word after the flag is replaced and then quoted like any other, and since an asterisk is
  // not a bare character the mask shows up in quotes.
  EXPECT_EQ(RedactedCommand({"./brandle", "install", "--password", "p w", "--ssh-user", "ops"}, {}),
            "./brandle install --password '******' --ssh-user ops");
  // A trailing flag has nothing after it to mask.
  EXPECT_EQ(RedactedCommand({"./brandle", "activate-monitor", "--db-influx-token"}, {}),
            "./brandle activate-monitor --db-influx-token");
  // Environment entries come before the command, sorted by byte value, so upper-case names stand
  // ahead of lower-case ones. Secret names are matched without regard to case, as my_Pass shows.
  // PLAIN=x y appears unquoted: this text is for display and would not read back as one
  // assignment.
  EXPECT_EQ(RedactedCommand({"ls"}, {"my_Pass=1", "B=2", "a_token=3", "PLAIN=x y"}),
            "B=2 PLAIN=x y a_token=****** my_Pass=****** ls");
  EXPECT_TRUE(isSecretEnv("TARSEN_SSH_PASSWORD=x"));
  // A bare name without a value is judged the same way as a full entry.
  EXPECT_TRUE(isSecretEnv("db_token"));
  EXPECT_FALSE(isSecretEnv("PATH=/bin"));
}

TEST(RedactionTest, CleanSecretsDropsEmptyAndRepeats) {
  // The first occurrence keeps its place, so the order is b, a. A single blank stays, because a
  // password of blanks can still be a sudo password.
  EXPECT_THAT(cleanSecrets({"b", "", "a", "b", " "}), ElementsAre("b", "a", " "));
}

TEST(RedactionTest, LongerSecretMaskedWhole) {
  // The shorter secret is listed first on purpose. Masking in list order would turn abcdef into
  // ******def and leave its tail readable.
  EXPECT_EQ(redactTextWithSecrets("x abcdef y abc", {"abc", "abcdef"}), "x ****** y ******");
}

TEST(RedactionTest, QuotedAndNestedFormsMasked) {
  const std::string secret = "p'w d";
  // Once quoted, and inside a second level of quoting.
  const std::string once = "printf %s " + shellQuote(secret);
  // Every extra level rewrites the quotes of the level before, so the secret looks different in
  // each of the three texts and a search for one spelling would miss the others.
  const std::string twice = "bash -lc " + shellQuote(once);
  const std::string thrice = "sh -c " + shellQuote(twice);
  for (const auto& text : {once, twice, thrice}) {
    std::string red = redactTextWithSecrets(text, {secret});
    expectNoSecret(red, secret, text);
    EXPECT_THAT(red, HasSubstr("******"));
  }
  // The quotes around the secret go with it, leaving a bare mask.
  EXPECT_EQ(redactTextWithSecrets(once, {secret}), "printf %s ******");
}

TEST(RedactionTest, AddStepSecretsKeepsExistingAndMasks) {
  Step st;
  st.redacted = "run --token abc 'x y'";
  st.secrets = {"old"};
  // New secrets are added after the existing ones, with empties and repeats dropped. The quoted 'x
  // y' is masked together with its quotes.
  st = addStepSecrets(st, {"abc", "", "x y", "abc"});
  EXPECT_EQ(st.redacted, "run --token ****** ******");
  EXPECT_THAT(st.secrets, ElementsAre("old", "abc", "x y"));
}

TEST(SSHArgsTest, ClientOptionVectors) {
  const Args common = {"-o", "StrictHostKeyChecking=accept-new",
                       "-o", "ConnectTimeout=15",
                       "-o", "NumberOfPasswordPrompts=1",
                       "-o", "ServerAliveInterval=15",
                       "-o", "ServerAliveCountMax=4"};
  // Without password login BatchMode=yes makes ssh fail instead of waiting at a prompt. The
  // options are appended to the vector passed in, here after the program name.
  SSHOptions key{.user = "ops", .port = 2222, .private_key_path = "/keys/id"};
  Args want = {"ssh"};
  want.insert(want.end(), common.begin(), common.end());
  want.insert(want.end(), {"-o", "BatchMode=yes", "-i", "/keys/id", "-p", "2222"});
  EXPECT_THAT(appendSSHClientArgs({"ssh"}, key, false), ElementsAreArray(want));
  // With the last argument true, prompts are allowed and password methods are tried ahead of the
  // key, which is still offered. Port 0 adds no -p, and the negative port below is treated the
  // same way.
  SSHOptions both{.port = 0, .password = "pw", .private_key_path = "/k"};
  want = common;
  want.insert(want.end(),
              {"-o", "BatchMode=no", "-o",
               "PreferredAuthentications=password,keyboard-interactive,publickey", "-i", "/k"});
  EXPECT_THAT(appendSSHClientArgs({}, both, true), ElementsAreArray(want));
  SSHOptions negative{.port = -5};
  EXPECT_THAT(appendSSHClientArgs({}, negative, false), Not(::testing::Contains("-p")));
}

TEST(SSHArgsTest, DerivedLoginValues) {
  EXPECT_EQ(sshLoginUser({}), "root");
  EXPECT_FALSE(sudoNeeded(SSHOptions{.sudo = true}));  // empty user is root
  // The comparison with root respects case, so Root counts as an ordinary user that needs sudo.
  EXPECT_TRUE(sudoNeeded(SSHOptions{.user = "Root", .sudo = true}));
  EXPECT_FALSE(passwordLogin(SSHOptions{.password = "  \t"}));
  // A separate sudo password wins; without one the login password is used for sudo as well.
  EXPECT_EQ(sudoPassword(SSHOptions{.password = "a", .sudo_password = "b"}), "b");
  EXPECT_EQ(sudoPassword(SSHOptions{.password = "a"}), "a");
}

// Every argument and environment entry of a step, where another local user
// could read them while it runs, must be free of every secret.
void expectNoSecretInProcess(const Step& st, const std::vector<std::string>& secrets) {
  // A line feed after each entry keeps the end of one and the start of the next from running
  // together into a false match.
  std::string all;
  for (const auto& a : st.args) all += a + "\n";
  for (const auto& e : st.env) all += e + "\n";
  for (const auto& secret : secrets) expectNoSecret(all, secret, st.name + " arguments");
}

TEST(SudoFormsTest, WrapSudoAndTargetRootCommand) {
  SSHOptions root{.sudo = true};
  SSHOptions pw{.user = "ops", .password = "pa ss", .sudo = true};
  SSHOptions own{.user = "ops", .password = "pa ss", .sudo = true, .sudo_password = "s'p"};
  SSHOptions nopw{.user = "ops", .sudo = true};
  SSHOptions blanks{.user = "ops", .password = "  ", .sudo = true};

  // The step guard stands inside sudo, around the login shell.
  EXPECT_EQ(wrapSudo("echo hi", root).command, stepGuard("bash -lc 'echo hi'"));
  // The flag tells targetSSHInvocation that the guard is already in the text, so it does not add a
  // second one.
  EXPECT_TRUE(wrapSudo("echo hi", root).guarded);
  EXPECT_TRUE(wrapSudo("echo hi", root).secrets.empty());
  EXPECT_TRUE(wrapSudo("echo hi", root).input.empty());
  // With a password the command reads it as its first input line: the text
  // holds only the askpass plumbing.
  SecretCommand s = wrapSudo("echo hi", pw);
  EXPECT_THAT(s.command, ::testing::StartsWith("IFS= read -r tarsen_sudo_password ||"));
  EXPECT_THAT(s.command, ::testing::EndsWith("SUDO_ASKPASS=\"$askpass\" sudo -A " +
                                             stepGuard("bash -lc 'echo hi'")));
  EXPECT_THAT(s.command,
              HasSubstr("mktemp -d \"${TMPDIR:-/tmp}/tarsen-sudo-askpass.$$.XXXXXXXXXX\""));
  EXPECT_THAT(s.secrets, ElementsAre("pa ss"));
  EXPECT_THAT(s.input, ElementsAre("pa ss"));
  expectNoSecret(s.command, "pa ss", "wrapSudo");
  // The sudo password takes the place of the login password, so one line of input is enough.
  s = wrapSudo("id -u", own);
  EXPECT_THAT(s.input, ElementsAre("s'p"));
  expectNoSecret(s.command, "s'p", "wrapSudo");
  // With no password to give, sudo -n fails at once instead of waiting for one.
  EXPECT_EQ(wrapSudo("id", nopw).command, "sudo -n " + stepGuard("bash -lc id"));
  // A password of blanks is no login password, but it is a sudo password.
  EXPECT_THAT(wrapSudo("id", blanks).input, ElementsAre("  "));

  // A root login gets its command back unchanged and unguarded, unlike wrapSudo, which adds the
  // login shell and guard even for root. The guard is then left to the ssh invocation around it.
  EXPECT_EQ(targetRootCommand("echo hi", root).command, "echo hi");
  EXPECT_FALSE(targetRootCommand("echo hi", root).guarded);
  EXPECT_EQ(targetRootCommand("id", nopw).command, "sudo -n " + stepGuard("bash -lc id"));
  EXPECT_EQ(targetRootCommand("id", pw).command, wrapSudo("id", pw).command);
  EXPECT_THAT(targetRootCommand("id", pw).input, ElementsAre("pa ss"));
  EXPECT_THAT(targetSudoSecrets(own), ElementsAre("s'p"));
  EXPECT_TRUE(targetSudoSecrets(nopw).empty());
  EXPECT_TRUE(targetSudoSecrets(root).empty());
}

TEST(SecretLinesTest, LinesAreCutAtTheirFirstLineFeed) {
  EXPECT_EQ(secretInput({}), "");
  // Each script takes its secret with one read, so the number of lines must equal the number of
  // secrets. An empty secret therefore still takes up a line, and text after a line feed is
  // dropped, since it would be read as the next secret or as input to the command.
  EXPECT_EQ(secretInput({"a b", "", "x\ntouch /tmp/pwned"}), "a b\n\nx\n");
  EXPECT_EQ(passSecretLines(0), "");
  // Two lines through the pass-through, the rest left to what follows.
  int status = -1;
  std::string out = runOutput(
      {"sh", "-c", "printf 'one\\ntwo\\nrest\\n' | { " + passSecretLines(2) + "echo end; }"}, {},
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "one\ntwo\nend\n");
}

Client clientWith(SSHOptions ssh, std::string host = "10.0.0.5") {
  // The steps under test take the host and login from the maintenance entry, so a test varies just
  // those.
  Client c = New("/etc/fellwick", "c1");
  c.maintenance = MaintenanceNode{.host = host, .ssh = std::move(ssh)};
  return c;
}

TEST(RemoteStepTest, KeyLoginWithSudoPassword) {
  Client c = clientWith(SSHOptions{.user = "ops",
                                   .port = 2222,
                                   .private_key_path = "/keys/id",
                                   .sudo = true,
                                   .sudo_password = "s p'w"});
  Step st = c.remoteStep("Run", "echo hi");
  EXPECT_EQ(st.name, "Run");
  EXPECT_TRUE(st.env.empty());
  ASSERT_GE(st.args.size(), 3u);
  EXPECT_EQ(st.args[0], "ssh");
  EXPECT_THAT(st.args, ::testing::Contains("ops@10.0.0.5"));
  // With a key, ssh is started directly with no local shell in between, so the remote command is
  // one argument exactly as wrapSudo wrote it. The sudo password is the single line of input.
  EXPECT_EQ(st.args.back(), wrapSudo("echo hi", c.maintenance->ssh).command);
  EXPECT_EQ(st.input, "s p'w\n");
  expectNoSecretInProcess(st, {"s p'w"});
  expectNoSecret(st.redacted, "s p'w", "redacted");
  EXPECT_THAT(st.secrets, ElementsAre("s p'w"));
  EXPECT_TRUE(st.dir.empty());
  EXPECT_TRUE(st.capture_key.empty());
}

TEST(RemoteStepTest, PasswordLoginGoesThroughAskpass) {
  Client c = clientWith(SSHOptions{.user = "ops", .password = "pw'1 x", .sudo = true});
  Step st = c.remoteStep("Run", "id -u");
  // A password login needs a local script around ssh, so the step becomes sh, -c and the script.
  // The size is checked first because the lines below index into the arguments.
  ASSERT_EQ(st.args.size(), 3u);
  EXPECT_EQ(st.args[0], "sh");
  EXPECT_EQ(st.args[1], "-c");
  EXPECT_TRUE(st.env.empty());
  // The login password for the local askpass, then the same one for sudo.
  EXPECT_EQ(st.input, "pw'1 x\npw'1 x\n");
  // The masking list drops the repeat, but the input must not: two separate scripts each read a
  // line, even when the lines are equal.
  EXPECT_THAT(st.secrets, ElementsAre("pw'1 x"));  // sudo and login password are one
  const std::string& script = st.args[2];
  EXPECT_THAT(script, HasSubstr("IFS= read -r TARSEN_SSH_PASSWORD"));
  EXPECT_THAT(script, HasSubstr("mktemp -d \"${TMPDIR:-/tmp}/tarsen-ssh-askpass.$$.XXXXXXXXXX\""));
  EXPECT_THAT(script, HasSubstr("trap cleanup EXIT"));
  // setsid detaches ssh from the controlling terminal, so it cannot prompt there and asks the
  // askpass program instead. BatchMode must be no, because yes turns password prompts off
  // altogether.
  EXPECT_THAT(script, HasSubstr("setsid ssh -o StrictHostKeyChecking=accept-new"));
  EXPECT_THAT(script, HasSubstr("BatchMode=no"));
  EXPECT_THAT(script, HasSubstr("-- ops@10.0.0.5 "));
  EXPECT_THAT(script, HasSubstr("ERROR: ssh client is required on local tarsen-clusterd host"));
  EXPECT_THAT(st.redacted, ::testing::StartsWith("sh -c "));
  expectNoSecretInProcess(st, {"pw'1 x"});
  expectNoSecret(st.redacted, "pw'1 x", "redacted");
}

TEST(RemoteStepTest, TerminalStep) {
  Client c = clientWith(SSHOptions{.user = "ops", .port = 22});
  // A blank command counts as none: the arguments end at the destination and ssh opens a login
  // shell. -tt forces a terminal even when the local input is not one.
  Step st = c.remoteTerminalStep("Terminal", "  ");
  Args want = appendSSHClientArgs({"ssh", "-tt"}, c.maintenance->ssh, false);
  want.insert(want.end(), {"--", "ops@10.0.0.5"});
  EXPECT_THAT(st.args, ElementsAreArray(want));
  EXPECT_TRUE(st.input.empty());
  st = c.remoteTerminalStep("Terminal", "top");
  EXPECT_EQ(st.args.back(), "top");
  // No sudo wrapping, and with a password only the login password is secret:
  // it comes as input, and ssh gets the terminal back from /dev/tty.
  Client pw =
      clientWith(SSHOptions{.user = "ops", .password = "lp", .sudo = true, .sudo_password = "sp"});
  st = pw.remoteTerminalStep("Terminal", "");
  EXPECT_THAT(st.secrets, ElementsAre("lp"));
  EXPECT_EQ(st.input, "lp\n");
  EXPECT_THAT(st.args[2], Not(HasSubstr("sudo")));
  // An interactive session has to keep its controlling terminal, so the setsid used for ordinary
  // steps must be absent.
  EXPECT_THAT(st.args[2], Not(HasSubstr("setsid")));
  EXPECT_THAT(st.args[2], HasSubstr("exec 3<\"$tty_in\""));
  EXPECT_THAT(st.args[2], ::testing::EndsWith("wait \"$relay_ssh\""));
  expectNoSecretInProcess(st, {"lp", "sp"});
}

TEST(RemoteStepTest, UserOrHostThatLooksLikeAnOptionStaysADestination) {
  // A leading dash would make ssh read the word as an option. The -- before it ends option
  // parsing, so user and host stay one destination word, blank included.
  Client c = clientWith(SSHOptions{.user = "-oProxyCommand=touch /tmp/x"}, "-oX");
  Step st = c.remoteStep("Run", "true");
  auto dash = std::find(st.args.begin(), st.args.end(), "--");
  ASSERT_NE(dash, st.args.end());
  EXPECT_EQ(*(dash + 1), "-oProxyCommand=touch /tmp/x@-oX");
}

TEST(NodeHopTest, FullestCaseMasksEveryPassword) {
  // Password logins on both hops, sudo on both, each password holding a quote
  // and a blank.
  Client c = clientWith(
      SSHOptions{.user = "ops", .password = "m p'1", .sudo = true, .sudo_password = "m s'2"});
  SSHOptions node{.user = "admin", .password = "n p'3", .sudo = true, .sudo_password = "n s'4"};
  Step st = c.nodeHopStep("Clean node", node, "10.0.0.9", "rm -rf /var/lib/x", true);
  // The order of the masking list is left open, while the order of the input lines below is fixed,
  // because each script reads whatever line comes next.
  EXPECT_THAT(st.secrets, ::testing::UnorderedElementsAre("m p'1", "m s'2", "n p'3", "n s'4"));
  for (const std::string secret : {"m p'1", "m s'2", "n p'3", "n s'4"}) {
    expectNoSecret(st.redacted, secret, "redacted");
  }
  expectNoSecretInProcess(st, {"m p'1", "m s'2", "n p'3", "n s'4"});
  // Outermost first: the local askpass, the maintenance sudo, the node's
  // askpass on the maintenance node, the node's sudo.
  EXPECT_EQ(st.input, "m p'1\nm s'2\nn p'3\nn s'4\n");
  EXPECT_THAT(st.redacted, HasSubstr("10.0.0.9"));
}

TEST(NodeHopTest, TargetInvocationForms) {
  // The guarded command is quoted once more because this text is itself read by a shell on the
  // maintenance node before the node's own shell sees it.
  SSHOptions key{.user = "admin", .private_key_path = "/root/.ssh/id_rsa"};
  SecretCommand inv = targetSSHInvocation(key, "10.0.0.9", "uname -a");
  EXPECT_EQ(inv.command,
            "ssh -o StrictHostKeyChecking=accept-new -o ConnectTimeout=15 -o "
            "NumberOfPasswordPrompts=1 -o ServerAliveInterval=15 -o ServerAliveCountMax=4 -o "
            "BatchMode=yes -i /root/.ssh/id_rsa -- admin@10.0.0.9 " +
                shellQuote(stepGuard("bash -lc 'uname -a'")));
  // A command that brings its own guard (a sudo form) gets no second one.
  EXPECT_THAT(targetSSHInvocation(key, "10.0.0.9", "uname -a", {}, true).command,
              ::testing::EndsWith("admin@10.0.0.9 'bash -lc '\\''uname -a'\\'''"));
  EXPECT_TRUE(inv.secrets.empty());
  EXPECT_TRUE(inv.input.empty());
  SSHOptions pw{.password = "x y"};
  // The extra line belongs to the command inside. It follows the node password because the askpass
  // script reads first, and it is not added to secrets, so the caller has to list it.
  inv = targetSSHInvocation(pw, "10.0.0.9", "true", {"inner"});
  EXPECT_THAT(inv.command, ::testing::StartsWith("sh -c '"));
  EXPECT_THAT(inv.command, HasSubstr("ssh client is required on maintenance host"));
  EXPECT_THAT(inv.command, HasSubstr("IFS= read -r TARSEN_TARGET_SSH_PASSWORD"));
  expectNoSecret(inv.command, "x y", "invocation");
  EXPECT_THAT(inv.secrets, ElementsAre("x y"));
  EXPECT_THAT(inv.input, ElementsAre("x y", "inner"));
  // A terminal session carries the terminal guard in place of the step guard and names no command
  // to run.
  inv = targetSSHTerminalInvocation(key, "10.0.0.9");
  EXPECT_THAT(inv.command, ::testing::StartsWith("ssh -tt -o StrictHostKeyChecking=accept-new"));
  EXPECT_THAT(inv.command, ::testing::EndsWith("-- admin@10.0.0.9 " + shellQuote(terminalGuard())));
  inv = targetSSHTerminalInvocation(pw, "10.0.0.9");
  EXPECT_THAT(inv.command, HasSubstr("rm -rf \"$stash\""));
  EXPECT_THAT(inv.command, Not(HasSubstr("setsid")));
  expectNoSecret(inv.command, "x y", "terminal invocation");
}

TEST(NodeHopTest, TerminalThroughTheMaintenanceNodeStashesTheNodePassword) {
  Client c = clientWith(SSHOptions{.user = "ops", .password = "m p'1"});
  // Both passwords arrive on the local input, the maintenance login's first, since that hop has to
  // be open before the node's password can be passed on.
  Step st =
      c.remoteTerminalHopStep("Terminal", SSHOptions{.user = "n", .password = "n p'2"}, "10.0.0.9");
  EXPECT_EQ(st.input, "m p'1\nn p'2\n");
  expectNoSecretInProcess(st, {"m p'1", "n p'2"});
  ASSERT_EQ(st.args.size(), 3u);
  EXPECT_THAT(st.args[2], HasSubstr(std::string(kTerminalStashPrefix) + ".$$.XXXXXXXXXX"));
  // A background command in a script gets /dev/null as its input unless one is given, so the relay
  // takes descriptor 3 explicitly and then closes its own spare copy.
  EXPECT_THAT(st.args[2], HasSubstr("\"$relay $stash\" <&3 3<&- &"));
  // A node that logs in by key needs no stash: one plain relay session.
  st = c.remoteTerminalHopStep("Terminal", SSHOptions{.user = "n", .private_key_path = "/k"},
                               "10.0.0.9");
  EXPECT_EQ(st.input, "m p'1\n");
  EXPECT_THAT(st.args[2], Not(HasSubstr("mkdir -d")));
  EXPECT_THAT(st.args[2], Not(HasSubstr("mkfifo")));
}

TEST(UntarTest, ReceiverForms) {
  SSHOptions root{};
  // set -e stops at the first failing command, and the closing test makes the receiver fail when
  // the unpacked tree has no fellwick directory. The path is quoted once, in the assignment, and
  // used through the variable after that.
  EXPECT_EQ(remoteUntarCommand("/opt/tarsen/installer", root).command,
            "set -e; installer_dir=/opt/tarsen/installer; mkdir -p \"$installer_dir\"; tar -C "
            "\"$installer_dir\" -xf -; test -d \"$installer_dir/fellwick\"");
  SSHOptions nopw{.user = "ops", .sudo = true};
  // sudo stands before each of the three commands, since a prefix on one does not carry over to
  // the next.
  EXPECT_EQ(remoteUntarCommand("/o i", nopw).command,
            "set -e; installer_dir='/o i'; sudo -n mkdir -p \"$installer_dir\"; sudo -n tar -C "
            "\"$installer_dir\" -xf -; sudo -n test -d \"$installer_dir/fellwick\"");
  SSHOptions pw{.user = "ops", .password = "a'b", .sudo = true};
  SecretCommand cmd = remoteUntarCommand("/opt/i", pw);
  EXPECT_THAT(cmd.secrets, ElementsAre("a'b"));
  EXPECT_THAT(cmd.input, ElementsAre("a'b"));
  EXPECT_THAT(cmd.command,
              HasSubstr("mktemp -d \"${TMPDIR:-/tmp}/tarsen-sudo-askpass.$$.XXXXXXXXXX\""));
  EXPECT_THAT(cmd.command, HasSubstr("SUDO_ASKPASS=\"$askpass\" sudo -A tar -C"));
  expectNoSecret(cmd.command, "a'b", "receiver");
}

// The sudo askpass file must print the password exactly, whatever it holds,
// and nothing in the password may run as a command. A stand-in sudo runs the
// askpass program and checks what it prints.
TEST(UntarTest, SudoAskpassPrintsAnyPasswordAndRunsNothingElse) {
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array.
  char dir_tmpl[] = "/tmp/fellwick-untar-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  // Should any part of the password run as a command, touch would leave a pwned file, which the
  // end of the test looks for. Quotes, a substitution and backquotes are there to break out of
  // careless quoting.
  const std::string password = "x TARSEN_SUDO_ASKPASS; touch " + dir + "/pwned '$(id)`id`\"";
  const std::string fake_sudo = dir + "/sudo";
  {
    // Stand-in sudo: with -A, compare the askpass output to the password file
    // and run the command; anything else fails.
    std::string text =
        "#!/bin/sh\n[ \"$1\" = -A ] || exit 90\nshift\n"
        "got=\"$(\"$SUDO_ASKPASS\"; echo .)\"\n"
        "want=\"$(cat " +
        dir +
        "/want; echo .)\"\n"
        "[ \"$got\" = \"$want\" ] || { echo \"askpass printed: $got\" >&2; exit 91; }\n"
        "exec \"$@\"\n";
    FILE* f = fopen(fake_sudo.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    chmod(fake_sudo.c_str(), 0755);
    f = fopen((dir + "/want").c_str(), "w");
    fputs((password + "\n").c_str(), f);
    fclose(f);
  }
  SSHOptions pw{.user = "ops", .password = password, .sudo = true};
  SecretCommand cmd = remoteUntarCommand(dir + "/inst", pw);
  // The password is the stream's first line, the tar archive follows.
  std::string script = "mkdir -p " + dir + "/src/fellwick && { printf '%s\\n' \"$1\"; tar -C " +
                       dir + "/src -cf - .; } | { " + cmd.command + "; }";
  int status = -1;
  runOutput({"sh", "-c", script, "sh", password}, {"PATH=" + dir + ":/usr/bin:/bin"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(access((dir + "/pwned").c_str(), F_OK), -1) << "a password line ran as a command";
  // The archive was made from a tree holding an empty fellwick directory, so finding it shows that
  // tar received its data intact after the password line was taken off.
  EXPECT_EQ(access((dir + "/inst/fellwick").c_str(), F_OK), 0);
  std::system(("rm -rf " + dir).c_str());
}

// No form of a random secret survives in the display text of a step that
// carries it on both hops and in sudo.
TEST(RedactionTest, RandomSecretsNeverSurviveInDisplayText) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab'\" $`\\\n\t!#&;|<>(){}~%=";
  for (int i = 0; i < 200; ++i) {
    // The pw prefix and at least one more character keep the secret from being a lone blank or
    // quote, which would turn up in any script. The alphabet leans on characters that quoting has
    // to rewrite.
    std::string secret = "pw";
    int len = 1 + static_cast<int>(rng() % 12);
    for (int j = 0; j < len; ++j) secret += alphabet[rng() % alphabet.size()];
    Client c = clientWith(SSHOptions{.user = "ops", .password = secret, .sudo = true});
    // The node password extends the maintenance one by a letter, so the two overlap and masking
    // has to cope with one secret inside another.
    SSHOptions node{.user = "n", .password = secret + "N", .sudo = true};
    Step st = c.nodeHopStep("x", node, "10.1.1.1", "true", true);
    expectNoSecret(st.redacted, secret, "hop");
    expectNoSecret(st.redacted, secret + "N", "hop");
    // Here the command itself holds the quoted secret, and the ssh and sudo scripts quote it again
    // around that.
    st = c.remoteStep("x", "echo " + shellQuote(secret));
    expectNoSecret(st.redacted, secret, "remote");
  }
}

}  // namespace
}  // namespace tarsen::fellwick
