#include "daemon/daemon_main.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <openssl/crypto.h>

#include "base/atomic_file.h"
#include "crypto/base64.h"
#include "daemon/agent.h"
#include "pty/file_descriptor.h"
#include "pty/libc.h"
#include "pty/native_pty.h"
#include "terminal/mux_manager.h"

namespace trel {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kExecCttyArgument = "--exec-ctty";

[[noreturn]] void wrongType(const char* key, const char* type) {
  throw std::invalid_argument(std::string("session configuration: \"") + key + "\" must be " + type);
}

// The value of `key`, or nothing when it is absent or null.
const Json* valueOf(const Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> optionalText(const Json& config, const char* key) {
  const Json* value = valueOf(config, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) wrongType(key, "a string");
  return value->get<std::string>();
}

std::string requiredText(const Json& config, const char* key) {
  auto text = optionalText(config, key);
  if (!text) throw std::invalid_argument(std::string("session configuration: \"") + key + "\" is missing");
  return std::move(*text);
}

// A number, a fraction truncated.
int integerOr(const Json& config, const char* key, int fallback) {
  const Json* value = valueOf(config, key);
  if (!value) return fallback;
  if (!value->is_number()) wrongType(key, "a number");
  if (value->is_number_float()) return static_cast<int>(value->get<double>());
  return value->get<int>();
}

// The text form of a JSON value: a string as it is, anything else as JSON.
std::string textForm(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The file-mode mask the daemon was started with, before it made its own private;
// the session's shell gets it back.
mode_t launcherUmask = 022;

}  // namespace

DaemonLog::DaemonLog(std::optional<std::string> path) {
  if (path && !path->empty()) file_.reset(std::fopen(path->c_str(), "ae"));
}

void DaemonLog::line(std::string_view message) {
  if (!file_) return;
  const std::string text = formatIsoLocal(currentTime()) + " " + std::string(message) + "\n";
  std::fwrite(text.data(), 1, text.size(), file_.get());
  std::fflush(file_.get());
}

std::string formatIsoLocal(TimePoint time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto micros = (time - seconds).count();
  const std::time_t clock = system_clock::to_time_t(time_point_cast<system_clock::duration>(seconds));
  std::tm local{};
  ::localtime_r(&clock, &local);
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                             static_cast<int>(micros / 1000));
  if (micros % 1000 != 0) {
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%03d",
                  static_cast<int>(micros % 1000));
  }
  return text;
}

DaemonStartup readSessionConfig(const Json& config) {
  if (!config.is_object()) throw std::invalid_argument("session configuration: not a JSON object");
  DaemonStartup startup;
  MuxServerConfig& server = startup.server;
  server.sessionName = requiredText(config, "sessionName");
  server.storageId = optionalText(config, "storageId");
  server.initiatorId = optionalText(config, "initiatorId");
  server.group = optionalText(config, "group");
  server.socketPath = requiredText(config, "socketPath");
  server.pidPath = requiredText(config, "pidPath");
  server.metaPath = optionalText(config, "metaPath");
  server.shell = requiredText(config, "shell");
  if (const Json* args = valueOf(config, "shellArgs")) {
    if (!args->is_array()) wrongType("shellArgs", "a list of strings");
    for (const auto& arg : *args) {
      if (!arg.is_string()) wrongType("shellArgs", "a list of strings");
      server.shellArgs.push_back(arg.get<std::string>());
    }
  }
  server.workingDirectory = optionalText(config, "workingDirectory");
  if (const Json* environment = valueOf(config, "environment")) {
    if (!environment->is_object()) wrongType("environment", "an object");
    for (const auto& [key, value] : environment->items()) server.environment[key] = textForm(value);
  }
  server.rows = integerOr(config, "rows", 24);
  server.cols = integerOr(config, "cols", 80);
  if (auto key = optionalText(config, "initiatorPublicKey"); key && !key->empty()) {
    server.initiatorPublicKey = base64Decode(*key);
  }
  startup.buildPath = optionalText(config, "buildPath");
  return startup;
}

std::string startLogLine(const MuxServerConfig& config, long pid) {
  return "starting session \"" + config.sessionName + "\" id=" + config.sessionId() +
         " auth=" + (config.initiatorPublicKey ? "true" : "false") + " shell=" + config.shell +
         " cwd=" + config.workingDirectory.value_or("null") + " pid=" + std::to_string(pid);
}

fs::path selfExecutable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return "/proc/self/exe";
  return path;
}

int serverMain(std::span<const std::string> args) {
  const char* logPath = std::getenv("TREL_VARE_LOG");
  DaemonLog log(logPath ? std::optional<std::string>(logPath) : std::nullopt);
  if (args.empty()) {
    log.line("error: missing config path argument");
    return kDaemonExitUsage;
  }
  const fs::path configPath = args.front();
  std::string stage = "reading the session configuration file " + configPath.string();
  try {
    const Json config = Json::parse(readWholeFile(configPath));
    if (!config.is_object()) throw std::invalid_argument("session configuration: not a JSON object");
    // Nobody else may read the session's key or reuse the file once it has been read.
    std::error_code ignored;
    fs::remove(configPath, ignored);
    DaemonStartup startup = readSessionConfig(config);
    const std::string sessionName = startup.server.sessionName;

    stage = "starting session \"" + sessionName + "\"";
    // The server writes the build file once it holds the session (a second daemon
    // of a running session ends without touching any file).
    startup.server.buildPath = startup.buildPath;
    if (startup.buildPath) startup.server.buildId = MuxManager::executableBuildId(selfExecutable());
    startup.server.shellUmask = launcherUmask;
    startup.server.log = [&log](std::string_view message) { log.line(message); };
    log.line(startLogLine(startup.server, static_cast<long>(::getpid())));

    asio::io_context io;
    auto server = MuxServer::create(io.get_executor(), std::move(startup.server));
    std::exception_ptr failure;
    asio::co_spawn(io, server->run(), [&](std::exception_ptr error) { failure = error; });
    io.run();
    if (failure) std::rethrow_exception(failure);

    log.line("background session \"" + sessionName + "\" ended");
    return kDaemonExitOk;
  } catch (const std::exception& e) {
    log.line(std::string("fatal: ") + e.what() + "\n    while " + stage);
    return kDaemonExitFailure;
  }
}

int daemonMain(std::span<const std::string> args) {
  // A reader that goes away (a client, the SSH channel) never ends any mode with SIGPIPE.
  LibC::instance().signal(SIGPIPE, SIG_IGN);
  // The daemon needs only OpenSSL's built-in algorithms; the host's OpenSSL
  // configuration could make this static binary load modules of another build.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  if (!args.empty() && args.front() == kExecCttyArgument) {
    NativePty::execWithControllingTerminal(args.subspan(1));
  }
  // The agent keeps the user's file-mode mask: the daemons it starts hand it on
  // to their shells (its own files get explicit private modes).
  if (!args.empty() && isAgentCommand(args.front())) return agentMain(args.front(), args.subspan(1));
  // Every file the server creates is private to its user; its shell gets the
  // launcher's mask back.
  launcherUmask = ::umask(077);
  return serverMain(args);
}

}  // namespace trel
