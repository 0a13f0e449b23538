// Shared by the pseudo-terminal tests: waiting for what a child prints and for
// its end (both event-driven, with a generous bound), counting this process's
// descriptors, and a signal state that children must not inherit.
#pragma once

#include "pty/file_descriptor.h"
#include "pty/native_pty.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trel::testing {

/// How long a test waits for an event before it gives up (a bound, not a pause).
inline constexpr std::chrono::milliseconds kEventTimeout = std::chrono::seconds(60);

/// Reads `fd` until what was read contains `expected` (or, without it, until end of
/// file or EIO, which a master gives once no process has the slave open). Gives all
/// that was read; a failure when the bound passes first.
inline std::string readFromTerminal(int fd, std::optional<std::string_view> expected = std::nullopt) {
  const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
  std::string output;
  while (!expected || output.find(*expected) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    const int ready = retryOnInterrupt([&] { return ::poll(&readable, 1, static_cast<int>(left.count())); });
    if (ready <= 0) {
      ADD_FAILURE() << "no " << (expected ? "\"" + std::string(*expected) + "\"" : "end of output")
                    << " in time; read so far: \"" << output << "\"";
      break;
    }
    char buffer[4096];
    const ssize_t count = retryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
    if (count <= 0) {
      if (expected) ADD_FAILURE() << "output ended without \"" << *expected << "\": \"" << output << "\"";
      break;
    }
    output.append(buffer, static_cast<std::size_t>(count));
  }
  return output;
}

/// Blocks (on a process descriptor, within the bound) until the child has ended;
/// then gives what reap() gives.
inline std::optional<int> waitForExit(NativePty& pty) {
  if (pty.exitCode()) return pty.exitCode();
  // Through syscall(): Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
  FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pty.pid(), 0)));
  if (!process) {
    ADD_FAILURE() << "pidfd_open failed, errno = " << errno;
    return std::nullopt;
  }
  pollfd ended{process.get(), POLLIN, 0};
  if (retryOnInterrupt([&] { return ::poll(&ended, 1, static_cast<int>(kEventTimeout.count())); }) != 1) {
    ADD_FAILURE() << "child " << pty.pid() << " did not end in time";
    return std::nullopt;
  }
  return pty.reap();
}

/// The number of descriptors this process has open.
inline int openDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

/// The lines of terminal output (the terminal ends each with "\r\n").
inline std::vector<std::string> terminalLines(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return lines;
}

/// While it exists, this thread blocks SIGUSR1 and the process ignores SIGUSR2 and
/// SIGPIPE: state that a child inherits unless its start-up undoes it.
class InheritableSignalState {
 public:
  InheritableSignalState() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask_);
    previousUsr2_ = signal(SIGUSR2, SIG_IGN);
    previousPipe_ = signal(SIGPIPE, SIG_IGN);
  }
  ~InheritableSignalState() {
    signal(SIGPIPE, previousPipe_);
    signal(SIGUSR2, previousUsr2_);
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  }
  InheritableSignalState(const InheritableSignalState&) = delete;
  InheritableSignalState& operator=(const InheritableSignalState&) = delete;

 private:
  sigset_t previousMask_;
  sighandler_t previousUsr2_;
  sighandler_t previousPipe_;
};

/// A process's blocked and ignored signals, one bit per signal (bit n - 1 for signal n).
struct SignalState {
  std::uint64_t blocked = 0;
  std::uint64_t ignored = 0;
};

/// Reads the SigBlk and SigIgn lines of /proc/<pid>/status out of `status`.
inline SignalState signalState(std::string_view status) {
  SignalState state;
  for (const std::string& line : terminalLines(status)) {
    if (line.starts_with("SigBlk:\t")) state.blocked = std::stoull(line.substr(8), nullptr, 16);
    if (line.starts_with("SigIgn:\t")) state.ignored = std::stoull(line.substr(8), nullptr, 16);
  }
  return state;
}

/// The bit of `signal` in SignalState.
constexpr std::uint64_t signalBit(int signal) {
  return std::uint64_t{1} << (signal - 1);
}

/// The C library's two internal signals (32 and 33). Its posix_spawn leaves them
/// ignored in every child, and no signal set it builds can name them, so no
/// request for default actions reaches them; programs never see them.
inline constexpr std::uint64_t kCLibraryInternalSignals = signalBit(32) | signalBit(33);

}  // namespace trel::testing
