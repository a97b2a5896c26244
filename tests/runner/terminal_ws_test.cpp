// The browser terminal end to end: the harness program serves it on a
// loopback port with a local shell, and a Beast WebSocket client plays the
// browser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves the declaration of environ to the program. Harness copies it to build the child's
// environment.
extern char** environ;

namespace tarsen::runner {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The limit of one Browser operation, not of a whole test: Run sets it anew each time, so a loop
// of reads may take longer in total.
constexpr auto kWait = 15s;

using testing::ProcessGone;

// A string field of a message, "" when absent or not a string.
std::string Field(const boost::json::object& m, std::string_view key) {
  auto it = m.find(key);
  return it != m.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

// The harness program, started with its own arguments; it stops when its
// standard input closes. Its login shell's home is the test's own, with a
// fresh system's start-up files: this machine's (which may start slow tools)
// are not the terminal's to run.
class Harness {
 public:
  // Writes the home directory, starts the program with pipes as its standard input and output,
  // then blocks until the program has printed its first line, which names the port. When a step
  // fails, port_ stays 0, which the fixture's SetUp turns into a failed test.
  explicit Harness(std::vector<std::string> args = {}) {
    for (const std::string dot : {"bashrc", "profile"}) {
      std::string stock = testing::readFile("/usr/share/base-files/dot." + dot);
      // The first path is where Debian's base-files package keeps root's stock files; /etc/skel
      // serves when that gives nothing.
      if (stock.empty()) stock = testing::readFile("/etc/skel/." + dot);
      home_.write("." + dot, stock);
    }
    std::vector<std::string> env_text;
    // The environment is copied at construction, so a ScopedEnv must be set before the Harness is
    // created to reach the child. HOME is dropped here and added below, because with two entries
    // the child's choice between them would be uncertain.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("HOME=")) continue;
      env_text.emplace_back(*e);
    }
    env_text.push_back("HOME=" + home_.path());
    std::vector<char*> envp;
    // envp points into the strings of env_text, so env_text must be complete by now: a later
    // push_back could move them and leave the pointers dangling. The same holds for argv and
    // argv_text below.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    // O_CLOEXEC closes the pipe ends in the child at exec, while the dup2 copies on 0 and 1 stay
    // open. Without it the child would hold its own copy of in[1], and its standard input would
    // never reach its end when the test closes the pipe.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv_text{TARSEN_TERMINAL_HARNESS};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] must be a path. After a failure pid_ is not
    // defined, and -1 keeps the destructor from waiting for a child.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Kept open as long as the harness is needed, since closing it is the request to stop.
    stdin_ = in[1];
    // The parent has closed its copy of out[1], so a child that ends before printing a newline
    // gives end of file here and the loop stops instead of blocking.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // For "port=40123", substr(5) is "40123". A line that starts otherwise leaves port_ at 0.
    if (line.rfind("port=", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  // Closing standard input comes first because it asks the program to stop. The program then has 5
  // s to end by itself before it is killed, and it is reaped either way.
  ~Harness() {
    if (stdin_ >= 0) ::close(stdin_);
    // The test keeps -1 out of the calls below: there it would mean any child to waitpid and every
    // process that may be signalled to kill.
    if (pid_ > 0) {
      auto until = Clock::now() + 5s;
      int status;
      // With WNOHANG, 0 means that the child is still running; its pid or an error ends the loop.
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  uint16_t port() const { return port_; }

 private:
  // Members are destroyed after the destructor's body, so the home directory's object outlives the
  // process that uses it.
  testing::TempDir home_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
};

// A browser stand-in: every operation runs under a time limit, so a server
// that stops answering fails the test instead of hanging it.
class Browser {
 public:
  // Connects and shakes hands; `host` becomes the Host header.
  Browser(uint16_t port, std::optional<std::string> origin = std::nullopt, std::string host = "") {
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    // Must be set before the handshake, whose request it changes. Without an origin the request
    // has no Origin header at all, which is not the same as an empty one.
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(beast::http::field::origin, *origin);
    }));
    // Beast handles control frames inside a read, so pongs_ goes up only while a message is being
    // read.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
    beast::error_code ec = Run([&](auto done) {
      beast::get_lowest_layer(ws_).async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), done);
    });
    if (ec) {
      handshake_error_ = ec;
      return;
    }
    // A refused upgrade fails here too, but response_ then still holds the server's answer, from
    // which a test can take the status and headers.
    handshake_error_ =
        Run([&](auto done) { ws_.async_handshake(response_, host, "/terminal/ws", done); });
  }

  bool connected() const { return !handshake_error_; }
  const websocket::response_type& response() const { return response_; }
  int pongs() const { return pongs_; }

  // The next message as text; nullopt once the connection has closed.
  std::optional<std::string> ReadText() {
    beast::flat_buffer buffer;
    beast::error_code ec = Run([&](auto done) { ws_.async_read(buffer, done); });
    // A timeout also ends in nullopt; last_read_error_ tells it apart from a close.
    if (ec) {
      last_read_error_ = ec;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }

  // The next message decoded; an empty object once the connection has closed.
  boost::json::object Read() {
    auto text = ReadText();
    if (!text) return {};
    return boost::json::parse(*text).as_object();
  }

  // Reads messages until one of `type` arrives; `seen` collects the output
  // data read on the way.
  boost::json::object ReadUntilType(std::string_view type, std::string* seen = nullptr) {
    for (;;) {
      auto m = Read();
      if (m.empty()) return m;
      if (seen && Field(m, "type") == "output") seen->append(Field(m, "data"));
      if (Field(m, "type") == type) return m;
    }
  }

  // Reads output until it contains `needle`; returns all output read.
  std::string ReadOutputUntil(std::string_view needle) {
    std::string out;
    // Searches all the output so far, because the needle may be split over two messages. If the
    // connection ends first, the text comes back without the needle, so callers still have to
    // check for it.
    while (out.find(needle) == std::string::npos) {
      auto m = Read();
      if (m.empty()) break;
      if (Field(m, "type") == "output") out += Field(m, "data");
    }
    return out;
  }

  // asio::buffer only refers to text, which is enough because Run returns after the write has
  // completed. A failed ASSERT leaves only this function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Send(const boost::json::object& message) {
    std::string text = boost::json::serialize(message);
    ASSERT_FALSE(Run([&](auto done) { ws_.async_write(asio::buffer(text), done); }));
  }
  void Type(std::string text) { Send({{"type", "input"}, {"data", std::move(text)}}); }

  void SendPing() {
    ASSERT_FALSE(Run([&](auto done) { ws_.async_ping({}, done); }));
  }

  // Leaves without a close handshake, as a browser tab that is killed.
  void Vanish() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  beast::error_code last_read_error() const { return last_read_error_; }

 private:
  // Turns one asynchronous operation into a blocking call: start begins it with the handler it is
  // given, and io_.run() returns once that handler has run and no work is left.
  template <class Start>
  beast::error_code Run(Start start) {
    // Starts as an error, so an operation whose handler never ran does not count as a success.
    beast::error_code result = asio::error::timed_out;
    // At the deadline the stream closes its socket and the pending operation completes with an
    // error. The connection is then gone, and later operations fail as well.
    beast::get_lowest_layer(ws_).expires_after(kWait);
    // An io_context that has run out of work stays stopped; without restart the next run() would
    // return at once.
    io_.restart();
    // The extra parameters take what some operations pass besides the error, such as the byte
    // count of a read or write.
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    io_.run();
    return result;
  }

  // Declared before ws_, which is built on it and must be destroyed first.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  websocket::response_type response_;
  beast::error_code handshake_error_;
  beast::error_code last_read_error_;
  int pongs_ = 0;
};

// Uses the last match because the terminal also echoes the typed command: in "child=$! ...
// child=4711" the first match would give 0 and the last gives 4711. A missing key gives 0 too,
// which is no process id, so callers test for more than 0.
int NumberAfter(const std::string& text, std::string_view key) {
  auto at = text.rfind(key);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size());
}

