// The local persistent sessions: one directory holds a few files per session,
// one daemon process per session owns its shell. The manager launches daemons
// (detached, with a private configuration file), tells live sessions from dead
// ones by the lock each daemon holds on its pid file, cleans up after dead ones,
// notices sessions run by an older daemon executable, lists sessions with their
// metadata, attaches to a session (creating it when needed, with key pinning) and
// kills sessions.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/iso_time.h"
#include "terminal/mux_connection.h"
#include "terminal/mux_identity.h"

namespace trel {

/// One session as a listing shows it (also the record the agent replies with).
struct MuxSessionInfo {
  std::string name;
  std::string storageId;
  std::optional<std::string> initiatorId;
  std::optional<std::string> group;
  std::optional<TimePoint> startedAt;
  std::optional<TimePoint> lastActivityAt;
  std::int64_t attachedClients = 0;
  bool outdated = false;
  std::optional<std::chrono::microseconds> duration;
  std::optional<std::chrono::microseconds> idle;

  /// {"name", "storageId", "initiatorId"?, "group"?, "startedAt"?, "lastActivityAt"?,
  /// "attachedClients", "outdated", "durationMs"?, "idleMs"?}; a missing duration is
  /// counted from the start (idle: from the last activity) to `now` (default: now).
  nlohmann::ordered_json toJson(std::optional<TimePoint> now = std::nullopt) const;

  /// The record of a JSON object written by `toJson` (or a meta file's keys).
  static MuxSessionInfo fromJson(const nlohmann::ordered_json& object);
};

/// Which sessions an attach may reach.
enum class MuxAttachMode {
  /// A live session, or a new one when none runs.
  attachOrCreate,
  /// Only a new session: fails with "session \"<name>\" already exists" when it runs.
  createOnly,
  /// Only a live session: fails with "session \"<name>\" is not running" otherwise.
  existingOnly,
};

/// How `kill` asks a session to end; both end with SIGKILL after 3 s.
enum class MuxKillMode {
  /// SIGTERM to the daemon (the app's kill and the agent's forced kill).
  terminate,
  /// A kill frame over the session socket without a handshake, SIGTERM when that cannot
  /// be sent (a session that requires authentication refuses the frame).
  killFrame,
};

/// What a new session runs; the configuration file carries it to the daemon.
struct MuxSessionRequest {
  int rows = 24;
  int cols = 80;
  /// The program the daemon runs.
  std::string shell;
  /// Where it starts; none: the daemon's directory.
  std::optional<std::string> workingDirectory;
  /// The environment of the shell ("TERM" among it).
  std::map<std::string, std::string> environment;
  /// Group of the session; empty: none.
  std::string group;
  MuxAttachMode mode = MuxAttachMode::attachOrCreate;
};

/// The environment a new session's shell gets: this process's own, with
/// TERM=xterm-256color in place of any TERM it had.
std::map<std::string, std::string> sessionShellEnvironment();

/// The optional parts of a manager.
struct MuxManagerOptions {
  /// This device's identity: sessions get scoped storage ids and require its key.
  std::optional<MuxInitiator> initiator;
  /// Initiator id and public key to use without a key pair (the agent's).
  std::optional<std::string> initiatorIdOverride;
  std::optional<Bytes> initiatorPublicKeyOverride;
  /// Where session keys are pinned.
  std::optional<MuxSessionStore> store;
  /// The pin scope of this manager's sessions.
  std::string scope = std::string(MuxSessionStore::kLocalScope);
};

/// The sessions of one session directory. Synchronous checks run on the caller's
/// thread and only touch files; the waits of launching, connecting and killing run
/// as coroutines on the executor given, with timers. The manager must outlive the
/// operations it started.
///
/// A daemon holds an exclusive flock(2) on its pid file for its whole life: it opens
/// the file without truncating it, tries LOCK_EX|LOCK_NB (again for a moment while it
/// fails: a liveness probe holds a shared lock for an instant), checks that the file
/// it locked is still the one at the path (a stale one may have been removed), and
/// only then writes its pid, removes a stale socket and binds its own. A daemon that
/// cannot get the lock ends without touching the session's files, so two launches of
/// one session give one daemon. A session is alive exactly while that lock is held
/// and its socket file exists; only then is the pid in the file ever signalled, so a
/// pid file left behind by a crash never makes an unrelated process look like a session.
class MuxManager {
 public:
  using Socket = asio::local::stream_protocol::socket;

  /// Time a launched daemon has to come alive, and a socket to accept a connection.
  static constexpr std::chrono::seconds kStartTimeout{5};
  static constexpr std::chrono::milliseconds kStartPollInterval{50};
  /// Time `kill` waits after asking before it sends SIGKILL.
  static constexpr std::chrono::seconds kKillTimeout{3};
  static constexpr std::chrono::milliseconds kKillPollInterval{80};

