#include "terminal/mux_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include "mux_test_support.h"
#include "pty/libc.h"
#include "support/process.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using testing::BackgroundProcess;
using testing::readFile;
using testing::runAsync;
using testing::TempDir;
using testing::waitUntil;
using testing::writeFile;

// The path comes from the build as a macro, and serves as the whole daemon command unless a test
// adds an argument.
const std::string kStandIn = TREL_STAND_IN_DAEMON;

// Whether somebody holds the lock on a pid file (probed through an open of our own).
bool pidFileLocked(const fs::path& path) {
  // A flock lock belongs to the open file, not to the process, so a fresh open meets a conflict
  // even when this same process holds the lock elsewhere.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared request does not disturb other probes, and only a conflicting exclusive lock gives
  // EWOULDBLOCK. Other errors count as not locked. If the probe does get the lock, the close below
  // gives it up at once.
  const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// A missing file reads as empty, so a test on a log that was never written fails on its content
// and not on the read.
std::string fileText(const fs::path& path) {
  return fs::exists(path) ? readFile(path) : std::string();
}

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The value of a "key=value" line of the stand-in's log.
std::string logValue(const std::string& log, const std::string& key) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // The equals sign is part of the match, so "config" does not pick up the "configMode=" line.
    // The first matching line wins; an absent key gives an empty string.
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

// The environment holds just TERM, which lets the launch test compare the configuration's
// environment as exact text.
MuxSessionRequest shellRequest(int rows = 24, int cols = 80) {
  MuxSessionRequest request;
  request.rows = rows;
  request.cols = cols;
  request.shell = "/bin/sh";
  request.environment = {{"TERM", "xterm-256color"}};
  return request;
}

// A session directory whose daemons are stopped, whatever the test did, at its end.
class MuxManagerTest : public ::testing::Test {
 protected:
  // The body runs before the directory member is destroyed, so the pid files are still there to be
  // read.
  ~MuxManagerTest() override {
    std::error_code ignored;
    // The error_code form keeps a directory that is gone from throwing here; an exception out of a
    // destructor would end the process.
    for (const auto& entry : fs::directory_iterator(dir.path(), ignored)) {
      // The lock test keeps stale pid files from causing a signal to an unrelated process. A fake
      // session names this very process, so it must be destroyed before the fixture; as a local of
      // the test body it is.
      if (entry.path().extension() != ".pid" || !pidFileLocked(entry.path())) continue;
      const int pid = std::atoi(fileText(entry.path()).c_str());
      // Text that is no number becomes 0, and kill with 0 would signal the whole process group of
      // the test.
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }

  // Each call builds a separate manager on the same directory, so several of them work together
  // only through the files.
  MuxManager manager(asio::any_io_executor executor, MuxManagerOptions options = {}) {
    return MuxManager(std::move(executor), dir.path(), {kStandIn}, std::move(options));
  }

  TempDir dir{"mux"};
};

// Output of a connection, collected.
struct Screen {
  // The callback keeps a pointer to this object, so it must stay where it was built. The text is
  // declared before the subscription: it exists before the first output can arrive and outlives
  // the listener.
  explicit Screen(MuxConnection& connection)
      : subscription(connection.listenOutput([this](ByteView bytes) { text += toText(bytes); })) {}
  // Looks at all text collected so far, so output that came before the call also satisfies the
  // wait.
  asio::awaitable<void> waitFor(const std::string& part) {
    co_await waitUntil([&] { return text.find(part) != std::string::npos; }, "output " + part);
  }
  std::string text;
  Subscription subscription;
};

// A session that looks alive without a daemon: its pid file, locked by this process
// through a descriptor of its own, and its socket file.
class FakeLiveSession {
 public:
  // The lock is taken last, once the files are written. An empty meta argument means no meta file
  // at all.
  FakeLiveSession(const fs::path& dir, const std::string& id, const std::string& meta) {
    writeFile(dir / (id + ".pid"), std::to_string(getpid()));
    writeFile(dir / (id + ".sock"), "");
    if (!meta.empty()) writeFile(dir / (id + ".meta"), meta);
    fd_ = ::open((dir / (id + ".pid")).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  // Closing the descriptor releases the lock, so from here on the session counts as dead although
  // its files remain.
  ~FakeLiveSession() { ::close(fd_); }
  // A copy would close the same descriptor twice, and the first close would already end the lock.
  FakeLiveSession(const FakeLiveSession&) = delete;
  FakeLiveSession& operator=(const FakeLiveSession&) = delete;

 private:
  int fd_ = -1;
};

TEST(MuxManagerNamesTest, SessionIdsAndStorageIds) {
  // Names are trimmed, then each run of other characters becomes one underscore: "my work!!" gives
  // "my_work_". The "x__y" case shows that runs of underscores shrink too, and a name with nothing
  // left becomes "session".
  const std::pair<std::string, std::string> cases[] = {
      {"  work  ", "work"}, {"my work!!", "my_work_"}, {"a/b", "a_b"},       {"", "session"},
      {"   ", "session"},   {"x__y", "x_y"},           {"ok-1_2", "ok-1_2"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(MuxManager::sessionId(name), id) << name;

  asio::io_context io;
  // Only names and paths are computed here, so neither the directory nor the program has to exist.
  MuxManager plain(io.get_executor(), "/tmp/d", {"/bin/x"});
  EXPECT_EQ(plain.storageId("my work"), "my_work");
  EXPECT_EQ(plain.socketPath("my work"), fs::path("/tmp/d/my_work.sock"));
  MuxManagerOptions options;
  options.initiator = MuxInitiator::generate();
  MuxManager scoped(io.get_executor(), "/tmp/d", {"/bin/x"}, options);
  const auto id = scoped.storageId("my work");
  // With an initiator, the storage id is derived from the name as given, not from the cleaned
  // "my_work". Log and other paths then follow that id.
  EXPECT_EQ(id, MuxInitiator::scopedStorageId(options.initiator->initiatorId(), "my work"));
  EXPECT_EQ(id.size(), 18u);
  EXPECT_EQ(scoped.logPath("my work"), fs::path("/tmp/d/" + id + ".log"));
}

TEST(MuxSessionInfoTest, JsonKeysAndDurations) {
  MuxSessionInfo bare;
  bare.name = "w";
  bare.storageId = "w";
  // Unset optional fields are left out rather than written as null, while the client count and the
  // outdated flag are present even at their defaults.
  EXPECT_EQ(bare.toJson().dump(), R"({"name":"w","storageId":"w","attachedClients":0,"outdated":false})");

  const TimePoint started = *parseIsoTime("2024-03-01T12:00:00.000Z");
  MuxSessionInfo full = bare;
  full.initiatorId = "abc";
  full.group = "g";
  full.startedAt = started;
  full.lastActivityAt = started + std::chrono::minutes(1);
  full.attachedClients = 2;
  // Started at 12:00, last active at 12:01 and asked at 12:03: three minutes of duration are
  // 180000 ms, two minutes idle are 120000 ms.
  EXPECT_EQ(
      full.toJson(started + std::chrono::minutes(3)).dump(),
      R"({"name":"w","storageId":"w","initiatorId":"abc","group":"g","startedAt":"2024-03-01T12:00:00.000Z",)"
      R"("lastActivityAt":"2024-03-01T12:01:00.000Z","attachedClients":2,"outdated":false,)"
      R"("durationMs":180000,"idleMs":120000})");
  // A reference time before the start counts as no time at all.
  EXPECT_EQ(full.toJson(started - std::chrono::hours(1))["durationMs"], 0);

  // Meta files call the name "sessionName" while toJson writes "name"; reading accepts both. A
  // missing storage id is empty, not an error.
  auto parsed = MuxSessionInfo::fromJson(nlohmann::ordered_json::parse(R"({"sessionName":"only"})"));
  EXPECT_EQ(parsed.name, "only");
  EXPECT_EQ(parsed.storageId, "");
  auto back = MuxSessionInfo::fromJson(full.toJson(started + std::chrono::minutes(3)));
  // The durations that were read in win over a computed one: measured against the start time, the
  // duration would be 0, yet 180000 is printed again.
  EXPECT_EQ(back.toJson(started).dump(), full.toJson(started + std::chrono::minutes(3)).dump());
  // A negative idle time is raised to zero, and a number is not taken for a boolean, so 1 does not
  // mean outdated.
  auto negative =
      MuxSessionInfo::fromJson(nlohmann::ordered_json::parse(R"({"name":"n","idleMs":-5,"outdated":1})"));
  EXPECT_EQ(negative.idle, std::chrono::microseconds(0));
  EXPECT_FALSE(negative.outdated);
}

TEST_F(MuxManagerTest, ListsLiveSessionsMostRecentFirstAndByGroup) {
  asio::io_context io;
  auto mux = manager(io.get_executor());
  const auto now = currentTime();
  auto iso = [](TimePoint t) { return formatIsoUtc(t); };
  // This one started first but was active a minute ago, so it must come before the session that
  // started an hour ago and has no activity time.
  FakeLiveSession active(dir.path(), "active",
                         R"({"sessionName":"active","startedAt":")" + iso(now - std::chrono::hours(2)) +
                             R"(","lastActivityAt":")" + iso(now - std::chrono::minutes(1)) + R"("})");
  FakeLiveSession started(
      dir.path(), "started",
      R"({"sessionName":"started","startedAt":")" + iso(now - std::chrono::hours(1)) + R"("})");
  // A fractional client count is cut to a whole number, here 2.
  FakeLiveSession b(dir.path(), "b", R"({"sessionName":"b","group":"g","attachedClients":2.7})");
  FakeLiveSession a(dir.path(), "a", "");  // no meta: the id stands in for the name
  FakeLiveSession namedG(dir.path(), "g", R"({"sessionName":"g"})");
  FakeLiveSession otherG(dir.path(), "g2", R"({"sessionName":"g","group":"other"})");
  writeFile(dir / "dead.pid", std::to_string(getpid()));  // our pid, but nobody holds the lock
  writeFile(dir / "dead.sock", "");

  std::vector<std::string> names;
  auto sessions = mux.listSessionsSync();
  for (const auto& s : sessions) names.push_back(s.storageId);
  // The last two have no times and the same name: their order is not fixed.
  ASSERT_EQ(names.size(), 6u);
  names.resize(4);
  // Sessions with times come first, the latest first; those without any follow in order of name.
  EXPECT_EQ(names, testing::texts("active", "started", "a", "b"));
  EXPECT_EQ(sessions[3].attachedClients, 2);
  // The reference time was taken before the listing, so the idle time can only be a minute or
  // more.
  EXPECT_GE(sessions[0].idle.value(), std::chrono::minutes(1));
  // Listing also tidies up: a pid file that nobody locks is removed along with its socket.
  EXPECT_FALSE(fs::exists(dir / "dead.pid"));
  EXPECT_FALSE(fs::exists(dir / "dead.sock"));

  names.clear();
  for (const auto& s : mux.listSessionsSync("g")) names.push_back(s.storageId);
  // A session without a group counts under its own name, so "g" is in. "g2" carries the same name
  // but belongs to another group, and stays out.
  EXPECT_EQ(names, testing::texts("b", "g"));
}

// A pid file is trusted only while its daemon holds the lock on it: a stale file naming
// another live process, or a dead one, is not a session, and nobody gets a signal.
TEST_F(MuxManagerTest, StalePidFilesAreNotSessionsAndAreNeverSignalled) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto mux = manager(ex);
    mux.ensureDir();
    BackgroundProcess sleeper({"sleep", "60"}, dir / "sleep.out");
    BackgroundProcess finished({"true"}, dir / "true.out");
    // Read while the process object still has it; after the stop, the file will name a process
    // that has ended.
    const pid_t finishedPid = finished.pid();
    finished.stop();
    struct Case {
      std::string name, pid;
      // Files stay when the pid text gives no usable number, as with "abc" or "0". A proper pid
      // without a lock marks the session as dead, and its files go.
      bool filesKept;
    };
    const Case cases[] = {
        {"letters", "abc", true},
        {"zero", "0", true},
        {"other", std::to_string(sleeper.pid()), false},
        {"gone", std::to_string(finishedPid), false},
    };
    for (const auto& c : cases) {
      for (const char* suffix : {".pid", ".sock", ".build", ".meta", ".json", ".log"}) {
        writeFile(dir / (c.name + suffix), std::string(suffix) == ".pid" ? c.pid : "x");
      }
      // A meta write of the dead daemon cut short.
      const fs::path leftover = dir / ("." + c.name + ".meta.tmp-Ab12Cd");
      writeFile(leftover, "x");
      // This query does the cleaning as a side effect, so the checks on files below depend on its
      // being called first.
      EXPECT_FALSE(mux.isAliveSync(c.name)) << c.name;
      EXPECT_EQ(fs::exists(leftover), c.filesKept) << c.name;
      EXPECT_EQ(fs::exists(mux.pidPath(c.name)), c.filesKept) << c.name;
      EXPECT_EQ(fs::exists(mux.socketPath(c.name)), c.filesKept) << c.name;
      EXPECT_EQ(fs::exists(mux.configPath(c.name)), c.filesKept) << c.name;
      // The log survives in both cases, so that the end of a dead daemon can still be looked into.
      EXPECT_TRUE(fs::exists(mux.logPath(c.name))) << c.name;
    }
    // Killing the session of the stale file leaves the process it names alone.
    writeFile(dir / "other.pid", std::to_string(sleeper.pid()));
    writeFile(dir / "other.sock", "");
    co_await mux.kill("other");
    EXPECT_TRUE(sleeper.running());
    // The files of "letters" and "zero" are still in the directory here, and still do not count as
    // sessions.
    EXPECT_TRUE(mux.liveSessionIdsSync().empty());
  });
}

TEST_F(MuxManagerTest, LaunchesADetachedDaemonWithPrivateConfigurationAndAttaches) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto mux = manager(ex);
    // A descriptor this process leaves inheritable must not reach the daemon.
    const int leaked = ::open("/dev/null", O_RDONLY);
    auto request = shellRequest(30, 100);
    request.group = "grp";
    auto connection = co_await mux.attachOrCreate("my work", request);
    ::close(leaked);
    Screen screen(*connection);
    // The size in the output shows that rows and columns travelled from the request through the
    // configuration to the terminal.
    co_await screen.waitFor("[winsize 30x100]");
    connection->sendInput(asBytes("hello"));
    co_await screen.waitFor("hello");
    EXPECT_TRUE(mux.isAliveSync("my work"));
    EXPECT_FALSE(mux.isOutdatedSync("my work"));

    const std::string log = fileText(mux.logPath("my work"));
    // Just the three standard descriptors: the one opened above without close-on-exec was kept
    // from the daemon.
    EXPECT_EQ(logValue(log, "fds"), "0,1,2");
    EXPECT_EQ(logValue(log, "stdio"), "/dev/null,/dev/null,/dev/null");
    // As leader of its own session, the daemon is cut off from the terminal of the process that
    // launched it.
    EXPECT_EQ(logValue(log, "sessionLeader"), "yes");
    // The mode is what the daemon saw when it read the file, since the file itself is gone by now.
    EXPECT_EQ(logValue(log, "configMode"), "600");
    const auto config = nlohmann::ordered_json::parse(logValue(log, "config"));
    std::vector<std::string> keys;
    for (const auto& item : config.items()) keys.push_back(item.key());
    // The list fixes the order too, and has no initiator entries because this manager was given no
    // initiator.
    EXPECT_EQ(keys, testing::texts("sessionName", "storageId", "group", "socketPath", "pidPath", "buildPath",
                                   "metaPath", "shell", "shellArgs", "workingDirectory", "environment",
                                   "rows", "cols"));
    EXPECT_EQ(config["storageId"], "my_work");
    EXPECT_EQ(config["pidPath"], mux.pidPath("my work").string());
    // An unset working directory is written as null, not left out, so the key list stays the same.
    EXPECT_TRUE(config["workingDirectory"].is_null());
    EXPECT_EQ(config["environment"].dump(), R"({"TERM":"xterm-256color"})");
    EXPECT_EQ(config["rows"], 30);
    // The configuration carries the session's environment, so it does not stay on disk once the
    // daemon has started.
    EXPECT_FALSE(fs::exists(mux.configPath("my work")));

    // The daemon is nobody's child here, and no process is left for this one to reap.
    const int pid = std::atoi(fileText(mux.pidPath("my work")).c_str());
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, state;
    int parent = 0;
    // The first four fields are pid, command name, state and parent pid. Reading splits at blanks,
    // so this relies on a command name without any.
    stat >> skip >> skip >> state >> parent;
    EXPECT_NE(parent, getpid());
    int status = 0;
    // -1 means that there is no child at all; 0 would mean one still running, and a pid one that
    // was waiting to be reaped.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);

    auto sessions = mux.listSessionsSync();
    // The coroutine form of the assertion is needed because the usual one leaves with a plain
    // return, which a coroutine does not allow.
    CO_ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].name, "my work");
    EXPECT_EQ(sessions[0].group, "grp");
    // Checked before the detach, while this connection is the one client.
    EXPECT_EQ(sessions[0].attachedClients, 1);
    co_await connection->detach();
    co_await mux.kill("my work", MuxKillMode::killFrame);
    EXPECT_FALSE(mux.isAliveSync("my work"));
  });
}