// GoogleTest builds a new fixture object for each test, so each one has its own harness process. A
// failed ASSERT in SetUp skips the test's body.
class TerminalWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(harness_.port(), 0) << "harness did not start"; }
  Harness harness_;
};

TEST_F(TerminalWebSocketTest, StartsConnectedAndAnswersPings) {
  Browser browser(harness_.port());
  ASSERT_TRUE(browser.connected());
  EXPECT_EQ(browser.response().result_int(), 101);
  // A refused upgrade does carry this header; the origin test below expects DENY there.
  EXPECT_EQ(browser.response().count("X-Frame-Options"), 0u);
  EXPECT_EQ(browser.ReadText(), R"({"type":"status","data":"connected"})");

  ASSERT_NO_FATAL_FAILURE(
      browser.SendPing());  // a control frame, answered by the connection itself
  // This ping is a JSON message, which the session answers with a message of its own. The shell's
  // prompt may arrive first, so the loop skips output.
  ASSERT_NO_FATAL_FAILURE(browser.Send({{"type", "ping"}}));
  std::optional<std::string> text;
  do {
    text = browser.ReadText();
  } while (text && text->find(R"("type":"output")") != std::string::npos);
  EXPECT_EQ(text, R"({"type":"pong"})");
  // The ping frame was sent before the JSON ping, so its pong has come in during the reads above.
  EXPECT_EQ(browser.pongs(), 1);
}

