#include "daemon/mux_server.h"

#include <sys/socket.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/atomic_file.h"
#include "pty/libc.h"
#include "terminal/mux_auth.h"
#include "terminal/mux_protocol.h"

namespace trel {

namespace {

/// A client backlog above this leaves the heap large after it drained.
constexpr std::size_t kLargeBacklog = 256 * 1024;

/// Hands free heap pages back to the system: a session lives for weeks, and a
/// burst of output to a slow client should not keep its peak for that long.
void releaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

/// Lets go of the pages of this program's code and constants that are mapped now. The
/// daemon is one static executable: starting a session runs much of it once
/// (configuration, OpenSSL, key generation, spawning), and each page it touched, with
/// the pages around it that the kernel maps along, would otherwise stay resident while
/// the session idles for days. Only the executable's own private mappings that are not
/// writable and hold no page of their own (no copy made by a write, as relocated data
/// has) are let go, so nothing is lost: what runs later is mapped again from the page
/// cache as it is used.
void releaseProgramPages() {
#ifdef __linux__
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error || self.empty()) return;
  struct Mapping {
    unsigned long start = 0;
    unsigned long end = 0;
    bool candidate = false;
  };
  std::vector<Mapping> mappings;
  std::ifstream smaps("/proc/self/smaps");
  for (std::string line; std::getline(smaps, line);) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[5] = {};
    int pathAt = 0;
    // A mapping's first line: start-end perms offset device inode path.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &pathAt) >= 3 &&
        pathAt > 0) {
      const bool ours = line.compare(static_cast<std::size_t>(pathAt), std::string::npos, self) == 0;
      mappings.push_back({start, end, ours && perms[1] == '-' && perms[3] == 'p'});
      continue;
    }
    unsigned long anonymous = 0;
    if (!mappings.empty() && std::sscanf(line.c_str(), "Anonymous: %lu kB", &anonymous) == 1 &&
        anonymous > 0) {
      mappings.back().candidate = false;
    }
  }
  for (const auto& mapping : mappings) {
    if (mapping.candidate)
      ::madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start, MADV_DONTNEED);
  }
#endif
}

