// The session server with real shells on real pseudo-terminals. Each server runs
// on a thread and io_context of its own, as the daemon would in its own process;
// the test bodies are its clients over the session socket.
#include "daemon/mux_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/atomic_file.h"
#include "pty/libc.h"
#include "pty/os_exception.h"
#include "support/async_test.h"
#include "terminal/mux_auth.h"
#include "terminal/mux_connection.h"
#include "terminal/mux_identity.h"
#include "terminal/mux_protocol.h"
#include "terminal/mux_test_support.h"

namespace trel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A private directory for one session's files, removed afterwards.
class SessionDir {
 public:
  SessionDir() {
    std::string pattern = (fs::temp_directory_path() / "mux-server-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~SessionDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  /// The names of the files in the directory.
  std::set<std::string> names() const {
    std::set<std::string> result;
    for (const auto& entry : fs::directory_iterator(path_)) result.insert(entry.path().filename().string());
    return result;
  }

 private:
  fs::path path_;
};

/// A session "work" in `dir` running `shell` with `args`.
MuxServerConfig sessionConfig(const SessionDir& dir, std::string shell, std::vector<std::string> args) {
  MuxServerConfig config;
  config.sessionName = "work";
  config.socketPath = dir.file("work.sock");
  config.pidPath = dir.file("work.pid");
  config.metaPath = dir.file("work.meta");
  config.shell = std::move(shell);
  config.shellArgs = std::move(args);
  config.workingDirectory = dir.file("");
  config.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.file("")}};
  return config;
}

/// `sh -c script`.
MuxServerConfig shellScript(const SessionDir& dir, std::string script) {
  return sessionConfig(dir, "/bin/sh", {"-c", std::move(script)});
}