TEST_F(MuxManagerTest, ConcurrentLaunchesOfOneSessionGiveOneDaemon) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::vector<std::unique_ptr<MuxManager>> managers;
    // Three managers share no state in memory, so a single daemon can only come from what they
    // agree on through the directory.
    for (int i = 0; i < 3; ++i) managers.push_back(std::make_unique<MuxManager>(manager(ex)));
    std::vector<std::shared_ptr<MuxConnection>> connections(3);
    int finished = 0;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            // The index is captured by value as the loop goes on changing it. The vectors are
            // captured by reference, which holds because the test waits for all three before it
            // leaves.
            connections[i] = co_await managers[i]->attachOrCreate("shared", shellRequest());
          },
          [&](std::exception_ptr error) {
            // Counted on failure as well, or a failed attach would leave the wait below running
            // until it gives up.
            ++finished;
            if (error) ADD_FAILURE() << "attach failed";
          });
    }
    co_await waitUntil([&] { return finished == 3; }, "three attaches");
    for (auto& connection : connections) {
      CO_ASSERT_TRUE(connection != nullptr);
      Screen screen(*connection);
      connection->sendInput(asBytes("ping"));
      co_await screen.waitFor("ping");
    }
    const std::string log = fileText(managers[0]->logPath("shared"));
    // All three attaches could succeed with several daemons, so the log is what proves that just
    // one came to serve.
    EXPECT_EQ(countOf(log, "serving pid="), 1) << log;
    EXPECT_EQ(managers[0]->liveSessionIdsSync(), testing::texts("shared"));
    for (auto& connection : connections) co_await connection->detach();
    co_await managers[0]->kill("shared");
  });
}