/// What an idle session need not keep resident: the code it ran and freed heap pages.
void releaseIdleMemory() {
  releaseProgramPages();
  releaseFreeMemory();
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;

/// A client's input one read takes at most.
constexpr std::size_t kReadChunk = 16384;
/// The output one turn of the pseudo-terminal's reader takes at most.
constexpr std::size_t kPtyTurnBytes = 64 * 1024;
/// Reads of the pseudo-terminal in a row, while it has output, before the clients'
/// writers run. A terminal hands out at most a few KiB per read; what the reads of one
/// turn bring goes out as one frame (less work per byte here and in every client). Linux
/// lets a read that finds the terminal empty wait for the input already on its way, so
/// reading again at once keeps a busy terminal moving; waiting instead for word that
/// output arrived gets it in smaller pieces and was clearly slower.
constexpr int kReadsPerTurn = 16;
/// Queued frames one write to a client takes at most.
constexpr std::size_t kFramesPerWrite = 16;
/// Output read after the shell has been reaped, before the exit frame goes out: what
/// it wrote before it ended, bounded in case a background job keeps writing.
constexpr std::size_t kDrainLimit = 256 * 1024;
/// Size of an authResponse payload, the largest frame a client sends before it is
/// authenticated.
constexpr std::size_t kAuthResponseSize = 2 * MuxAuth::kNonceSize + MuxAuth::kSignatureSize;
/// Attempts to collect the exit code after the output ended.
constexpr int kExitPollAttempts = 20;
/// Attempts, 10 ms apart, to take the pid file's lock while a liveness probe holds it.
constexpr int kPidLockAttempts = 100;

std::system_error systemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

void removeIfExists(const std::string& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

/// Wakes every coroutine waiting on it; each waiter checks its own condition again.
class MuxServer::Notifier {
 public:
  explicit Notifier(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  /// Waits until `notify` or `deadline`.
  asio::awaitable<void> wait(Clock::time_point deadline = Clock::time_point::max()) {
    auto timer = std::make_shared<asio::steady_timer>(executor_, deadline);
    waiters_.push_back(timer);
    co_await timer->async_wait(kAwaitTuple);
    std::erase(waiters_, timer);
  }

  void notify() {
    for (auto& waiter : std::exchange(waiters_, {})) waiter->cancel();
  }

 private:
  asio::any_io_executor executor_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

/// Writes the meta file on a thread of its own: creating and renaming a file waits for
/// the file system (on a busy disk for milliseconds), and no keystroke or output may wait
/// for it. Only the newest contents matter, so a write asked for while one runs replaces
/// any other that waits. The thread lives only while there is something to write (the
/// daemon is single-threaded the rest of the time); the outcome of each write goes back
/// to the server's executor.
class MuxServer::MetaWriter {
 public:
  using Done = std::function<void(std::optional<std::string> failure)>;

  MetaWriter(std::string path, asio::any_io_executor executor, Done done)
      : path_(std::move(path)), executor_(std::move(executor)), done_(std::move(done)) {}
  MetaWriter(const MetaWriter&) = delete;
  MetaWriter& operator=(const MetaWriter&) = delete;
  ~MetaWriter() { stop(); }

  void submit(std::string contents) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    pending_ = std::move(contents);
    if (running_) return;  // the running thread takes it before it ends
    running_ = true;
    lock.unlock();
    if (thread_.joinable()) thread_.join();  // the last one has ended or is ending
    thread_ = std::thread([this] { run(); });
  }

  /// Waits for a write under way to finish; nothing is written afterwards.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      pending_.reset();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_ && pending_) {
      const std::string contents = std::exchange(pending_, std::nullopt).value();
      lock.unlock();
      std::optional<std::string> failure;
      try {
        // Without waiting for the disk: the file describes a running daemon, and after
        // a crash the pid file's free lock tells the truth anyway.
        writeFileAtomically(path_, asBytes(contents), 0600, AtomicFileMode::kUseGiven,
                            AtomicFileDurability::kVolatile);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      asio::post(executor_,
                 [done = done_, failure = std::move(failure)]() mutable { done(std::move(failure)); });
      lock.lock();
    }
    running_ = false;
  }

  const std::string path_;
  asio::any_io_executor executor_;
  Done done_;
  std::mutex mutex_;
  std::optional<std::string> pending_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

/// One accepted connection.
struct MuxServer::Client {
  Client(Socket acceptedSocket, const asio::any_io_executor& executor)
      : socket(std::move(acceptedSocket)),
        authTimer(executor),
        stallTimer(executor),
        queueChanged(executor),
        progressed(executor) {}

  Socket socket;
  /// False while the handshake is still owed.
  bool authenticated = false;
  /// Set once an authFail is on its way; the socket closes after it.
  bool rejected = false;
  /// Set once the connection is closed and forgotten.
  bool gone = false;
  Bytes serverNonce;
  asio::steady_timer authTimer;
  MuxFrameDecoder decoder;

  /// Encoded frames not yet written; the first one from `frontOffset` on.
  std::deque<Bytes> queue;
  std::size_t frontOffset = 0;
  std::size_t queuedBytes = 0;
  /// The queued bytes of the next write (the front frames, up to kFramesPerWrite).
  std::vector<asio::const_buffer> pending;
  /// Set when the backlog grew large; the memory goes back once it has drained.
  bool trimWhenDrained = false;
  bool closeWhenFlushed = false;
  /// Whether the chunk being handled carried input.
  bool sentInput = false;
  asio::steady_timer stallTimer;
  std::uint64_t writeGeneration = 0;
  Notifier queueChanged;
  Notifier progressed;

  /// The buffers of the next write: the unwritten rest of the queue's front frames.
  std::span<const asio::const_buffer> nextWrite() {
    pending.clear();
    std::size_t offset = frontOffset;
    for (auto frame = queue.begin(); frame != queue.end() && pending.size() < kFramesPerWrite; ++frame) {
      pending.push_back(asio::buffer(frame->data() + offset, frame->size() - offset));
      offset = 0;
    }
    return pending;
  }

  /// Takes `written` bytes off the front of the queue.
  void consume(std::size_t written) {
    queuedBytes -= written;
    while (written > 0) {
      const std::size_t rest = queue.front().size() - frontOffset;
      if (written < rest) {
        frontOffset += written;
        return;
      }
      written -= rest;
      queue.pop_front();
      frontOffset = 0;
    }
  }
};

std::shared_ptr<MuxServer> MuxServer::create(asio::any_io_executor executor, MuxServerConfig config) {
  return std::shared_ptr<MuxServer>(new MuxServer(std::move(executor), std::move(config)));
}

MuxServer::MuxServer(asio::any_io_executor executor, MuxServerConfig config)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      metaTimer_(executor_),
      killTimer_(executor_),
      outputRoom_(std::make_unique<Notifier>(executor_)),
      inputQueued_(std::make_unique<Notifier>(executor_)),
      inputRoom_(std::make_unique<Notifier>(executor_)),
      tasksChanged_(std::make_unique<Notifier>(executor_)) {}

MuxServer::~MuxServer() {
  // The pseudo-terminal owns the master descriptor; the stream only borrows it.
  if (master_) master_->release();
  if (metaWriter_) metaWriter_->stop();
}

template <typename Task>
void MuxServer::spawnTask(Task task) {
  ++runningTasks_;
  asio::co_spawn(executor_, std::move(task), [self = shared_from_this()](std::exception_ptr) {
    --self->runningTasks_;
    self->tasksChanged_->notify();
  });
}

// ---------------------------------------------------------------------------
// Set-up and files

asio::awaitable<void> MuxServer::run() {
  auto self = shared_from_this();
  startedAt_ = currentTime();
  lastActivityAt_ = startedAt_;
  if (config_.initiatorPublicKey) {
    if (config_.initiatorPublicKey->size() != MuxAuth::kNonceSize) {
      throw std::invalid_argument("initiatorPublicKey must be 32 bytes");
    }
    sessionKey_.emplace(Ed25519KeyPair::generate());
  }
  // A client that goes away while output is being written must not end the daemon.
  LibC::instance().signal(SIGPIPE, SIG_IGN);

  co_await lockPidFile();
  if (config_.metaPath) {
    std::weak_ptr<MuxServer> weak = self;
    metaWriter_ = std::make_unique<MetaWriter>(*config_.metaPath, executor_,
                                               [weak](std::optional<std::string> failure) {
                                                 if (auto server = weak.lock())
                                                   server->onMetaWritten(std::move(failure));
                                               });
  }
  try {
    writeMetaNow();
    if (config_.buildPath && config_.buildId) {
      writeFileAtomically(*config_.buildPath, asBytes(*config_.buildId), 0600);
    }
    removeIfExists(config_.socketPath);
    NativePty::Environment environment = config_.environment;
    environment.try_emplace("TERM", "xterm-256color");
    // Created before the shell exists, so that its end is never missed.
    signals_.emplace(executor_, SIGCHLD, SIGTERM);
    std::optional<std::string_view> cwd;
    if (config_.workingDirectory) cwd = *config_.workingDirectory;
    // The shell gets the user's file-mode mask, not the daemon's private one.
    const mode_t daemonUmask = config_.shellUmask ? ::umask(*config_.shellUmask) : 0;
    try {
      pty_.emplace(
          NativePty::spawn(config_.shell, config_.shellArgs, environment, cwd, config_.rows, config_.cols));
    } catch (...) {
      if (config_.shellUmask) ::umask(daemonUmask);
      throw;
    }
    if (config_.shellUmask) ::umask(daemonUmask);
    LibC& libc = LibC::instance();
    const int flags = libc.fcntl(pty_->masterFd(), F_GETFL);
    if (flags == -1 || libc.fcntl(pty_->masterFd(), F_SETFL, flags | O_NONBLOCK) == -1) {
      throw systemError("cannot make the pseudo-terminal non-blocking");
    }
    master_.emplace(executor_, pty_->masterFd());
    bindSocket();
  } catch (...) {
    if (master_) {
      master_->release();
      master_.reset();
    }
    if (pty_) {
      pty_->terminate();
      pty_->closeMaster();
    }
    signals_.reset();
    server_.reset();
    removeIfExists(config_.socketPath);
    if (config_.buildPath) removeIfExists(*config_.buildPath);
    removeIfExists(config_.pidPath);
    pidLock_.reset();
    throw;
  }

  // Start-up is over; its code and garbage need not stay resident for weeks.
  releaseIdleMemory();
  done_.emplace(executor_);
  spawnTask(acceptLoop());
  spawnTask(ptyReadLoop());
  spawnTask(ptyWriteLoop());
  spawnTask(signalWatchLoop());
  co_await done_->wait();
  while (runningTasks_ > 0) co_await tasksChanged_->wait();
}

asio::awaitable<void> MuxServer::lockPidFile() {
  LibC& libc = LibC::instance();
  const std::string& path = config_.pidPath;
  asio::steady_timer pause(executor_);
  for (int attempt = 0; attempt < kPidLockAttempts; ++attempt) {
    FileDescriptor fd(retryOnInterrupt(
        [&] { return libc.open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600); }));
    if (!fd) throw systemError("cannot open pid file " + path);
    if (retryOnInterrupt([&] { return libc.flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
      if (errno != EWOULDBLOCK) throw systemError("cannot lock pid file " + path);
      // A liveness probe holds a shared lock for a moment, or another daemon for good.
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    // The file may have been removed as stale between the open and the lock.
    struct stat opened {};
    struct stat current {};
    if (::fstat(fd.get(), &opened) != 0 || ::stat(path.c_str(), &current) != 0 ||
        opened.st_ino != current.st_ino || opened.st_dev != current.st_dev) {
      continue;
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd.get(), 0) != 0 || retryOnInterrupt([&] {
                                           return libc.write(fd.get(), pid.data(), pid.size());
                                         }) != static_cast<ssize_t>(pid.size())) {
      throw systemError("cannot write pid file " + path);
    }
    pidLock_ = std::move(fd);  // held, and locked, until the session's files are removed
    removeMetaLeftovers();
    co_return;
  }
  throw MuxServerException("pid file " + path + " is locked by another daemon");
}

void MuxServer::bindSocket() {
  const asio::local::stream_protocol::endpoint endpoint(config_.socketPath);
  server_.emplace(executor_);
  server_->open(endpoint.protocol());
  server_->bind(endpoint);
  // Before listening, so that nobody can connect while the mode still follows the umask.
  if (LibC::instance().chmod(config_.socketPath.c_str(), 0600) != 0) {
    throw systemError("cannot set the mode of " + config_.socketPath);
  }
  server_->listen();
}

void MuxServer::touchActivity() {
  lastActivityAt_ = currentTime();
  scheduleMetaFlush();
}

void MuxServer::scheduleMetaFlush() {
  if (shuttingDown_ || !config_.metaPath || metaTimerPending_) return;
  metaTimerPending_ = true;
  metaTimer_.expires_after(config_.metaFlushDelay);
  metaTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error && self->metaTimerPending_) self->writeMetaNow();
  });
}

void MuxServer::writeMetaNow() {
  metaTimer_.cancel();
  metaTimerPending_ = false;
  if (shuttingDown_ || !config_.metaPath) return;
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["sessionName"] = config_.sessionName;
  meta["storageId"] = config_.sessionId();
  if (config_.initiatorId && !config_.initiatorId->empty()) meta["initiatorId"] = *config_.initiatorId;
  if (config_.group && !config_.group->empty()) meta["group"] = *config_.group;
  meta["startedAt"] = formatIsoUtc(startedAt_);
  meta["lastActivityAt"] = formatIsoUtc(lastActivityAt_);
  meta["attachedClients"] = clients_.size();
  metaWriter_->submit(meta.dump());
}

void MuxServer::onMetaWritten(std::optional<std::string> failure) {
  if (!config_.log) return;
  if (!failure) {
    if (std::exchange(metaWriteFailing_, false))
      config_.log("meta file " + *config_.metaPath + " written again");
  } else if (!std::exchange(metaWriteFailing_, true)) {
    // Once: the previous meta file stays as it was, the next change tries again, and a
    // full disk would otherwise fill the log too.
    config_.log("cannot write the meta file: " + *failure);
  }
}

void MuxServer::removeMetaLeftovers() {
  // Meta writes cut short (a daemon of this session killed mid-write); only the holder
  // of the pid file's lock writes this meta file.
  if (config_.metaPath) removeAtomicWriteLeftovers(*config_.metaPath);
}

void MuxServer::removeSessionFiles() {
  removeIfExists(config_.socketPath);
  if (config_.buildPath) removeIfExists(*config_.buildPath);
  removeIfExists(config_.pidPath);
  if (config_.metaPath) removeIfExists(*config_.metaPath);
  removeMetaLeftovers();
  pidLock_.reset();
}

// ---------------------------------------------------------------------------
// The pseudo-terminal

bool MuxServer::outputRoomForSomeone() const {
  return clients_.empty() || std::any_of(clients_.begin(), clients_.end(), [&](const auto& client) {
           return client->queuedBytes < config_.clientOutputCap;
         });
}

void MuxServer::dropClientsThatFellBehind() {
  // A client keeps up while less than half its cap waits for it: two clients that read
  // about as fast stay attached together, a stuck one goes as soon as it is over its cap.
  const std::size_t cap = config_.clientOutputCap;
  const auto over = [&](const auto& client) { return client->queuedBytes >= cap; };
  const auto keepsUp = [&](const auto& client) { return client->queuedBytes < cap / 2; };
  if (std::none_of(clients_.begin(), clients_.end(), over) ||
      !std::any_of(clients_.begin(), clients_.end(), keepsUp)) {
    return;
  }
  for (const auto& client : std::vector(clients_)) {
    if (!over(client)) continue;
    if (config_.log) config_.log("dropped a client that stopped reading while another kept up");
    dropClient(client);
  }
}

MuxServer::ReadResult MuxServer::readPtyTurn(std::size_t& count) {
  LibC& libc = LibC::instance();
  std::uint8_t buffer[kPtyTurnBytes];
  const int fd = pty_->masterFd();
  std::size_t filled = 0;
  ReadResult result = ReadResult::wouldBlock;
  // A read that finds nothing or the end stops the turn; what came before it goes out
  // first, and the next turn sees the same again.
  for (int reads = 0; reads < kReadsPerTurn && filled < kPtyTurnBytes; ++reads) {
    const ssize_t n =
        retryOnInterrupt([&] { return libc.read(fd, buffer + filled, kPtyTurnBytes - filled); });
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    // End of file, or EIO once no process has the terminal open any more.
    result = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? ReadResult::wouldBlock : ReadResult::end;
    break;
  }
  if (filled == 0) return result;
  count = filled;
  onPtyOutput(ByteView(buffer, count));
  return ReadResult::data;
}

asio::awaitable<void> MuxServer::ptyReadLoop() {
  while (!ending_) {
    // When no client keeps up, the shell is held back, as a real terminal would hold it.
    while (!ending_ && !outputRoomForSomeone()) co_await outputRoom_->wait();
    if (ending_) break;
    std::size_t count = 0;
    switch (readPtyTurn(count)) {
      case ReadResult::data:
        // Let the clients' writers and everything else run between two turns.
        co_await asio::post(executor_, asio::use_awaitable);
        break;
      case ReadResult::wouldBlock: {
        auto [error] = co_await master_->async_wait(asio::posix::descriptor_base::wait_read, kAwaitTuple);
        if (error && !ending_) endSession(std::nullopt);
        break;
      }
      case ReadResult::end:
        endSession(std::nullopt);
        break;
    }
  }
}

asio::awaitable<void> MuxServer::signalWatchLoop() {
  while (!ending_) {
    auto [error, signal] = co_await signals_->async_wait(kAwaitTuple);
    if (error || ending_) break;
    if (signal == SIGTERM) {
      // The session manager's kill: end as a kill frame does, with the exit frame.
      if (config_.log) config_.log("SIGTERM received: ending the session");
      killSession();
      continue;
    }
    const std::optional<int> code = pty_->reap();
    if (!code) continue;
    // A background job may keep the terminal open: take what the shell wrote before
    // it ended, then end the session without waiting for the end of the output.
    std::size_t drained = 0;
    for (std::size_t count = 0; drained < kDrainLimit; drained += count) {
      if (readPtyTurn(count) != ReadResult::data) break;
    }
    endSession(code);
  }
}

void MuxServer::onPtyOutput(ByteView bytes) {
  if (!bytes.empty()) touchActivity();
  keepForReplay(bytes);
  // Encoded once, at its exact size (a queued frame holds no more memory than it needs).
  Bytes frame = MuxFrame::encode(MuxFrame::kOutput, bytes);
  const auto clients = clients_;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // The last client takes the frame itself.
    send(*clients[i], i + 1 == clients.size() ? std::move(frame) : Bytes(frame));
  }
  dropClientsThatFellBehind();
}