/// One server on a thread of its own, running until its session ends.
class ServerThread {
 public:
  explicit ServerThread(MuxServerConfig config)
      : server_(MuxServer::create(io_.get_executor(), std::move(config))) {
    asio::co_spawn(io_, server_->run(), [this](std::exception_ptr error) {
      error_ = error;
      finished_.store(true);
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerThread() {
    if (!finished_.load()) io_.stop();  // a failed test leaves its session behind
    thread_.join();
  }

  MuxServer& server() { return *server_; }
  bool finished() const { return finished_.load(); }
  /// What `run` threw, once finished.
  std::string outcome() const {
    if (!error_) return "no error";
    try {
      std::rethrow_exception(error_);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  /// Waits until `run` has finished.
  asio::awaitable<void> waitFinished() {
    co_await waitUntil([this] { return finished(); }, "the server to finish");
  }

 private:
  asio::io_context io_;
  std::shared_ptr<MuxServer> server_;
  std::atomic<bool> finished_{false};
  std::exception_ptr error_;
  std::thread thread_;
};

/// Connects to the session socket, trying again until the server listens.
asio::awaitable<Socket> connectTo(std::string path) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  const auto giveUp = std::chrono::steady_clock::now() + 1min;
  for (;;) {
    Socket socket(executor);
    auto [error] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), kAwaitTuple);
    if (!error) co_return socket;
    if (std::chrono::steady_clock::now() > giveUp)
      throw std::runtime_error("cannot connect: " + error.message());
    pause.expires_after(10ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

/// A client speaking raw frames.
class RawClient {
 public:
  explicit RawClient(Socket socket) : socket_(std::move(socket)) {}

  static asio::awaitable<std::unique_ptr<RawClient>> connect(std::string path) {
    co_return std::make_unique<RawClient>(co_await connectTo(std::move(path)));
  }

  Socket& socket() { return socket_; }

  /// The next frame, or nothing once the daemon closed the connection.
  asio::awaitable<std::optional<MuxFrame>> next() {
    for (;;) {
      if (auto frame = decoder_.next()) co_return frame;
      Bytes buffer(65536);
      auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer), kAwaitTuple);
      if (error) co_return std::nullopt;
      bytesRead_ += n;
      decoder_.append(ByteView(buffer.data(), n));
    }
  }

  asio::awaitable<void> send(ByteView frame) { co_await writeAll(socket_, frame); }
  asio::awaitable<void> input(std::string text) {
    co_await send(MuxFrame::encode(MuxFrame::kInput, asBytes(text)));
  }

  /// Reads output frames until `needle` appears after what earlier waits consumed;
  /// gives the output from the start of the wait's search to the end of the match.
  asio::awaitable<std::string> waitFor(std::string needle) {
    for (;;) {
      if (auto at = output_.find(needle, consumed_); at != std::string::npos) {
        std::string seen = output_.substr(consumed_, at + needle.size() - consumed_);
        consumed_ = at + needle.size();
        co_return seen;
      }
      auto frame = co_await next();
      if (!frame) throw std::runtime_error("connection ended while waiting for \"" + needle + "\"");
      take(*frame);
    }
  }

  /// Reads until the exit frame and gives its code; throws when the stream ends without one.
  asio::awaitable<std::uint32_t> waitForExit() {
    while (!exitCode_) {
      auto frame = co_await next();
      if (!frame) throw std::runtime_error("connection ended without an exit frame");
      take(*frame);
    }
    co_return *exitCode_;
  }

  /// Reads until the daemon closes the connection; gives the frame types seen.
  asio::awaitable<std::string> readToEnd() {
    std::string types;
    while (auto frame = co_await next()) {
      types += static_cast<char>(frame->type);
      take(*frame);
    }
    co_return types;
  }

  const std::string& output() const { return output_; }
  /// The types of the frames taken so far, in order.
  const std::string& frameTypes() const { return frameTypes_; }
  std::size_t bytesRead() const { return bytesRead_; }
  std::optional<std::uint32_t> exitCode() const { return exitCode_; }

 private:
  void take(const MuxFrame& frame) {
    frameTypes_ += static_cast<char>(frame.type);
    if (frame.type == MuxFrame::kOutput) output_ += toText(frame.payload);
    if (frame.type == MuxFrame::kExit && frame.payload.size() == 4) {
      exitCode_ = std::uint32_t{frame.payload[0]} << 24 | frame.payload[1] << 16 | frame.payload[2] << 8 |
                  frame.payload[3];
    }
  }

  Socket socket_;
  MuxFrameDecoder decoder_;
  std::string output_;
  std::string frameTypes_;
  std::size_t consumed_ = 0;
  std::size_t bytesRead_ = 0;
  std::optional<std::uint32_t> exitCode_;
};

/// The meta file, or nothing while it does not exist or cannot be parsed.
std::optional<nlohmann::ordered_json> readMeta(const std::string& path) {
  try {
    auto text = readFileIfExists(path);
    if (!text) return std::nullopt;
    return nlohmann::ordered_json::parse(*text);
  } catch (...) {
    return std::nullopt;
  }
}

/// Waits until the meta file counts `count` attached clients.
asio::awaitable<void> waitForAttached(const std::string& metaPath, int count) {
  co_await waitUntil(
      [&] {
        auto meta = readMeta(metaPath);
        return meta && (*meta)["attachedClients"] == count;
      },
      "attachedClients " + std::to_string(count));
}

/// Sends SIGTERM to a shell that wrote its pid to "shell.pid" in the session directory.
asio::awaitable<void> terminateShell(const SessionDir& dir) {
  const std::string pidFile = dir.file("shell.pid");
  co_await waitUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }, "the shell's pid");
  ::kill(std::stoi(readWholeFile(pidFile)), SIGTERM);
}

Bytes header(std::uint8_t type, std::uint32_t length) {
  return {type, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

/// A window-size frame of three bytes (40 rows and half a column count).
Bytes shortWinsizeFrame() {
  return concat(header(MuxFrame::kWinsize, 3), Bytes{0, 40, 0});
}

// ---------------------------------------------------------------------------

/// Ends the session from `client` with `exit code`, checks the exit frame's code and
/// waits until the server has finished.
asio::awaitable<void> exitShell(RawClient& client, ServerThread& run, int code) {
  co_await client.input("exit " + std::to_string(code) + "\n");
  EXPECT_EQ(co_await client.waitForExit(), static_cast<std::uint32_t>(code));
  co_await run.waitFinished();
}

TEST(MuxServerSession, AttachDetachReattachWithReplayThenExit) {
  SessionDir dir;
  { std::ofstream(dir.file("work.log")) << "log\n"; }
  auto config = sessionConfig(dir, "/bin/sh", {});
  config.buildPath = dir.file("work.build");
  config.buildId = "build-one";
  config.shellUmask = 027;  // the launcher's; the daemon's own is stricter
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto first = co_await RawClient::connect(config.socketPath);
    co_await first->input("echo one-$((1+1)) mask-$(umask)\n");
    co_await first->waitFor("one-2 mask-0027");
    EXPECT_EQ(readWholeFile(*config.buildPath), "build-one");
    co_await waitForAttached(*config.metaPath, 1);

    auto meta = *readMeta(*config.metaPath);
    std::vector<std::string> keys;
    for (const auto& item : meta.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, texts("sessionName", "storageId", "startedAt", "lastActivityAt", "attachedClients"));
    EXPECT_EQ(meta["sessionName"], "work");
    EXPECT_EQ(meta["storageId"], "work");
    EXPECT_EQ(readWholeFile(config.pidPath), std::to_string(::getpid()));

    // Detaching leaves the session running; the next client sees the screen again.
    first->socket().close();
    co_await waitForAttached(*config.metaPath, 0);
    auto second = co_await RawClient::connect(config.socketPath);
    auto replay = co_await second->next();
    CO_ASSERT_TRUE(replay.has_value());
    EXPECT_EQ(replay->type, MuxFrame::kOutput);
    EXPECT_NE(toText(replay->payload).find("one-2"), std::string::npos);

    co_await second->input("exit 7\n");
    EXPECT_EQ(co_await second->waitForExit(), 7u);
    EXPECT_EQ(co_await second->readToEnd(), "");
    co_await run.waitFinished();
  });
  EXPECT_EQ(run.outcome(), "no error");
  EXPECT_EQ(dir.names(), std::set<std::string>{"work.log"});
}

TEST(MuxServerSession, ANewClientFirstGetsTheLast256KiBOfOutput) {
  SessionDir dir;
  auto config = shellScript(dir, "seq 1 70000; echo DONE; exec cat");
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto first = co_await RawClient::connect(config.socketPath);
    co_await first->waitFor("DONE\r\n");
    const std::string all = first->output();
    CO_ASSERT_TRUE(all.size() >= MuxServerConfig::kMaxReplayBytes);

    auto second = co_await RawClient::connect(config.socketPath);
    auto replay = co_await second->next();
    CO_ASSERT_TRUE(replay.has_value());
    EXPECT_EQ(replay->type, MuxFrame::kOutput);
    EXPECT_EQ(replay->payload.size(), MuxServerConfig::kMaxReplayBytes);
    EXPECT_TRUE(toText(replay->payload) == all.substr(all.size() - MuxServerConfig::kMaxReplayBytes));

    co_await second->send(MuxFrame::encode(MuxFrame::kKill, {}));
    EXPECT_EQ(co_await first->waitForExit(), 129u);
    EXPECT_EQ(co_await second->waitForExit(), 129u);
    co_await run.waitFinished();
  });
}

