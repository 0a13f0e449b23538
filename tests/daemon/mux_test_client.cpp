// mux_test_client: attaches a terminal to a session socket, the way a person's
// terminal uses a session, so that tests can drive a real session from a
// terminal emulator (tmux).
//
//   mux_test_client [--initiator-key FILE --storage-id ID] SOCKET_PATH
//
// Without an initiator key it connects without a handshake; with one (an
// unencrypted OpenSSH Ed25519 private key file) it runs the handshake for the
// session id ID. Once attached it passes the terminal through: standard input
// in raw mode goes to the session as input, the session's output goes to
// standard output, and the terminal's size is sent at the start and on every
// SIGWINCH. The terminal's mode is restored on every way out.
//
// Exit status: the shell's exit code once the session ends; 0 after a detach
// (SIGTERM, SIGHUP or SIGINT, or the end of standard input); 1 when the
// connection fails or ends without an exit code (the reason goes to standard
// error); 64 for a usage error.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <csignal>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/atomic_file.h"
#include "keys/keys.h"
#include "terminal/mux_connection.h"
#include "terminal/mux_identity.h"

namespace {

using namespace trel;

constexpr int kExitDetached = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;

/// Puts the terminal on standard input in raw mode (when it is one); restores its
/// mode and the file status flags of standard input and output when destroyed.
class RawTerminal {
 public:
  RawTerminal() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) flags_[fd] = ::fcntl(fd, F_GETFL);
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    isRaw_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (isRaw_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO})
      if (flags_[fd] >= 0) ::fcntl(fd, F_SETFL, flags_[fd]);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  termios saved_{};
  bool isRaw_ = false;
  std::array<int, 2> flags_{-1, -1};
};

/// A duplicate of `fd`, so that closing the stream leaves the standard descriptor open.
int duplicate(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) throw std::runtime_error("dup failed");
  return copy;
}