TEST_F(MuxManagerTest, PinsTheSessionKeyAndRefusesWhatItCannotVerify) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    MuxManagerOptions options;
    options.initiator = MuxInitiator::generate();
    options.store = MuxSessionStore(dir / "pins.json");
    auto mux = manager(ex, options);
    // The manager received its own copy of the options, so changes made through this store reach
    // it by way of the pins file.
    auto& store = *options.store;

    auto first = co_await mux.attachOrCreate("work", shellRequest());
    // The pin is filed under the target "local" and the plain name, while the record inside
    // carries the derived storage id.
    auto pin = store.getSync("local", "work");
    CO_ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(pin->sessionKey, first->sessionPublicKey().value());
    EXPECT_EQ(pin->storageId, mux.storageId("work"));
    const auto config = nlohmann::ordered_json::parse(logValue(fileText(mux.logPath("work")), "config"));
    EXPECT_EQ(config["initiatorId"], options.initiator->initiatorId());
    EXPECT_EQ(config["initiatorPublicKey"], options.initiator->publicKeyBase64());
    co_await first->detach();

    auto again = co_await mux.attachOrCreate("work", shellRequest());
    // Now a pin exists, and the running daemon must present the same key again.
    EXPECT_EQ(again->sessionPublicKey(), pin->sessionKey);
    co_await again->detach();

    // The name is taken by value so that it lives in the coroutine's own frame. The inner lambda
    // is a temporary that lasts until the co_await ends, which keeps its captures valid.
    auto outcome = [&](std::string name, MuxAttachMode mode) -> asio::awaitable<std::string> {
      auto request = shellRequest();
      request.mode = mode;
      co_return co_await testing::outcomeOf(
          [&]() -> asio::awaitable<void> { co_await mux.attachOrCreate(name, request); }());
    };
    EXPECT_EQ(co_await outcome("work", MuxAttachMode::createOnly),
              "MuxStateException: session \"work\" already exists");
    EXPECT_EQ(co_await outcome("idle", MuxAttachMode::existingOnly),
              "MuxStateException: session \"idle\" is not running");
    // A refused attach to a session that is not running must leave no launch files behind.
    EXPECT_FALSE(fs::exists(mux.configPath("idle")));
    EXPECT_FALSE(fs::exists(mux.metaPath("idle")));

    // With the pin gone, the daemon's key has nothing to be compared with. The attach is refused
    // rather than accepting and pinning whatever key answers.
    store.removeSync("local", "work");
    EXPECT_EQ(
        co_await outcome("work", MuxAttachMode::attachOrCreate),
        "MuxAuthException(unknownExistingSession): Background session \"work\" is already running, but this "
        "device has no pinned session key to verify its identity. Restart the session to start a freshly "
        "authenticated one.");
    // Put back so that the kill has a pin to remove, which the next check relies on.
    store.putSync("local", "work", *pin);
    co_await mux.kill("work");
    EXPECT_FALSE(store.getSync("local", "work").has_value());
    EXPECT_FALSE(mux.isAliveSync("work"));
  });
}