TEST(MuxServerSession, TheReplayKeepsExactly256KiBWholeAndTrimsOnlyAbove) {
  for (const std::size_t total : {MuxServerConfig::kMaxReplayBytes, MuxServerConfig::kMaxReplayBytes + 1}) {
    SCOPED_TRACE(total);
    SessionDir dir;
    // Once a line comes through the pipe "go": `total` bytes of output, "A", x's, "END".
    const std::string go = dir.file("go");
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    auto config = shellScript(dir, "read line < " + go + "; printf A; head -c " + std::to_string(total - 4) +
                                       " /dev/zero | tr '\\000' x; printf END; exec cat");
    ServerThread run(config);
    runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
      // The first client sees all of it.
      auto first = co_await RawClient::connect(config.socketPath);
      co_await waitForAttached(*config.metaPath, 1);
      std::ofstream(go) << "go\n";
      co_await first->waitFor("END");
      const std::string all = first->output();
      CO_ASSERT_TRUE(all.size() == total);

      auto second = co_await RawClient::connect(config.socketPath);
      auto replay = co_await second->next();
      CO_ASSERT_TRUE(replay.has_value());
      EXPECT_EQ(replay->type, MuxFrame::kOutput);
      EXPECT_EQ(replay->payload.size(), MuxServerConfig::kMaxReplayBytes);
      EXPECT_TRUE(toText(replay->payload) == all.substr(total - MuxServerConfig::kMaxReplayBytes));

      co_await second->send(MuxFrame::encode(MuxFrame::kKill, {}));
      EXPECT_EQ(co_await first->waitForExit(), 129u);
      EXPECT_EQ(co_await second->waitForExit(), 129u);
      co_await run.waitFinished();
    });
  }
}

TEST(MuxServerSession, TwoClientsShareInputOutputAndWindowSize) {
  SessionDir dir;
  auto config = sessionConfig(dir, "/bin/bash", {"--norc", "--noprofile", "-i"});
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto a = co_await RawClient::connect(config.socketPath);
    auto b = co_await RawClient::connect(config.socketPath);
    co_await waitForAttached(*config.metaPath, 2);

    co_await a->input("stty size; echo size-$((0+1))\n");
    EXPECT_NE((co_await a->waitFor("size-1")).find("24 80\r\n"), std::string::npos);
    EXPECT_NE((co_await b->waitFor("size-1")).find("24 80\r\n"), std::string::npos);

    co_await b->send(MuxFrame::encodeWinsize(30, 100));
    co_await b->input("stty size; echo size-$((1+1))\n");
    EXPECT_NE((co_await a->waitFor("size-2")).find("30 100\r\n"), std::string::npos);
    EXPECT_NE((co_await b->waitFor("size-2")).find("30 100\r\n"), std::string::npos);

    // A window size of three bytes changes nothing.
    co_await a->send(shortWinsizeFrame());
    co_await a->input("stty size; echo size-$((2+1))\n");
    EXPECT_NE((co_await a->waitFor("size-3")).find("30 100\r\n"), std::string::npos);

    co_await a->input("exit 0\n");
    EXPECT_EQ(co_await a->waitForExit(), 0u);
    EXPECT_EQ(co_await b->waitForExit(), 0u);
    co_await run.waitFinished();
  });
}

// How the shell ends decides the code in the exit frame; every way removes the
// session's files.
struct ExitCase {
  const char* name;
  const char* script;  // prints "ready" once it may be ended
  const char* action;  // input line to send; empty: send a kill frame; none: nothing
  std::uint32_t code;
  const char* logged = nullptr;  // part of a line the server logs, if any
};

