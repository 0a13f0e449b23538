#include "pty/native_pty.h"

#include "pty/file_descriptor.h"
#include "pty/libc.h"
#include "pty/os_exception.h"
#include "pty_test_support.h"
#include "support/expect_throws.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// PATH is needed because the scripts name stty, find, head and wc without a directory, and the
// child gets no variable beyond these.
const NativePty::Environment kEnvironment{{"LANG", "C"}, {"PATH", "/usr/bin:/bin"}};

/// Holds the pseudo-terminal of the test; its child never outlives the test.
class NativePtyTest : public ::testing::Test {
 protected:
  // The reference points into pty_, so a second call ends the earlier child and a reference
  // obtained before it must no longer be used for that child.
  NativePty& spawn(std::string_view executable, const std::vector<std::string>& args,
                   const NativePty::Environment& env = kEnvironment,
                   std::optional<std::string_view> cwd = std::nullopt, int rows = 24, int cols = 80) {
    endChild();
    pty_.emplace(NativePty::spawn(executable, args, env, cwd, rows, cols));
    return *pty_;
  }

  /// Kills the child unless it has ended, reaps it and closes the terminal.
  void endChild() {
    if (!pty_) return;
    // A child whose code is already known has been reaped, so it is neither killed nor waited for.
    // Otherwise the wait after the kill keeps a zombie from staying behind.
    if (!pty_->exitCode()) {
      pty_->killHard();
      waitForExit(*pty_);
    }
    pty_.reset();
  }

  // Runs after a failed ASSERT too, so a test that returns early still leaves no child.
  void TearDown() override { endChild(); }

  std::optional<NativePty> pty_;
};

/// The same checks for every shell a session may run.
class ShellTest : public NativePtyTest, public ::testing::WithParamInterface<const char*> {
 protected:
  NativePty& runScript(const std::string& script, std::optional<std::string_view> cwd = std::nullopt,
                       int rows = 24, int cols = 80) {
    return spawn(GetParam(), {"-c", script}, kEnvironment, cwd, rows, cols);
  }
};

INSTANTIATE_TEST_SUITE_P(Shells, ShellTest, ::testing::Values("/bin/bash", "/bin/dash"),
                         [](const auto& info) {
                           // Test names can't hold slashes, so "/bin/bash" becomes "bash".
                           return std::filesystem::path(info.param).filename().string();
                         });

TEST_P(ShellTest, ExitCodeIsTheStatusOr128PlusTheSignal) {
  struct Case {
    const char* name;
    const char* script;
    void (*end)(NativePty&);
    int expected;
  };
  // Signal endings give 128 plus the number: SIGHUP is 1, so 129; SIGTERM is 15, so 143; SIGKILL
  // is 9, so 137.
  const Case cases[] = {
      {"exit 3", "exit 3", nullptr, 3},
      {"sendSignal sends SIGHUP", "echo ready; read line", [](NativePty& pty) { pty.sendSignal(); }, 129},
      {"terminate", "echo ready; read line", [](NativePty& pty) { pty.terminate(); }, 143},
      {"killHard", "echo ready; read line", [](NativePty& pty) { pty.killHard(); }, 137},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativePty& pty = runScript(c.script);
    if (c.end) {
      // Seeing "ready" proves that the shell is already running the script, which then stays in
      // read until the signal ends it.
      readFromTerminal(pty.masterFd(), "ready");
      c.end(pty);
    }
    EXPECT_EQ(waitForExit(pty), c.expected);
    EXPECT_EQ(pty.exitCode(), c.expected);
  }
}

TEST_P(ShellTest, OutputWrittenBeforeExitReachesTheMasterAndThenTheCodeIsReaped) {
  NativePty& pty = runScript("printf x; exit 3");
  EXPECT_EQ(readFromTerminal(pty.masterFd()), "x");
  EXPECT_EQ(waitForExit(pty), 3);
}

