/*
 * Answers one command through a MuxManager and turns the outcome into an exit status. agentMain()
 * scans the arguments, settles HOME and the key override, then runs runCommand() as a coroutine on
 * a single-threaded io_context until no work is left. The reply commands end in emit(); attach
 * obtains a session socket and hands it to an AttachBridge, whose two pump coroutines share the
 * socket and the flags that tell when to stop. Error texts go to standard error, which leaves
 * standard output to the marker and what follows it.
 */
#include "daemon/agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/bytes.h"
#include "crypto/base64.h"
#include "daemon/daemon_main.h"
#include "terminal/mux_identity.h"
#include "terminal/mux_manager.h"
#include "terminal/mux_protocol.h"

namespace trel {

namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;
using Socket = asio::local::stream_protocol::socket;
using Descriptor = asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kProgram = "trel-vare";
constexpr std::size_t kBridgeChunk = 64 * 1024;

void writeError(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The marker line and one compact JSON line on standard output.
void emit(const OrderedJson& reply) {
  // dump() without an indent escapes newlines inside strings, so a reply stays on one line.
  const std::string text = std::string(kAgentMarker) + "\n" + reply.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A decimal integer filling the whole text, or nothing.
std::optional<int> parseDecimal(const std::string* text) {
  // A null pointer stands for an option that was not given, so callers can pass the result of
  // value() straight in.
  if (!text || text->empty()) return std::nullopt;
  int value = 0;
  const char* end = text->data() + text->size();
  auto [rest, error] = std::from_chars(text->data(), end, value);
  // "80" gives 80; "80x" stops before the end, "+80" does not start with a digit and a number too
  // large for int is out of range, so these give nothing and the caller's default applies.
  if (error != std::errc() || rest != end) return std::nullopt;
  return value;
}

// The text of a failure as the agent prints it: refusals and other state errors as
// "Bad state: <message>", anything else in its own text form.
std::string errorText(const std::exception& error) {
  if (const auto* state = dynamic_cast<const MuxStateException*>(&error)) {
    return "Bad state: " + state->message();
  }
  return error.what();
}

// Without force, a kill frame (SIGTERM at once when the session refuses it).
asio::awaitable<void> killSession(MuxManager& manager, std::string name, bool force) {
  co_await manager.kill(std::move(name), force ? MuxKillMode::terminate : MuxKillMode::killFrame);
}

// The byte pipe between the process's standard streams and a session socket. It ends
// at the first end or error of either direction; the session only sees its client go.
class AttachBridge : public std::enable_shared_from_this<AttachBridge> {
 public:
  // The mode flags are read here, before the first asynchronous operation makes Asio switch the
  // descriptors to non-blocking mode.
  AttachBridge(asio::any_io_executor executor, Socket socket)
      : executor_(executor),
        socket_(std::move(socket)),
        input_(executor, STDIN_FILENO),
        output_(executor, STDOUT_FILENO),
        finished_(executor, asio::steady_timer::time_point::max()),
        outputDone_(executor, asio::steady_timer::time_point::max()),
        inputFlags_(::fcntl(STDIN_FILENO, F_GETFL)),
        outputFlags_(::fcntl(STDOUT_FILENO, F_GETFL)) {}

  ~AttachBridge() {
    // The standard streams stay open, in the mode they came in (they may be shared
    // with a terminal or the parent).
    input_.release();
    output_.release();
    // Non-blocking mode belongs to the open file description, so without this another process
    // holding the same terminal or pipe could see its reads and writes fail with EAGAIN. A value
    // of -1 means the flags could not be read, and there is nothing to restore.
    if (inputFlags_ != -1) ::fcntl(STDIN_FILENO, F_SETFL, inputFlags_);
    if (outputFlags_ != -1) ::fcntl(STDOUT_FILENO, F_SETFL, outputFlags_);
  }

  // The bridge must be owned by a shared_ptr, or shared_from_this() throws. Each coroutine holds
  // its own reference, so the descriptors outlive operations still pending when run() returns.
  asio::awaitable<int> run() {
    auto self = shared_from_this();
    const std::string marker = std::string(kAgentMarker) + "\n";
    // The marker is written in full before either pump starts, so session bytes cannot get in
    // front of it.
    auto [error, written] = co_await asio::async_write(output_, asio::buffer(marker), kAwaitTuple);
    if (error) {
      finish();
    } else {
      // Set before the pump is spawned, because socketToOutput() clears it when it ends; the
      // reverse order could overwrite that.
      outputRunning_ = true;
      asio::co_spawn(executor_, socketToOutput(), asio::detached);
      asio::co_spawn(executor_, inputToSocket(), asio::detached);
    }
    co_await finished_.async_wait(kAwaitTuple);
    // What was read from the socket goes out first, for a while at most.
    if (outputRunning_) {
      // finish() leaves `output_` alone, so a chunk already read from the socket can still be
      // written. A reader that stops taking data holds this up for two seconds, then the write is
      // cancelled; a pump that ends earlier cancels the timer.
      outputDone_.expires_after(kBridgeCloseTimeout);
      co_await outputDone_.async_wait(kAwaitTuple);
      if (outputRunning_) output_.cancel();
    }
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    co_return 0;
  }

 private:
  // Both pumps call this and only the first call has an effect. Cancelling the input and the
  // socket makes the other pump's pending operation on them fail, which ends its loop.
  void finish() {
    if (ended_) return;
    ended_ = true;
    std::error_code ignored;
    input_.cancel(ignored);
    socket_.cancel(ignored);
    finished_.cancel();
  }

  asio::awaitable<void> socketToOutput() {
    auto self = shared_from_this();
    Bytes buffer(kBridgeChunk);
    while (!ended_) {
      auto [error, count] = co_await socket_.async_read_some(asio::buffer(buffer), kAwaitTuple);
      if (error) break;
      // A read may fill only part of the buffer, so just `count` bytes are passed on; async_write
      // continues until all of them are out or an error occurs.
      auto [writeError, written] =
          co_await asio::async_write(output_, asio::buffer(buffer.data(), count), kAwaitTuple);
      if (writeError) break;
    }
    // Cleared before finish() wakes run(), which then finds no output to wait for when the socket
    // ended first.
    outputRunning_ = false;
    outputDone_.cancel();
    finish();
  }

  asio::awaitable<void> inputToSocket() {
    auto self = shared_from_this();
    Bytes buffer(kBridgeChunk);
    while (!ended_) {
      auto [error, count] = co_await input_.async_read_some(asio::buffer(buffer), kAwaitTuple);
      // The end of standard input arrives as an error as well, so closing it ends the whole bridge
      // and not just this direction.
      if (error) break;
      auto [writeError, written] =
          co_await asio::async_write(socket_, asio::buffer(buffer.data(), count), kAwaitTuple);
      if (writeError) break;
    }
    finish();
  }

  asio::any_io_executor executor_;
  Socket socket_;
  Descriptor input_;
  Descriptor output_;
  // Both timers start at the largest time point and serve as events: cancel() completes the wait
  // that is pending.
  asio::steady_timer finished_;
  asio::steady_timer outputDone_;
  bool ended_ = false;
  bool outputRunning_ = false;
  int inputFlags_;
  int outputFlags_;
};

asio::awaitable<int> attachBridge(MuxManager& manager, std::string name, const AgentArguments& arguments,
                                  const std::string& home) {
  MuxSessionRequest request;
  request.rows = parseDecimal(arguments.value("rows")).value_or(24);
  request.cols = parseDecimal(arguments.value("cols")).value_or(80);
  if (const auto* shell = arguments.value("shell")) {
    request.shell = *shell;
  } else {
    const char* variable = std::getenv("SHELL");
    // An empty SHELL counts as unset.
    request.shell = variable && *variable ? variable : "/bin/sh";
  }
  const auto* cwd = arguments.value("cwd");
  request.workingDirectory = cwd ? *cwd : home;
  request.environment = sessionShellEnvironment();
  // With both flags given, existing-only wins; with neither, the request keeps its default mode.
  if (arguments.hasFlag("existing-only")) {
    request.mode = MuxAttachMode::existingOnly;
  } else if (arguments.hasFlag("create-only")) {
    request.mode = MuxAttachMode::createOnly;
  }

  std::optional<Socket> socket;
  try {
    socket.emplace(co_await manager.attachOrCreateSocket(name, std::move(request)));
  } catch (const std::exception& e) {
    // The marker has not been written yet, so a client can tell a failed attach from a session
    // that ended.
    writeError(std::string(kProgram) + " attach: " + errorText(e));
    co_return kDaemonExitFailure;
  }
  auto bridge = std::make_shared<AttachBridge>(co_await asio::this_coro::executor, std::move(*socket));
  co_return co_await bridge->run();
}

// The reply commands and attach, once the manager exists.
asio::awaitable<int> runCommand(MuxManager& manager, std::string command, const AgentArguments& arguments,
                                std::string home) {
  if (command == "version") {
    OrderedJson reply = OrderedJson::object();
    const auto build = MuxManager::executableBuildId(selfExecutable());
    // Without a build id the key is still present, as a JSON null.
    reply["build"] = build ? OrderedJson(*build) : OrderedJson();
    reply["configVersion"] = kAgentConfigVersion;
    emit(reply);
    co_return kDaemonExitOk;
  }
  if (command == "list") {
    const TimePoint now = currentTime();
    auto sessions = manager.listSessionsSync();
    OrderedJson details = OrderedJson::array();
    std::vector<std::string> names;
    for (auto& session : sessions) {
      // Every duration against the one time taken above.
      session.duration.reset();
      session.idle.reset();
      details.push_back(session.toJson(now));
      names.push_back(session.name);
    }
    const auto initiatorId = manager.effectiveInitiatorId();
    // Without an initiator id, or with an empty one, `sessions` holds the live session ids instead
    // of the names gathered above.
    if (!initiatorId || initiatorId->empty()) names = manager.liveSessionIdsSync();
    // Only the names are sorted; `details` keeps the order of the manager's list, so the two
    // cannot be paired by index.
    std::sort(names.begin(), names.end());
    OrderedJson reply = OrderedJson::object();
    reply["sessions"] = names;
    reply["details"] = std::move(details);
    emit(reply);
    co_return kDaemonExitOk;
  }
  if (arguments.positional.empty()) {
    writeError(std::string(kProgram) + " " + command + ": missing session name");
    co_return kDaemonExitUsage;
  }
  const std::string& name = arguments.positional.front();
  if (command == "status") {
    OrderedJson reply = OrderedJson::object();
    reply["alive"] = manager.isAliveSync(name);
    reply["outdated"] = manager.isOutdatedSync(name);
    reply["storageId"] = manager.storageId(name);
    emit(reply);
    co_return kDaemonExitOk;
  }
  if (command == "kill") {
    // An exception from the kill passes to agentMain(), which prints it to standard error, so no
    // "killed" reply appears.
    co_await killSession(manager, name, arguments.hasFlag("force"));
    emit(OrderedJson{{"killed", true}});
    co_return kDaemonExitOk;
  }
  // Whatever is not handled above ends up as an attach; daemonMain() lets only the commands of
  // isAgentCommand() through.
  co_return co_await attachBridge(manager, name, arguments, home);
}

}  // namespace

AgentArguments AgentArguments::scan(std::span<const std::string> args) {
  static const std::set<std::string, std::less<>> kFlags = {"create-only", "existing-only", "force"};
  AgentArguments result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // For example, "--force -- --old" gives the flag `force` and the session name "--old".
    if (arg == "--") {
      // The end of options: whatever follows is positional, dashes and all.
      result.positional.insert(result.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                               args.end());
      break;
    }
    if (!arg.starts_with("--")) {
      result.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    if (kFlags.contains(name)) {
      result.flags.insert(std::move(name));
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: in "--rows --cols 80", `rows` gets
      // "--cols" and "80" becomes positional.
      result.values[std::move(name)] = args[++i];
    }
  }
  return result;
}

// The pointer leads into `values`, so it is valid only as long as that entry is.
const std::string* AgentArguments::value(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

bool isAgentCommand(std::string_view command) {
  return command == "attach" || command == "list" || command == "status" || command == "kill" ||
         command == "version";
}

int agentMain(std::string_view command, std::span<const std::string> args) {
  const AgentArguments arguments = AgentArguments::scan(args);
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    writeError(std::string(kProgram) + ": HOME is not set");
    return kAgentExitNoHome;
  }
  MuxManagerOptions options;
  // An id given as empty text is still passed on, whereas an empty key below counts as none.
  if (const auto* id = arguments.value("initiator-id")) options.initiatorIdOverride = *id;
  if (const auto* key = arguments.value("initiator-key"); key && !key->empty()) {
    Bytes decoded;
    try {
      decoded = base64Decode(*key);
    } catch (const std::exception& e) {
      writeError(std::string(kProgram) + ": invalid --initiator-key: " + e.what());
      return kDaemonExitUsage;
    }
    if (decoded.size() != 32) {
      writeError(std::string(kProgram) + ": --initiator-key must decode to 32 bytes");
      return kDaemonExitUsage;
    }
    options.initiatorPublicKeyOverride = std::move(decoded);
  }

  asio::io_context io;
  // Declared after `io`, the manager is destroyed before the context it works on. The coroutine
  // takes the manager and `arguments` by reference, so both must stay in scope until io.run()
  // returns.
  MuxManager manager(io.get_executor(), std::string(home) + "/.trel/mux", {selfExecutable().string()},
                     std::move(options));
  int status = kDaemonExitFailure;
  asio::co_spawn(io, runCommand(manager, std::string(command), arguments, home),
                 [&](std::exception_ptr failure, int result) {
                   status = result;
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     writeError(std::string(kProgram) + " " + std::string(command) + ": " + errorText(e));
                   }
                   // After an exception `result` is just a default 0, which would read as success.
                   status = kDaemonExitFailure;
                 });
  io.run();
  return status;
}

}  // namespace trel