// Names the case in test listings (instead of the struct's bytes, which change between runs).
void PrintTo(const ExitCase& exitCase, std::ostream* out) {
  *out << exitCase.name;
}

class MuxServerExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(MuxServerExit, TheExitFrameCarriesTheShellsCode) {
  const ExitCase& exitCase = GetParam();
  SessionDir dir;
  auto config = shellScript(dir, exitCase.script);
  config.killGracePeriod = 200ms;
  std::vector<std::string> log;  // written on the server's thread until it finished
  config.log = [&log](std::string_view line) { log.emplace_back(line); };
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(config.socketPath);
    co_await client->waitFor("ready");
    if (exitCase.action == nullptr) {
      // the shell ends the session by itself
    } else if (*exitCase.action != '\0') {
      co_await client->input(std::string(exitCase.action) + "\n");
    } else {
      co_await client->send(MuxFrame::encode(MuxFrame::kKill, {}));
    }
    EXPECT_EQ(co_await client->waitForExit(), exitCase.code);
    co_await run.waitFinished();
  });
  EXPECT_EQ(run.outcome(), "no error");
  EXPECT_EQ(dir.names(), std::set<std::string>{});
  if (exitCase.logged) {
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto& line) {
      return line.find(exitCase.logged) != std::string::npos;
    })) << ::testing::PrintToString(log);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, MuxServerExit,
    ::testing::Values(ExitCase{"Status", "echo ready; read line; eval \"$line\"", "exit 3", 3},
                      ExitCase{"Signal", "echo ready; read line; eval \"$line\"", "kill -TERM $$", 143},
                      ExitCase{"KillFrameHangsUp", "echo ready; read line", "", 129},
                      // The shell ignores SIGHUP: SIGKILL follows after the grace period.
                      ExitCase{"KillFrameEscalates", "trap '' HUP; echo ready; exec sleep 1000", "", 137},
                      // The terminal's output ends while the shell still runs: no code can be
                      // collected, and none that reads as a clean exit is made up.
                      ExitCase{"Uncollected", "echo ready; exec sleep 1000 </dev/null >/dev/null 2>&1",
                               nullptr, MuxServerConfig::kUnknownExitCode,
                               "exit code could not be collected"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MuxServerSession, AShellThatExitsWhileABackgroundJobHoldsTheTerminalEndsTheSession) {
  SessionDir dir;
  // The job ignores the hangup that the shell's end sends to it, and keeps the terminal open.
  auto config = shellScript(dir, "(trap '' HUP; exec sleep 1000) & echo job=$! ready; read line; exit 3");
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(config.socketPath);
    const std::string seen = co_await client->waitFor("ready");
    const pid_t job = std::stoi(seen.substr(seen.find("job=") + 4));
    co_await client->input("\n");
    const std::uint32_t code = co_await client->waitForExit();
    ::kill(job, SIGKILL);
    EXPECT_EQ(code, 3u);
    co_await run.waitFinished();
  });
  EXPECT_EQ(dir.names(), std::set<std::string>{});
}

// Every read of the terminal is interrupted once before it succeeds.
ssize_t interruptedRead(int fd, void* buffer, size_t count) {
  static std::atomic<bool> interruptNext{true};
  if (interruptNext.exchange(!interruptNext.load())) {
    errno = EINTR;
    return -1;
  }
  return ::read(fd, buffer, count);
}

TEST(MuxServerSession, AnInterruptedReadDoesNotEndTheSession) {
  ScopedLibCEntry interrupt(&LibC::read, interruptedRead);
  SessionDir dir;
  auto config = sessionConfig(dir, "/bin/sh", {});
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(config.socketPath);
    co_await client->input("echo r-$((6*7))\n");
    co_await client->waitFor("r-42");
    co_await exitShell(*client, run, 4);
  });
}

TEST(MuxServerSession, InputTheShellDoesNotReadNeverBlocksTheDaemon) {
  SessionDir dir;
  auto config = shellScript(dir, "echo ready; exec sleep 1000");
  ServerThread run(config);
  runAsync([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto typist = co_await RawClient::connect(config.socketPath);
    co_await typist->waitFor("ready");
    // Far more than the terminal takes: the daemon queues what it can and then
    // stops reading this client; the write below never finishes.
    asio::co_spawn(
        executor,
        [&typist]() -> asio::awaitable<void> {
          const Bytes chunk = MuxFrame::encode(MuxFrame::kInput, Bytes(65536, 'x'));
          for (int i = 0; i < 64; ++i) {
            auto [error, n] = co_await asio::async_write(typist->socket(), asio::buffer(chunk), kAwaitTuple);
            if (error) co_return;
          }
        },
        asio::detached);
    auto other = co_await RawClient::connect(config.socketPath);
    co_await other->waitFor("ready");
    co_await waitForAttached(*config.metaPath, 2);
    co_await other->send(MuxFrame::encode(MuxFrame::kKill, {}));
    EXPECT_EQ(co_await other->waitForExit(), 129u);
    co_await run.waitFinished();
    typist->socket().close();
  });
}