TEST_F(TerminalWebSocketTest, TypedInputReachesTheShellAndResizeReachesTheTerminal) {
  Browser browser(harness_.port());
  ASSERT_TRUE(browser.connected());
  browser.ReadUntilType("status");
  // The echo of the typed line shows $((6*7)), so hello-42 can come only from the shell having run
  // the command.
  ASSERT_NO_FATAL_FAILURE(browser.Type("echo hello-$((6*7))\n"));
  EXPECT_NE(browser.ReadOutputUntil("hello-42").find("hello-42"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(browser.Type(""));  // writes nothing
  // The marker is computed by the shell, so the echo of the typed line never matches it.
  auto stty_size = [&] {
    browser.Type("stty size; echo size-$((1+1))-done\n");
    return browser.ReadOutputUntil("size-2-done");
  };
  // stty prints rows before columns: 32 rows and 120 columns are the size before any resize.
  EXPECT_NE(stty_size().find("32 120"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(
      browser.Send({{"type", "resize"}, {"cols", 90}, {"rows", 0}}));  // ignored
  // A zero in one dimension drops the whole message: the valid 90 columns are not applied either.
  EXPECT_NE(stty_size().find("32 120"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(browser.Send({{"type", "resize"}, {"cols", 200}, {"rows", 50}}));
  // A message of an unknown type must not end the session; the stty run after it shows that input
  // still works.
  ASSERT_NO_FATAL_FAILURE(browser.Send({{"type", "unknown"}, {"data", "ignored"}}));
  EXPECT_NE(stty_size().find("50 200"), std::string::npos);
}

TEST_F(TerminalWebSocketTest, MultiByteTextArrivesIntactAcrossReadBoundaries) {
  Browser browser(harness_.port());
  ASSERT_TRUE(browser.connected());
  browser.ReadUntilType("status");
  // 60001 bytes written 1000 at a time: nearly every read of the terminal
  // ends inside a character.
  ASSERT_NO_FATAL_FAILURE(browser.Type(
      "{ printf x; printf '中文字符%.0s' $(seq 5000); } | dd bs=1000 iflag=fullblock status=none; "
      "printf '\\nEND-MARK\\n'\n"));
  // The terminal sends a newline as \r\n. In the echo of the typed line END-MARK is followed by a
  // backslash and an n, so only the printed marker matches.
  std::string out = browser.ReadOutputUntil("END-MARK\r\n");
  std::string want = "x";
  for (int i = 0; i < 5000; ++i) want += "中文字符";
  EXPECT_NE(out.find(want), std::string::npos);
  // U+FFFD would show up if the halves of a character cut between two reads were converted
  // separately.
  EXPECT_EQ(out.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(TerminalWebSocketTest, ExitEndsWithTheExitMessageAndAClosedConnection) {
  {
    Browser browser(harness_.port());
    ASSERT_TRUE(browser.connected());
    browser.ReadUntilType("status");
    ASSERT_NO_FATAL_FAILURE(browser.Type("exit\n"));
    std::optional<std::string> text;
    do {
      text = browser.ReadText();
    } while (text && text->find(R"("type":"exit")") == std::string::npos);
    // Exit status 0 has neither data nor exit_code, so the message is the type alone.
    EXPECT_EQ(text, R"({"type":"exit"})");
    while (browser.ReadText()) {
    }
    // nullopt alone could also mean a timeout or a cut connection; this error means that the
    // WebSocket close handshake took place.
    EXPECT_EQ(browser.last_read_error(), websocket::error::closed);
  }
  {
    Browser browser(harness_.port());
    ASSERT_TRUE(browser.connected());
    browser.ReadUntilType("status");
    ASSERT_NO_FATAL_FAILURE(browser.Type("exit 7\n"));
    auto exit = browser.ReadUntilType("exit");
    EXPECT_EQ(Field(exit, "data"), "exit status 7");
    // For a missing key, operator[] would insert null and to_number would throw, which also fails
    // the test.
    EXPECT_EQ(exit["exit_code"].to_number<int>(), 7);
    while (browser.ReadText()) {
    }
  }
}

TEST_F(TerminalWebSocketTest, BrowserLeavingEndsTheProcessTreeWithinTwoSeconds) {
  Browser browser(harness_.port());
  ASSERT_TRUE(browser.connected());
  browser.ReadUntilType("status");
  ASSERT_NO_FATAL_FAILURE(
      browser.Type("sleep 300 & echo child=$!; setsid sleep 300 & echo escaped=$!; echo shell=$$ "
                   "pids-$((2+3))-done\n"));
  // The marker is printed last, so the three process ids are already in the text when it arrives.
  std::string out = browser.ReadOutputUntil("pids-5-done");
  pid_t shell = NumberAfter(out, "shell=");
  pid_t child = NumberAfter(out, "child=");
  pid_t escaped = NumberAfter(out, "escaped=");
  ASSERT_GT(shell, 0) << out;
  ASSERT_GT(child, 0) << out;
  ASSERT_GT(escaped, 0) << out;

  auto left = Clock::now();
  browser.Vanish();
  // The sleeps last 300 s: only the end of the session removes them.
  EXPECT_TRUE(ProcessGone(shell, 10s));
  EXPECT_TRUE(ProcessGone(child, 2s));
  EXPECT_TRUE(ProcessGone(escaped, 2s));
  // The three limits add up to 14 s if each is used in full; the total has to stay below 12 s.
  EXPECT_LT(Clock::now() - left, 12s);
}

TEST_F(TerminalWebSocketTest, OriginRuleDecidesTheUpgrade) {
  const std::string host = "127.0.0.1:" + std::to_string(harness_.port());
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    bool admitted;
  };
  // An Origin must match the Host header in name and port, where the case of the name does not
  // matter: LocalHost matches localhost, but port + 1 on the same address is refused. A request
  // without an Origin is admitted.
  const Case cases[] = {
      {std::nullopt, host, true},
      {"http://" + host, host, true},
      {"http://LocalHost:" + std::to_string(harness_.port()),
       "localhost:" + std::to_string(harness_.port()), true},
      {"http://127.0.0.1:" + std::to_string(harness_.port() + 1), host, false},
      {"http://evil.example", host, false},
  };
  for (const auto& c : cases) {
    Browser browser(harness_.port(), c.origin, c.host);
    std::string name = c.origin.value_or("(none)");
    EXPECT_EQ(browser.connected(), c.admitted) << name;
    if (c.admitted) {
      EXPECT_EQ(browser.ReadText(), R"({"type":"status","data":"connected"})") << name;
      // Ends this row's shell and waits for its exit message before the next row connects.
      ASSERT_NO_FATAL_FAILURE(browser.Type("exit\n"));
      browser.ReadUntilType("exit");
    } else {
      EXPECT_EQ(browser.response().result_int(), 403) << name;
      EXPECT_EQ(browser.response()["X-Content-Type-Options"], "nosniff") << name;
      EXPECT_EQ(browser.response()["X-Frame-Options"], "DENY") << name;
      EXPECT_EQ(browser.response()["Sec-WebSocket-Version"], "13") << name;
    }
  }
}

TEST_F(TerminalWebSocketTest, ShellDoesNotInheritTheDaemonSecrets) {
  // The harness was started by this process, whose environment the shell
  // would see; give it a secret to leak in a fresh harness.
  testing::ScopedEnv secret("TARSEN_CLUSTERD_SECRET_KEY", "daemon-secret");
  Harness harness;
  Browser browser(harness.port());
  ASSERT_TRUE(browser.connected());
  browser.ReadUntilType("status");
  ASSERT_NO_FATAL_FAILURE(browser.Type("echo key=${TARSEN_CLUSTERD_SECRET_KEY:-none}-$TERM\n"));
  // The typed line is echoed with $TERM unexpanded, so this needle appears only in the command's
  // output, and it checks the terminal type as well.
  std::string out = browser.ReadOutputUntil("-xterm-256color");
  EXPECT_NE(out.find("key=none-xterm-256color"), std::string::npos) << out;
}

// A machine whose root .bashrc is slow (and loud): the terminal's login
// shell runs none of it.
TEST_F(TerminalWebSocketTest, ASlowMachineBashrcDoesNotReachTheShell) {
  testing::TempDir machine_home;
  machine_home.write(".profile", "[ -f \"$HOME/.bashrc\" ] && . \"$HOME/.bashrc\"\n");
  machine_home.write(".bashrc", "echo machine-bashrc-ran; sleep 60\n");
  // Harness replaces this HOME with its own, so the shell does not read the two files. If it did,
  // the sleep of 60 s would outlast the 15 s limit of a read, and the text of the echo would
  // appear in the output.
  testing::ScopedEnv home("HOME", machine_home.path().c_str());
  Harness harness;
  Browser browser(harness.port());
  ASSERT_TRUE(browser.connected());
  browser.ReadUntilType("status");
  ASSERT_NO_FATAL_FAILURE(browser.Type("echo home-$((2+2))\n"));
  std::string out = browser.ReadOutputUntil("home-4");
  EXPECT_NE(out.find("home-4"), std::string::npos) << out;
  EXPECT_EQ(out.find("machine-bashrc-ran"), std::string::npos) << out;
}

TEST(TerminalWebSocketStartTest, MissingProgramIsReportedAndTheConnectionClosed) {
  // The argument is the program that the terminal is to start. The upgrade still succeeds, so the
  // browser learns of the failure from an error message and not from an HTTP status.
  Harness harness({"no-such-program-xyz"});
  ASSERT_NE(harness.port(), 0);
  Browser browser(harness.port());
  ASSERT_TRUE(browser.connected());
  EXPECT_EQ(browser.ReadText(),
            R"({"type":"error","data":"failed to start terminal: exec: \"no-such-program-xyz\": )"
            R"(executable file not found in $PATH"})");
  // Nothing follows the error: no connected status and no exit message.
  EXPECT_EQ(browser.ReadText(), std::nullopt);
}

}  // namespace
}  // namespace tarsen::runner
