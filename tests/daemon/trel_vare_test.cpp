// The trel-vare executable: mode selection, server mode's configuration file and
// log, the agent commands with their exact replies and statuses, the attach bridge,
// and a whole session launched by the session manager and driven over its socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "crypto/base64.h"
#include "daemon/agent.h"
#include "daemon/daemon_main.h"
#include "support/async_test.h"
#include "support/process.h"
#include "terminal/mux_connection.h"
#include "terminal/mux_identity.h"
#include "terminal/mux_manager.h"
#include "terminal/mux_protocol.h"

// Runs the built executable as a child process and compares its output, errors, exit status and
// the files it leaves; a few tests call the linked functions directly, such as the configuration
// reader and the argument scanner. Commands that finish by themselves go through runVare, which
// returns one complete result. Bridges that must stay open while the test talks to them use
// PipedProcess, which gathers what it reads so that predicates can look at the whole of it.
// Sessions outlive the bridge that started them, so the agent tests that start one finish with a
// kill command. Temporary directories serve as home or session directory and keep the tests'
// sessions apart.
extern char** environ;

namespace trel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path comes from a macro that the build must define as a string literal.
const std::string kTrelVare = TREL_VARE_EXECUTABLE;
// Precedes the JSON replies as well as the frames of an attach bridge, so tests check for it and
// then skip its size before they parse the rest.
const std::string kMarker = "@@TREL-MUX1@@\n";

// A log line: local time with milliseconds (and optionally microseconds), a blank, the message.
const std::regex kLogLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? (.*))");

// The log's entries without their time stamps; an entry may go on over further lines.
std::vector<std::string> logMessages(const fs::path& log) {
  std::vector<std::string> messages;
  std::istringstream in(readFile(log));
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_match(line, match, kLogLine)) {
      // Group 1 is the optional microseconds, so the message is group 2.
      messages.push_back(match[2].str());
    } else if (!messages.empty()) {
      messages.back() += "\n" + line;
    } else {
      // A line before the first stamped entry is kept under a prefix, so that it spoils the
      // callers' checks of count and text instead of vanishing.
      messages.push_back("unstamped: " + line);
    }
  }
  return messages;
}

ProcessResult runVare(std::vector<std::string> args, std::map<std::string, std::string> environment = {}) {
  args.insert(args.begin(), kTrelVare);
  // A caller's own value wins, because try_emplace leaves an existing key alone; otherwise the
  // variable is set to an empty string.
  environment.try_emplace("TREL_VARE_LOG", "");
  return runProcess(args, {}, environment);
}

// ---------------------------------------------------------------------------
// Entry and server mode

TEST(TrelVareEntry, UsageErrorsExitWith64AndPrintNothing) {
  TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--exec-ctty"}}) {
    SCOPED_TRACE(args.empty() ? "no argument" : args.front());
    auto result = runVare(args);
    EXPECT_EQ(result.exitCode, 64);
    EXPECT_EQ(result.output, "");
  }
  // Standard error is compared just for the empty command line; the loop above checks status and
  // standard output for both.
  EXPECT_EQ(runVare({}).errors, "");
}