// ---------------------------------------------------------------------------
// Authentication

/// Reads the challenge of a connection that must authenticate.
asio::awaitable<MuxAuthChallenge> readChallenge(RawClient& client) {
  auto frame = co_await client.next();
  if (!frame || frame->type != MuxFrame::kAuthChallenge) throw std::runtime_error("no challenge");
  co_return MuxFrame::decodeAuthChallenge(frame->payload);
}

/// An authResponse for `challenge` claiming `claimedKey`, signed by `signer`.
Bytes authResponse(const MuxAuthChallenge& challenge, const Ed25519KeyPair& claimedKey,
                   const Ed25519KeyPair& signer, const Bytes& clientNonce = MuxAuth::randomNonce()) {
  const auto signature = signer.signRaw(MuxAuth::clientTranscript(
      clientNonce, challenge.serverNonce, challenge.sessionPublicKey, challenge.storageId));
  return MuxFrame::encodeAuthResponse(clientNonce, ByteView(claimedKey.publicKeyBytes()),
                                      ByteView(signature));
}

/// The reason of the authFail that ends the connection.
asio::awaitable<std::string> rejection(RawClient& client) {
  auto frame = co_await client.next();
  if (!frame) co_return "connection closed without authFail";
  if (frame->type != MuxFrame::kAuthFail) co_return "frame " + std::string(1, static_cast<char>(frame->type));
  const std::string reason = MuxFrame::decodeAuthFail(frame->payload);
  if (co_await client.next()) co_return reason + ", then more frames";
  co_return reason;
}

Bytes publicKeyOf(const Ed25519KeyPair& keyPair) {
  return Bytes(keyPair.publicKeyBytes().begin(), keyPair.publicKeyBytes().end());
}

struct RejectCase {
  const char* name;
  /// What the client sends after the challenge (given the initiator and a stranger).
  Bytes (*bytes)(const MuxAuthChallenge&, const Ed25519KeyPair& initiator, const Ed25519KeyPair& stranger);
  const char* reason;
};

const RejectCase kRejectCases[] = {
    {"another initiator key",
     [](const MuxAuthChallenge& c, const Ed25519KeyPair&, const Ed25519KeyPair& stranger) {
       return authResponse(c, stranger, stranger);
     },
     "initiator key mismatch"},
    {"a signature by another key",
     [](const MuxAuthChallenge& c, const Ed25519KeyPair& initiator, const Ed25519KeyPair& stranger) {
       return authResponse(c, initiator, stranger);
     },
     "invalid initiator signature"},
    {"input first",
     [](const MuxAuthChallenge&, const Ed25519KeyPair&, const Ed25519KeyPair&) {
       return MuxFrame::encode(MuxFrame::kInput, asBytes("id\r"));
     },
     "authentication required"},
    {"127-byte response",
     [](const MuxAuthChallenge&, const Ed25519KeyPair&, const Ed25519KeyPair&) {
       return MuxFrame::encode(MuxFrame::kAuthResponse, Bytes(127, 1));
     },
     "malformed auth response"},
    {"129-byte response",
     [](const MuxAuthChallenge&, const Ed25519KeyPair&, const Ed25519KeyPair&) {
       return MuxFrame::encode(MuxFrame::kAuthResponse, Bytes(129, 1));
     },
     "malformed auth response"},
    // Only a header: refused at once, without waiting for (or buffering) the payload.
    {"a response header announcing 1 MB",
     [](const MuxAuthChallenge&, const Ed25519KeyPair&, const Ed25519KeyPair&) {
       return header(MuxFrame::kAuthResponse, 1000000);
     },
     "malformed auth response"},
    {"an input header announcing 4 GB",
     [](const MuxAuthChallenge&, const Ed25519KeyPair&, const Ed25519KeyPair&) {
       return header(MuxFrame::kInput, 0xFFFFFFFF);
     },
     "authentication required"},
};