/// The pass-through between the terminal and one attached connection.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::any_io_executor executor, std::shared_ptr<MuxConnection> connection)
      : executor_(executor),
        connection_(std::move(connection)),
        input_(executor, duplicate(STDIN_FILENO)),
        output_(executor, duplicate(STDOUT_FILENO)),
        windowChanges_(executor, SIGWINCH),
        stops_(executor, SIGTERM, SIGHUP, SIGINT),
        finished_(executor) {}

  /// Starts passing bytes; `finished` gives the exit status.
  void start() {
    auto self = shared_from_this();
    sendWindowSize();
    watchWindowSize();
    stops_.async_wait([self](const asio::error_code& error, int) {
      if (!error) self->detach();
    });
    // The subscription is this object's own: its handlers must not keep it alive.
    std::weak_ptr<Client> weak = self;
    outputSubscription_ = connection_->listenOutput(
        [weak](ByteView bytes) {
          if (auto client = weak.lock()) client->queueOutput(bytes);
        },
        [weak] {
          if (auto client = weak.lock()) {
            client->outputEnded_ = true;
            client->finishOnceWritten();
          }
        });
    asio::co_spawn(executor_, pumpInput(self), asio::detached);
  }

  OneShot<int> finished() const { return finished_; }

 private:
  void sendWindowSize() {
    winsize size{};
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
      connection_->resize(size.ws_row, size.ws_col);
  }

  void watchWindowSize() {
    windowChanges_.async_wait([self = shared_from_this()](const asio::error_code& error, int) {
      if (error) return;
      self->sendWindowSize();
      self->watchWindowSize();
    });
  }

  /// Leaves the session running; the output then ends and the client finishes.
  void detach() {
    if (detaching_) return;
    detaching_ = true;
    asio::co_spawn(executor_, connection_->detach(), asio::detached);
  }

  static asio::awaitable<void> pumpInput(std::shared_ptr<Client> self) {
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
      auto [error, n] = co_await self->input_.async_read_some(asio::buffer(buffer), kAwaitTuple);
      if (error) break;  // the end of input, or a terminal that hung up
      self->connection_->sendInput(ByteView(buffer.data(), n));
    }
    self->detach();
  }

  void queueOutput(ByteView bytes) {
    pendingOutput_.emplace_back(bytes.begin(), bytes.end());
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(executor_, writeOutput(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> writeOutput(std::shared_ptr<Client> self) {
    while (!self->pendingOutput_.empty()) {
      auto [error, n] =
          co_await asio::async_write(self->output_, asio::buffer(self->pendingOutput_.front()), kAwaitTuple);
      if (error) {  // nobody sees the session any more
        self->pendingOutput_.clear();
        self->detach();
        break;
      }
      self->pendingOutput_.pop_front();
    }
    self->writing_ = false;
    self->finishOnceWritten();
  }

  void finishOnceWritten() {
    if (!outputEnded_ || writing_) return;
    // An exit frame always comes before the end of the stream it ends.
    if (auto code = connection_->exitCode().peek()) {
      finished_.complete(static_cast<int>(*code));
    } else if (detaching_) {
      finished_.complete(kExitDetached);
    } else {
      finished_.fail(std::make_exception_ptr(std::runtime_error("the session ended without an exit code")));
    }
  }

  asio::any_io_executor executor_;
  std::shared_ptr<MuxConnection> connection_;
  asio::posix::stream_descriptor input_;
  asio::posix::stream_descriptor output_;
  asio::signal_set windowChanges_;
  asio::signal_set stops_;
  Subscription outputSubscription_;
  std::deque<Bytes> pendingOutput_;
  bool writing_ = false;
  bool outputEnded_ = false;
  bool detaching_ = false;
  OneShot<int> finished_;
};

struct Options {
  std::string socketPath;
  std::optional<MuxInitiator> initiator;
  std::string storageId;
};

asio::awaitable<int> attach(const Options& options) {
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(options.socketPath),
                                asio::use_awaitable);
  // Not a conditional expression: GCC 12 loses a reference when one arm of ?: is a co_await.
  std::shared_ptr<MuxConnection> connection;
  if (options.initiator) {
    connection = co_await MuxConnection::authenticateSocket(std::move(socket), std::nullopt,
                                                            options.storageId, *options.initiator);
  } else {
    connection = MuxConnection::socket(std::move(socket));
  }
  auto client = std::make_shared<Client>(executor, std::move(connection));
  client->start();
  co_return co_await client->finished().wait();
}

MuxInitiator loadInitiator(const std::string& keyFile) {
  auto keyPair = SSHKeyPair::fromOpenSSHPrivateKey(readWholeFile(keyFile));
  const auto* ed25519 = dynamic_cast<const Ed25519KeyPair*>(keyPair.get());
  if (ed25519 == nullptr) throw std::runtime_error(keyFile + " is not an Ed25519 key");
  return MuxInitiator(*ed25519);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> keyFile;
  std::optional<std::string> storageId;
  std::optional<std::string> socketPath;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--initiator-key" || args[i] == "--storage-id") && i + 1 < args.size()) {
      (args[i] == "--initiator-key" ? keyFile : storageId) = args[i + 1];
      ++i;
    } else if (!socketPath && !args[i].starts_with("--")) {
      socketPath = args[i];
    } else {
      socketPath.reset();
      break;
    }
  }
  if (!socketPath || keyFile.has_value() != storageId.has_value()) {
    std::cerr << "usage: mux_test_client [--initiator-key FILE --storage-id ID] SOCKET_PATH\n";
    return kExitUsage;
  }

  std::signal(SIGPIPE, SIG_IGN);
  int status = kExitFailure;
  std::string failure;
  try {
    Options options{*socketPath, std::nullopt, storageId.value_or("")};
    if (keyFile) options.initiator = loadInitiator(*keyFile);
    RawTerminal terminal;
    asio::io_context io;
    asio::co_spawn(io, attach(options), [&](std::exception_ptr error, int result) {
      status = result;
      if (error) {
        status = kExitFailure;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          failure = e.what();
        }
      }
      io.stop();  // what is still pending (the input read) is abandoned
    });
    io.run();
  } catch (const std::exception& e) {
    status = kExitFailure;
    failure = e.what();
  }
  if (!failure.empty()) std::cerr << "mux_test_client: " << failure << "\n";
  return status;
}