void MuxServer::keepForReplay(ByteView bytes) {
  // Once full, the replay is a ring: each byte of output is copied into it once, however
  // small the reads are (trimming the front of a flat buffer would move all of it per read).
  const std::size_t limit = config_.maxReplayBytes;
  if (bytes.size() >= limit) {
    replay_.assign(bytes.end() - static_cast<std::ptrdiff_t>(limit), bytes.end());
    replayStart_ = 0;
    return;
  }
  if (replay_.size() < limit) {
    if (replay_.capacity() < limit) replay_.reserve(limit);
    const std::size_t taken = std::min(limit - replay_.size(), bytes.size());
    append(replay_, bytes.first(taken));
    bytes = bytes.subspan(taken);
  }
  while (!bytes.empty()) {
    const std::size_t taken = std::min(limit - replayStart_, bytes.size());
    std::copy_n(bytes.begin(), taken, replay_.begin() + static_cast<std::ptrdiff_t>(replayStart_));
    replayStart_ = (replayStart_ + taken) % limit;
    bytes = bytes.subspan(taken);
  }
}

Bytes MuxServer::replayFrame() const {
  if (replayStart_ == 0) return MuxFrame::encode(MuxFrame::kOutput, replay_);
  Bytes ordered(replay_.begin() + static_cast<std::ptrdiff_t>(replayStart_), replay_.end());
  ordered.insert(ordered.end(), replay_.begin(), replay_.begin() + static_cast<std::ptrdiff_t>(replayStart_));
  return MuxFrame::encode(MuxFrame::kOutput, ordered);
}