TEST(TrelVareEntry, LogLinesAreAppendedWithLocalTime) {
  TempDir dir;
  // The file has content beforehand, so a run that truncated it would fail the starts_with check
  // below.
  writeFile(dir / "session.log", "earlier line\n");
  auto result = runVare({}, {{"TREL_VARE_LOG", (dir / "session.log").string()}});
  EXPECT_EQ(result.exitCode, 64);
  EXPECT_EQ(result.output + result.errors, "");
  const std::string log = readFile(dir / "session.log");
  ASSERT_TRUE(log.starts_with("earlier line\n")) << log;
  std::smatch match;
  const std::string added = log.substr(std::string("earlier line\n").size());
  // A dot does not match a line break here, so matching the whole added text also proves that
  // exactly one line was written.
  ASSERT_TRUE(std::regex_match(added, match, std::regex(R"((.*) error: missing config path argument\n)")))
      << added;
  EXPECT_TRUE(
      std::regex_match(match[1].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?)")));
}

TEST(TrelVareEntry, LocalTimeHasMicrosecondsOnlyWhenNotZero) {
  // The fraction is 123 ms exactly, so three digits are expected; 45 µs more must give the six
  // digits 123045. The date and hour are matched by shape alone, since they depend on the
  // machine's time zone.
  const TimePoint whole{std::chrono::seconds(1700000000) + std::chrono::milliseconds(123)};
  EXPECT_TRUE(std::regex_match(formatIsoLocal(whole), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123)")));
  EXPECT_TRUE(std::regex_match(formatIsoLocal(whole + std::chrono::microseconds(45)),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123045)")));
}

TEST(TrelVareEntry, BrokenConfigurationFilesFailWithOneFatalLine) {
  struct Case {
    const char* name;
    std::string text;
    bool stays;  // a file that does not parse is kept; one that does is deleted at once
  };
  // The paths are well formed but lie in a directory that should not exist; each case is meant to
  // fail before they matter.
  const std::string paths = R"("socketPath":"/nonexistent/s.sock","pidPath":"/nonexistent/s.pid")";
  const std::vector<Case> cases = {
      {"not JSON", "{\"sessionName\":", true},
      {"not an object", "[1,2]", true},
      {"no session name", "{" + paths + ",\"shell\":\"/bin/sh\"}", false},
      {"rows of the wrong type", R"({"sessionName":"w",)" + paths + R"(,"shell":"/bin/sh","rows":"30"})",
       false},
      {"key not Base64",
       R"({"sessionName":"w",)" + paths + R"(,"shell":"/bin/sh","initiatorPublicKey":"@@"})", false},
      {"key of the wrong length",
       R"({"sessionName":"w",)" + paths + R"(,"shell":"/bin/sh","initiatorPublicKey":"AAAA"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "w.json", c.text, 0600);
    auto result = runVare({(dir / "w.json").string()}, {{"TREL_VARE_LOG", (dir / "w.log").string()}});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output + result.errors, "");
    EXPECT_EQ(fs::exists(dir / "w.json"), c.stays);
    const std::string log = readFile(dir / "w.log");
    // The start line comes only when the configuration itself was fine.
    const bool started = c.name == std::string("key of the wrong length");
    const auto messages = logMessages(dir / "w.log");
    // "@@" is not Base64 and fails while the configuration is read, leaving one entry. "AAAA" is
    // valid Base64 for three bytes, so it passes that step, the start line is logged, and the
    // length is refused afterwards: two entries. logMessages joins continuation lines, so a fatal
    // message of several lines still counts once.
    ASSERT_EQ(messages.size(), started ? 2u : 1u) << log;
    EXPECT_EQ(messages.front().starts_with("starting session \"w\" id=w auth=true"), started) << log;
    EXPECT_TRUE(messages.back().starts_with("fatal: ")) << log;
  }
}

TEST(TrelVareEntry, ConfigurationKeysAndDefaults) {
  auto startup = readSessionConfig(nlohmann::json::parse(R"({
    "sessionName": "work", "socketPath": "/d/w.sock", "pidPath": "/d/w.pid", "shell": "/bin/bash",
    "rows": 30.9, "initiatorPublicKey": "", "environment": {"A": "x", "N": 5, "B": true},
    "workingDirectory": null, "configVersion": 2, "buildPath": "/d/w.build"})"));
  // A fractional number is cut, not rounded: 30.9 gives 30. The missing cols falls back to 80, and
  // an empty key or a null directory counts as not given.
  EXPECT_EQ(startup.server.rows, 30);
  EXPECT_EQ(startup.server.cols, 80);
  EXPECT_FALSE(startup.server.initiatorPublicKey);
  EXPECT_FALSE(startup.server.workingDirectory);
  EXPECT_FALSE(startup.server.metaPath);
  EXPECT_TRUE(startup.server.shellArgs.empty());
  // Numbers and booleans in the environment become their JSON text, so 5 turns into "5" and true
  // into "true".
  EXPECT_EQ(startup.server.environment,
            (std::map<std::string, std::string>{{"A", "x"}, {"B", "true"}, {"N", "5"}}));
  EXPECT_EQ(startup.buildPath, "/d/w.build");

  for (const char* wrong : {R"("storageId": 5)", R"("shellArgs": ["-l", 3])", R"("environment": [])",
                            R"("cols": "80")", R"("shell": null)"}) {
    SCOPED_TRACE(wrong);
    // The wrong entry comes last, so for "shell" it replaces the valid value given before it: the
    // parser keeps the last of two equal keys. Unlike workingDirectory, a null shell is an error.
    auto text =
        std::string(R"({"sessionName":"w","socketPath":"s","pidPath":"p","shell":"/bin/sh",)") + wrong + "}";
    EXPECT_THROW(readSessionConfig(nlohmann::json::parse(text)), std::invalid_argument);
  }
}

TEST(TrelVareEntry, TheStartLineNamesTheSessionIdAuthShellAndDirectory) {
  const std::string key = base64Encode(Bytes(32, 7));
  struct Case {
    nlohmann::json keys;  // besides the name, the paths and the shell /bin/bash
    std::string line;
  };
  // The id is the session name unless storageId gives another. An empty key means auth=false, and
  // a directory that is null or absent is printed as null without quotes.
  const std::vector<Case> cases = {
      {{{"initiatorPublicKey", key}},
       "starting session \"work\" id=work auth=true shell=/bin/bash cwd=null pid=4242"},
      {{{"initiatorPublicKey", ""}, {"workingDirectory", nullptr}},
       "starting session \"work\" id=work auth=false shell=/bin/bash cwd=null pid=4242"},
      {{{"initiatorPublicKey", key}, {"storageId", "scoped"}, {"workingDirectory", "/home/u"}},
       "starting session \"work\" id=scoped auth=true shell=/bin/bash cwd=/home/u pid=4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.dump());
    nlohmann::json config = {{"sessionName", "work"},
                             {"socketPath", "/d/w.sock"},
                             {"pidPath", "/d/w.pid"},
                             {"shell", "/bin/bash"}};
    config.update(c.keys);
    // The process id is passed in, so the whole line can be compared without a pattern.
    EXPECT_EQ(startLogLine(readSessionConfig(config).server, 4242), c.line);
  }
}

// ---------------------------------------------------------------------------
// Agent commands

TEST(TrelVareAgent, ArgumentsAreScannedLeftToRight) {
  // An option that takes a value swallows the next argument whatever it looks like: --rows gets
  // "--cols", and the second --cols then gets "9". Nothing is split at an equals sign, so "--x=1"
  // is an option named "x=1" with the value "y". The last --shell has no argument left and appears
  // in none of the three results.
  auto scanned = AgentArguments::scan(std::vector<std::string>{
      "--force", "work", "--rows", "--cols", "--cols", "9", "other", "--x=1", "y", "--shell"});
  EXPECT_EQ(scanned.flags, (std::set<std::string>{"force"}));
  EXPECT_EQ(scanned.values,
            (std::map<std::string, std::string>{{"rows", "--cols"}, {"cols", "9"}, {"x=1", "y"}}));
  EXPECT_EQ(scanned.positional, (std::vector<std::string>{"work", "other"}));

  // "--" ends the options: everything after it is positional, another "--" included.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
  };
  const std::vector<Case> cases = {
      {{"--force", "--", "--force"}, {"--force"}},
      {{"--rows", "9", "--", "-x", "--cols", "3"}, {"-x", "--cols", "3"}},
      {{"--", "--"}, {"--"}},
      {{"--"}, {}},
      {{"-x"}, {"-x"}},
  };
  for (const auto& c : cases) {
    auto ended = AgentArguments::scan(c.args);
    EXPECT_EQ(ended.positional, c.positional) << c.args.size();
    // The second case has --cols after the "--", where it must stay a plain argument.
    EXPECT_FALSE(ended.values.contains("cols"));
    // Guards against reading "--" itself as an option with an empty name, which would swallow the
    // argument after it.
    EXPECT_FALSE(ended.values.contains(""));
  }
  auto flagged = AgentArguments::scan(std::vector<std::string>{"--force", "--rows", "9", "--", "--force"});
  EXPECT_EQ(flagged.flags, (std::set<std::string>{"force"}));
  EXPECT_EQ(flagged.values, (std::map<std::string, std::string>{{"rows", "9"}}));
}

TEST(TrelVareAgent, CommandLinesPrintTheirRepliesAndStatuses) {
  TempDir home;
  // Computed from the same file that the commands run, so the expected version reply follows each
  // rebuild without a constant to update.
  const auto build = MuxManager::executableBuildId(kTrelVare);
  ASSERT_TRUE(build);
  // Valid Base64 but 16 bytes long, so it gets past decoding and fails on the length.
  const std::string key16 = base64Encode(Bytes(16, 1));
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string errors;
    // A faulty command line gives 64; a well-formed attach that finds no running session gives 1.
    int status;
  };
  // The cases share one home in which no session is ever started, so a kill reports true even for
  // a session that is not there. In "status --rows work" the option takes "work" as its value,
  // which leaves no name and gives 64. The name "my work" becomes the storage id my_work. The
  // version command checks a key it has been given too, but takes an empty one as none.
  const std::vector<Case> cases = {
      {{"version"}, kMarker + R"({"build":")" + *build + R"(","configVersion":2})" + "\n", "", 0},
      {{"list"}, kMarker + R"({"sessions":[],"details":[]})" + "\n", "", 0},
      {{"list", "--initiator-id", "X"}, kMarker + R"({"sessions":[],"details":[]})" + "\n", "", 0},
      {{"status", "--force", "work"},
       kMarker + R"({"alive":false,"outdated":false,"storageId":"work"})" + "\n",
       "",
       0},
      {{"status", "my work"},
       kMarker + R"({"alive":false,"outdated":false,"storageId":"my_work"})" + "\n",
       "",
       0},
      // Names that look like options, after "--".
      {{"status", "--", "--force"},
       kMarker + R"({"alive":false,"outdated":false,"storageId":"--force"})" + "\n",
       "",
       0},
      {{"status", "--", "-x"},
       kMarker + R"({"alive":false,"outdated":false,"storageId":"-x"})" + "\n",
       "",
       0},
      {{"status", "--", "--"},
       kMarker + R"({"alive":false,"outdated":false,"storageId":"--"})" + "\n",
       "",
       0},
      {{"status", "--"}, "", "trel-vare status: missing session name\n", 64},
      {{"kill", "--force", "--", "--force"}, kMarker + R"({"killed":true})" + "\n", "", 0},
      {{"attach", "--existing-only", "--", "--"},
       "",
       "trel-vare attach: Bad state: session \"--\" is not running\n",
       1},
      {{"status"}, "", "trel-vare status: missing session name\n", 64},
      {{"status", "--rows", "work"}, "", "trel-vare status: missing session name\n", 64},
      {{"kill"}, "", "trel-vare kill: missing session name\n", 64},
      {{"attach", "--cols", "9"}, "", "trel-vare attach: missing session name\n", 64},
      {{"kill", "--force", "work"}, kMarker + R"({"killed":true})" + "\n", "", 0},
      {{"kill", "work"}, kMarker + R"({"killed":true})" + "\n", "", 0},
      {{"attach", "--existing-only", "work"},
       "",
       "trel-vare attach: Bad state: session \"work\" is not running\n",
       1},
      {{"version", "--initiator-key", key16}, "", "trel-vare: --initiator-key must decode to 32 bytes\n", 64},
      {{"version", "--initiator-key", ""},
       kMarker + R"({"build":")" + *build + R"(","configVersion":2})" + "\n",
       "",
       0},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += " " + arg;
    SCOPED_TRACE("trel-vare" + line);
    auto result = runVare(c.args, {{"HOME", home.path().string()}});
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.exitCode, c.status);
  }
  // Only the reply commands that reached the manager made the session directory, privately.
  EXPECT_EQ(fs::status(home / ".trel/mux").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(TrelVareAgent, HomeAndInitiatorKeyAreChecked) {
  // An empty HOME is treated like a missing one and has its own status, 2, apart from the 64 for
  // faulty arguments.
  auto noHome = runVare({"list"}, {{"HOME", ""}});
  EXPECT_EQ(noHome.exitCode, 2);
  EXPECT_EQ(noHome.output, "");
  EXPECT_EQ(noHome.errors, "trel-vare: HOME is not set\n");

  TempDir home;
  auto badKey = runVare({"status", "--initiator-key", "not base64!", "w"}, {{"HOME", home.path().string()}});
  EXPECT_EQ(badKey.exitCode, 64);
  EXPECT_EQ(badKey.output, "");
  EXPECT_TRUE(badKey.errors.starts_with("trel-vare: invalid --initiator-key: ")) << badKey.errors;
  // The reason after the prefix is left open, but the whole message must fit on one line.
  EXPECT_EQ(std::count(badKey.errors.begin(), badKey.errors.end(), '\n'), 1);
}

// A process with its standard input and output on pipes, for the attach bridge. It
// starts with SIGPIPE at its default action, whatever this process does with it, as a
// bridge started by sshd does.
class PipedProcess {
 public:
  PipedProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by adddup2
    // below lose that flag and survive. A child that inherited the write end of its own input
    // would never see end of input after closeInput.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // Standard error is not redirected, so the child's messages appear among the test's own.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly. The set
    // has no effect without the POSIX_SPAWN_SETSIGDEF flag.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      // Inherited entries whose name is in the extra map are left out, so the child does not get
      // two values for one variable.
      if (!extra.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    // These arrays point into argv and env, so both must stay unchanged until the spawn call
    // returns. That is why env is filled completely first. Each array ends with a null pointer, as
    // exec requires.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Returns the error number itself instead of setting errno. It does no PATH search, so the
    // first argument must be a path to the executable.
    const int error = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // This process keeps just its own two ends. If it still held the child's output end, read
    // would not report end of output when the child exits.
    input_ = in[1];
    output_ = out[0];
    if (error != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~PipedProcess() {
    closeInput();
    closeOutput();
    // After wait() the pid is -1, so a process that was already reaped is neither signalled nor
    // waited for again.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads until `done` holds for what was read so far; false on end of output or after a minute.
  bool readUntil(const std::function<bool(const std::string&)>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + 1min;
    // The predicate is asked before reading, so output gathered by an earlier call can satisfy a
    // later one at once.
    while (!done(read_)) {
      pollfd ready{output_, POLLIN, 0};
      // Poll waits at most one second at a time, so the deadline is noticed even when the process
      // stays silent.
      if (std::chrono::steady_clock::now() > giveUp || ::poll(&ready, 1, 1000) < 0) return false;
      // No events means the second ran out. A hang-up is an event too and goes on to read, which
      // returns what is left in the pipe and then reports the end.
      if (!ready.revents) continue;
      char buffer[4096];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return done(read_);
      read_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  void write(const std::string& bytes) {
    // All bytes must go in one call, which suits the short frames used here. A failed ASSERT
    // leaves just this method; the calling test goes on.
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closeInput() {
    // Closing is how a test tells a bridge that its input ended. Setting the descriptor to -1
    // makes a second call, such as the destructor's, do nothing.
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  /// Stops reading: the process's next write to its output finds no reader.
  void closeOutput() {
    // Do not call readUntil after this: poll ignores a negative descriptor, so the wait would run
    // until its deadline.
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }
  int wait() {
    // Blocks without a time limit. Call it once, since with the pid at -1 waitpid would accept
    // another child of this process.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A death by signal becomes 128 plus its number, as in a shell: SIGPIPE, 13, gives 141 and
    // cannot be mistaken for a clean 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& read() const { return read_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string read_;
};

TEST(TrelVareAgent, AttachBridgesToAnAuthenticatedSessionAndDetachesOnEndOfInput) {
  TempDir home;
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()}, {"TREL_VARE_LOG", ""}};
  const std::string key = base64Encode(Bytes(32, 3));
  const fs::path dir = home / ".trel/mux";
  {
    PipedProcess attach(
        {kTrelVare, "attach", "--initiator-key", key, "--rows", "abc", "--shell", "/bin/sh", "work"}, env);
    // Waits for at least one byte after the marker, because the check below reads the type of the
    // first frame there.
    ASSERT_TRUE(attach.readUntil([](const std::string& read) { return read.size() > kMarker.size(); }))
        << attach.read();
    EXPECT_TRUE(attach.read().starts_with(kMarker)) << attach.read();
    EXPECT_EQ(static_cast<std::uint8_t>(attach.read()[kMarker.size()]), MuxFrame::kAuthChallenge);
    // The challenge is never answered; end of input alone must still end the bridge with status 0.
    attach.closeInput();
    EXPECT_EQ(attach.wait(), 0);
  }
  // The session outlives the bridge; its daemon wrote the build file and requires the key.
  auto status = runVare({"status", "work"}, env);
  EXPECT_EQ(status.output, kMarker + R"({"alive":true,"outdated":false,"storageId":"work"})" + "\n");
  EXPECT_EQ(readFile(dir / "work.build"), *MuxManager::executableBuildId(kTrelVare));
  // The configuration file is deleted once it has been read, so it must be gone while the session
  // is alive.
  EXPECT_FALSE(fs::exists(dir / "work.json"));
  auto created = runVare({"attach", "--create-only", "work"}, env);
  EXPECT_EQ(created.errors, "trel-vare attach: Bad state: session \"work\" already exists\n");
  EXPECT_EQ(created.exitCode, 1);
  auto listed = runVare({"list"}, env);
  ASSERT_TRUE(listed.output.starts_with(kMarker)) << listed.output;
  auto reply = nlohmann::ordered_json::parse(listed.output.substr(kMarker.size()));
  EXPECT_EQ(reply["sessions"], nlohmann::json::array({"work"}));
  EXPECT_EQ(reply["details"][0]["name"], "work");

  // Without force the session refuses the bare kill frame and is ended by signal.
  auto killed = runVare({"kill", "work"}, env);
  EXPECT_EQ(killed.output, kMarker + R"({"killed":true})" + "\n");
  EXPECT_EQ(killed.exitCode, 0);
  std::set<std::string> left;
  // After the kill the directory may hold nothing but the log, so the build file checked above
  // must have been removed as well.
  for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"work.log"}));
  const auto log = logMessages(dir / "work.log");
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(std::regex_match(
      log.front(), std::regex(R"(starting session "work" id=work auth=true shell=/bin/sh cwd=.* pid=\d+)")))
      << log.front();
}

// With an initiator id the list names that initiator's sessions; without one it
// gives the storage ids of every live session.
TEST(TrelVareAgent, ListGivesAnInitiatorsSessionNamesElseStorageIdsSorted) {
  TempDir home;
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()}, {"TREL_VARE_LOG", ""}};
  const std::string initiator = "0123456789abcdef";
  // Created in reverse order, so a reply in order of creation would fail the comparison below.
  const std::vector<std::string> names = {"zeta", "alpha"};
  std::vector<std::string> ids;
  for (const auto& name : names) {
    PipedProcess attach({kTrelVare, "attach", "--initiator-id", initiator, "--shell", "/bin/sh", name}, env);
    ASSERT_TRUE(attach.readUntil([](const std::string& read) { return read.size() >= kMarker.size(); }));
    EXPECT_TRUE(attach.read().starts_with(kMarker)) << attach.read();
    attach.closeInput();
    EXPECT_EQ(attach.wait(), 0);
    ids.push_back(MuxInitiator::scopedStorageId(initiator, name));
    // The scoped id must differ from the plain name; otherwise the two kinds of list could not be
    // told apart.
    EXPECT_NE(ids.back(), name);
  }
  auto listed = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "list");
    auto result = runVare(args, env);
    EXPECT_EQ(result.exitCode, 0);
    // Without the marker the raw output is returned as a JSON string, so the comparison fails and
    // shows what was printed instead of the parser throwing.
    if (!result.output.starts_with(kMarker)) return nlohmann::json(result.output);
    return nlohmann::json::parse(result.output.substr(kMarker.size()))["sessions"];
  };
  // The ids need not sort in the order of their names, so the expected list is sorted separately.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(listed({"--initiator-id", initiator}), nlohmann::json::array({"alpha", "zeta"}));
  EXPECT_EQ(listed({}), nlohmann::json(ids));
  // The initiator id is needed here, since the name alone would lead to a different storage id and
  // leave the sessions running.
  for (const auto& name : names) runVare({"kill", "--force", "--initiator-id", initiator, name}, env);
}

/// An input frame carrying `text`, as a bridge's standard input takes it.
std::string inputFrame(std::string_view text) {
  const Bytes frame = MuxFrame::encode(MuxFrame::kInput, asBytes(text));
  return std::string(frame.begin(), frame.end());
}

/// The session's output in what a bridge printed after its marker line.
std::string bridgedOutput(const std::string& read) {
  // Before the whole marker has arrived the result is empty, so a readUntil predicate built on
  // this just keeps waiting.
  if (!read.starts_with(kMarker)) return "";
  // A new decoder on each call starts again from the marker, because callers pass everything read
  // so far and not just the newest bytes.
  MuxFrameDecoder decoder;
  decoder.append(asBytes(std::string_view(read).substr(kMarker.size())));
  std::string output;
  while (auto frame = decoder.next()) {
    if (frame->type == MuxFrame::kOutput) output += std::string(frame->payload.begin(), frame->payload.end());
  }
  return output;
}

/// Waits until the meta file counts `count` attached clients.
void waitForAttached(const fs::path& meta, int count) {
  // Runs an event loop of its own until the condition holds, so tests that are not coroutines can
  // wait too.
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    co_await waitUntil(
        [&] {
          std::error_code missing;
          if (!fs::exists(meta, missing)) return false;
          // With exceptions turned off, text that does not parse gives a value that is not an
          // object. A file caught half written is thus read again on the next try.
          const auto json = nlohmann::json::parse(readFile(meta), nullptr, false);
          // The default of -1 matches none of the counts asked for, so a missing key means waiting
          // on.
          return json.is_object() && json.value("attachedClients", -1) == count;
        },
        "attachedClients " + std::to_string(count));
  });
}

