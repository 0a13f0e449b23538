#include "terminal/mux_connection.h"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <stdexcept>

#include "base/exception.h"
#include "terminal/mux_identity.h"

namespace trel {

namespace detail {

/// The sending half of a Unix-domain socket: frames are queued and written in
/// order by one writer coroutine. Once a write fails or the socket is closed
/// the writer is done, and later sends throw.
class SocketFrameWriter : public std::enable_shared_from_this<SocketFrameWriter> {
 public:
  using Socket = asio::local::stream_protocol::socket;

  explicit SocketFrameWriter(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}

  /// Called once when the writer is done (write failure or close).
  void setOnDone(std::function<void()> onDone) { onDone_ = std::move(onDone); }

  void send(Bytes frame) {
    if (done_) throw std::runtime_error("socket is closed");
    queue_.push_back(std::move(frame));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(socket_->get_executor(), writeAll(shared_from_this()), asio::detached);
    }
  }

  /// Waits until everything queued is written (or the writer is done), at most `limit`.
  asio::awaitable<void> flush(std::chrono::steady_clock::duration limit) {
    if (!writing_) co_return;
    OneShot<void> drained(socket_->get_executor());
    flushWaiters_.push_back(drained);
    asio::steady_timer cap(socket_->get_executor(), limit);
    cap.async_wait([drained](const asio::error_code& ec) mutable {
      if (!ec) drained.complete();
    });
    co_await drained.wait();
    cap.cancel();
  }

  /// Closes the socket; the writer is done.
  void close() {
    asio::error_code ignored;
    socket_->shutdown(Socket::shutdown_both, ignored);
    socket_->close(ignored);
    finish();
  }

 private:
  static asio::awaitable<void> writeAll(std::shared_ptr<SocketFrameWriter> self) {
    while (!self->queue_.empty() && !self->done_) {
      asio::error_code ec;
      co_await asio::async_write(*self->socket_, asio::buffer(self->queue_.front()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->finish();
        break;
      }
      if (!self->queue_.empty()) self->queue_.pop_front();
    }
    self->writing_ = false;
    self->wakeFlushWaiters();
  }

  void finish() {
    queue_.clear();
    wakeFlushWaiters();
    if (done_) return;
    done_ = true;
    if (auto onDone = std::exchange(onDone_, nullptr)) onDone();
  }

  void wakeFlushWaiters() {
    for (auto& waiter : flushWaiters_) waiter.complete();
    flushWaiters_.clear();
  }

  std::shared_ptr<Socket> socket_;
  std::deque<Bytes> queue_;
  bool writing_ = false;
  bool done_ = false;
  std::function<void()> onDone_;
  std::vector<OneShot<void>> flushWaiters_;
};

/// The three transport functions over one Unix-domain socket.
struct SocketTransport {
  MuxConnection::ChunkSource source;
  MuxConnection::SendFunction send;
  MuxConnection::CloseFunction close;
  std::shared_ptr<SocketFrameWriter> writer;
};

SocketTransport makeSocketTransport(asio::local::stream_protocol::socket socket) {
  constexpr std::size_t kReadSize = 64 * 1024;
  constexpr auto kFlushLimit = std::chrono::seconds(2);
  auto shared = std::make_shared<asio::local::stream_protocol::socket>(std::move(socket));
  auto writer = std::make_shared<SocketFrameWriter>(shared);
  SocketTransport transport;
  transport.writer = writer;
  transport.source = [shared]() -> asio::awaitable<std::optional<Bytes>> {
    Bytes buffer(kReadSize);
    asio::error_code ec;
    const std::size_t n =
        co_await shared->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) throw asio::system_error(ec);
    buffer.resize(n);
    co_return buffer;
  };
  transport.send = [writer](Bytes frame) { writer->send(std::move(frame)); };
  // Flushes what is queued (for a bounded time, so a peer that stopped reading
  // cannot stall a detach), then closes.
  transport.close = [writer, kFlushLimit]() -> asio::awaitable<void> {
    try {
      co_await writer->flush(kFlushLimit);
    } catch (...) {
    }
    writer->close();
  };
  return transport;
}

}  // namespace detail

struct MuxConnection::ConstructionKey {
  explicit ConstructionKey() = default;
};

MuxConnection::MuxConnection(const ConstructionKey&, asio::any_io_executor executor, SendFunction send,
                             CloseFunction close)
    : executor_(executor),
      send_(std::move(send)),
      close_(std::move(close)),
      output_(executor),
      exitCode_(executor),
      closed_(executor) {}