TEST_F(MuxManagerTest, KillEndsTheDaemonByFrameOrBySignal) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto mux = manager(ex);
    struct Case {
      std::string name;
      MuxKillMode mode;
      bool endsItself;  // the daemon removed its own files
    };
    // A kill frame asks the daemon to end, and it logs "ended" and clears its files. After a
    // signal it does neither, so the manager has to remove them; the files are gone in both cases.
    const Case cases[] = {{"frame", MuxKillMode::killFrame, true}, {"forced", MuxKillMode::terminate, false}};
    for (const auto& c : cases) {
      // The test needs a running daemon, not a conversation with it, so the bare socket is enough
      // and is closed at once.
      auto socket = co_await mux.attachOrCreateSocket(c.name, shellRequest());
      socket.close();
      const fs::path pidFile = mux.pidPath(c.name);
      co_await mux.kill(c.name, c.mode);
      EXPECT_FALSE(pidFileLocked(pidFile)) << c.name;
      const std::string log = fileText(mux.logPath(c.name));
      EXPECT_EQ(log.find("ended") != std::string::npos, c.endsItself) << c.name;
      for (const auto& path :
           {pidFile, mux.socketPath(c.name), mux.metaPath(c.name), mux.buildPath(c.name)}) {
        EXPECT_FALSE(fs::exists(path)) << path;
      }
    }
  });
}