TEST(MuxServerAuth, TheInitiatorGetsInAndEveryBadHandshakeIsRefusedWithItsReason) {
  SessionDir dir;
  const auto initiator = keyPairFromByte(7);
  const auto stranger = keyPairFromByte(9);
  auto config = shellScript(dir, "echo ready; read line; eval \"$line\"");
  config.storageId = "scoped-work-id";
  config.initiatorPublicKey = publicKeyOf(initiator);
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    for (const RejectCase& rejectCase : kRejectCases) {
      SCOPED_TRACE(rejectCase.name);
      auto client = co_await RawClient::connect(config.socketPath);
      const MuxAuthChallenge challenge = co_await readChallenge(*client);
      EXPECT_EQ(challenge.storageId, "scoped-work-id");
      co_await client->send(rejectCase.bytes(challenge, initiator, stranger));
      EXPECT_EQ(co_await rejection(*client), rejectCase.reason);
    }
    EXPECT_EQ((*readMeta(*config.metaPath))["attachedClients"], 0);

    // The initiator gets in and sees the shell's output, which is then in the replay.
    auto watcher = co_await RawClient::connect(config.socketPath);
    co_await watcher->send(authResponse(co_await readChallenge(*watcher), initiator, initiator));
    co_await watcher->waitFor("ready\r\n");

    // The initiator's handshake, followed in the same chunk by input.
    auto client = co_await RawClient::connect(config.socketPath);
    const MuxAuthChallenge challenge = co_await readChallenge(*client);
    const Bytes clientNonce = MuxAuth::randomNonce();
    co_await client->send(concat(authResponse(challenge, initiator, initiator, clientNonce),
                                 MuxFrame::encode(MuxFrame::kInput, asBytes("exit 6\n"))));
    auto ok = co_await client->next();
    CO_ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->type, MuxFrame::kAuthOk);
    EXPECT_TRUE(MuxAuth::verifySignature(challenge.sessionPublicKey,
                                         MuxAuth::serverTranscript(clientNonce, publicKeyOf(initiator),
                                                                   challenge.serverNonce, "scoped-work-id"),
                                         ok->payload));
    // The replay comes before anything the input caused.
    auto replay = co_await client->next();
    CO_ASSERT_TRUE(replay.has_value());
    EXPECT_EQ(replay->type, MuxFrame::kOutput);
    EXPECT_EQ(toText(replay->payload), "ready\r\n");
    EXPECT_EQ(co_await client->waitForExit(), 6u);
    EXPECT_EQ(co_await watcher->waitForExit(), 6u);
    co_await run.waitFinished();
  });
}

TEST(MuxServerAuth, TheSessionConnectionAuthenticatesAndPinsTheSessionKey) {
  SessionDir dir;
  const auto initiator = keyPairFromByte(3);
  auto config = shellScript(dir, "read line; eval \"$line\"");
  config.storageId = "scoped-work-id";
  config.initiatorPublicKey = publicKeyOf(initiator);
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto connection = co_await MuxConnection::authenticateSocket(
        co_await connectTo(config.socketPath), std::nullopt, "scoped-work-id", MuxInitiator(initiator));
    CO_ASSERT_TRUE(connection->sessionPublicKey().has_value());
    co_await waitForAttached(*config.metaPath, 1);
    // A second attach must meet the same session key.
    auto again = co_await MuxConnection::authenticateSocket(co_await connectTo(config.socketPath),
                                                            connection->sessionPublicKey(), "scoped-work-id",
                                                            MuxInitiator(initiator));
    co_await waitForAttached(*config.metaPath, 2);
    again->sendInput(asBytes("exit 9\n"));
    EXPECT_EQ(co_await connection->exitCode().wait(), 9u);
    EXPECT_EQ(co_await again->exitCode().wait(), 9u);
    co_await run.waitFinished();
  });
}

TEST(MuxServerAuth, ASilentClientIsRefusedAfterTheTimeOutAndTheSessionGoesOn) {
  SessionDir dir;
  auto config = shellScript(dir, "echo $$ > shell.pid; exec sleep 1000");
  config.initiatorPublicKey = publicKeyOf(keyPairFromByte(5));
  config.authTimeout = 200ms;
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto silent = co_await RawClient::connect(config.socketPath);
    co_await readChallenge(*silent);
    EXPECT_EQ(co_await rejection(*silent), "authentication timed out");

    // The session still serves: the next client is challenged.
    auto next = co_await RawClient::connect(config.socketPath);
    co_await readChallenge(*next);
    EXPECT_FALSE(run.finished());
    co_await terminateShell(dir);
    co_await run.waitFinished();
  });
}

TEST(MuxServerAuth, OnlyTheSessionsUserMayConnectAndTheSocketIsPrivate) {
  SessionDir dir;
  // It prints at once, so that a client let in would see output rather than an authFail.
  auto config = shellScript(dir, "echo started; echo $$ > shell.pid; exec sleep 1000");
  config.allowedPeerUid = ::geteuid() + 1;  // the test connects as someone else
  const mode_t previousMask = ::umask(0);
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(config.socketPath);
    ::umask(previousMask);
    struct stat info {};
    CO_ASSERT_TRUE(::stat(config.socketPath.c_str(), &info) == 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Without an initiator key there is no handshake to fail: the peer's user decides.
    EXPECT_EQ(co_await rejection(*client), MuxServer::kReasonWrongUser);
    EXPECT_EQ((*readMeta(*config.metaPath))["attachedClients"], 0);

    co_await terminateShell(dir);
    co_await run.waitFinished();
  });
  ::umask(previousMask);
}

// Without an initiator key there is no handshake: an authResponse is just a frame
// the session ignores.
TEST(MuxServerAuth, WithoutAnInitiatorKeyAnAuthResponseIsIgnored) {
  SessionDir dir;
  auto config = sessionConfig(dir, "/bin/sh", {});
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(config.socketPath);
    co_await client->send(concat(MuxFrame::encode(MuxFrame::kAuthResponse, Bytes(128, 1)),
                                 MuxFrame::encode(MuxFrame::kInput, asBytes("echo served-$((2+3))\n"))));
    co_await client->waitFor("served-5");
    co_await waitForAttached(*config.metaPath, 1);
    co_await exitShell(*client, run, 2);
    EXPECT_EQ(client->frameTypes().find(static_cast<char>(MuxFrame::kAuthFail)), std::string::npos)
        << client->frameTypes();
  });
  EXPECT_EQ(run.outcome(), "no error");
}

