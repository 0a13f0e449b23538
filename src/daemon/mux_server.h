// The session server of the daemon: one process keeps one persistent terminal
// session. It owns the shell on a pseudo-terminal, listens on the session's
// Unix-domain socket, authenticates every client with the session handshake,
// keeps the latest output for clients that attach later, copies live output to
// every attached client, passes input, window sizes and kill requests to the
// shell, keeps the session's meta file current and, when the shell ends, tells
// every client the exit code and removes the session's files.
//
// Everything runs on the one executor given, which must be single-threaded, except
// the meta file's writes, which a thread of their own makes so that no keystroke or
// output ever waits for the file system.
// Memory stays bounded whatever clients do: a client whose output queue is over
// its cap while another attached client keeps up is dropped at once (it can attach
// again and gets the replay), so one stuck client never holds the others up; the
// pseudo-terminal is read only while some attached client has room (so a lone slow
// reader slows the shell as a real terminal would), a client that takes nothing for
// a while is dropped, a client whose input the shell has not taken yet is not read
// until it has (writes to the terminal never block), and frames are capped in size.
// The session ends when the terminal's output ends or, should a background job keep
// the terminal open, when the shell has been reaped (SIGCHLD) and its last output read.
// SIGTERM to the daemon ends the session as a kill frame does, so every client still
// gets the exit frame.
//
// Liveness, as the session manager checks it: the daemon holds an exclusive flock(2)
// on its pid file from before it touches any session file until it has removed them.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/exception.h"
#include "base/iso_time.h"
#include "keys/keys.h"
#include "pty/file_descriptor.h"
#include "pty/native_pty.h"

namespace trel {

/// A failure of the session server's set-up.
TREL_DECLARE_EXCEPTION(MuxServerException, TrelException);

/// What one daemon serves. The entry builds it from the session configuration file;
/// the limits and durations after `initiatorPublicKey` are the daemon's own constants
/// (tests shorten some of them).
struct MuxServerConfig {
  using Duration = std::chrono::steady_clock::duration;

  /// Bytes of output kept for clients that attach later.
  static constexpr std::size_t kMaxReplayBytes = 262144;
  /// Time a connection that must authenticate has from its accept.
  static constexpr std::chrono::seconds kAuthTimeout{10};
  /// Time between the SIGHUP of a kill request and the SIGKILL that follows when the
  /// shell still runs; short enough that the exit frame is out before the session
  /// manager, which waits 3 s after its SIGTERM, kills the daemon itself.
  static constexpr std::chrono::seconds kKillGracePeriod{1};
  /// Meta file writes caused by traffic happen at most once per this delay.
  static constexpr std::chrono::seconds kMetaFlushDelay{1};
  /// Pause between the attempts to collect the exit code after the output ended.
  static constexpr std::chrono::milliseconds kExitPollInterval{50};
  /// A client whose pending output has not moved for this long is dropped; it can
  /// attach again and gets the replay. Long enough that a live client on a busy
  /// machine (a terminal working through a flood) is never taken for a dead one,
  /// short enough that a dead connection lets go of the shell within a minute.
  static constexpr std::chrono::seconds kStallTimeout{60};
  /// How long the end of the session waits for clients to take the exit frame.
  static constexpr std::chrono::seconds kShutdownFlushTimeout{2};
  /// Output queued for one client above which it is dropped while another client keeps
  /// up (has less than half of it queued); the pseudo-terminal is not read while every
  /// client is above it.
  static constexpr std::size_t kClientOutputCap = 1024 * 1024;
  /// The exit code reported when the shell's could not be collected: never a clean exit.
  static constexpr int kUnknownExitCode = 255;
  /// Input queued for the shell above which clients are not read.
  static constexpr std::size_t kPendingInputCap = 1024 * 1024;
  /// Largest frame payload accepted from an authenticated client (input frames of
  /// keystrokes and pastes); a larger frame ends that client's connection. Before
  /// authentication only the 128 bytes of an authResponse are accepted.
  static constexpr std::size_t kMaxClientFramePayload = 1024 * 1024;

