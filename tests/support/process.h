// Running external programs from tests (ssh-keygen, openssl, sshd, ...):
// no shell is involved; arguments are passed as they are.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trel::testing {

/// The outcome of a program run to completion.
struct ProcessResult {
  int exitCode = -1;   ///< exit status, or 128 + signal number
  std::string output;  ///< standard output
  std::string errors;  ///< standard error
};

/// Runs `argv` to completion, feeding `input` to its standard input.
/// `environment` entries are added to (or replace those of) the current environment.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::map<std::string, std::string>& environment = {});

/// Runs `argv` to completion like runProcess and returns its standard output;
/// throws, with its standard error, when it exits with another status than 0.
std::string runChecked(const std::vector<std::string>& argv, const std::string& input = {});

/// A program started in the background; stopped (SIGTERM, then SIGKILL) when destroyed.
class BackgroundProcess {
 public:
  /// Starts `argv` with standard output and error appended to `logFile`.
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& logFile);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  /// The process id.
  pid_t pid() const { return pid_; }
  /// Whether it is still running.
  bool running();
  /// Stops it and waits for it.
  void stop();

 private:
  pid_t pid_ = -1;
};

/// Whether an executable exists at `path` or on PATH.
bool haveProgram(const std::string& name);

/// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

/// Waits until something accepts TCP connections on 127.0.0.1:`port`; false after `timeoutMs`.
bool waitForPort(int port, int timeoutMs);

/// A fresh temporary directory, removed with everything in it when destroyed.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "trel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Reads a whole file; throws when it cannot.
std::string readFile(const std::filesystem::path& path);
/// Writes a whole file (creating or truncating it) with the given mode.
void writeFile(const std::filesystem::path& path, const std::string& content, unsigned mode = 0644);

}  // namespace trel::testing
