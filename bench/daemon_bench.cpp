// Measures the session daemon (trel-vare) where a user feels it, in one run,
// against the plain pseudo-terminal and against dtach and tmux:
// - output throughput to one attached client: the session's program writes the
//   same printable lines through the same terminal settings in every case (the
//   raw pseudo-terminal read by this program, the daemon read over its socket,
//   dtach read through its client's terminal), and the time runs until the end
//   mark that follows them has arrived at the reader; the three take turns, and the
//   CPU time of the processes in between (daemon, dtach master and client) is shown;
// - keystroke echo: one byte of input, then its echo back from a program on a raw
//   terminal (the same for the plain pseudo-terminal, for reference), also while
//   another client attaches and detaches over and over, so that the meta file is
//   rewritten all the time;
// - a stuck client: with two clients attached and one that stops reading, the
//   longest gap in the other client's output;
// - re-attach: the time until a new client holds the whole 256 KiB replay;
// - resident memory of the process that keeps one idle session after some output.
// The daemon is launched exactly as the session manager launches it.
//
//   daemon_bench [MiB of output (1024)] [echo samples (2000)] [trel-vare executable (this tree's)]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/mux_server.h"
#include "goal.h"
#include "pty/file_descriptor.h"
#include "pty/native_pty.h"
#include "support/process.h"
#include "terminal/mux_manager.h"
#include "terminal/mux_protocol.h"

extern char** environ;

using namespace trel;
using namespace trel::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

/// The daemon measured: this tree's, unless the command line names another build.
std::string daemonExecutable = TREL_VARE_EXECUTABLE;

/// Follows the measured output; never part of it.
constexpr std::string_view kEndMark = "@@daemon-bench-end@@";
/// Printed by the echo program once its terminal is raw.
constexpr std::string_view kReadyMark = "@@daemon-bench-ready@@";
/// One line of output: 79 printable characters and a line feed.
constexpr std::string_view kLine =
    "The quick brown fox jumps over the lazy dog, 0123456789 ABCDEFGHIJKLMNOPQRSTUVW";
/// Output of the idle sessions before their memory is measured: more than the replay holds.
constexpr std::uint64_t kIdleOutputBytes = 1 << 20;
constexpr int kReattachRounds = 20;
/// Time between two keystrokes of the echo measured while the meta file is rewritten.
constexpr auto kTypingPace = std::chrono::milliseconds(1);
/// Every reader reads this much at a time.
constexpr std::size_t kReadBufferSize = 64 * 1024;
/// A reader that gets nothing for this long gives up: the set-up is broken, the machine
/// is not merely slow.
constexpr int kStallMs = 60'000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string microseconds(double seconds) {
  return bench::figure(seconds * 1e6, " us");
}

double mebibytes(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1 << 20);
}

/// The full path of a program on PATH.
std::optional<fs::path> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

/// The environment of every measured session.
NativePty::Environment sessionEnvironment() {
  const char* path = std::getenv("PATH");
  return {{"PATH", path ? path : "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LC_ALL", "C"}};
}

/// A shell script that waits for one byte of input (a client's attach), writes `bytes`
/// of lines and the end mark, and then waits for input: every process involved is still
/// there when the end mark arrives, and is ended by its owner.
fs::path writeOutputScript(const fs::path& path, std::uint64_t bytes) {
  std::string script = "#!/bin/sh\nstty -echo -icanon min 1\nhead -c 1 >/dev/null\n";
  script += "yes '" + std::string(kLine) + "' | head -c " + std::to_string(bytes) + "\n";
  script += "printf '\\n%s\\n' '" + std::string(kEndMark) + "'\n";
  script += "exec cat >/dev/null\n";
  writeFile(path, script, 0755);
  return path;
}

/// A shell script that waits for one byte of input and then writes lines without end.
fs::path writeFloodScript(const fs::path& path) {
  writeFile(
      path,
      "#!/bin/sh\nstty -echo -icanon min 1\nhead -c 1 >/dev/null\nexec yes '" + std::string(kLine) + "'\n",
      0755);
  return path;
}

/// A shell script that puts its terminal in raw mode and echoes every byte.
fs::path writeEchoScript(const fs::path& path) {
  writeFile(path, "#!/bin/sh\nstty raw -echo\nprintf '%s' '" + std::string(kReadyMark) + "'\nexec cat\n",
            0755);
  return path;
}