  std::string sessionName;
  /// The session id when present, else `sessionName` is.
  std::optional<std::string> storageId;
  std::optional<std::string> initiatorId;
  std::optional<std::string> group;
  std::string socketPath;
  std::string pidPath;
  /// Without it no meta file is written.
  std::optional<std::string> metaPath;
  /// Where the build id of the running executable is kept while the session runs
  /// (written once the pid file is locked, removed with the other files).
  std::optional<std::string> buildPath;
  std::optional<std::string> buildId;
  /// The file-mode mask the shell starts with (the daemon's own is stricter); none:
  /// the daemon's.
  std::optional<mode_t> shellUmask;
  std::string shell;
  std::vector<std::string> shellArgs;
  std::optional<std::string> workingDirectory;
  /// The shell's whole environment; "TERM" defaults to "xterm-256color".
  std::map<std::string, std::string> environment;
  int rows = 24;
  int cols = 80;
  std::size_t maxReplayBytes = kMaxReplayBytes;
  /// When present (32 bytes), every client must prove possession of its private key.
  std::optional<Bytes> initiatorPublicKey;
  Duration authTimeout = kAuthTimeout;

  Duration killGracePeriod = kKillGracePeriod;
  Duration metaFlushDelay = kMetaFlushDelay;
  Duration exitPollInterval = kExitPollInterval;
  Duration stallTimeout = kStallTimeout;
  Duration shutdownFlushTimeout = kShutdownFlushTimeout;
  std::size_t clientOutputCap = kClientOutputCap;
  /// The only user whose processes may connect; none: the daemon's effective user.
  std::optional<uid_t> allowedPeerUid;
  /// Where the server reports what went wrong without ending the session (a meta file
  /// that cannot be written, an exit code that cannot be collected); none: nowhere.
  std::function<void(std::string_view message)> log;

  /// `storageId` when present, else `sessionName`.
  const std::string& sessionId() const { return storageId ? *storageId : sessionName; }
};

/// One persistent session. Always held by std::shared_ptr (see `create`); its
/// handlers keep it alive while they run.
class MuxServer : public std::enable_shared_from_this<MuxServer> {
 public:
  /// The reasons sent in an authFail frame before a connection is closed.
  static constexpr const char* kReasonAuthRequired = "authentication required";
  static constexpr const char* kReasonMalformedResponse = "malformed auth response";
  static constexpr const char* kReasonKeyMismatch = "initiator key mismatch";
  static constexpr const char* kReasonBadSignature = "invalid initiator signature";
  static constexpr const char* kReasonAuthTimedOut = "authentication timed out";
  static constexpr const char* kReasonChallengeFailed = "failed to send auth challenge";
  /// Sent to a process of another user, which is never challenged.
  static constexpr const char* kReasonWrongUser = "connection from another user refused";

  static std::shared_ptr<MuxServer> create(asio::any_io_executor executor, MuxServerConfig config);

  MuxServer(const MuxServer&) = delete;
  MuxServer& operator=(const MuxServer&) = delete;
  ~MuxServer();

  const MuxServerConfig& config() const { return config_; }

  /// Ignores SIGPIPE (for the whole process), takes the lock on the pid file, writes the
  /// meta and pid files, starts the shell, listens on the socket (mode 0600) and serves
  /// until the session has ended and everything is cleaned up. Throws std::invalid_argument
  /// "initiatorPublicKey must be 32 bytes", the spawn's OSException, the bind's
  /// asio::system_error, or MuxServerException when another daemon holds the pid
  /// file's lock (then no session file has been touched). Call once.
  asio::awaitable<void> run();

  /// The most output ever queued for one client, in bytes; safe from any thread.
  std::size_t outputQueueHighWater() const { return outputQueueHighWater_.load(); }

 private:
  struct Client;
  class Notifier;
  class MetaWriter;

  MuxServer(asio::any_io_executor executor, MuxServerConfig config);