// Rows that do not parse fall back to 24; closing a bridge's input detaches just
// that client and leaves the session running.
TEST(TrelVareAgent, AttachFallsBackTo24RowsAndClosingInputDetachesOneClient) {
  TempDir home;
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()}, {"TREL_VARE_LOG", ""}};
  const fs::path meta = home / ".trel/mux/sized.meta";
  PipedProcess first({kTrelVare, "attach", "--rows", "abc", "--shell", "/bin/sh", "sized"}, env);
  // The terminal echoes the typed command, which holds "size-$((1+1))". The text "size-2" appears
  // only when the shell has worked it out, and by then the answer of stty is there as well.
  first.write(inputFrame("stty size; echo size-$((1+1))\n"));
  ASSERT_TRUE(first.readUntil([](const std::string& read) {
    return bridgedOutput(read).find("size-2") != std::string::npos;
  })) << first.read();
  EXPECT_NE(bridgedOutput(first.read()).find("24 80\r\n"), std::string::npos) << bridgedOutput(first.read());
  // The first client must be counted before the second starts, so that the later step to 2 stands
  // for the second one.
  waitForAttached(meta, 1);
  {
    PipedProcess second({kTrelVare, "attach", "--existing-only", "sized"}, env);
    waitForAttached(meta, 2);
    // The second bridge is still attached here, so a count that falls to 1 and not 0 shows that it
    // was left alone.
    first.closeInput();
    EXPECT_EQ(first.wait(), 0);
    waitForAttached(meta, 1);
  }
  runVare({"kill", "--force", "sized"}, env);
}