void MuxServer::queueInput(ByteView bytes) {
  if (shuttingDown_ || !pty_ || !pty_->masterOpen() || bytes.empty()) return;
  if (pendingInput_.empty()) {
    // Nothing waits: a keystroke reaches the shell now, not after a turn of the writer.
    const ssize_t n = retryOnInterrupt(
        [&] { return LibC::instance().write(pty_->masterFd(), bytes.data(), bytes.size()); });
    if (n > 0) bytes = bytes.subspan(static_cast<std::size_t>(n));
    // On an error other than a full terminal the writer finds it again and drops the input.
    if (bytes.empty()) return;
  }
  pendingInput_.emplace_back(bytes.begin(), bytes.end());
  pendingInputBytes_ += bytes.size();
  inputQueued_->notify();
}

asio::awaitable<void> MuxServer::ptyWriteLoop() {
  LibC& libc = LibC::instance();
  while (!shuttingDown_) {
    if (pendingInput_.empty()) {
      co_await inputQueued_->wait();
      continue;
    }
    const Bytes& front = pendingInput_.front();
    const int fd = pty_->masterFd();
    const ssize_t n = retryOnInterrupt([&] {
      return libc.write(fd, front.data() + pendingInputOffset_, front.size() - pendingInputOffset_);
    });
    if (n > 0) {
      pendingInputOffset_ += static_cast<std::size_t>(n);
      pendingInputBytes_ -= static_cast<std::size_t>(n);
      if (pendingInputOffset_ == front.size()) {
        pendingInput_.pop_front();
        pendingInputOffset_ = 0;
      }
      if (pendingInputBytes_ < MuxServerConfig::kPendingInputCap) inputRoom_->notify();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The shell is not reading: wait for room without holding anything else up.
      auto [error] = co_await master_->async_wait(asio::posix::descriptor_base::wait_write, kAwaitTuple);
      if (error) break;
      continue;
    }
    // The terminal is gone: the input has nowhere to go.
    pendingInput_.clear();
    pendingInputBytes_ = 0;
    pendingInputOffset_ = 0;
    inputRoom_->notify();
  }
}