TEST_P(ShellTest, ChildStartsInTheGivenDirectoryOrOursWithoutAWayToChangeIt) {
  TempDir directory("trel-pty");
  // pwd -P prints a path with symbolic links resolved, so the expected paths must be resolved as
  // well.
  const std::string given = std::filesystem::canonical(directory.path()).string();
  const std::string ours = std::filesystem::canonical(std::filesystem::current_path()).string();
  ASSERT_NE(given, ours);
  {
    SCOPED_TRACE("cwd given");
    NativePty& pty = runScript("pwd -P", given);
    EXPECT_THAT(terminalLines(readFromTerminal(pty.masterFd())), ElementsAre(given));
  }
  {
    SCOPED_TRACE("no cwd");
    NativePty& pty = runScript("pwd -P");
    EXPECT_THAT(terminalLines(readFromTerminal(pty.masterFd())), ElementsAre(ours));
  }
  {
    SCOPED_TRACE("cwd given, but no chdir file action");
    // With a null entry the requested directory is dropped and the spawn still succeeds, so the
    // child reports the directory of the test process.
    ScopedLibCEntry noChdir(&LibC::faAddChdir, nullptr);
    NativePty& pty = runScript("pwd -P", given);
    EXPECT_THAT(terminalLines(readFromTerminal(pty.masterFd())), ElementsAre(ours));
  }
}

TEST_P(ShellTest, ChildSeesTheWindowSizeAtStartAndAfterResize) {
  NativePty& pty = runScript("stty size; read line; stty size", std::nullopt, 24, 80);
  // Waiting for the first size keeps the resize from overtaking the first stty, which would then
  // print the new size. The newline written later releases read, so the second stty runs after the
  // resize.
  readFromTerminal(pty.masterFd(), "24 80\r\n");
  pty.resize(300, 1000);  // beyond 8 bits, both
  pty.write(asBytes("\n"));
  readFromTerminal(pty.masterFd(), "300 1000\r\n");
  EXPECT_EQ(waitForExit(pty), 0);
}