std::shared_ptr<MuxConnection> MuxConnection::create(asio::any_io_executor executor, SendFunction send,
                                                     CloseFunction close) {
  auto connection =
      std::make_shared<MuxConnection>(ConstructionKey(), executor, std::move(send), std::move(close));
  std::weak_ptr<MuxConnection> weak = connection;
  connection->output_.setOnFirstListener([weak] {
    if (auto self = weak.lock()) self->flushPendingOutput();
  });
  return connection;
}

std::shared_ptr<MuxConnection> MuxConnection::overStream(asio::any_io_executor executor, CloseFunction close,
                                                         ChunkSource source, SendFunction send) {
  auto connection = create(executor, std::move(send), std::move(close));
  MuxConnection* self = connection.get();  // the reader keeps the connection alive
  connection->startReading(std::move(source),
                           StreamHandlers{[self](ByteView chunk) { self->handleChunk(chunk); },
                                          [self](std::exception_ptr error) { self->failStream(error); },
                                          [self] { self->onClosed(); }});
  return connection;
}

std::shared_ptr<MuxConnection> MuxConnection::socket(asio::local::stream_protocol::socket socket) {
  auto executor = socket.get_executor();
  detail::SocketTransport transport = detail::makeSocketTransport(std::move(socket));
  auto connection = overStream(executor, transport.close, transport.source, transport.send);
  std::weak_ptr<MuxConnection> weak = connection;
  transport.writer->setOnDone([weak] {
    if (auto self = weak.lock()) self->open_ = false;
  });
  return connection;
}

asio::awaitable<std::shared_ptr<MuxConnection>> MuxConnection::authenticateSocket(
    asio::local::stream_protocol::socket socket, std::optional<Bytes> pinnedSessionKey,
    std::string expectedStorageId, MuxInitiator initiator, std::chrono::steady_clock::duration timeout) {
  auto executor = socket.get_executor();
  detail::SocketTransport transport = detail::makeSocketTransport(std::move(socket));
  // The connection exists only once the handshake has succeeded; until then a finished
  // writer shows in the send function, which makes the connection's guarded send close it.
  auto writerDone = std::make_shared<bool>(false);
  transport.writer->setOnDone([writerDone] { *writerDone = true; });
  auto writer = transport.writer;
  SendFunction send = [writer, writerDone](Bytes frame) {
    if (*writerDone) throw std::runtime_error("socket is closed");
    writer->send(std::move(frame));
  };
  auto connection = co_await authenticateOverStream(
      executor, transport.source, std::move(send), transport.close, std::move(initiator),
      std::move(expectedStorageId), std::move(pinnedSessionKey), timeout);
  if (*writerDone) connection->open_ = false;
  std::weak_ptr<MuxConnection> weak = connection;
  writer->setOnDone([weak, writerDone] {
    *writerDone = true;
    if (auto self = weak.lock()) self->open_ = false;
  });
  co_return connection;
}

Subscription MuxConnection::listenOutput(OutputHandler onOutput, DoneHandler onDone) {
  return output_.listen(std::move(onOutput), std::move(onDone));
}

void MuxConnection::sendInput(ByteView bytes) {
  // A large paste goes as several frames: the daemon refuses frames above its cap.
  constexpr std::size_t kMaxInputFrame = 64 * 1024;
  do {
    const std::size_t n = std::min(bytes.size(), kMaxInputFrame);
    safeAdd(MuxFrame::encode(MuxFrame::kInput, bytes.first(n)));
    bytes = bytes.subspan(n);
  } while (!bytes.empty());
}

void MuxConnection::resize(int rows, int cols) {
  safeAdd(MuxFrame::encodeWinsize(rows, cols));
}

asio::awaitable<void> MuxConnection::detach() {
  auto self = shared_from_this();
  open_ = false;
  cancelReading();
  try {
    if (close_) co_await close_();
  } catch (...) {
    // the session stays; a failing transport close changes nothing for the caller
  }
  endOutput();
  closed_.complete();
}