// A bridge whose reader goes away while output flows to it (an SSH channel that
// closed) ends like one whose input ended, not by SIGPIPE; the session goes on.
TEST(TrelVareAgent, ABridgeWhoseReaderGoesAwayDetachesCleanly) {
  TempDir home;
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()}, {"TREL_VARE_LOG", ""}};
  {
    PipedProcess attach({kTrelVare, "attach", "--shell", "/bin/sh", "unread"}, env);
    // The command yes never stops by itself, so the bridge still has output to write when its
    // reader goes away. As above, the sum tells the shell's output from the echoed command.
    attach.write(inputFrame("yes flowing-$((1+1))\n"));
    ASSERT_TRUE(attach.readUntil([](const std::string& read) {
      return bridgedOutput(read).find("flowing-2\r\nflowing-2\r\n") != std::string::npos;
    })) << attach.read();
    attach.closeOutput();
    // The input is still open, so the bridge can end only because its output lost its reader.
    // Death by SIGPIPE would give 141 here.
    EXPECT_EQ(attach.wait(), 0);
  }
  auto status = runVare({"status", "unread"}, env);
  EXPECT_EQ(status.output, kMarker + R"({"alive":true,"outdated":false,"storageId":"unread"})" + "\n");
  runVare({"kill", "--force", "unread"}, env);
}