TEST_P(ShellTest, ChildHoldsNoDescriptorButTheTerminalOn0To2) {
  FileDescriptor inheritable(::open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(inheritable);
  // find runs while the shell waits for it (not instead of it: a command follows),
  // and the shell holds nothing but what it started with.
  NativePty& pty = runScript("find /proc/$$/fd -mindepth 1 -printf '%f %l\\n'; exit");
  const std::vector<std::string> lines = terminalLines(readFromTerminal(pty.masterFd()));
  ASSERT_FALSE(lines.empty());
  // Each line is a descriptor number, a space and the link target: "0 /dev/pts/5" gives
  // "/dev/pts/5". Any of the three expected lines may come first, as their numbers have one digit.
  const std::string terminal = lines[0].substr(2);
  EXPECT_THAT(terminal, StartsWith("/dev/pts/"));
  EXPECT_THAT(lines, UnorderedElementsAre("0 " + terminal, "1 " + terminal, "2 " + terminal));
}

TEST_F(NativePtyTest, ChildGetsExactlyTheGivenEnvironmentAndArguments) {
  ASSERT_EQ(setenv("TREL_ONLY_IN_THE_PARENT", "1", 1), 0);
  NativePty& env =
      spawn("/usr/bin/env", {}, {{"HOME", "/nowhere"}, {"LANG", "C"}, {"TREL_SPACED", "two words"}});
  EXPECT_THAT(terminalLines(readFromTerminal(env.masterFd())),
              UnorderedElementsAre("HOME=/nowhere", "LANG=C", "TREL_SPACED=two words"));
  unsetenv("TREL_ONLY_IN_THE_PARENT");

  NativePty& cat = spawn("/bin/cat", {"/proc/self/cmdline", "--"});
  // The kernel ends each argument with a zero byte, so the length is given explicitly: 8 + 1, 18 +
  // 1 and 2 + 1 make 31.
  EXPECT_EQ(readFromTerminal(cat.masterFd()), std::string("/bin/cat\0/proc/self/cmdline\0--\0", 31));
}

TEST_F(NativePtyTest, ChildBlocksNoSignalAndIgnoresNone) {
  InheritableSignalState parentState;
  NativePty& pty = spawn("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  const SignalState child = signalState(readFromTerminal(pty.masterFd()));
  EXPECT_EQ(child.blocked, 0u);
  EXPECT_EQ(child.ignored & ~kCLibraryInternalSignals, 0u);
}

// Counters for the swapped table entries below (entries are plain function pointers).
int writeCalls = 0;
int ioctlCalls = 0;
int closeCallsOnFd = 0;
// The replacement for close can't capture variables, so the descriptor to watch is passed through
// this global.
int countedFd = -1;
int waitpidCalls = 0;

// Must be variadic like ioctl itself. The third argument is forwarded as a pointer, which suits
// window size requests.
int countingIoctl(int fd, unsigned long request, ...) noexcept {
  ++ioctlCalls;
  va_list rest;
  va_start(rest, request);
  void* argument = va_arg(rest, void*);
  va_end(rest);
  return ::ioctl(fd, request, argument);
}

TEST_F(NativePtyTest, WriteAndResizeMakeNoCallWithNothingToDoOrAfterCloseMaster) {
  NativePty& pty = spawn("/bin/cat", {});
  writeCalls = 0;
  ioctlCalls = 0;
  ScopedLibCEntry countWrites(&LibC::write, [](int fd, const void* data, size_t size) {
    ++writeCalls;
    return ::write(fd, data, size);
  });
  ScopedLibCEntry countIoctls(&LibC::ioctl, countingIoctl);

  pty.write({});
  EXPECT_EQ(writeCalls, 0);
  pty.write(asBytes("typed\n"));
  EXPECT_EQ(writeCalls, 1);
  readFromTerminal(pty.masterFd(), "typed\r\ntyped\r\n");  // the echo, then cat's copy
  pty.resize(30, 90);
  EXPECT_EQ(ioctlCalls, 1);

  pty.closeMaster();
  EXPECT_FALSE(pty.masterOpen());
  pty.write(asBytes("late\n"));
  pty.resize(40, 100);
  EXPECT_EQ(writeCalls, 1);
  EXPECT_EQ(ioctlCalls, 1);
}

TEST_F(NativePtyTest, WriteDeliversEveryByteAlsoThroughANonBlockingMaster) {
  // Far more than the terminal buffers: the write has to wait for the child to read.
  constexpr int kSize = 1 << 20;
  // Raw mode matters: a line-buffering terminal would hold back input that has no newline. head
  // takes exactly 1048576 bytes, and wc prints that number only if none was lost.
  NativePty& pty =
      spawn("/bin/sh", {"-c", "stty raw -echo; echo ready; head -c " + std::to_string(kSize) + " | wc -c"});
  readFromTerminal(pty.masterFd(), "ready\n");  // raw: no carriage return added
  // A full terminal buffer now makes the system call fail with EAGAIN instead of blocking, so
  // write has to wait and carry on from where it stopped.
  ASSERT_EQ(::fcntl(pty.masterFd(), F_SETFL, ::fcntl(pty.masterFd(), F_GETFL) | O_NONBLOCK), 0);
  pty.write(Bytes(kSize, 'a'));
  readFromTerminal(pty.masterFd(), std::to_string(kSize) + "\n");
  EXPECT_EQ(waitForExit(pty), 0);
}

TEST_F(NativePtyTest, MasterIsClosedOnceByCloseMasterAndNeverAgain) {
  NativePty& pty = spawn("/bin/cat", {});
  // Kept because the NativePty objects are gone before the child is killed and reaped by hand
  // below.
  const pid_t pid = pty.pid();
  countedFd = pty.masterFd();
  closeCallsOnFd = 0;
  {
    ScopedLibCEntry countCloses(&LibC::close, [](int fd) {
      if (fd == countedFd) ++closeCallsOnFd;
      return ::close(fd);
    });
    pty.closeMaster();
    pty.closeMaster();
    // Declared after countCloses, so it is destroyed first and a second close from its destructor
    // would still be counted.
    NativePty moved(std::move(*pty_));
    pty_.reset();  // the moved-from object
  }                // and the moved-to one
  EXPECT_EQ(closeCallsOnFd, 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); }), pid);
}