  // Set-up and files.
  asio::awaitable<void> lockPidFile();
  void bindSocket();
  void touchActivity();
  void scheduleMetaFlush();
  void writeMetaNow();
  void onMetaWritten(std::optional<std::string> failure);
  void removeMetaLeftovers();
  void removeSessionFiles();

  // The pseudo-terminal.
  asio::awaitable<void> ptyReadLoop();
  asio::awaitable<void> ptyWriteLoop();
  asio::awaitable<void> signalWatchLoop();
  enum class ReadResult { data, wouldBlock, end };
  /// Reads what the terminal has (a few reads' worth) and hands it on as one piece.
  ReadResult readPtyTurn(std::size_t& count);
  bool outputRoomForSomeone() const;
  void dropClientsThatFellBehind();
  void onPtyOutput(ByteView bytes);
  void keepForReplay(ByteView bytes);
  /// The output frame of the replay, oldest byte first.
  Bytes replayFrame() const;
  void queueInput(ByteView bytes);
  void killSession();

  // Clients.
  asio::awaitable<void> acceptLoop();
  void onClient(asio::local::stream_protocol::socket socket);
  asio::awaitable<void> clientReadLoop(std::shared_ptr<Client> client);
  asio::awaitable<void> clientWriteLoop(std::shared_ptr<Client> client);
  void handleChunk(const std::shared_ptr<Client>& client, ByteView chunk);
  bool handleAuthResponse(const std::shared_ptr<Client>& client, const Bytes& payload);
  void handleFrame(std::uint8_t type, const Bytes& payload);
  void attach(const std::shared_ptr<Client>& client);
  void send(Client& client, Bytes frame);
  void rejectAndClose(const std::shared_ptr<Client>& client, const char* reason);
  void dropClient(const std::shared_ptr<Client>& client);
  bool removeFromClients(const std::shared_ptr<Client>& client);

  // The end.
  void endSession(std::optional<int> exitCode);
  asio::awaitable<void> finishSession(std::optional<int> exitCode);
  void shutdown();

  // Tasks that must end before `run` returns.
  template <typename Task>
  void spawnTask(Task task);

  asio::any_io_executor executor_;
  MuxServerConfig config_;
  // Attached clients, in attach order; every open connection, attached or not.
  std::vector<std::shared_ptr<Client>> clients_;
  std::vector<std::shared_ptr<Client>> connections_;
  // The latest output, at most maxReplayBytes; once full a ring whose oldest byte is
  // at replayStart_.
  Bytes replay_;
  std::size_t replayStart_ = 0;
  std::optional<Ed25519KeyPair> sessionKey_;
  std::optional<NativePty> pty_;
  std::optional<asio::local::stream_protocol::acceptor> server_;
  std::optional<asio::posix::stream_descriptor> master_;
  // SIGCHLD (the shell may have ended) and SIGTERM (end the session).
  std::optional<asio::signal_set> signals_;
  FileDescriptor pidLock_;
  bool ending_ = false;
  bool shuttingDown_ = false;
  TimePoint startedAt_{};
  TimePoint lastActivityAt_{};
  asio::steady_timer metaTimer_;
  bool metaTimerPending_ = false;
  std::unique_ptr<MetaWriter> metaWriter_;  // exists while metaPath is set and the pid lock held
  bool metaWriteFailing_ = false;           // logged once until a write succeeds again
  asio::steady_timer killTimer_;
  std::deque<Bytes> pendingInput_;
  std::size_t pendingInputBytes_ = 0;
  std::size_t pendingInputOffset_ = 0;
  std::unique_ptr<Notifier> outputRoom_;  // a client's queue shrank or a client left
  std::unique_ptr<Notifier> inputQueued_;
  std::unique_ptr<Notifier> inputRoom_;
  std::unique_ptr<Notifier> tasksChanged_;
  int runningTasks_ = 0;
  std::atomic<std::size_t> outputQueueHighWater_{0};
  std::optional<OneShot<void>> done_;
};

}  // namespace trel
