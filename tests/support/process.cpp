/*
 * Runs programs through posix_spawnp, either to completion with their standard streams piped or in
 * the background with a log file, and offers helpers for ports, temporary directories and files.
 * runProcess collects both outputs in a poll loop and then reaps the child; runChecked turns a
 * non-zero exit code into an exception. BackgroundProcess holds its child in pid_, which goes back
 * to -1 once the child is reaped, so that a process number in use again elsewhere is not
 * signalled.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace trel::testing {

namespace {

// Owns one descriptor, with -1 for none. A move leaves -1 behind, so each descriptor is closed
// only once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The map makes an entry in `extra` replace an inherited variable instead of standing beside it.
// Entries are split at the first '=', so A=b=c keeps the value b=c.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The result points into `strings`, which must outlive it unchanged; the closing null marks the
// end of the list for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& environment) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of the child, except for the dup2 copies on 0, 1 and
  // 2. A child holding the write end of its own input would never see that input end.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  Fd inRead(inPipe[0]), inWrite(inPipe[1]), outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]),
      errWrite(errPipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = mergedEnvironment(environment);
  auto argp = pointers(args);
  auto envp = pointers(env);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  // While the parent held the child's write ends, outRead and errRead would never reach end of
  // file and the loop below would not finish.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();

  ProcessResult result;
  std::size_t written = 0;
  if (input.empty()) inWrite.reset();
  // A child may exit without reading its input. With the signal ignored, the write fails instead
  // of ending this process; the setting stays in force afterwards.
  signal(SIGPIPE, SIG_IGN);
  // Both outputs are watched together, so a child that fills one pipe is not left waiting while
  // the other is read. Input still unsent does not keep the loop going.
  while (outRead.fd >= 0 || errRead.fd >= 0) {
    std::vector<pollfd> fds;
    if (inWrite.fd >= 0) fds.push_back({inWrite.fd, POLLOUT, 0});
    if (outRead.fd >= 0) fds.push_back({outRead.fd, POLLIN, 0});
    if (errRead.fd >= 0) fds.push_back({errRead.fd, POLLIN, 0});
    // After an interrupted poll each revents is still 0, so the pass below does nothing and poll
    // is called again.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      // Tests for any event because a closed pipe may report POLLHUP without POLLIN; the read then
      // returns 0 and the descriptor is dropped.
      if (!p.revents) continue;
      if (p.fd == inWrite.fd) {
        ssize_t n = ::write(inWrite.fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == input.size()) inWrite.reset();
      } else {
        char buf[65536];
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        std::string& sink = p.fd == outRead.fd ? result.output : result.errors;
        if (n > 0) {
          sink.append(buf, static_cast<std::size_t>(n));
        } else {
          (p.fd == outRead.fd ? outRead : errRead).reset();
        }
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = decodeStatus(status);
  return result;
}

std::string runChecked(const std::vector<std::string>& argv, const std::string& input) {
  ProcessResult result = runProcess(argv, input);
  if (result.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + result.errors);
  return result.output;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::filesystem::path& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the opening of descriptor 1, which it copies. Both streams then share one open log
  // file in append mode.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args = argv;
  auto argp = pointers(args);
  int rc = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
}

BackgroundProcess::~BackgroundProcess() {
  stop();
}

// Asking also reaps a child that has ended, after which stop() has nothing left to do.
bool BackgroundProcess::running() {
  if (pid_ < 0) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // Gives the child about two seconds, 100 checks 20 ms apart, to end on SIGTERM. SIGKILL cannot
  // be caught, so the wait after it may block.
  for (int i = 0; i < 100; ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool haveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  // The system directories are added because an ordinary user's PATH often lacks them.
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket
// closes on return so that the caller can use the port, which is not reserved meanwhile.
int freeLoopbackPort() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool waitForPort(int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try takes a new socket, since one whose connect failed cannot portably be used again.
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content, unsigned mode) {
  {
    // The block flushes and closes the file before chmod. Setting the mode afterwards also keeps
    // the umask from reducing it: 0666 stays 0666.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

}  // namespace trel::testing
