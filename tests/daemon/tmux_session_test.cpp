// Whole sessions used the way a person uses them: a real trel-vare daemon launched by
// the session manager, and mux_test_client attached to it from a terminal, here a
// window of a private tmux server. The tests type with send-keys and read the
// screen with capture-pane, waiting for what they expect to appear on it.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/async_test.h"
#include "support/process.h"
#include "terminal/mux_identity.h"
#include "terminal/mux_manager.h"

namespace trel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kVareProgram = TREL_VARE_EXECUTABLE;
const std::string kClient = MUX_TEST_CLIENT_EXECUTABLE;

/// How long a test waits for the screen (or a file) to show what it expects: far
/// beyond what a working run needs, even on a busy machine.
constexpr auto kDeadline = 30s;
/// How often the state is looked at while waiting.
constexpr auto kPollInterval = 20ms;

/// Waits until `condition` holds; throws with `describe()` when it still does not
/// after the deadline.
void pollUntil(const std::function<bool()>& condition, const std::function<std::string()>& describe) {
  const auto giveUp = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error(describe());
    std::this_thread::sleep_for(kPollInterval);
  }
}

/// The environment of every tmux command: never nested in a tmux the tests may run in.
const std::map<std::string, std::string> kTmuxEnvironment = {{"TMUX", ""}, {"TERM", "xterm-256color"}};

