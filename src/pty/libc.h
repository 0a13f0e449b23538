// The one table through which the app and the daemon reach the C library for
// pseudo-terminals, process spawning, signals, raw descriptor I/O and file modes.
// Every entry is bound to the real function at compile time (the daemon is a
// static binary); tests swap single entries to inject failures and put them
// back afterwards. Callers that can see EINTR or EAGAIN handle them with the
// helpers at the end of this file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

namespace trel {

struct LibC {
  /// The process-wide table.
  static LibC& instance();

  // Pseudo-terminals and spawning.
  decltype(&::openpty) openpty = ::openpty;
  decltype(&::ttyname) ttyname = ::ttyname;
  decltype(&::posix_spawnattr_init) spawnattrInit = ::posix_spawnattr_init;
  decltype(&::posix_spawnattr_setflags) spawnattrSetflags = ::posix_spawnattr_setflags;
  decltype(&::posix_spawn_file_actions_init) faInit = ::posix_spawn_file_actions_init;
  decltype(&::posix_spawn_file_actions_addopen) faAddOpen = ::posix_spawn_file_actions_addopen;
  decltype(&::posix_spawn_file_actions_adddup2) faAddDup2 = ::posix_spawn_file_actions_adddup2;
  decltype(&::posix_spawn_file_actions_addclose) faAddClose = ::posix_spawn_file_actions_addclose;
  /// Null where the C library has no way to change directory in a spawned child.
  decltype(&::posix_spawn_file_actions_addchdir_np) faAddChdir = ::posix_spawn_file_actions_addchdir_np;
  decltype(&::posix_spawn) posixSpawn = ::posix_spawn;
  // Descriptors.
  decltype(&::read) read = ::read;
  decltype(&::write) write = ::write;
  decltype(&::close) close = ::close;
  decltype(&::ioctl) ioctl = ::ioctl;
  // Signals.
  decltype(&::posix_spawnattr_setsigdefault) spawnattrSetsigdefault = ::posix_spawnattr_setsigdefault;
  decltype(&::posix_spawnattr_setsigmask) spawnattrSetsigmask = ::posix_spawnattr_setsigmask;
  decltype(&::sigemptyset) sigemptyset = ::sigemptyset;
  decltype(&::sigfillset) sigfillset = ::sigfillset;
  decltype(&::sigprocmask) sigprocmask = ::sigprocmask;
  decltype(&::signal) signal = ::signal;
  // Processes and files.
  decltype(&::execvp) execvp = ::execvp;
  decltype(&::chmod) chmod = ::chmod;
  decltype(&::kill) kill = ::kill;
  decltype(&::waitpid) waitpid = ::waitpid;
  // Descriptor hygiene of spawned children and releasing the spawn objects.
  decltype(&::posix_spawn_file_actions_addclosefrom_np) faAddClosefrom =
      ::posix_spawn_file_actions_addclosefrom_np;
  decltype(&::posix_spawnattr_destroy) spawnattrDestroy = ::posix_spawnattr_destroy;
  decltype(&::posix_spawn_file_actions_destroy) faDestroy = ::posix_spawn_file_actions_destroy;
  decltype(&::fcntl) fcntl = ::fcntl;
  decltype(&::poll) poll = ::poll;
  // Session files and detached daemons.
  decltype(&::open) open = ::open;
  decltype(&::flock) flock = ::flock;
  decltype(&::fork) fork = ::fork;
  decltype(&::_exit) exitNow = ::_exit;
};

/// Runs `call` again while it fails with EINTR; gives its last result.
template <typename Call>
auto retryOnInterrupt(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

/// Runs `call`, a read or write on `fd`, again while it fails with EINTR, and, when
/// `fd` is non-blocking and the call fails with EAGAIN, once poll() reports `fd`
/// ready for `events` (POLLIN or POLLOUT). Gives the call's last result.
template <typename Call>
auto retryIo(int fd, short events, Call&& call) {
  for (;;) {
    auto result = retryOnInterrupt(call);
    if (!(result == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))) return result;
    pollfd ready{fd, events, 0};
    if (retryOnInterrupt([&] { return LibC::instance().poll(&ready, 1, -1); }) == -1) return result;
  }
}

/// Puts `replacement` into one entry of the table and the previous function back
/// when it goes out of scope; for tests that make a call fail or count its uses.
/// Entries hold plain function pointers, so a replacement keeps its state in statics.
template <typename Function>
class ScopedLibCEntry {
 public:
  ScopedLibCEntry(Function LibC::*entry, std::type_identity_t<Function> replacement)
      : entry_(entry), previous_(LibC::instance().*entry) {
    LibC::instance().*entry_ = replacement;
  }
  ~ScopedLibCEntry() { LibC::instance().*entry_ = previous_; }
  ScopedLibCEntry(const ScopedLibCEntry&) = delete;
  ScopedLibCEntry& operator=(const ScopedLibCEntry&) = delete;

 private:
  Function LibC::*entry_;
  Function previous_;
};

}  // namespace trel