TEST_F(MuxManagerTest, KillSendsSigkillToADaemonThatIgnoresSigterm) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    MuxManagerOptions options;
    options.initiator = MuxInitiator::generate();
    options.store = MuxSessionStore(dir / "pins.json");
    auto mux = manager(ex, options);
    auto request = shellRequest();
    request.environment["STAND_IN_IGNORE_SIGTERM"] = "1";
    auto connection = co_await mux.attachOrCreate("stubborn", request);
    co_await connection->detach();
    const fs::path pidFile = mux.pidPath("stubborn");
    const auto start = std::chrono::steady_clock::now();
    co_await mux.kill("stubborn");
    // A kill that returned sooner would not have given SIGTERM its full waiting time before
    // turning to SIGKILL.
    EXPECT_GE(std::chrono::steady_clock::now() - start, MuxManager::kKillTimeout);
    // The kernel drops the lock when the process really exits, which may be a moment after the
    // signal was sent.
    co_await waitUntil([&] { return !pidFileLocked(pidFile); }, "the daemon to die");
    EXPECT_FALSE(fs::exists(pidFile));
    EXPECT_FALSE(fs::exists(mux.socketPath("stubborn")));
    EXPECT_TRUE(fs::exists(mux.logPath("stubborn")));
    // The pin goes even after a forced end, because a new daemon under this name would be refused
    // if compared with the old key.
    EXPECT_FALSE(options.store->getSync("local", "stubborn").has_value());
  });
}