/// A private tmux server with one session of 100 columns and 30 rows; the server
/// and everything running in it are killed when this goes.
class Tmux {
 public:
  explicit Tmux(const fs::path& socket) : socket_(socket.string()) {
    // A window of its own keeps the session (and the server) while client windows come and go.
    run({"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "-n", "home", "cat"});
  }
  ~Tmux() { runProcess({"tmux", "-S", socket_, "kill-server"}, {}, kTmuxEnvironment); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  /// Runs a tmux command and gives its output; throws with its errors when it fails.
  std::string run(std::vector<std::string> args) const {
    const std::string what = args.front();
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
    auto result = runProcess(args, {}, kTmuxEnvironment);
    if (result.exitCode != 0) throw std::runtime_error("tmux " + what + " failed: " + result.errors);
    return result.output;
  }

  /// Opens window `name` running `argv`. When the program ends, a line tells its exit
  /// status and whether it left the terminal's mode as it found it.
  void openWindow(const std::string& name, const std::vector<std::string>& argv) const {
    std::vector<std::string> args = {
        "new-window",
        "-d",
        "-t",
        "t:",
        "-n",
        name,
        "/bin/sh",
        "-c",
        "before=$(stty -g); \"$@\"; status=$?; "
        "if [ \"$(stty -g)\" = \"$before\" ]; then mode=restored; else mode=changed; fi; "
        "echo \"[exited $status, terminal $mode]\"; exec cat",
        "client"};
    args.insert(args.end(), argv.begin(), argv.end());
    run(args);
  }

  void closeWindow(const std::string& name) const { run({"kill-window", "-t", target(name)}); }

  /// What the window shows.
  std::string screen(const std::string& name) const {
    return run({"capture-pane", "-p", "-t", target(name)});
  }

  /// Waits until the window's screen holds `text` (`times` times) and gives the screen.
  std::string waitForText(const std::string& name, const std::string& text, int times = 1) const {
    std::string last;
    pollUntil(
        [&] {
          last = screen(name);
          int found = 0;
          for (auto at = last.find(text); at != std::string::npos; at = last.find(text, at + text.size()))
            ++found;
          return found >= times;
        },
        [&] { return "window " + name + " does not show \"" + text + "\"; its screen:\n" + last; });
    return last;
  }

  /// Types `line` and Enter into the window.
  void type(const std::string& name, const std::string& line) const {
    run({"send-keys", "-t", target(name), "-l", line});
    press(name, "Enter");
  }

  /// Presses a key given by its tmux name ("C-c").
  void press(const std::string& name, const std::string& key) const {
    run({"send-keys", "-t", target(name), key});
  }

  /// The window's size as `stty size` prints it: "rows columns".
  std::string paneSize(const std::string& name) const {
    std::string size = run({"display-message", "-p", "-t", target(name), "#{pane_height} #{pane_width}"});
    while (!size.empty() && size.back() == '\n') size.pop_back();
    return size;
  }

 private:
  static std::string target(const std::string& name) { return "t:" + name; }

  std::string socket_;
};

/// A session run by a real daemon that the session manager launched; killed, if it
/// still runs, when this goes. With `authenticated` it requires a fresh initiator's
/// handshake, whose key the client is given in a file.
class Session {
 public:
  static constexpr const char* kName = "work";

  Session(const fs::path& dir, bool authenticated) : dir_(dir / "sessions") {
    if (authenticated) {
      initiator_ = MuxInitiator::generate();
      keyFile_ = dir / "initiator";
      writeFile(keyFile_, initiator_->keyPair().toOpenSSHPrivateKey(), 0600);
    }
    MuxSessionRequest request;
    request.shell = "/bin/sh";
    request.workingDirectory = dir.string();
    // A plain shell with a fixed prompt, so that screens look the same everywhere.
    request.environment = {{"TERM", "screen"},
                           {"PATH", "/usr/bin:/bin"},
                           {"PS1", "$ "},
                           {"HOME", dir.string()},
                           {"LC_ALL", "C"}};
    runAsync([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      MuxManager sessions = manager(executor);
      sessions.ensureDir();
      co_await sessions.launchBackend(kName, request);
    });
  }
  ~Session() {
    try {
      runAsync([&](asio::any_io_executor executor) -> asio::awaitable<void> {
        co_await manager(executor).kill(kName);
      });
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the session could not be killed: " << e.what();
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// The client's command line.
  std::vector<std::string> clientCommand() const {
    const MuxManager sessions = manager(io_.get_executor());
    std::vector<std::string> argv = {kClient};
    if (initiator_)
      argv.insert(argv.end(),
                  {"--initiator-key", keyFile_.string(), "--storage-id", sessions.storageId(kName)});
    argv.push_back(sessions.socketPath(kName).string());
    return argv;
  }

  /// Waits until the session counts `count` attached clients. A client's terminal is in
  /// raw mode before it connects, and its window size goes before anything it reads, so
  /// what is typed next reaches the shell as it is.
  void waitForAttachedClients(int count) const {
    MuxManager sessions = manager(io_.get_executor());
    std::optional<nlohmann::ordered_json> meta;
    pollUntil(
        [&] {
          meta = sessions.readMetaById(sessions.storageId(kName));
          return meta && meta->value("attachedClients", -1) == count;
        },
        [&] {
          return "the session does not count " + std::to_string(count) +
                 " attached clients; its meta file: " + (meta ? meta->dump() : "none");
        });
  }

  /// Waits until the session's directory holds only the session's log.
  void waitForOnlyTheLogLeft() const {
    const std::string log = manager(io_.get_executor()).storageId(kName) + ".log";
    std::set<std::string> names;
    pollUntil(
        [&] {
          names.clear();
          for (const auto& entry : fs::directory_iterator(dir_))
            names.insert(entry.path().filename().string());
          return names == std::set<std::string>{log};
        },
        [&] {
          std::string listed;
          for (const auto& name : names) listed += " " + name;
          return "the session's directory holds more than " + log + ":" + listed;
        });
  }

 private:
  MuxManager manager(asio::any_io_executor executor) const {
    MuxManagerOptions options;
    options.initiator = initiator_;
    return MuxManager(executor, dir_, {kVareProgram}, options);
  }

  fs::path dir_;
  std::optional<MuxInitiator> initiator_;
  fs::path keyFile_;
  mutable asio::io_context io_;  // for the manager's checks, which need no running executor
};

class TmuxSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
  }

  TempDir dir_{"tmux-session"};
};

TEST_F(TmuxSession, TypedCommandsRunCtrlCInterruptsAndExitEndsTheClientWithTheShellsCode) {
  Session session(dir_.path(), false);
  Tmux tmux(dir_ / "tmux.sock");
  tmux.openWindow("one", session.clientCommand());
  session.waitForAttachedClients(1);

  tmux.type("one", "echo hi-$((6*7))");
  tmux.waitForText("one", "hi-42");

  // The line typed to cat shows twice (echoed, then copied by cat) once cat runs;
  // Ctrl-C reaches it as the terminal's interrupt character.
  tmux.type("one", "cat");
  tmux.type("one", "line-$((1+1))");
  tmux.waitForText("one", "line-$((1+1))", 2);
  tmux.press("one", "C-c");
  tmux.type("one", "echo status-$?");
  tmux.waitForText("one", "status-130");

  tmux.type("one", "exit 7");
  tmux.waitForText("one", "[exited 7, terminal restored]");
  session.waitForOnlyTheLogLeft();
}

TEST_F(TmuxSession, TheTerminalsSizeReachesTheShellAtTheStartAndWhenItChanges) {
  Session session(dir_.path(), true);
  Tmux tmux(dir_ / "tmux.sock");
  tmux.openWindow("one", session.clientCommand());
  session.waitForAttachedClients(1);
  const std::string initial = tmux.paneSize("one");
  tmux.type("one", "echo size-$((0+1)) $(stty size)");
  tmux.waitForText("one", "size-1 " + initial);

  tmux.run({"resize-window", "-t", "t:one", "-x", "72", "-y", "20"});
  const std::string resized = tmux.paneSize("one");
  ASSERT_NE(resized, initial);
  // The new size travels on its own (after SIGWINCH), not with what is typed: the
  // shell waits for it to arrive.
  tmux.type("one",
            "until [ \"$(stty size)\" = \"" + resized + "\" ]; do sleep 0.05; done; echo size-$((1+1))");
  tmux.waitForText("one", "size-2");
}

TEST_F(TmuxSession, AClientAttachedAgainSeesTheScreenAndTwoClientsShareTheSession) {
  Session session(dir_.path(), true);
  Tmux tmux(dir_ / "tmux.sock");
  tmux.openWindow("first", session.clientCommand());
  session.waitForAttachedClients(1);
  tmux.type("first", "echo first-$((2+3))");
  tmux.waitForText("first", "first-5");

  // Killing the client detaches it; the session goes on and shows its screen again.
  tmux.closeWindow("first");
  session.waitForAttachedClients(0);
  tmux.openWindow("second", session.clientCommand());
  tmux.waitForText("second", "first-5");
  session.waitForAttachedClients(1);
  tmux.openWindow("third", session.clientCommand());
  tmux.waitForText("third", "first-5");
  session.waitForAttachedClients(2);

  tmux.type("second", "echo both-$((5+5))");
  tmux.waitForText("second", "both-10");
  tmux.waitForText("third", "both-10");
  tmux.type("third", "echo other-$((6+6))");
  tmux.waitForText("second", "other-12");
  tmux.waitForText("third", "other-12");

  // The shell's end reaches both clients.
  tmux.type("second", "exit 3");
  tmux.waitForText("second", "[exited 3, terminal restored]");
  tmux.waitForText("third", "[exited 3, terminal restored]");
}

}  // namespace
}  // namespace trel::testing