void MuxServer::killSession() {
  if (shuttingDown_ || !pty_) return;
  pty_->sendSignal();
  killTimer_.expires_after(config_.killGracePeriod);
  killTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (error || self->shuttingDown_) return;
    if (!self->pty_->reap()) self->pty_->killHard();
  });
}

// ---------------------------------------------------------------------------
// Clients

asio::awaitable<void> MuxServer::acceptLoop() {
  asio::steady_timer pause(executor_);
  while (!shuttingDown_) {
    auto [error, socket] = co_await server_->async_accept(kAwaitTuple);
    if (shuttingDown_) break;
    if (error) {
      if (error == asio::error::operation_aborted) break;
      // Out of descriptors, say: try again a little later rather than spin.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwaitTuple);
      continue;
    }
    onClient(std::move(socket));
  }
}

void MuxServer::onClient(Socket socket) {
  auto client = std::make_shared<Client>(std::move(socket), executor_);
  connections_.push_back(client);
  spawnTask(clientWriteLoop(client));

  // Only processes of the session's own user may talk to it, key or no key.
  ucred peer{};
  socklen_t length = sizeof peer;
  const uid_t allowed = config_.allowedPeerUid.value_or(::geteuid());
  if (::getsockopt(client->socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != allowed) {
    rejectAndClose(client, kReasonWrongUser);
    return;
  }

  const bool authenticationRequired = config_.initiatorPublicKey && sessionKey_;
  client->authenticated = !authenticationRequired;
  if (authenticationRequired) {
    client->decoder.setMaxPayloadLength(kAuthResponseSize);
    client->serverNonce = MuxAuth::randomNonce();
    client->authTimer.expires_after(config_.authTimeout);
    client->authTimer.async_wait([self = shared_from_this(), client](const asio::error_code& error) {
      if (!error && !client->authenticated) self->rejectAndClose(client, kReasonAuthTimedOut);
    });
    try {
      const auto& publicKey = sessionKey_->publicKeyBytes();
      send(*client,
           MuxFrame::encodeAuthChallenge(config_.sessionId(), ByteView(publicKey), client->serverNonce));
    } catch (...) {
      rejectAndClose(client, kReasonChallengeFailed);
      return;
    }
  } else {
    client->decoder.setMaxPayloadLength(MuxServerConfig::kMaxClientFramePayload);
    attach(client);
  }
  spawnTask(clientReadLoop(client));
}

void MuxServer::attach(const std::shared_ptr<Client>& client) {
  clients_.push_back(client);
  writeMetaNow();
  if (!replay_.empty()) send(*client, replayFrame());
}

asio::awaitable<void> MuxServer::clientReadLoop(std::shared_ptr<Client> client) {
  Bytes buffer(kReadChunk);
  while (!client->gone && !client->rejected && !shuttingDown_) {
    auto [error, n] = co_await client->socket.async_read_some(asio::buffer(buffer), kAwaitTuple);
    if (error) break;
    client->sentInput = false;
    handleChunk(client, ByteView(buffer.data(), n));
    // Input the shell has not taken yet holds back further input of this client; other
    // clients are still read, so a kill or a window size gets through.
    while (client->sentInput && !client->gone && !shuttingDown_ &&
           pendingInputBytes_ >= MuxServerConfig::kPendingInputCap) {
      co_await inputRoom_->wait();
    }
  }
  // A rejected connection closes once its authFail has been written.
  if (!client->rejected) dropClient(client);
}

void MuxServer::handleChunk(const std::shared_ptr<Client>& client, ByteView chunk) {
  if (client->rejected || client->gone) return;
  client->decoder.append(chunk);
  for (;;) {
    if (client->rejected || client->gone) return;
    if (!client->authenticated) {
      // Only an authResponse may come first; no need to wait for the rest of another frame.
      const auto type = client->decoder.nextType();
      if (type && *type != MuxFrame::kAuthResponse) {
        rejectAndClose(client, kReasonAuthRequired);
        return;
      }
    }
    std::optional<MuxFrame> frame;
    try {
      frame = client->decoder.next();
    } catch (const MuxFrameTooLargeException&) {
      if (client->authenticated) {
        dropClient(client);
      } else {
        rejectAndClose(client, kReasonMalformedResponse);
      }
      return;
    }
    if (!frame) return;
    if (!client->authenticated) {
      if (frame->type != MuxFrame::kAuthResponse) {
        rejectAndClose(client, kReasonAuthRequired);
        return;
      }
      if (!handleAuthResponse(client, frame->payload)) return;
      continue;
    }
    if (frame->type == MuxFrame::kInput) client->sentInput = true;
    handleFrame(frame->type, frame->payload);
  }
}

bool MuxServer::handleAuthResponse(const std::shared_ptr<Client>& client, const Bytes& payload) {
  MuxAuthResponse response;
  try {
    response = MuxFrame::decodeAuthResponse(payload);
  } catch (...) {
    rejectAndClose(client, kReasonMalformedResponse);
    return false;
  }
  const Bytes& expectedKey = *config_.initiatorPublicKey;
  if (!MuxAuth::constantTimeEquals(response.initiatorPublicKey, expectedKey)) {
    rejectAndClose(client, kReasonKeyMismatch);
    return false;
  }
  const auto& sessionPublicKey = sessionKey_->publicKeyBytes();
  const Bytes clientTranscript = MuxAuth::clientTranscript(response.clientNonce, client->serverNonce,
                                                           ByteView(sessionPublicKey), config_.sessionId());
  if (!MuxAuth::verifySignature(expectedKey, clientTranscript, response.clientSignature)) {
    rejectAndClose(client, kReasonBadSignature);
    return false;
  }
  client->authTimer.cancel();
  client->authenticated = true;
  client->decoder.setMaxPayloadLength(MuxServerConfig::kMaxClientFramePayload);
  const auto signature = sessionKey_->signRaw(
      MuxAuth::serverTranscript(response.clientNonce, expectedKey, client->serverNonce, config_.sessionId()));
  send(*client, MuxFrame::encodeAuthOk(ByteView(signature)));
  attach(client);
  return true;
}

void MuxServer::handleFrame(std::uint8_t type, const Bytes& payload) {
  switch (type) {
    case MuxFrame::kInput:
      if (!payload.empty()) {
        lastActivityAt_ = currentTime();
        scheduleMetaFlush();
      }
      queueInput(payload);
      break;
    case MuxFrame::kWinsize:
      if (payload.size() >= 4 && pty_) {
        pty_->resize(payload[0] << 8 | payload[1], payload[2] << 8 | payload[3]);
      }
      break;
    case MuxFrame::kKill:
      killSession();
      break;
    default:
      break;  // a further authResponse, or a type this side does not handle
  }
}

void MuxServer::send(Client& client, Bytes frame) {
  if (client.gone) return;
  client.queuedBytes += frame.size();
  if (client.queuedBytes > kLargeBacklog) client.trimWhenDrained = true;
  client.queue.push_back(std::move(frame));
  std::size_t highWater = outputQueueHighWater_.load();
  if (client.queuedBytes > highWater) outputQueueHighWater_.store(client.queuedBytes);
  client.queueChanged.notify();
}

asio::awaitable<void> MuxServer::clientWriteLoop(std::shared_ptr<Client> client) {
  auto self = shared_from_this();
  while (!client->gone) {
    if (client->queue.empty()) {
      if (client->closeWhenFlushed) break;
      co_await client->queueChanged.wait();
      continue;
    }
    // A client that takes nothing for the stall time-out is dropped; it can attach
    // again and gets the replay.
    const std::uint64_t generation = ++client->writeGeneration;
    client->stallTimer.expires_after(config_.stallTimeout);
    client->stallTimer.async_wait([self, client, generation](const asio::error_code& error) {
      if (!error && client->writeGeneration == generation) self->dropClient(client);
    });
    // The queued frames go out together (a client that fell behind catches up in large
    // writes); while the write runs the queue only grows at its back, and its frames stay
    // where they are.
    auto [error, n] = co_await client->socket.async_write_some(client->nextWrite(), kAwaitTuple);
    ++client->writeGeneration;
    client->stallTimer.cancel();
    if (error || client->gone) break;
    const bool wasFull = client->queuedBytes >= config_.clientOutputCap;
    client->consume(n);
    if (client->queue.empty() && std::exchange(client->trimWhenDrained, false)) releaseFreeMemory();
    client->progressed.notify();
    if (wasFull && client->queuedBytes < config_.clientOutputCap) outputRoom_->notify();
    if (client->queuedBytes < config_.clientOutputCap / 2) dropClientsThatFellBehind();
  }
  dropClient(client);
  // No write is under way any more: the backlog of a dropped client goes back now.
  if (client->trimWhenDrained) {
    client->queue = {};
    client->queuedBytes = 0;
    releaseFreeMemory();
  }
}

void MuxServer::rejectAndClose(const std::shared_ptr<Client>& client, const char* reason) {
  if (client->rejected || client->gone) return;
  client->rejected = true;
  client->authTimer.cancel();
  removeFromClients(client);
  send(*client, MuxFrame::encodeAuthFail(reason));
  client->closeWhenFlushed = true;
  client->queueChanged.notify();
}

bool MuxServer::removeFromClients(const std::shared_ptr<Client>& client) {
  const bool listed = std::erase(clients_, client) > 0;
  if (listed) outputRoom_->notify();
  return listed;
}

void MuxServer::dropClient(const std::shared_ptr<Client>& client) {
  if (client->gone) return;
  client->gone = true;
  client->authTimer.cancel();
  client->stallTimer.cancel();
  std::erase(connections_, client);
  const bool listed = removeFromClients(client);
  asio::error_code ignored;
  client->socket.close(ignored);
  client->queueChanged.notify();
  client->progressed.notify();
  if (listed) {
    writeMetaNow();
    // Nobody is attached: the session may sit idle for a long time.
    if (clients_.empty() && !shuttingDown_) releaseIdleMemory();
  }
}

// ---------------------------------------------------------------------------
// The end

void MuxServer::endSession(std::optional<int> exitCode) {
  if (ending_) return;
  ending_ = true;
  asio::co_spawn(executor_, finishSession(exitCode), [self = shared_from_this()](std::exception_ptr) {});
}

asio::awaitable<void> MuxServer::finishSession(std::optional<int> exitCode) {
  asio::steady_timer pause(executor_);
  for (int attempt = 0; !exitCode && attempt < kExitPollAttempts; ++attempt) {
    exitCode = pty_->reap();
    if (exitCode) break;
    pause.expires_after(config_.exitPollInterval);
    co_await pause.async_wait(kAwaitTuple);
  }
  if (!exitCode && config_.log) {
    config_.log("the shell's exit code could not be collected; reporting " +
                std::to_string(MuxServerConfig::kUnknownExitCode));
  }
  const Bytes frame = MuxFrame::encodeExit(exitCode.value_or(MuxServerConfig::kUnknownExitCode));
  const auto clients = clients_;
  for (const auto& client : clients) send(*client, frame);
  // Clients that do not take the exit frame in time do not keep the session's files alive.
  const auto deadline = Clock::now() + config_.shutdownFlushTimeout;
  for (const auto& client : clients) {
    while (!client->gone && !client->queue.empty() && Clock::now() < deadline) {
      co_await client->progressed.wait(deadline);
    }
  }
  shutdown();
}

void MuxServer::shutdown() {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  metaTimer_.cancel();
  metaTimerPending_ = false;
  killTimer_.cancel();
  if (!pty_->exitCode()) pty_->terminate();
  if (master_) {
    master_->release();  // cancels the waits on it; the pseudo-terminal closes it
    master_.reset();
  }
  pty_->closeMaster();
  asio::error_code ignored;
  signals_->cancel(ignored);
  inputQueued_->notify();
  inputRoom_->notify();
  outputRoom_->notify();
  for (const auto& client : std::vector(connections_)) dropClient(client);
  server_->close(ignored);
  // No meta write may land after the files are gone.
  if (metaWriter_) metaWriter_->stop();
  removeSessionFiles();
  done_->complete();
}

}  // namespace trel