// A session the agent starts runs its shell with the user's file-mode mask, not
// the daemon's private one.
TEST(TrelVareAgent, TheShellOfASessionGetsTheUsersUmask) {
  TempDir home;
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()}, {"TREL_VARE_LOG", ""}};
  // The mask belongs to the whole process and is inherited at spawn, so it is changed just around
  // the start of the bridge and put back right after.
  const mode_t saved = ::umask(027);
  {
    PipedProcess attach({kTrelVare, "attach", "--shell", "/bin/sh", "masked"}, env);
    ::umask(saved);
    // The command contains no digits, so its echo cannot be taken for the answer 0027. The shell
    // then exits by itself; the kill below also succeeds when the session is already gone.
    attach.write(inputFrame("umask; exit\n"));
    EXPECT_TRUE(attach.readUntil([](const std::string& read) {
      return read.find("0027") != std::string::npos;
    })) << attach.read();
  }
  runVare({"kill", "--force", "masked"}, env);
}

// ---------------------------------------------------------------------------
// A whole session

TEST(TrelVareSession, ManagerLaunchesARealSessionThatEndsCleanly) {
  TempDir dir;
  runAsync([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    // No options are passed, hence no initiator key, which is why the start line below says
    // auth=false.
    MuxManager manager(executor, dir.path(), {kTrelVare});
    MuxSessionRequest request;
    request.shell = "/bin/sh";
    request.environment = {{"TERM", "xterm-256color"}, {"PATH", "/usr/bin:/bin"}};
    auto connection = co_await manager.attachOrCreate("e2e", request);
    std::string output;
    auto subscription =
        connection->listenOutput([&](ByteView bytes) { output.append(bytes.begin(), bytes.end()); });
    EXPECT_TRUE(manager.isAliveSync("e2e"));
    EXPECT_FALSE(manager.isOutdatedSync("e2e"));
    EXPECT_FALSE(fs::exists(manager.configPath("e2e")));
    // The shell joins h""i into "hi", while the echoed command still has the quotes in between, so
    // finding "hi" proves that the shell ran it.
    connection->sendInput(asBytes("echo h\"\"i\n"));
    co_await waitUntil([&] { return output.find("hi") != std::string::npos; }, "the shell's answer");

    co_await manager.kill("e2e", MuxKillMode::killFrame);
    co_await waitUntil([&] { return connection->exitCode().isCompleted(); }, "the exit frame");
    // The daemon removes the build file and writes its last line after its server ended.
    auto files = [&] {
      std::set<std::string> left;
      for (const auto& entry : fs::directory_iterator(dir.path()))
        left.insert(entry.path().filename().string());
      return left;
    };
    co_await waitUntil(
        [&] {
          // Searching for the line break too makes sure that the last line has been written
          // completely.
          return files() == std::set<std::string>{"e2e.log"} &&
                 readFile(dir / "e2e.log").find(" ended\n") != std::string::npos;
        },
        "only the log left, with its end line");
    const auto log = logMessages(dir / "e2e.log");
    EXPECT_EQ(log.size(), 2u) << readFile(dir / "e2e.log");
    // A plain expectation with co_return is used because ASSERT macros contain a return statement,
    // which a coroutine may not have. Without it, log[1] could lie out of range.
    if (log.size() != 2) co_return;
    EXPECT_TRUE(std::regex_match(
        log[0], std::regex(R"(starting session "e2e" id=e2e auth=false shell=/bin/sh cwd=null pid=\d+)")))
        << log[0];
    EXPECT_EQ(log[1], "background session \"e2e\" ended");
  });
}