// The session is gone once kill returns; a pin store that cannot be read does not turn
// that into a failure: the store is left as it is and the pin is reported.
TEST_F(MuxManagerTest, KillSucceedsWhenThePinStoreCannotBeRead) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::vector<std::string> logged;
    MuxManagerOptions options;
    options.initiator = MuxInitiator::generate();
    const fs::path pins = dir / "pins.json";
    options.store = MuxSessionStore(pins, [&](const std::string& line) { logged.push_back(line); });
    auto mux = manager(ex, options);
    auto connection = co_await mux.attachOrCreate("pinned", shellRequest());
    co_await connection->detach();
    // Without a pin at this point, the kill would have nothing to remove and the failure below
    // would prove nothing.
    CO_ASSERT_TRUE(options.store->getSync("local", "pinned").has_value());
    const fs::path pidFile = mux.pidPath("pinned");

    // A store path that exists but cannot be read as a file.
    fs::remove(pins);
    fs::create_directory(pins);
    writeFile(pins / "keep", "x");
    co_await mux.kill("pinned");
    EXPECT_FALSE(mux.isAliveSync("pinned"));
    EXPECT_FALSE(pidFileLocked(pidFile));
    EXPECT_TRUE(fs::is_directory(pins));
    EXPECT_EQ(fileText(pins / "keep"), "x");
    // One line in total: the trouble is reported once, with the session and the store path in it,
    // and does not come out as an exception.
    CO_ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("warning: ")) << logged[0];
    EXPECT_NE(logged[0].find("\"pinned\""), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find(pins.string()), std::string::npos) << logged[0];
  });
}