void MuxConnection::startReading(ChunkSource source, StreamHandlers handlers) {
  auto self = shared_from_this();
  auto reader = [self, source = std::move(source),
                 handlers = std::move(handlers)]() -> asio::awaitable<void> {
    while (!self->readingCancelled_) {
      while (self->readingPaused_ && !self->readingCancelled_) {
        auto wake =
            std::make_shared<asio::steady_timer>(self->executor_, asio::steady_timer::time_point::max());
        self->resumeWake_ = wake;
        asio::error_code ignored;
        co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      if (self->readingCancelled_) break;
      std::optional<Bytes> chunk;
      std::exception_ptr error;
      try {
        chunk = co_await source();
      } catch (...) {
        error = std::current_exception();
      }
      if (self->readingCancelled_) break;
      if (error) {
        self->readingCancelled_ = true;
        handlers.onError(error);
        break;
      }
      if (!chunk) {
        self->readingCancelled_ = true;
        handlers.onDone();
        break;
      }
      handlers.onChunk(*chunk);
    }
  };
  asio::co_spawn(executor_, std::move(reader), asio::detached);
}

void MuxConnection::cancelReading() {
  // A read in progress is ended by closing the transport; whatever it still
  // delivers is ignored.
  readingCancelled_ = true;
  wakeReader();
}

void MuxConnection::pauseReading() {
  readingPaused_ = true;
}

void MuxConnection::resumeReading() {
  readingPaused_ = false;
  wakeReader();
}

void MuxConnection::wakeReader() {
  if (auto wake = std::exchange(resumeWake_, nullptr)) wake->cancel();
}

void MuxConnection::safeAdd(Bytes frame) {
  if (!open_) return;
  try {
    send_(std::move(frame));
  } catch (...) {
    open_ = false;
  }
}

void MuxConnection::handleChunk(ByteView chunk) {
  decoder_.append(chunk);
  processFrames();
}

void MuxConnection::processFrames() {
  try {
    while (!readingCancelled_) {
      std::optional<MuxFrame> frame = decoder_.next();
      if (!frame) break;
      handleFrame(*frame);
    }
  } catch (const MuxFrameTooLargeException&) {
    if (!streamError_) streamError_ = describeError(std::current_exception());
    abortTransport();
  }
}

void MuxConnection::handleFrame(MuxFrame& frame) {
  switch (frame.type) {
    case MuxFrame::kOutput:
      emitOutput(std::move(frame.payload));
      break;
    case MuxFrame::kExit:
      if (!exitCode_.isCompleted() && frame.payload.size() >= 4) {
        const auto& p = frame.payload;
        exitCode_.complete((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
      }
      break;
    default:
      break;
  }
}

void MuxConnection::emitOutput(Bytes bytes) {
  if (outputEnded_) return;
  if (!output_.hasListener() || !pendingOutput_.empty()) {
    keepPending(std::move(bytes));
    if (output_.hasListener()) flushPendingOutput();
    return;
  }
  output_.add(std::move(bytes));
}

void MuxConnection::keepPending(Bytes bytes) {
  pendingBytes_ += bytes.size();
  pendingOutput_.push_back(std::move(bytes));
  while (pendingBytes_ > kMaxPendingOutputBytes && pendingOutput_.size() > 1) {
    pendingBytes_ -= pendingOutput_.front().size();
    pendingOutput_.pop_front();
  }
  if (pendingBytes_ > kMaxPendingOutputBytes) {
    Bytes& only = pendingOutput_.front();
    const std::size_t excess = pendingBytes_ - kMaxPendingOutputBytes;
    only.erase(only.begin(), only.begin() + static_cast<std::ptrdiff_t>(excess));
    pendingBytes_ -= excess;
  }
}

void MuxConnection::flushPendingOutput() {
  if (flushScheduled_ || pendingOutput_.empty() || output_.isClosed()) return;
  flushScheduled_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->flushScheduled_ = false;
    while (!self->pendingOutput_.empty() && !self->output_.isClosed() && self->output_.hasListener()) {
      self->pendingBytes_ -= self->pendingOutput_.front().size();
      self->output_.add(std::move(self->pendingOutput_.front()));
      self->pendingOutput_.pop_front();
    }
    if (self->outputEnded_ && self->pendingOutput_.empty()) self->output_.close();
  });
}

void MuxConnection::endOutput() {
  outputEnded_ = true;
  if (pendingOutput_.empty()) {
    output_.close();
  } else if (output_.hasListener()) {
    flushPendingOutput();  // closes the stream once the pending output is out
  }
  // Otherwise the pending output waits for the first listener, which then gets it and the end.
}

void MuxConnection::onClosed() {
  open_ = false;
  endOutput();
  closed_.complete();
}

void MuxConnection::failStream(std::exception_ptr error) {
  if (!streamError_) streamError_ = describeError(error);
  onClosed();
}

void MuxConnection::abortTransport() {
  open_ = false;
  cancelReading();
  closeTransportInBackground();
  onClosed();
}

void MuxConnection::closeTransportInBackground() {
  if (!close_) return;
  asio::co_spawn(
      executor_,
      [close = close_]() -> asio::awaitable<void> {
        try {
          co_await close();
        } catch (...) {
        }
      },
      asio::detached);
}

}  // namespace trel