TEST(MuxServerAuth, AFrameAboveTheCapEndsOnlyThatClient) {
  SessionDir dir;
  auto config = sessionConfig(dir, "/bin/sh", {});
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto greedy = co_await RawClient::connect(config.socketPath);
    auto other = co_await RawClient::connect(config.socketPath);
    co_await waitForAttached(*config.metaPath, 2);
    co_await greedy->send(header(MuxFrame::kInput, MuxServerConfig::kMaxClientFramePayload + 1));
    co_await greedy->readToEnd();
    co_await waitForAttached(*config.metaPath, 1);
    co_await other->input("echo still-$((2*3))\n");
    co_await other->waitFor("still-6");
    co_await exitShell(*other, run, 1);
  });
}

// ---------------------------------------------------------------------------
// Slow clients

/// Gives a socket the smallest receive buffer, so that it fills at once.
void shrinkReceiveBuffer(Socket& socket) {
  int size = 1;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

/// Reads everything from `client` in the background until its exit frame.
void readInBackground(asio::any_io_executor executor, RawClient& client) {
  asio::co_spawn(
      executor,
      [&client]() -> asio::awaitable<void> {
        try {
          co_await client.waitForExit();
        } catch (...) {
        }
      },
      asio::detached);
}

// A client that stops reading while another keeps up is dropped as soon as it is over
// its cap (long before the stall time-out), so the healthy client's output never stops.
TEST(MuxServerSlowClient, IsDroppedAtOnceWhileAnotherKeepsUpWithoutGrowingMemory) {
  SessionDir dir;
  auto config = shellScript(dir, "exec yes 0123456789abcdefghijklmnopqrstuvwxyz");
  config.stallTimeout = 10min;
  ServerThread run(config);
  runAsync([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto slow = co_await RawClient::connect(config.socketPath);
    shrinkReceiveBuffer(slow->socket());
    auto fast = co_await RawClient::connect(config.socketPath);
    readInBackground(executor, *fast);
    co_await waitForAttached(*config.metaPath, 2);
    // A client that vanishes while output flows to it costs nothing but itself.
    {
      auto quitter = co_await RawClient::connect(config.socketPath);
      co_await waitForAttached(*config.metaPath, 3);
      quitter->socket().close();
    }
    co_await waitForAttached(*config.metaPath, 2);
    // The slow client takes nothing: it is dropped, and the output flows on.
    co_await waitForAttached(*config.metaPath, 1);
    const std::size_t before = fast->bytesRead();
    co_await waitUntil([&] { return fast->bytesRead() > before + 8 * 1024 * 1024; }, "output after the drop");
    EXPECT_LT(run.server().outputQueueHighWater(), MuxServerConfig::kClientOutputCap + 512 * 1024);

    co_await fast->send(MuxFrame::encode(MuxFrame::kKill, {}));
    co_await waitUntil([&] { return fast->exitCode().has_value(); }, "the exit frame");
    EXPECT_EQ(*fast->exitCode(), 129u);
    co_await run.waitFinished();
    // Dropped before the end, the slow client never got the exit frame.
    EXPECT_EQ((co_await slow->readToEnd()).find('x'), std::string::npos);
  });
}

TEST(MuxServerSlowClient, GetsALargeOutputWholeAndInOrder) {
  SessionDir dir;
  // About 2.3 MB after the terminal's line ends: more than the client's queue holds.
  constexpr int kLines = 300000;
  auto config = shellScript(dir, "stty -echo; echo READY; head -c 1 >/dev/null; seq 1 " +
                                     std::to_string(kLines) + "; echo DONE; exec cat");
  config.stallTimeout = 10min;
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(config.socketPath);
    co_await client->waitFor("READY\r\n");
    co_await client->input("\n");
    // The client reads nothing until its queue is full: the writes it then takes end
    // inside frames and headers.
    co_await waitUntil(
        [&] { return run.server().outputQueueHighWater() >= MuxServerConfig::kClientOutputCap; },
        "the client's queue to fill");
    const std::string output = co_await client->waitFor("DONE\r\n");
    std::string expected;
    for (int line = 1; line <= kLines; ++line) expected += std::to_string(line) + "\r\n";
    expected += "DONE\r\n";
    EXPECT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected);  // not printed whole when it fails

    co_await client->send(MuxFrame::encode(MuxFrame::kKill, {}));
    EXPECT_EQ(co_await client->waitForExit(), 129u);
    co_await run.waitFinished();
  });
}

