// The entry of the trel-vare program: one executable serves three modes, chosen by
// its first argument. "--exec-ctty" runs the command after it on the controlling
// terminal taken from standard input; "attach", "list", "status", "kill" and
// "version" answer one agent request (agent.h); anything else runs one persistent
// session (server mode) from the session configuration file the argument names.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/iso_time.h"
#include "daemon/mux_server.h"

namespace trel {

/// Exit statuses of the daemon.
inline constexpr int kDaemonExitOk = 0;
inline constexpr int kDaemonExitFailure = 1;
inline constexpr int kDaemonExitUsage = 64;

/// The daemon's log: one line per event, appended to the file that TREL_VARE_LOG names.
/// Without that variable, or when the file cannot be opened, it writes nothing; write
/// failures never fail the daemon.
class DaemonLog {
 public:
  /// Opens `path` for appending (created when missing); none or empty: no log.
  explicit DaemonLog(std::optional<std::string> path);

  /// Appends the local time, a blank, `message` and a line feed, and writes it out.
  void line(std::string_view message);

  bool isOpen() const { return file_ != nullptr; }

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
};

/// `time` in local time as "YYYY-MM-DDTHH:MM:SS.mmm", followed by three more digits of
/// microseconds when they are not zero; no zone designator.
std::string formatIsoLocal(TimePoint time);

/// What server mode takes from the session configuration file.
struct DaemonStartup {
  MuxServerConfig server;
  /// Where the build id of the executable goes while the session runs.
  std::optional<std::string> buildPath;
};

/// Reads a parsed session configuration file. Throws std::invalid_argument naming the
/// key for a missing required key or a key of the wrong type, and the decoder's
/// FormatException for an initiator key that is not Base64.
DaemonStartup readSessionConfig(const nlohmann::json& config);

/// The start line of the log for `config` run by process `pid`.
std::string startLogLine(const MuxServerConfig& config, long pid);

/// The absolute path of the running executable.
std::filesystem::path selfExecutable();

/// The whole program: selects the mode by `args` (the process arguments without the
/// program name) and gives the exit status. The "--exec-ctty" mode never returns.
int daemonMain(std::span<const std::string> args);

/// Server mode with `args` (the first one names the session configuration file).
int serverMain(std::span<const std::string> args);

}  // namespace trel
