#include "terminal/mux_connection.h"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <span>
#include <stdexcept>

#include "base/exception.h"
#include "base/socket_read.h"
#include "terminal/mux_identity.h"

namespace trel {

namespace detail {

/// The sending half of a Unix-domain socket: frames are queued and written in
/// order by one writer coroutine. Once a write fails or the socket is closed
/// the writer is done, and later sends throw.
class SocketFrameWriter : public std::enable_shared_from_this<SocketFrameWriter> {
 public:
  using Socket = asio::local::stream_protocol::socket;

  explicit SocketFrameWriter(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {
    asio::error_code ignored;
    socket_->non_blocking(true, ignored);
  }

  /// Called once when the writer is done (write failure or close).
  void setOnDone(std::function<void()> onDone) { onDone_ = std::move(onDone); }

  void send(Bytes frame) {
    if (done_) throw std::runtime_error("socket is closed");
    if (!writing_) {
      // Nothing queued: the frame goes out now (a key press waits for no turn of
      // the event loop); only what the socket cannot take now is queued.
      asio::error_code ec;
      const std::size_t n = socket_->write_some(asio::buffer(frame), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        finish();
        throw std::runtime_error("socket is closed");
      }
      if (n == frame.size()) return;
      frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    }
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
  MuxConnection::Receiver receiver;
  MuxConnection::SendFunction send;
  MuxConnection::CloseFunction close;
  std::shared_ptr<SocketFrameWriter> writer;
};

SocketTransport makeSocketTransport(asio::local::stream_protocol::socket socket) {
  // Reads go straight into the decoder's buffer, with no copy. They are of a
  // moderate size: a flood of output then costs a few reads per hundred
  // kilobytes, while what the UI thread handles between two turns of its
  // terminal's emulator stays small enough to leave the emulator's own memory
  // in the cache (reads of 256 KiB made a local `cat` about 8% slower).
  constexpr std::size_t kReadSize = 32 * 1024;
  constexpr auto kFlushLimit = std::chrono::seconds(2);
  auto shared = std::make_shared<asio::local::stream_protocol::socket>(std::move(socket));
  auto writer = std::make_shared<SocketFrameWriter>(shared);
  SocketTransport transport;
  transport.writer = writer;
  auto reader = std::make_shared<InlineSocketReader>();
  transport.receiver = [shared, reader](MuxFrameDecoder& decoder) -> asio::awaitable<bool> {
    const std::span<std::uint8_t> room = decoder.prepareAppend(kReadSize);
    asio::error_code ec;
    asio::awaitable<std::size_t> read = reader->readSome(*shared, asio::buffer(room.data(), room.size()), ec);
    const std::size_t n = co_await std::move(read);
    if (ec == asio::error::eof) co_return false;
    if (ec) throw asio::system_error(ec);
    decoder.commitAppend(n);
    co_return true;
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
      exitCode_(executor),
      closed_(executor) {}

std::shared_ptr<MuxConnection> MuxConnection::create(asio::any_io_executor executor, SendFunction send,
                                                     CloseFunction close) {
  auto connection =
      std::make_shared<MuxConnection>(ConstructionKey(), executor, std::move(send), std::move(close));
  return connection;
}

MuxConnection::Receiver MuxConnection::receiverOf(ChunkSource source) {
  return [source = std::move(source)](MuxFrameDecoder& decoder) -> asio::awaitable<bool> {
    std::optional<Bytes> chunk = co_await source();
    if (!chunk) co_return false;
    decoder.append(*chunk);
    co_return true;
  };
}

std::shared_ptr<MuxConnection> MuxConnection::overStream(asio::any_io_executor executor, CloseFunction close,
                                                         ChunkSource source, SendFunction send) {
  return overReceiver(std::move(executor), std::move(close), receiverOf(std::move(source)), std::move(send));
}

std::shared_ptr<MuxConnection> MuxConnection::overReceiver(asio::any_io_executor executor,
                                                           CloseFunction close, Receiver receiver,
                                                           SendFunction send) {
  auto connection = create(executor, std::move(send), std::move(close));
  MuxConnection* self = connection.get();  // the reader keeps the connection alive
  connection->startReading(std::move(receiver),
                           StreamHandlers{[self] { self->processFrames(); },
                                          [self](std::exception_ptr error) { self->failStream(error); },
                                          [self] { self->onClosed(); }});
  return connection;
}

std::shared_ptr<MuxConnection> MuxConnection::socket(asio::local::stream_protocol::socket socket) {
  auto executor = socket.get_executor();
  detail::SocketTransport transport = detail::makeSocketTransport(std::move(socket));
  auto connection = overReceiver(executor, transport.close, transport.receiver, transport.send);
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
  auto connection = co_await authenticateOverReceiver(
      executor, transport.receiver, std::move(send), transport.close, std::move(initiator),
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
  auto listener = std::make_shared<OutputListener>(OutputListener{std::move(onOutput), std::move(onDone)});
  if (outputClosed_) {
    asio::post(executor_, [listener] {
      if (listener->active && listener->onDone) listener->onDone();
      listener->active = false;
    });
    return Subscription([listener] { listener->active = false; });
  }
  listeners_.push_back(listener);
  std::weak_ptr<MuxConnection> weak = weak_from_this();
  Subscription subscription([weak, listener] {
    listener->active = false;
    if (auto self = weak.lock()) std::erase(self->listeners_, listener);
  });
  if (listeners_.size() == 1) flushPendingOutput();
  return subscription;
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

void MuxConnection::startReading(Receiver receiver, StreamHandlers handlers) {
  auto self = shared_from_this();
  auto reader = [self, receiver = std::move(receiver),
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
      bool received = false;
      std::exception_ptr error;
      try {
        received = co_await receiver(self->decoder_);
      } catch (...) {
        error = std::current_exception();
      }
      if (self->readingCancelled_) break;
      if (error) {
        self->readingCancelled_ = true;
        handlers.onError(error);
        break;
      }
      if (!received) {
        self->readingCancelled_ = true;
        handlers.onDone();
        break;
      }
      handlers.onReceived();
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

void MuxConnection::processFrames() {
  // Output frames that follow each other become one piece: their payloads are
  // moved together in the decoder's buffer, over the headers between them.
  std::uint8_t* joined = nullptr;
  std::size_t joinedSize = 0;
  const auto emitJoined = [&] {
    if (joinedSize > 0) emitOutput(ByteView(joined, joinedSize));
    joinedSize = 0;
  };
  try {
    while (!readingCancelled_) {
      std::optional<MuxFrameView> frame = decoder_.nextView();
      if (!frame) break;
      if (frame->type != MuxFrame::kOutput) {
        emitJoined();
        handleFrame(*frame);
        continue;
      }
      const std::span<std::uint8_t> payload = frame->payload;
      if (payload.empty()) continue;
      if (joinedSize == 0) {
        joined = payload.data();
      } else {
        std::memmove(joined + joinedSize, payload.data(), payload.size());
      }
      joinedSize += payload.size();
    }
  } catch (const MuxFrameTooLargeException&) {
    emitJoined();
    if (!streamError_) streamError_ = describeError(std::current_exception());
    abortTransport();
    return;
  }
  emitJoined();
}

void MuxConnection::handleFrame(const MuxFrameView& frame) {
  if (frame.type != MuxFrame::kExit) return;
  if (!exitCode_.isCompleted() && frame.payload.size() >= 4) {
    const auto& p = frame.payload;
    exitCode_.complete((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                       (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
  }
}

void MuxConnection::emitOutput(ByteView bytes) {
  if (outputEnded_) return;
  if (listeners_.empty() || !pendingOutput_.empty()) {
    keepPending(Bytes(bytes.begin(), bytes.end()));
    if (!listeners_.empty()) flushPendingOutput();
    return;
  }
  deliverOutput(bytes);
}

void MuxConnection::deliverOutput(ByteView bytes) {
  if (outputClosed_) return;
  // A listener may come or go during the calls.
  const auto listeners = listeners_;
  for (const auto& listener : listeners) {
    if (listener->active) listener->onOutput(bytes);
  }
}

void MuxConnection::closeOutput() {
  if (outputClosed_) return;
  outputClosed_ = true;
  asio::post(executor_, [listeners = std::exchange(listeners_, {})] {
    for (const auto& listener : listeners) {
      if (!listener->active) continue;
      listener->active = false;
      if (listener->onDone) listener->onDone();
    }
  });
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
  if (flushScheduled_ || pendingOutput_.empty() || outputClosed_) return;
  flushScheduled_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->flushScheduled_ = false;
    while (!self->pendingOutput_.empty() && !self->outputClosed_ && !self->listeners_.empty()) {
      const Bytes bytes = std::move(self->pendingOutput_.front());
      self->pendingOutput_.pop_front();
      self->pendingBytes_ -= bytes.size();
      self->deliverOutput(bytes);
    }
    if (self->outputEnded_ && self->pendingOutput_.empty()) self->closeOutput();
  });
}

void MuxConnection::endOutput() {
  outputEnded_ = true;
  if (pendingOutput_.empty()) {
    closeOutput();
  } else if (!listeners_.empty()) {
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
