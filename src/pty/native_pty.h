// One pseudo-terminal and the child process on its slave side: the shell of a
// persistent session. The session server creates it with spawn(), feeds it with
// write(), resizes it, reads the master descriptor on a worker thread of its own
// and ends it with the signal calls, reap() and closeMaster(). Every C call goes
// through LibC::instance().
#pragma once

#include "base/bytes.h"

#include <sys/types.h>

#include <csignal>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace trel {

class NativePty {
 public:
  /// Variable name to value: the child's entire environment.
  using Environment = std::map<std::string, std::string>;

  /// Starts `executable` (a path; PATH is not searched) with argument 0 = `executable`
  /// followed by `args`, exactly the variables of `env`, working directory `cwd` (when
  /// given and the C library can set it in a spawned child) and a window of `rows` x
  /// `cols`. The child leads a new session whose controlling terminal is the slave, on
  /// descriptors 0, 1 and 2 and no others, with no signal blocked and every signal at
  /// its default action. Throws OSException ("openpty failed", "posix_spawn failed"
  /// with the error number, which is also the outcome of a missing executable or a
  /// cwd that cannot be entered); nothing is left open then.
  static NativePty spawn(std::string_view executable, std::span<const std::string> args,
                         const Environment& env, std::optional<std::string_view> cwd, int rows, int cols);

  NativePty(NativePty&& other) noexcept;
  NativePty& operator=(NativePty&&) = delete;
  NativePty(const NativePty&) = delete;
  NativePty& operator=(const NativePty&) = delete;
  /// Closes the master when still open. The child is left alone: ending it is the
  /// owner's business (sendSignal, terminate, killHard, reap).
  ~NativePty();

  /// The master descriptor; the session server's read worker reads it.
  int masterFd() const noexcept { return masterFd_; }
  /// The child's process id.
  pid_t pid() const noexcept { return pid_; }
  /// The child's exit code once reap() has seen it end.
  std::optional<int> exitCode() const noexcept { return exitCode_; }
  /// True until closeMaster().
  bool masterOpen() const noexcept { return masterOpen_; }

  /// Writes all of `bytes` to the master (blocking until it has taken them). Does
  /// nothing for no bytes or a closed master; a failed write drops the rest silently.
  void write(ByteView bytes);
  /// Sets the window size; does nothing once the master is closed.
  void resize(int rows, int cols);
  /// The exit code (status, or 128 + the signal that ended the child), or nothing
  /// while the child runs. Never blocks; once known, the code never changes.
  std::optional<int> reap();
  /// Sends `signal` to the child (SIGHUP by default); nothing once it has been reaped,
  /// since its process id may then belong to another process.
  void sendSignal(int signal = SIGHUP);
  /// Sends SIGTERM.
  void terminate() { sendSignal(SIGTERM); }
  /// Sends SIGKILL.
  void killHard() { sendSignal(SIGKILL); }
  /// Closes the master descriptor, once.
  void closeMaster();

  /// The daemon's "--exec-ctty" mode; `command` is what follows that argument. Takes
  /// standard input as the controlling terminal, clears the signal mask, puts SIGPIPE
  /// back to its default and executes `command` (searching PATH). Never returns: ends
  /// the process with 64 when `command` is empty and 127 when it cannot be executed.
  [[noreturn]] static void execWithControllingTerminal(std::span<const std::string> command);

 private:
  NativePty(int masterFd, pid_t pid) : masterFd_(masterFd), pid_(pid) {}
  static void setWinsize(int fd, int rows, int cols);

  int masterFd_;
  pid_t pid_;
  std::optional<int> exitCode_;
  bool masterOpen_ = true;
};

}  // namespace trel
