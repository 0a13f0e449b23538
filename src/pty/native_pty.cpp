/*
 * Starts a program on a new pseudo-terminal and manages the parent's end of it. Spawning opens the
 * terminal pair, prepares the arguments, signal state and descriptor actions, then hands the
 * master descriptor and process id to the returned object. From there two independent states
 * govern the methods: masterOpen_ gates writing, resizing and closing, while exitCode_, set by
 * reaping, gates signals and further waits. A separate entry point instead turns the current
 * process into another program on the terminal at its standard input.
 */
#include "pty/native_pty.h"

#include "pty/file_descriptor.h"
#include "pty/libc.h"
#include "pty/os_exception.h"

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace trel {

namespace {

/// A spawn attribute object, released when it goes out of scope.
class SpawnAttributes {
 public:
  SpawnAttributes() { LibC::instance().spawnattrInit(&attributes_); }
  ~SpawnAttributes() { LibC::instance().spawnattrDestroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

/// A spawn file-actions object, released when it goes out of scope.
class SpawnFileActions {
 public:
  SpawnFileActions() { LibC::instance().faInit(&actions_); }
  ~SpawnFileActions() { LibC::instance().faDestroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

/// A null-terminated array of C strings (argv, envp) that owns its strings.
class CStringArray {
 public:
  explicit CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
    // The pointers lead into strings_, so they are taken only once the strings are in their final
    // place; a copy of this object would still point at the original's strings.
    for (std::string& string : strings_) pointers_.push_back(string.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

/// Writes all of `bytes` to `fd`; stops silently at the first failure.
void writeAll(int fd, ByteView bytes) {
  LibC& libc = LibC::instance();
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    ssize_t written =
        retryIo(fd, POLLOUT, [&] { return libc.write(fd, bytes.data() + offset, bytes.size() - offset); });
    // A short write is normal and only advances the offset. Waiting for a full non-blocking
    // descriptor happens inside retryIo, so a result of 0 or -1 here ends the loop.
    if (written <= 0) return;
    offset += static_cast<std::size_t>(written);
  }
}

void writeLineToStandardError(const std::string& line) {
  writeAll(STDERR_FILENO, asBytes(line + "\n"));
}

}  // namespace

NativePty NativePty::spawn(std::string_view executable, std::span<const std::string> args,
                           const Environment& env, std::optional<std::string_view> cwd, int rows, int cols) {
  LibC& libc = LibC::instance();
  int masterCell = -1;
  int slaveCell = -1;
  if (libc.openpty(&masterCell, &slaveCell, nullptr, nullptr, nullptr) != 0)
    throw OSException("openpty failed");
  FileDescriptor master(masterCell);
  FileDescriptor slave(slaveCell);
  // openpty() cannot open them close-on-exec; a program that another thread of this
  // process starts meanwhile must not keep the terminal open.
  libc.fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  libc.fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
  // Set before the child exists, so the program finds the right size from its first query.
  setWinsize(master.get(), rows, cols);

  const char* slaveName = libc.ttyname(slave.get());
  if (slaveName == nullptr) throw OSException("ttyname failed", errno);
  // Copied at once because ttyname() returns static storage that a later call may overwrite.
  const std::string slavePath(slaveName);
  const std::string executablePath(executable);

  std::vector<std::string> argv{executablePath};
  argv.insert(argv.end(), args.begin(), args.end());
  CStringArray argVector(std::move(argv));
  std::vector<std::string> envp;
  for (const auto& [name, value] : env) envp.push_back(name + "=" + value);
  CStringArray envVector(std::move(envp));

  SpawnAttributes attributes;
  sigset_t allSignals;
  sigset_t noSignals;
  libc.sigfillset(&allSignals);
  libc.sigemptyset(&noSignals);
  // Ignored signals stay ignored across exec, so without this the child would inherit whatever the
  // parent ignores; the blocked mask is inherited too and is emptied next.
  libc.spawnattrSetsigdefault(attributes.get(), &allSignals);
  libc.spawnattrSetsigmask(attributes.get(), &noSignals);
  // The two signal sets count only when their flags are given. SETSID is applied before the file
  // actions, which the opening of the slave below depends on.
  libc.spawnattrSetflags(attributes.get(),
                         POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  SpawnFileActions actions;
  const std::optional<std::string> directory = cwd ? std::optional<std::string>(*cwd) : std::nullopt;
  // Runs first in the child. With no directory given, or a null table entry, the child starts in
  // the parent's current directory.
  if (directory && libc.faAddChdir != nullptr) libc.faAddChdir(actions.get(), directory->c_str());
  // Opened from the new session, the slave becomes the child's controlling terminal.
  libc.faAddOpen(actions.get(), STDIN_FILENO, slavePath.c_str(), O_RDWR, 0);
  // Copies of descriptor 0 make all three standard streams share one open of the slave.
  libc.faAddDup2(actions.get(), STDIN_FILENO, STDOUT_FILENO);
  libc.faAddDup2(actions.get(), STDIN_FILENO, STDERR_FILENO);
  libc.faAddClose(actions.get(), master.get());
  // posix_spawn passes on every descriptor that is not close-on-exec, whoever opened it.
  if (libc.faAddClosefrom != nullptr) libc.faAddClosefrom(actions.get(), STDERR_FILENO + 1);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so the result itself goes into
  // the exception.
  const int result = libc.posixSpawn(&pid, executablePath.c_str(), actions.get(), attributes.get(),
                                     argVector.get(), envVector.get());
  if (result != 0) {
    slave.reset();
    master.reset();
    throw OSException("posix_spawn failed", result);
  }
  // If the parent kept the slave open, a reader of the master would not see the terminal end after
  // the child's side closes.
  slave.reset();
  return NativePty(master.release(), pid);
}

// The source keeps its descriptor number but loses masterOpen_, so its destructor does not close
// the master the new object now owns.
NativePty::NativePty(NativePty&& other) noexcept
    : masterFd_(other.masterFd_),
      pid_(other.pid_),
      exitCode_(other.exitCode_),
      masterOpen_(std::exchange(other.masterOpen_, false)) {}

NativePty::~NativePty() {
  closeMaster();
}

void NativePty::setWinsize(int fd, int rows, int cols) {
  // The two zeros are the pixel sizes, left unspecified.
  winsize size{static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols), 0, 0};
  LibC::instance().ioctl(fd, TIOCSWINSZ, &size);
}

void NativePty::write(ByteView bytes) {
  if (!masterOpen_ || bytes.empty()) return;
  writeAll(masterFd_, bytes);
}

void NativePty::resize(int rows, int cols) {
  if (masterOpen_) setWinsize(masterFd_, rows, cols);
}

std::optional<int> NativePty::reap() {
  if (exitCode_) return exitCode_;
  int status = 0;
  const pid_t result = retryOnInterrupt([&] { return LibC::instance().waitpid(pid_, &status, WNOHANG); });
  // With WNOHANG, 0 means the child is still running and -1 that the wait failed; both give
  // nothing and leave exitCode_ unset.
  if (result != pid_) return std::nullopt;
  // An exit with status 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exitCode_;
}

void NativePty::sendSignal(int signal) {
  // Once reaped, the process id may already belong to another process.
  if (exitCode_) return;
  LibC::instance().kill(pid_, signal);
}

void NativePty::closeMaster() {
  if (!masterOpen_) return;
  // Cleared before closing, so a later call or the destructor cannot close the same number again
  // after it has been reused.
  masterOpen_ = false;
  LibC::instance().close(masterFd_);
}

void NativePty::execWithControllingTerminal(std::span<const std::string> command) {
  LibC& libc = LibC::instance();
  if (command.empty()) {
    writeLineToStandardError("exec-ctty: missing command");
    std::_Exit(64);
  }
  if (libc.ioctl(STDIN_FILENO, TIOCSCTTY, nullptr) != 0) {
    writeLineToStandardError("exec-ctty: TIOCSCTTY failed; continuing without ctty");
  }
  // An ignored SIGPIPE and the signal mask both survive exec, so they must be reset before it.
  libc.signal(SIGPIPE, SIG_DFL);
  sigset_t noSignals;
  libc.sigemptyset(&noSignals);
  libc.sigprocmask(SIG_SETMASK, &noSignals, nullptr);
  CStringArray argv(std::vector<std::string>(command.begin(), command.end()));
  // Returns only on failure, so the lines below are the error path.
  libc.execvp(argv.get()[0], argv.get());
  writeLineToStandardError("exec-ctty: cannot exec " + command[0]);
  std::_Exit(127);
}

}  // namespace trel