TEST_F(MuxManagerTest, OutdatedSessionsRunAnotherBuild) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto mux = manager(ex);
    auto request = shellRequest();
    (void)co_await mux.attachOrCreateSocket("current", request);
    // Changes the request only after "current" was launched, so the two daemons differ in nothing
    // but the build they report.
    request.environment["STAND_IN_BUILD_ID"] = "0000";
    (void)co_await mux.attachOrCreateSocket("old", request);
    EXPECT_EQ(MuxManager::executableBuildId(kStandIn)->size(), 64u);
    // A program that cannot be read gives no id instead of an exception.
    EXPECT_FALSE(MuxManager::executableBuildId(dir / "missing").has_value());
    EXPECT_FALSE(mux.isOutdatedSync("current"));
    EXPECT_TRUE(mux.isOutdatedSync("old"));
    // Same directory and program, but the command has a further argument: now the "old" session is
    // no longer reported as outdated.
    MuxManager agentLike(ex, dir.path(), {kStandIn, "attach"});
    EXPECT_FALSE(agentLike.isOutdatedSync("old"));
    co_await mux.kill("current");
    co_await mux.kill("old");
  });
}

TEST_F(MuxManagerTest, SocketPathsTooLongFailAtOnce) {
  runAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    // 110 characters are allowed for one directory name, but they alone exceed the 107 bytes a
    // socket path may have. The limit that is hit is therefore the socket's, not the file
    // system's.
    const fs::path deep = dir.path() / std::string(110, 'd');
    MuxManager mux(ex, deep, {kStandIn});
    const std::string message = co_await testing::outcomeOf([&]() -> asio::awaitable<void> {
      (void)co_await mux.attachOrCreateSocket("work", shellRequest());
    }());
    EXPECT_EQ(message, "MuxStateException: mux socket path " + mux.socketPath("work").string() +
                           " is too long for a Unix-domain socket (" +
                           std::to_string(mux.socketPath("work").string().size()) +
                           " bytes, at most 107); use a shorter session directory");
    // Nothing was launched.
    EXPECT_FALSE(fs::exists(mux.metaPath("work")));
    EXPECT_FALSE(fs::exists(mux.configPath("work")));
    // Connecting directly must give the same message: a path that is too long never gets better,
    // so trying again has no use.
    EXPECT_EQ(co_await testing::outcomeOf([&]() -> asio::awaitable<void> {
                (void)co_await mux.connectWithRetry(mux.socketPath("work"));
              }()),
              message);
  });
}

TEST_F(MuxManagerTest, ConfigurationFileIsCreatedPrivateAndReplacesALeftover) {
  asio::io_context io;
  auto mux = manager(io.get_executor());
  mux.ensureDir();
  // A link planted where the file goes is replaced, never followed.
  const fs::path target = dir / "target";
  // The content is a marker: writing through the link would replace it with the configuration,
  // environment included.
  writeFile(target, "keep");
  fs::create_symlink(target, mux.configPath("w"));
  // chmod(2) does nothing here: the mode must come with the file's creation.
  ScopedLibCEntry noChmod(&LibC::chmod, [](const char*, mode_t) noexcept { return 0; });
  bool launched = false;
  // The inner manager runs on the executor of the coroutine; the outer one only prepares the
  // directory and computes paths. Both use the same directory, so those paths agree.
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    MuxManager inner(ex, dir.path(), {kStandIn});
    auto socket = co_await inner.attachOrCreateSocket("w", shellRequest());
    launched = true;
    co_await inner.kill("w");
  });
  EXPECT_TRUE(launched);
  EXPECT_EQ(readFile(target), "keep");
  // With chmod disabled, 600 can only be the mode the file was created with, so there was no
  // moment at which others could open it.
  EXPECT_EQ(logValue(fileText(mux.logPath("w")), "configMode"), "600");
}

}  // namespace
}  // namespace trel