// A lone client that stops reading holds the shell back, as a real terminal would,
// without the queue growing past its cap; it does not hold the end of the session.
TEST(MuxServerSlowClient, AloneHoldsTheShellBackButNotTheEndOfTheSession) {
  SessionDir dir;
  auto config = shellScript(dir, "exec yes 0123456789abcdefghijklmnopqrstuvwxyz");
  config.stallTimeout = 10min;  // only the end's own limit lets go of the slow client
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto slow = co_await RawClient::connect(config.socketPath);
    shrinkReceiveBuffer(slow->socket());
    co_await waitForAttached(*config.metaPath, 1);
    co_await waitUntil(
        [&] { return run.server().outputQueueHighWater() >= MuxServerConfig::kClientOutputCap; },
        "the slow client's queue to fill");
    // Still attached: nobody else keeps up.
    EXPECT_EQ((*readMeta(*config.metaPath))["attachedClients"], 1);
    co_await slow->send(MuxFrame::encode(MuxFrame::kKill, {}));
    co_await run.waitFinished();
    EXPECT_LT(run.server().outputQueueHighWater(), MuxServerConfig::kClientOutputCap + 512 * 1024);
    EXPECT_EQ(dir.names(), std::set<std::string>{});
  });
}

// ---------------------------------------------------------------------------
// The meta file

// A meta file that cannot be written is reported once and written again with the next
// change; temporary files of writes cut short are removed.
TEST(MuxServerMeta, AFailedWriteIsLoggedOnceAndTriedAgainWithTheNextChange) {
  SessionDir dir;
  auto config = sessionConfig(dir, "/bin/sh", {});
  // A directory in the meta file's place makes every write fail (even for root).
  fs::create_directory(*config.metaPath);
  { std::ofstream(dir.file(".work.meta.tmp-Ab12Cd")) << "cut short"; }
  std::vector<std::string> log;
  std::mutex logMutex;
  config.log = [&](std::string_view line) {
    std::lock_guard lock(logMutex);
    log.emplace_back(line);
  };
  auto logged = [&] {
    std::lock_guard lock(logMutex);
    return log;
  };
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 2; ++i) {
      clients.push_back(co_await RawClient::connect(config.socketPath));
      co_await clients.back()->input("echo attached-$((" + std::to_string(i) + "+10))\n");
      co_await clients.back()->waitFor("attached-" + std::to_string(i + 10));
    }
    EXPECT_FALSE(fs::exists(dir.file(".work.meta.tmp-Ab12Cd")));
    co_await waitUntil([&] { return !logged().empty(); }, "the failure in the log");

    fs::remove(*config.metaPath);
    clients.push_back(co_await RawClient::connect(config.socketPath));
    co_await waitForAttached(*config.metaPath, 3);
    // The writes go out in order: every failed one has been reported before this one.
    co_await waitUntil([&] { return logged().size() >= 2; }, "the recovery in the log");
    const auto lines = logged();
    EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines.front().find("cannot write the meta file"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("written again"), std::string::npos) << lines.back();
    co_await exitShell(*clients.front(), run, 0);
  });
  EXPECT_EQ(dir.names(), std::set<std::string>{});
}

// ---------------------------------------------------------------------------
// Set-up

TEST(MuxServerSetUp, ASecondDaemonForTheSameSessionLeavesItAlone) {
  SessionDir dir;
  auto config = shellScript(dir, "echo ready; read line; eval \"$line\"");
  config.buildPath = dir.file("work.build");
  config.buildId = "build-one";
  ServerThread run(config);
  runAsync([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(config.socketPath);
    co_await client->waitFor("ready");
    {
      auto other = config;
      other.buildId = "build-two";
      ServerThread second(other);
      co_await second.waitFinished();
      EXPECT_NE(second.outcome().find("is locked by another daemon"), std::string::npos) << second.outcome();
    }
    EXPECT_TRUE(fs::exists(config.socketPath));
    EXPECT_EQ(readWholeFile(config.pidPath), std::to_string(::getpid()));
    EXPECT_EQ(readWholeFile(*config.buildPath), "build-one");
    co_await exitShell(*client, run, 0);
  });
}

TEST(MuxServerSetUp, FailuresEndRunWithTheirError) {
  SessionDir dir;
  auto badKey = shellScript(dir, "exit 0");
  badKey.initiatorPublicKey = Bytes(31, 1);
  auto noShell = sessionConfig(dir, dir.file("no-such-shell"), {});
  struct Case {
    MuxServerConfig config;
    std::string error;
  };
  for (const auto& [config, error] : {Case{badKey, "initiatorPublicKey must be 32 bytes"},
                                      Case{noShell, "OS Error: posix_spawn failed, errno = 2"}}) {
    ServerThread run(config);
    runAsync([&](asio::any_io_executor) -> asio::awaitable<void> { co_await run.waitFinished(); });
    EXPECT_EQ(run.outcome(), error);
    EXPECT_FALSE(fs::exists(config.socketPath));
    EXPECT_FALSE(fs::exists(config.pidPath));
  }
}

}  // namespace
}  // namespace trel::testing