int killCalls = 0;

TEST_F(NativePtyTest, ReapGivesNothingWhileTheChildRunsThenTheSameCodeWithoutAskingAgain) {
  NativePty& pty = spawn("/bin/sh", {"-c", "echo ready; read line; exit 7"});
  readFromTerminal(pty.masterFd(), "ready");
  EXPECT_EQ(pty.reap(), std::nullopt);
  EXPECT_EQ(pty.exitCode(), std::nullopt);

  pty.write(asBytes("\n"));
  ASSERT_EQ(waitForExit(pty), 7);
  waitpidCalls = 0;
  // Installed after the child was reaped, so the count covers just the repeated calls, which must
  // answer from the stored code.
  ScopedLibCEntry countWaits(&LibC::waitpid, [](pid_t pid, int* status, int options) {
    ++waitpidCalls;
    return ::waitpid(pid, status, options);
  });
  EXPECT_EQ(pty.reap(), 7);
  EXPECT_EQ(pty.reap(), 7);
  EXPECT_EQ(waitpidCalls, 0);

  // The reaped child's process id may already be another process's: no signal goes there.
  killCalls = 0;
  // Sends nothing and reports success, so even a wrongly issued signal would reach no other
  // process.
  ScopedLibCEntry countKills(&LibC::kill, [](pid_t, int) noexcept {
    ++killCalls;
    return 0;
  });
  pty.sendSignal();
  pty.killHard();
  EXPECT_EQ(killCalls, 0);
}

TEST_F(NativePtyTest, FailedSpawnReportsTheCauseAndLeavesNoDescriptorOpen) {
  struct Case {
    const char* name;
    const char* executable;
    std::optional<std::string_view> cwd;
    bool openptyFails;
    bool ttynameFails;
    const char* message;
  };
  const Case cases[] = {
      {"missing executable", "/nonexistent/trel-no-such-program", std::nullopt, false, false,
       "OS Error: posix_spawn failed, errno = 2"},
      {"missing cwd", "/bin/sh", "/nonexistent/trel-no-such-directory", false, false,
       "OS Error: posix_spawn failed, errno = 2"},
      {"openpty fails", "/bin/sh", std::nullopt, true, false, "OS Error: openpty failed"},
      {"ttyname fails", "/bin/sh", std::nullopt, false, true, "OS Error: ttyname failed, errno = 25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in an optional inside the loop, so the failure is installed just for the case that asks
    // for it and ends with that iteration.
    std::optional<ScopedLibCEntry<decltype(LibC::openpty)>> failingOpenpty;
    if (c.openptyFails) {
      failingOpenpty.emplace(&LibC::openpty, [](int*, int*, char*, const termios*, const winsize*) noexcept {
        errno = ENOENT;
        return -1;
      });
    }
    std::optional<ScopedLibCEntry<decltype(LibC::ttyname)>> failingTtyname;
    if (c.ttynameFails) {
      failingTtyname.emplace(&LibC::ttyname, [](int) noexcept -> char* {
        errno = ENOTTY;
        return nullptr;
      });
    }
    // Counting opens a descriptor for the directory listing itself; both counts include it, so
    // they remain comparable.
    const int descriptorsBefore = openDescriptorCount();
    expectThrowsWithMessage<OSException>(
        [&] { return NativePty::spawn(c.executable, {}, kEnvironment, c.cwd, 24, 80); }, c.message);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
  }
}

}  // namespace
}  // namespace trel::testing