  MuxManager(asio::any_io_executor executor, std::filesystem::path dir, std::vector<std::string> command,
             MuxManagerOptions options = {});

  const std::filesystem::path& dir() const { return dir_; }
  const std::vector<std::string>& command() const { return command_; }

  /// The initiator's id, else the override, else none.
  std::optional<std::string> effectiveInitiatorId() const;
  /// The initiator's 32-byte public key, else the override, else none.
  std::optional<Bytes> effectiveInitiatorPublicKey() const;

  /// The name trimmed, every character but A-Z, a-z, 0-9, "_" and "-" made "_", runs
  /// of "_" made one; "session" when empty.
  static std::string sessionId(std::string_view name);
  /// The scoped id under a non-empty effective initiator id, else `sessionId`.
  std::string storageId(std::string_view name) const;

  std::filesystem::path socketPath(std::string_view name) const;
  std::filesystem::path pidPath(std::string_view name) const;
  std::filesystem::path buildPath(std::string_view name) const;
  std::filesystem::path metaPath(std::string_view name) const;
  std::filesystem::path configPath(std::string_view name) const;
  std::filesystem::path logPath(std::string_view name) const;
  std::filesystem::path socketPathById(std::string_view id) const { return pathById(id, ".sock"); }
  std::filesystem::path pidPathById(std::string_view id) const { return pathById(id, ".pid"); }
  std::filesystem::path buildPathById(std::string_view id) const { return pathById(id, ".build"); }
  std::filesystem::path metaPathById(std::string_view id) const { return pathById(id, ".meta"); }
  std::filesystem::path configPathById(std::string_view id) const { return pathById(id, ".json"); }
  std::filesystem::path logPathById(std::string_view id) const { return pathById(id, ".log"); }

  /// Whether the name's daemon runs (removes the files of a dead one).
  bool isAliveSync(std::string_view name);
  /// Whether the name's live daemon runs another build than the command's executable.
  bool isOutdatedSync(std::string_view name);

  /// The storage ids of the live sessions (of this initiator, when there is one).
  std::vector<std::string> liveSessionIdsSync();
  /// The live sessions, most recently active first; with a group, only its sessions
  /// and sessions without a group named like it.
  std::vector<MuxSessionInfo> listSessionsSync(std::optional<std::string_view> group = std::nullopt);

  /// Attaches to the session, launching its daemon when it does not run: with an
  /// initiator through the handshake (checking and making pins), without one directly.
  /// The connection has been sent the window size.
  asio::awaitable<std::shared_ptr<MuxConnection>> attachOrCreate(std::string name, MuxSessionRequest request);

  /// Like attachOrCreate, but gives the connected socket without any handshake.
  asio::awaitable<Socket> attachOrCreateSocket(std::string name, MuxSessionRequest request);

  /// Ends the session and waits until it is gone; removes its pin (a store file that
  /// cannot be read or written is left alone with a warning: the kill still succeeds).
  asio::awaitable<void> kill(std::string name, MuxKillMode mode = MuxKillMode::terminate);

  /// The lower-case hexadecimal SHA-256 of the file, or none when it cannot be read.
  static std::optional<std::string> executableBuildId(const std::filesystem::path& path);

  /// Fails at once, naming the path, when `path` does not fit a Unix-domain socket address.
  static void checkSocketPath(const std::filesystem::path& path);

  // The parts below are used by the operations above and by tests.
  void ensureDir();
  /// Prepares an attach: whether the session runs, after the checks of `mode` and of
  /// the socket path.
  bool checkAttachable(const std::string& name, const std::string& id, MuxAttachMode mode);
  bool isRawIdAliveSync(std::string_view id);
  bool isRawIdOutdatedSync(std::string_view id);
  void cleanupStaleById(std::string_view id);
  void cleanupStale(std::string_view name) { cleanupStaleById(storageId(name)); }
  std::optional<nlohmann::ordered_json> readMetaById(std::string_view id) const;
  asio::awaitable<void> launchBackend(const std::string& name, const MuxSessionRequest& request);
  asio::awaitable<Socket> connectWithRetry(std::filesystem::path socketPath);

 private:
  std::filesystem::path pathById(std::string_view id, std::string_view suffix) const;
  void writeConfigFile(const std::filesystem::path& path, const std::string& text);
  asio::awaitable<bool> sendKillFrame(std::filesystem::path socketPath);

  asio::any_io_executor executor_;
  std::filesystem::path dir_;
  std::vector<std::string> command_;
  MuxManagerOptions options_;
  bool dirEnsured_ = false;
  std::optional<std::string> cachedBuildId_;
  bool buildIdComputed_ = false;
};

}  // namespace trel
