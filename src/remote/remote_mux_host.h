// Persistent sessions on a remote host reached over one SSH connection: the
// host is probed, the daemon build matching its system and processor is
// uploaded into ~/.trel/bin when that exact build is not there yet, and the
// daemon's agent commands run over exec channels: short commands whose reply
// is a marker line and one JSON line, and attach, whose standard output after
// the marker line carries session frames both ways.
//
// Every remote command goes through the account's login shell, whatever it is
// (see remote/remote_command.h); each call prints a marker of its own with a
// random token first, so nothing a login banner prints can pass for it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/exception.h"
#include "remote/remote_command.h"
#include "terminal/mux_connection.h"
#include "terminal/mux_identity.h"
#include "terminal/mux_manager.h"

namespace trel {

class SSHClient;
class SSHChannel;
struct SSHCommandResult;

/// A failed deployment or agent call; the page falls back to a plain shell.
/// Its text form is the message alone.
class RemoteMuxException : public TrelException {
 public:
  explicit RemoteMuxException(std::string message) : TrelException("", std::move(message)) {}
};

/// What `status` tells about one remote session.
struct RemoteMuxStatus {
  bool alive = false;
  bool outdated = false;
};

/// The line the agent prints before its reply: "@@TREL-MUX1@@" and a line feed.
inline constexpr std::string_view kRemoteMuxMarkerLine = "@@TREL-MUX1@@\n";

/// The text after the last marker line, or nothing when it does not occur.
std::optional<std::string> textAfterMarker(std::string_view text);

/// "linux-x64", "linux-arm64", "macos-x64", "macos-arm64" from a "uname -sm"
/// line, or nothing for any other system or processor.
std::optional<std::string> remotePlatformFromUname(std::string_view line);

/// Finds where an attach channel's frames begin: after the call's own marker
/// line and then the agent's marker line, each of which may arrive split over
/// several chunks.
class RemoteMarkerScanner {
 public:
  explicit RemoteMarkerScanner(std::string callMarker) : callMarker_(std::move(callMarker)) {}
  /// Takes the next chunk; once both markers have been seen, gives the bytes
  /// that followed them (possibly none), and from then on every chunk as it is.
  std::optional<Bytes> feed(ByteView chunk);

 private:
  std::string callMarker_;
  Bytes buffer_;
  std::optional<std::size_t> callEnd_;
  bool found_ = false;
};

/// The sessions of one remote host, over an authenticated client. Everything
/// runs on the client's executor; the host must outlive the calls it started.
class RemoteMuxHost {
 public:
  /// Platform label (see remotePlatformFromUname) to local daemon executable.
  using AgentTable = std::map<std::string, std::filesystem::path>;
  /// Told what deploy is doing (the upload).
  using ProgressCallback = std::function<void(const std::string& message)>;

  /// Limit of one short remote command, and of attaching.
  static constexpr std::chrono::seconds kCommandTimeout{20};
  /// Limit of an upload.
  static constexpr std::chrono::seconds kUploadTimeout{300};

  /// Probes the host, uploads the matching daemon build when needed and checks
  /// the build it reports. Throws RemoteMuxException with the reason.
  static asio::awaitable<RemoteMuxHost> deploy(std::shared_ptr<SSHClient> client, const AgentTable& agents,
                                               std::optional<MuxInitiator> initiator,
                                               ProgressCallback progress,
                                               std::optional<MuxSessionStore> store, std::string scope);

  /// A connection to the session `name`, created when it does not run; with an
  /// initiator it is authenticated (and new sessions are pinned in the store).
  asio::awaitable<std::shared_ptr<MuxConnection>> attach(std::string name, int rows, int cols);
  asio::awaitable<RemoteMuxStatus> status(std::string name);
  asio::awaitable<std::vector<MuxSessionInfo>> listSessions();
  /// Ends the session (forced) and forgets its pin (a store file that cannot be read or
  /// written is left alone with a warning: the kill still succeeds).
  asio::awaitable<void> kill(std::string name);

  const std::shared_ptr<SSHClient>& client() const { return client_; }
  const std::string& platform() const { return platform_; }
  /// The deployed agent's absolute path on the host.
  const std::string& remotePath() const { return remotePath_; }
  /// Whether `deploy` uploaded the build.
  bool uploaded() const { return uploaded_; }
  const std::optional<MuxInitiator>& initiator() const { return initiator_; }
  const std::optional<MuxSessionStore>& store() const { return store_; }
  const std::string& scope() const { return scope_; }

  /// The upload script for a build.
  static std::string uploadScript(std::string_view fileName, std::string_view buildId, std::size_t byteCount);
  /// Stores `bytes` as ~/.trel/bin/<fileName> on the host once the remote side has
  /// checked them against `buildId` (by size without a SHA-256 tool) and removes
  /// every other build there. RemoteMuxException with the script's message on
  /// failure, TimeoutException after kUploadTimeout.
  static asio::awaitable<void> upload(const std::shared_ptr<SSHClient>& client, Bytes bytes,
                                      const std::string& fileName, const std::string& buildId);

 private:
  RemoteMuxHost(std::shared_ptr<SSHClient> client, std::string platform, std::string remotePath,
                bool uploaded, std::optional<MuxInitiator> initiator, std::optional<MuxSessionStore> store,
                std::string scope);

  struct Bridge;

  /// Runs `script` (after a marker line with a fresh token) within the command
  /// limit; the output's bytes before and with that marker are left out, and
  /// `marked` tells whether it was printed at all.
  struct RunResult {
    int exitCode = 0;
    bool marked = false;
    Bytes output;  // after the call's own marker
    Bytes errorOutput;
  };
  static asio::awaitable<RunResult> run(const std::shared_ptr<SSHClient>& client, std::string_view script);
  asio::awaitable<nlohmann::ordered_json> agentJson(const std::string& command);
  asio::awaitable<Bridge> openBridge(const std::string& name, int rows, int cols,
                                     const std::string& extraFlags);
  std::string initiatorIdArg() const;
  /// " -- " and the quoted name: the last arguments of every command about one session.
  static std::string sessionNameArg(std::string_view name);

  std::shared_ptr<SSHClient> client_;
  std::string platform_;
  std::string remotePath_;
  bool uploaded_ = false;
  std::optional<MuxInitiator> initiator_;
  std::optional<MuxSessionStore> store_;
  std::string scope_;
};

}  // namespace trel