/// Runs `argv` with standard input and output on /dev/null (a daemon it starts cannot
/// hold a pipe of ours open) and waits for it; throws unless it exits with 0.
void runDetaching(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "cannot start " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

/// The resident memory of a process, in bytes (VmRSS of /proc/PID/status).
std::uint64_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

/// The CPU time (user + system) a process has used so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  unsigned long long user = 0;
  unsigned long long system = 0;
  // After the name: state, then 10 fields, then utime and stime (fields 14 and 15).
  if (close == std::string::npos ||
      std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2) {
    throw std::runtime_error("no CPU times for process " + std::to_string(pid));
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// Whether the process still exists (a zombie counts as gone).
bool processRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

/// Polls `condition` (for state that announces no event) until it holds; throws after `limit`.
template <typename Condition>
void waitFor(Condition condition, const std::string& what,
             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto giveUp = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > giveUp) throw std::runtime_error("gave up waiting for " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

/// Reads what is there, waiting for it; 0 at the end of the stream (EIO is how a
/// pseudo-terminal's master reports that the other side has gone).
std::size_t readSome(int fd, Bytes& buffer) {
  pollfd wanted{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&wanted, 1, kStallMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) throw std::runtime_error("no output for a minute");
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0 || errno == EIO) return 0;
    if (errno != EINTR && errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "read");
  }
}

void writeAll(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

/// Finds a mark in a stream that arrives in pieces, also across two pieces.
class MarkFinder {
 public:
  explicit MarkFinder(std::string_view mark) : mark_(mark) {}

  /// Whether the mark has ended in `piece` (and the bytes seen so far).
  bool feed(ByteView piece) {
    seen_ += piece.size();
    const auto* data = reinterpret_cast<const char*>(piece.data());
    if (!tail_.empty()) {
      joined_.assign(tail_).append(data, std::min(piece.size(), mark_.size() - 1));
      if (joined_.find(mark_) != std::string::npos) return true;
    }
    if (::memmem(data, piece.size(), mark_.data(), mark_.size()) != nullptr) return true;
    const std::size_t keep = mark_.size() - 1;
    if (piece.size() >= keep) {
      tail_.assign(data + piece.size() - keep, keep);
    } else {
      tail_.append(data, piece.size());
      if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    }
    return false;
  }

  std::uint64_t seen() const { return seen_; }

 private:
  std::string_view mark_;
  std::string tail_;
  std::string joined_;
  std::uint64_t seen_ = 0;
};

/// A program on a pseudo-terminal of its own, read from the master: the plain
/// terminal the daemon is measured against, and the terminal of a dtach client.
/// Killed and reaped when it goes out of scope.
class PtyProgram {
 public:
  PtyProgram(const fs::path& program, const std::vector<std::string>& args)
      : pty_(NativePty::spawn(program.string(), args, sessionEnvironment(), std::nullopt, 24, 80)) {}
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;
  ~PtyProgram() {
    if (!pty_.reap()) {
      pty_.killHard();
      int status = 0;
      while (::waitpid(pty_.pid(), &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  pid_t pid() const { return pty_.pid(); }

  void write(std::string_view bytes) { writeAll(pty_.masterFd(), asBytes(bytes)); }

  /// Waits until the program has put its terminal in raw mode (a dtach client does once
  /// it attaches; input typed from then on is not flushed).
  void waitForRawMode() const {
    waitFor(
        [&] {
          termios settings{};
          return ::tcgetattr(pty_.masterFd(), &settings) == 0 && (settings.c_lflag & ICANON) == 0;
        },
        "the program to make its terminal raw", std::chrono::seconds(10));
  }

  /// Reads until `finder` has seen its mark; false when the output ends first.
  bool readUntil(MarkFinder& finder) {
    for (;;) {
      const std::size_t n = readSome(pty_.masterFd(), buffer_);
      if (n == 0) return false;
      if (finder.feed(ByteView(buffer_.data(), n))) return true;
    }
  }

 private:
  NativePty pty_;
  Bytes buffer_ = Bytes(kReadBufferSize);
};

/// The client's side of a session socket without a handshake. Frames are walked in
/// place, so the reader costs what the pseudo-terminal reader costs, plus the headers.
class SessionClient {
 public:
  explicit SessionClient(const fs::path& socketPath) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::system_error(errno, std::generic_category(), "connect " + path);
    }
  }

  void sendInput(std::string_view bytes) {
    writeAll(fd_.get(), MuxFrame::encode(MuxFrame::kInput, asBytes(bytes)));
  }

  /// Gives the socket the smallest receive buffer: a client that stops reading is
  /// full at once.
  void shrinkReceiveBuffer() {
    int size = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  /// Hands every piece of output to `onOutput(piece, frameEnded)` until it returns
  /// true; false when the connection ends first.
  template <typename Handler>
  bool readOutput(Handler&& onOutput) {
    for (;;) {
      while (begin_ < end_) {
        if (remaining_ == 0) {
          header_[headerLength_++] = buffer_[begin_++];
          if (headerLength_ == MuxFrame::kHeaderSize) {
            headerLength_ = 0;
            type_ = header_[0];
            remaining_ = std::uint32_t{header_[1]} << 24 | std::uint32_t{header_[2]} << 16 |
                         std::uint32_t{header_[3]} << 8 | header_[4];
          }
          continue;
        }
        const std::size_t n = std::min<std::size_t>(remaining_, end_ - begin_);
        const ByteView piece(buffer_.data() + begin_, n);
        begin_ += n;
        remaining_ -= static_cast<std::uint32_t>(n);
        if (type_ == MuxFrame::kOutput && onOutput(piece, remaining_ == 0)) return true;
      }
      begin_ = 0;
      end_ = readSome(fd_.get(), buffer_);
      if (end_ == 0) return false;
    }
  }

  bool readUntil(MarkFinder& finder) {
    return readOutput([&](ByteView piece, bool) { return finder.feed(piece); });
  }

 private:
  FileDescriptor fd_;
  Bytes buffer_ = Bytes(kReadBufferSize);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint8_t header_[MuxFrame::kHeaderSize] = {};
  std::size_t headerLength_ = 0;
  std::uint32_t remaining_ = 0;
  std::uint8_t type_ = 0;
};

/// One daemon, launched the way the session manager launches it; killed (its files
/// with it) when it goes out of scope.
class TrelSession {
 public:
  TrelSession(const fs::path& dir, std::string name, const fs::path& program)
      : manager_(io_.get_executor(), dir, {daemonExecutable}), name_(std::move(name)) {
    MuxSessionRequest request;
    request.shell = program.string();
    request.environment = sessionEnvironment();
    request.workingDirectory = dir.string();
    request.mode = MuxAttachMode::createOnly;
    run(manager_.launchBackend(name_, request));
    launched_ = true;
  }
  TrelSession(const TrelSession&) = delete;
  TrelSession& operator=(const TrelSession&) = delete;
  ~TrelSession() {
    try {
      if (launched_) run(manager_.kill(name_));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "daemon_bench: could not end session %s: %s\n", name_.c_str(), e.what());
    }
  }

  fs::path socketPath() const { return manager_.socketPath(name_); }
  pid_t pid() const { return std::stoi(readFile(manager_.pidPath(name_))); }

  /// Waits until the daemon counts `count` attached clients.
  void waitForClients(std::int64_t count) {
    waitFor(
        [&] {
          auto meta = manager_.readMetaById(manager_.storageId(name_));
          return meta && meta->value("attachedClients", std::int64_t{-1}) == count;
        },
        "the daemon to count " + std::to_string(count) + " clients");
  }

 private:
  void run(asio::awaitable<void> operation) {
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(operation), [&](std::exception_ptr error) { failure = error; });
    io_.restart();
    io_.run();
    if (failure) std::rethrow_exception(failure);
  }

  asio::io_context io_;
  MuxManager manager_;
  std::string name_;
  bool launched_ = false;
};

/// One dtach session started detached (`dtach -n`); its master is ended when it goes
/// out of scope.
class DtachSession {
 public:
  DtachSession(fs::path dtach, fs::path socket, const fs::path& program)
      : dtach_(std::move(dtach)), socket_(std::move(socket)) {
    runDetaching({dtach_.string(), "-n", socket_.string(), program.string()});
    pid_ = findMaster();
  }
  DtachSession(const DtachSession&) = delete;
  DtachSession& operator=(const DtachSession&) = delete;
  ~DtachSession() {
    if (pid_ > 0 && processRunning(pid_)) {
      ::kill(pid_, SIGTERM);
      try {
        waitFor([&] { return !processRunning(pid_); }, "dtach to end", std::chrono::seconds(3));
      } catch (const std::exception&) {
        ::kill(pid_, SIGKILL);
      }
    }
    std::error_code ignored;
    fs::remove(socket_, ignored);
  }

  pid_t pid() const { return pid_; }

  /// A client on a terminal of its own, attached, with a Ctrl-L typed (which starts
  /// the output).
  std::unique_ptr<PtyProgram> attach() const {
    auto client = std::make_unique<PtyProgram>(
        dtach_, std::vector<std::string>{"-a", socket_.string(), "-E", "-z", "-r", "none"});
    client->waitForRawMode();
    client->write("\f");
    return client;
  }

 private:
  // The master is the process running dtach with this socket whose parent is not
  // one (its own child may not have executed the program yet).
  pid_t findMaster() const {
    std::vector<std::pair<pid_t, pid_t>> matches;  // pid, parent
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string argument;
      std::vector<std::string> argv;
      while (std::getline(cmdline, argument, '\0')) argv.push_back(argument);
      if (argv.size() < 3 || argv[1] != "-n" || argv[2] != socket_.string()) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      std::getline(stat, text);
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z') continue;
      matches.emplace_back(std::stoi(name), parent);
    }
    for (const auto& [pid, parent] : matches) {
      const bool childOfMatch = std::any_of(
          matches.begin(), matches.end(), [&, parent = parent](const auto& m) { return m.first == parent; });
      if (!childOfMatch) return pid;
    }
    throw std::runtime_error("no dtach master for " + socket_.string());
  }

  fs::path dtach_;
  fs::path socket_;
  pid_t pid_ = -1;
};

/// A tmux server on a private socket without configuration, holding one session;
/// killed when it goes out of scope.
class TmuxSession {
 public:
  TmuxSession(fs::path tmux, fs::path socket, const fs::path& program)
      : tmux_(std::move(tmux)), socket_(std::move(socket)) {
    runDetaching({tmux_.string(), "-S", socket_.string(), "-f", "/dev/null", "new-session", "-d", "-s",
                  "bench", "-x", "80", "-y", "24", program.string()});
    started_ = true;
    pid_ = std::stoi(command({"display-message", "-p", "#{pid}"}));
  }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;
  ~TmuxSession() {
    if (started_) runProcess({tmux_.string(), "-S", socket_.string(), "kill-server"});
  }

  pid_t pid() const { return pid_; }

  std::string command(std::vector<std::string> args) const {
    args.insert(args.begin(), {tmux_.string(), "-S", socket_.string()});
    return runChecked(args);
  }

 private:
  fs::path tmux_;
  fs::path socket_;
  bool started_ = false;
  pid_t pid_ = -1;
};

struct Transfer {
  double seconds = 0;
  /// CPU time (user + system) of the processes between the program and the reader.
  double cpu = 0;
  std::uint64_t bytes = 0;

  Transfer& operator+=(const Transfer& other) {
    seconds += other.seconds;
    cpu += other.cpu;
    bytes += other.bytes;
    return *this;
  }
};

Transfer rawThroughput(const fs::path& script) {
  PtyProgram program(script, {});
  const auto start = Clock::now();
  program.write("\f");
  MarkFinder finder(kEndMark);
  if (!program.readUntil(finder)) throw std::runtime_error("raw pty: the output ended before the end mark");
  return {secondsSince(start), 0, finder.seen()};
}

Transfer trelThroughput(const fs::path& dir, const fs::path& script) {
  TrelSession session(dir, "throughput", script);
  const auto start = Clock::now();
  SessionClient client(session.socketPath());
  client.sendInput("\f");
  MarkFinder finder(kEndMark);
  if (!client.readUntil(finder)) throw std::runtime_error("trel-vare: the output ended before the end mark");
  const double seconds = secondsSince(start);
  return {seconds, cpuSeconds(session.pid()), finder.seen()};
}

Transfer dtachThroughput(const fs::path& dtach, const fs::path& dir, const fs::path& script) {
  DtachSession session(dtach, dir / "throughput.dtach", script);
  const auto start = Clock::now();
  const auto client = session.attach();
  MarkFinder finder(kEndMark);
  if (!client->readUntil(finder)) throw std::runtime_error("dtach: the output ended before the end mark");
  const double seconds = secondsSince(start);
  return {seconds, cpuSeconds(session.pid()) + cpuSeconds(client->pid()), finder.seen()};
}

/// Round trips of one byte each, in seconds, sorted; with a `pace`, one keystroke
/// starts every `pace` (as a typist's would), else each right after the last echo.
template <typename Send, typename Read>
std::vector<double> echoRoundTrips(int samples, Send send, Read readUntilEcho,
                                   Clock::duration pace = Clock::duration::zero()) {
  std::vector<double> times;
  const auto first = Clock::now();
  for (int i = 0; i < samples; ++i) {
    const char byte = static_cast<char>('a' + i % 26);
    if (pace > Clock::duration::zero()) std::this_thread::sleep_until(first + i * pace);
    const auto start = Clock::now();
    send(std::string_view(&byte, 1));
    if (!readUntilEcho(byte)) throw std::runtime_error("the echo program ended");
    times.push_back(secondsSince(start));
  }
  std::sort(times.begin(), times.end());
  return times;
}

double percentile(const std::vector<double>& sorted, double fraction) {
  const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(index, 1, sorted.size()) - 1];
}

/// Echo round trips through a daemon; with `churn`, one keystroke comes every
/// millisecond (the daemon rewrites the meta file once a second for that activity)
/// while another client attaches and detaches twenty times a second (two rewrites
/// each), and `metaWrites` counts the rewrites.
std::vector<double> trelEcho(const fs::path& dir, const fs::path& script, int samples, bool churn = false,
                             int* metaWrites = nullptr) {
  TrelSession session(dir, churn ? "echo-meta" : "echo", script);
  SessionClient client(session.socketPath());
  MarkFinder ready(kReadyMark);
  if (!client.readUntil(ready)) throw std::runtime_error("trel-vare: the echo program did not start");
  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::thread churner;
  if (churn) {
    churner = std::thread([&] {
      while (!stop.load()) {
        { SessionClient other(session.socketPath()); }
        ++cycles;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  const auto started = Clock::now();
  auto times = echoRoundTrips(
      samples, [&](std::string_view byte) { client.sendInput(byte); },
      [&](char byte) {
        return client.readOutput([&](ByteView piece, bool) {
          return std::find(piece.begin(), piece.end(), static_cast<std::uint8_t>(byte)) != piece.end();
        });
      },
      churn ? kTypingPace : Clock::duration::zero());
  stop.store(true);
  if (churner.joinable()) churner.join();
  const auto activitySeconds = static_cast<int>(secondsSince(started));
  if (metaWrites) *metaWrites = 2 * cycles.load() + activitySeconds;
  return times;
}

struct StuckClientRun {
  /// The longest time between two pieces of the healthy client's output, in seconds.
  double longestGap = 0;
  std::uint64_t bytes = 0;
  /// Whether the daemon counted one client at the end (the stuck one dropped).
  bool stuckDropped = false;
};

/// Two clients attached to a session that writes without end; one never reads. The
/// other reads `bytes` of output, and the longest gap in it is taken.
StuckClientRun trelWithStuckClient(const fs::path& dir, const fs::path& script, std::uint64_t bytes) {
  TrelSession session(dir, "stuck", script);
  SessionClient stuck(session.socketPath());
  stuck.shrinkReceiveBuffer();
  SessionClient healthy(session.socketPath());
  session.waitForClients(2);
  healthy.sendInput("\f");
  StuckClientRun run;
  std::optional<Clock::time_point> last;
  const bool read = healthy.readOutput([&](ByteView piece, bool) {
    const auto now = Clock::now();
    if (last) run.longestGap = std::max(run.longestGap, std::chrono::duration<double>(now - *last).count());
    last = now;
    run.bytes += piece.size();
    return run.bytes >= bytes;
  });
  if (!read) throw std::runtime_error("trel-vare: the healthy client's connection ended");
  try {
    session.waitForClients(1);
    run.stuckDropped = true;
  } catch (const std::exception&) {
  }
  return run;
}

std::vector<double> rawEcho(const fs::path& script, int samples,
                            Clock::duration pace = Clock::duration::zero()) {
  PtyProgram program(script, {});
  MarkFinder ready(kReadyMark);
  if (!program.readUntil(ready)) throw std::runtime_error("raw pty: the echo program did not start");
  return echoRoundTrips(
      samples, [&](std::string_view byte) { program.write(byte); },
      [&](char byte) {
        MarkFinder echo(std::string_view(&byte, 1));
        return program.readUntil(echo);
      },
      pace);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t outputMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int echoSamples = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (argc > 3) daemonExecutable = argv[3];
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  const auto dtach = findProgram("dtach");
  const auto tmux = findProgram("tmux");
  if (!dtach || !tmux) {
    std::printf("daemon_bench skipped: %s is not installed\n", dtach ? "tmux" : "dtach");
    return 0;
  }
  if (outputMiB == 0 || echoSamples <= 0) {
    std::fprintf(stderr,
                 "usage: daemon_bench [MiB of output (1024)] [echo samples (2000)] [trel-vare executable]\n");
    return 64;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    TempDir dir("trel-daemon-bench");
    const std::uint64_t outputBytes = outputMiB << 20;
    const fs::path idleScript = writeOutputScript(dir / "idle.sh", kIdleOutputBytes);
    const fs::path echoScript = writeEchoScript(dir / "echo.sh");
    std::printf("daemon_bench: %s\n", daemonExecutable.c_str());

    // Output throughput: the three take turns, a quarter of the output each, so that a
    // change in the machine's load falls on all of them alike.
    constexpr int kRounds = 4;
    const std::uint64_t roundBytes = outputBytes / kRounds;
    const std::uint64_t totalBytes = roundBytes * kRounds;
    const fs::path throughputScript = writeOutputScript(dir / "throughput.sh", roundBytes);
    Transfer raw;
    Transfer trel;
    Transfer viaDtach;
    for (int round = 0; round < kRounds; ++round) {
      raw += rawThroughput(throughputScript);
      trel += trelThroughput(dir.path(), throughputScript);
      viaDtach += dtachThroughput(*dtach, dir.path(), throughputScript);
    }
    std::printf("output of %.0f MiB in %zu-byte lines (%d turns each), until the end mark has arrived:\n",
                mebibytes(totalBytes), kLine.size() + 1, kRounds);
    auto rate = [&](const Transfer& t) { return static_cast<double>(totalBytes) / 1e6 / t.seconds; };
    const double gibibytes = static_cast<double>(totalBytes) / (1 << 30);
    auto show = [&](const char* what, const Transfer& t) {
      std::printf("  %-10s %8.1f MB/s  (%.2f s, %llu bytes read", what, rate(t), t.seconds,
                  static_cast<unsigned long long>(t.bytes));
      if (t.cpu > 0) std::printf("; in between %.2f s CPU per GiB", t.cpu / gibibytes);
      std::printf(")\n");
    };
    show("raw pty", raw);
    show("trel-vare", trel);
    show("dtach", viaDtach);
    const double toRaw = rate(trel) / rate(raw);
    const double toDtach = rate(trel) / rate(viaDtach);
    std::printf("  trel/raw %.2f  trel/dtach %.2f\n", toRaw, toDtach);

    // Keystroke echo, also while the meta file is rewritten all the time.
    const auto trelTimes = trelEcho(dir.path(), echoScript, echoSamples);
    const auto rawTimes = rawEcho(echoScript, echoSamples);
    std::printf(
        "keystroke echo, %d samples: trel-vare median %s, p99 %s; raw pty median %s, p99 %s\n", echoSamples,
        microseconds(percentile(trelTimes, 0.5)).c_str(), microseconds(percentile(trelTimes, 0.99)).c_str(),
        microseconds(percentile(rawTimes, 0.5)).c_str(), microseconds(percentile(rawTimes, 0.99)).c_str());
    int metaWrites = 0;
    const auto metaTimes = trelEcho(dir.path(), echoScript, echoSamples, true, &metaWrites);
    const double metaEchoP99 = percentile(metaTimes, 0.99);
    const auto pacedRawTimes = rawEcho(echoScript, echoSamples, kTypingPace);
    std::printf(
        "keystroke echo, one key every 1 ms while the meta file is rewritten (about %d writes): trel-vare "
        "median %s, p99 %s; raw pty at the same pace median %s, p99 %s\n",
        metaWrites, microseconds(percentile(metaTimes, 0.5)).c_str(), microseconds(metaEchoP99).c_str(),
        microseconds(percentile(pacedRawTimes, 0.5)).c_str(),
        microseconds(percentile(pacedRawTimes, 0.99)).c_str());

    // A stuck client beside a healthy one.
    const std::uint64_t stuckBytes = std::min<std::uint64_t>(outputBytes, 256ull << 20);
    const StuckClientRun stuck =
        trelWithStuckClient(dir.path(), writeFloodScript(dir / "flood.sh"), stuckBytes);
    std::printf(
        "two clients, one stuck: the healthy one read %.0f MiB, longest gap %.2f ms; stuck client %s\n",
        mebibytes(stuck.bytes), stuck.longestGap * 1e3, stuck.stuckDropped ? "dropped" : "still attached");

    // Re-attach and memory: one idle session after 1 MiB of output, a client attached
    // while it was written and gone since.
    TrelSession idle(dir.path(), "idle", idleScript);
    {
      SessionClient first(idle.socketPath());
      first.sendInput("\f");
      MarkFinder finder(kEndMark);
      if (!first.readUntil(finder)) throw std::runtime_error("trel-vare: the idle session ended");
    }
    idle.waitForClients(0);
    const std::uint64_t trelResident = residentBytes(idle.pid());

    std::vector<double> reattach;
    for (int round = 0; round < kReattachRounds; ++round) {
      const auto start = Clock::now();
      SessionClient client(idle.socketPath());
      std::size_t replayed = 0;
      if (!client.readOutput([&](ByteView piece, bool frameEnded) {
            replayed += piece.size();
            return frameEnded;
          })) {
        throw std::runtime_error("trel-vare: the connection ended during the replay");
      }
      reattach.push_back(secondsSince(start));
      if (replayed != MuxServerConfig::kMaxReplayBytes) {
        throw std::runtime_error("trel-vare: a replay of " + std::to_string(replayed) + " bytes");
      }
    }
    std::sort(reattach.begin(), reattach.end());
    idle.waitForClients(0);
    const std::uint64_t trelResidentAfter = residentBytes(idle.pid());
    std::printf(
        "re-attach until the whole 256 KiB replay has arrived, %d rounds: median %.2f ms, max %.2f ms\n",
        kReattachRounds, percentile(reattach, 0.5) * 1e3, reattach.back() * 1e3);

    DtachSession dtachIdle(*dtach, dir / "idle.dtach", idleScript);
    {
      const auto client = dtachIdle.attach();
      MarkFinder finder(kEndMark);
      if (!client->readUntil(finder)) throw std::runtime_error("dtach: the idle session ended");
    }
    const std::uint64_t dtachResident = residentBytes(dtachIdle.pid());

    TmuxSession tmuxIdle(*tmux, dir / "idle.tmux", idleScript);
    tmuxIdle.command({"send-keys", "-t", "bench", "C-l"});
    waitFor(
        [&] {
          return tmuxIdle.command({"capture-pane", "-p", "-t", "bench"}).find(kEndMark) != std::string::npos;
        },
        "tmux to show the end mark");
    const std::uint64_t tmuxResident = residentBytes(tmuxIdle.pid());

    std::printf("resident memory with one idle session after 1 MiB of output (VmRSS):\n");
    std::printf(
        "  trel-vare %.2f MiB (%.2f MiB after %d re-attaches), dtach %.2f MiB, tmux server %.2f MiB\n",
        mebibytes(trelResident), mebibytes(trelResidentAfter), kReattachRounds, mebibytes(dtachResident),
        mebibytes(tmuxResident));
    const double overDtach = mebibytes(trelResident) - mebibytes(dtachResident);
    std::printf("  trel-vare - dtach %+.2f MiB, trel-vare - tmux %+.2f MiB\n", overDtach,
                mebibytes(trelResident) - mebibytes(tmuxResident));

    bench::printGoal("throughput at least 0.8 of raw pty", toRaw >= 0.8, "trel/raw " + bench::figure(toRaw));
    bench::printGoal("throughput not below dtach", toDtach >= 1.0, "trel/dtach " + bench::figure(toDtach));
    bench::printGoal("memory not above dtach + 4 MiB", overDtach <= 4.0,
                     "trel-vare - dtach " + bench::figure(overDtach, " MiB"));
    bench::printGoal("healthy client's longest gap beside a stuck one at most 100 ms",
                     stuck.longestGap <= 0.1, bench::figure(stuck.longestGap * 1e3, " ms"));
    bench::printGoal("echo p99 while the meta file is written at most 2 ms", metaEchoP99 <= 0.002,
                     bench::figure(metaEchoP99 * 1e3, " ms"));
    bench::printGoal("idle resident memory at most tmux's", trelResident <= tmuxResident,
                     "trel-vare " + bench::figure(mebibytes(trelResident), " MiB") + ", tmux " +
                         bench::figure(mebibytes(tmuxResident), " MiB"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
