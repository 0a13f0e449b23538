#include "pty/native_pty.h"

#include "pty_test_support.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trel::testing {
namespace {

const std::string kHelper = TREL_EXEC_CTTY_HELPER;
constexpr std::string_view kNoCtty = "exec-ctty: TIOCSCTTY failed; continuing without ctty";

TEST(ExecWithControllingTerminalTest, OnTheTerminalRunsTheCommandOrEndsWithItsStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* output;
    int exitCode;
  };
  const Case cases[] = {
      {"command", {"--exec-ctty", "sh", "-c", "echo ran; exit 5"}, "ran\r\n", 5},
      {"no command", {"--exec-ctty"}, "exec-ctty: missing command\r\n", 64},
      {"missing program",
       {"--exec-ctty", "trel-no-such-program"},
       "exec-ctty: cannot exec trel-no-such-program\r\n",
       127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativePty pty = NativePty::spawn(kHelper, c.args, {{"PATH", "/usr/bin:/bin"}}, std::nullopt, 24, 80);
    // The child leads its session and already has the terminal: taking it succeeds quietly.
    EXPECT_EQ(readFromTerminal(pty.masterFd()), c.output);
    EXPECT_EQ(waitForExit(pty), c.exitCode);
  }
}

TEST(ExecWithControllingTerminalTest, WithoutATerminalReportsItAndStillRunsTheCommandWithSignalsReset) {
  InheritableSignalState parentState;  // blocked SIGUSR1; ignored SIGPIPE (reset) and SIGUSR2 (kept)
  const ProcessResult result =
      runProcess({kHelper, "--exec-ctty", "grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  EXPECT_EQ(result.errors, std::string(kNoCtty) + "\n");
  EXPECT_EQ(result.exitCode, 0);
  const SignalState command = signalState(result.output);
  EXPECT_EQ(command.blocked, 0u);
  // Only SIGPIPE is put back; what else the test runs with stays ignored (SIGUSR2 at least).
  const SignalState ours = signalState(readFile("/proc/self/status"));
  ASSERT_NE(ours.ignored & signalBit(SIGUSR2), 0u);
  ASSERT_NE(ours.ignored & signalBit(SIGPIPE), 0u);
  // The C library's internal signals are left out on both sides: a process
  // started by posix_spawn (as ctest starts this test) may have them ignored.
  EXPECT_EQ(command.ignored & ~kCLibraryInternalSignals,
            ours.ignored & ~kCLibraryInternalSignals & ~signalBit(SIGPIPE));
}

}  // namespace
}  // namespace trel::testing