// The agent's kill of a session that requires a key (the app's kind): the bare kill
// frame is refused, the SIGTERM that follows ends the session as a kill frame does,
// and every attached client learns the shell's code.
TEST(TrelVareSession, AKillTellsEveryAttachedClientTheShellsCode) {
  TempDir home;
  const fs::path dir = home / ".trel/mux";
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()}, {"TREL_VARE_LOG", ""}};
  runAsync([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    MuxManagerOptions options;
    options.initiator = MuxInitiator::generate();
    // The id must be taken before the options are moved into the manager.
    const std::string initiatorId = options.initiator->initiatorId();
    MuxManager manager(executor, dir, {kTrelVare}, std::move(options));
    MuxSessionRequest request;
    request.shell = "/bin/sh";
    request.environment = {{"PATH", "/usr/bin:/bin"}};
    std::vector<std::shared_ptr<MuxConnection>> clients;
    // The first call launches the session and the second joins it under the same name, giving two
    // clients of one shell.
    for (int i = 0; i < 2; ++i) clients.push_back(co_await manager.attachOrCreate("work", request));
    const fs::path meta = manager.metaPath("work");
    co_await waitUntil(
        [&] {
          const auto json = nlohmann::json::parse(readFile(meta), nullptr, false);
          return json.is_object() && json.value("attachedClients", -1) == 2;
        },
        "two attached clients");

    ProcessResult killed;
    // runVare blocks until the command has ended, so it gets a thread of its own. The event loop
    // stays free to serve both connections while the session shuts down.
    std::thread killer([&] { killed = runVare({"kill", "--initiator-id", initiatorId, "work"}, env); });
    co_await waitUntil(
        [&] {
          return std::all_of(clients.begin(), clients.end(),
                             [](const auto& client) { return client->closed().isCompleted(); });
        },
        "both connections to end");
    // The result may be read only after the join, because the other thread writes it.
    killer.join();
    EXPECT_EQ(killed.output, kMarker + R"({"killed":true})" + "\n");
    for (const auto& client : clients) {
      // 129 is 128 plus 1, the number of SIGHUP.
      EXPECT_EQ(client->exitCode().peek(), 129u);  // the shell hung up
    }
    co_await waitUntil(
        [&] {
          std::set<std::string> left;
          for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename().string());
          const std::string log = readFile(manager.logPath("work"));
          // The file name comes from the manager because this session's storage id is scoped to
          // the initiator, while the log text still uses the plain name "work".
          return left == std::set<std::string>{manager.logPath("work").filename().string()} &&
                 log.find("background session \"work\" ended\n") != std::string::npos;
        },
        "only the log left, with its end line");
  });
}

}  // namespace
}  // namespace trel::testing
