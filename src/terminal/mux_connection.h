// The client end of one session stream: output frames become a stream of
// output bytes, keyboard input and window sizes become frames, the shell's exit
// code and the end of the connection are one-shot completions. The connection
// does not know its transport: it runs over a chunk source, a send function and
// a close function, so it serves a Unix-domain socket and an SSH channel alike.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "terminal/mux_protocol.h"

namespace trel {

class MuxInitiator;

namespace detail {
class MuxClientHandshake;
}

/// One session stream. Always held by std::shared_ptr; every operation runs on
/// the connection's executor and none of them throws. While the transport is
/// being read the connection keeps itself alive: it ends with the transport or
/// with `detach`, not when the last outside reference goes.
class MuxConnection : public std::enable_shared_from_this<MuxConnection> {
 public:
  /// Hands the bytes of one encoded frame to the transport; may throw when the
  /// transport can no longer send.
  using SendFunction = std::function<void(Bytes frame)>;
  /// Ends the transport.
  using CloseFunction = std::function<asio::awaitable<void>()>;
  /// Gives the next chunk received, nothing at the end of the stream, or throws
  /// the transport's error.
  using ChunkSource = std::function<asio::awaitable<std::optional<Bytes>>()>;
  /// Receives into the decoder what the transport has, without a copy of its
  /// own where the transport allows; false at the end of the stream; throws the
  /// transport's error.
  using Receiver = std::function<asio::awaitable<bool>(MuxFrameDecoder& decoder)>;
  /// Receives output: the payloads of the output frames of one read, joined in
  /// stream order. The bytes are valid only during the call.
  using OutputHandler = std::function<void(ByteView output)>;
  /// Called once when the output stream ends.
  using DoneHandler = std::function<void()>;

  /// Output kept while nobody listens; beyond it the oldest output is dropped.
  static constexpr std::size_t kMaxPendingOutputBytes = 8 * 1024 * 1024;
  /// Largest frame payload accepted once authenticated; a larger frame closes the connection.
  static constexpr std::uint64_t kMaxFramePayload = 16 * 1024 * 1024;
  /// Time the client's side of the handshake may take.
  static constexpr std::chrono::seconds kAuthTimeout{10};

  /// A connection over any transport, without a handshake: reading starts at once.
  static std::shared_ptr<MuxConnection> overStream(asio::any_io_executor executor, CloseFunction close,
                                                   ChunkSource source, SendFunction send);

  /// A connection over a connected Unix-domain socket, without a handshake.
  static std::shared_ptr<MuxConnection> socket(asio::local::stream_protocol::socket socket);

  /// Runs the client's side of the handshake over a connected Unix-domain socket
  /// and gives the authenticated connection, or throws MuxAuthException.
  static asio::awaitable<std::shared_ptr<MuxConnection>> authenticateSocket(
      asio::local::stream_protocol::socket socket, std::optional<Bytes> pinnedSessionKey,
      std::string expectedStorageId, MuxInitiator initiator,
      std::chrono::steady_clock::duration timeout = kAuthTimeout);

  /// Runs the client's side of the handshake over any transport and gives the
  /// authenticated connection (its `sessionPublicKey` set), or throws
  /// MuxAuthException. Output that arrives with or right after the confirmation
  /// is kept for the first output listener.
  static asio::awaitable<std::shared_ptr<MuxConnection>> authenticateOverStream(
      asio::any_io_executor executor, ChunkSource source, SendFunction send, CloseFunction close,
      MuxInitiator initiator, std::string expectedStorageId, std::optional<Bytes> pinnedSessionKey,
      std::chrono::steady_clock::duration timeout = kAuthTimeout);

  /// Only for the factories (the key cannot be named elsewhere).
  struct ConstructionKey;
  MuxConnection(const ConstructionKey& key, asio::any_io_executor executor, SendFunction send,
                CloseFunction close);

  MuxConnection(const MuxConnection&) = delete;
  MuxConnection& operator=(const MuxConnection&) = delete;

  /// Listens to the output: one call per read from the transport, with the
  /// payloads of all its output frames joined in stream order, made from the
  /// reader as soon as they are read (frames of another kind in between split
  /// the output, so that everything stays in order). Output received while
  /// nobody listened (up to 8 MiB, oldest dropped first) goes to the first
  /// listener, asynchronously, before live output. `onDone` runs
  /// asynchronously when the output ends (transport ended, detach, failed
  /// handshake), after all output.
  Subscription listenOutput(OutputHandler onOutput, DoneHandler onDone = {});

  /// The shell's exit code: set by the first exit frame; never set when the
  /// connection ends without one.
  OneShot<std::uint32_t> exitCode() const { return exitCode_; }

  /// Completes once the connection has ended.
  OneShot<void> closed() const { return closed_; }

  /// Why the output ended with an error (a failed transport read, a frame over
  /// the limit); none after a clean end or a detach. Set before the output's end
  /// reaches the listener.
  const std::optional<std::string>& streamError() const { return streamError_; }

  /// The session's 32-byte public key once a handshake succeeded.
  const std::optional<Bytes>& sessionPublicKey() const { return sessionPublicKey_; }

  /// Whether input can still be sent.
  bool isOpen() const { return open_; }

  /// The executor everything runs on.
  const asio::any_io_executor& executor() const { return executor_; }

  /// Sends the bytes as input frames of at most 64 KiB each (the daemon caps frames);
  /// does nothing once the connection is not open.
  void sendInput(ByteView bytes);

  /// Sends one window-size frame, rows first; does nothing once not open.
  void resize(int rows, int cols);

  /// Stops taking chunks from the transport until resumeReading(): what the
  /// session sends waits in the transport, so a reader that cannot keep up
  /// slows the shell down instead of piling output up in memory. A read that
  /// was already under way still delivers its chunk.
  void pauseReading();
  /// Takes chunks from the transport again.
  void resumeReading();
  bool readingPaused() const { return readingPaused_; }

  /// Ends this connection and its transport and leaves the session running
  /// (no kill frame is ever sent). Close failures are ignored.
  asio::awaitable<void> detach();

 private:
  friend class detail::MuxClientHandshake;

  struct StreamHandlers {
    /// Bytes were added to the decoder.
    std::function<void()> onReceived;
    std::function<void(std::exception_ptr error)> onError;
    std::function<void()> onDone;
  };

  static std::shared_ptr<MuxConnection> create(asio::any_io_executor executor, SendFunction send,
                                               CloseFunction close);

  static Receiver receiverOf(ChunkSource source);
  static std::shared_ptr<MuxConnection> overReceiver(asio::any_io_executor executor, CloseFunction close,
                                                     Receiver receiver, SendFunction send);
  static asio::awaitable<std::shared_ptr<MuxConnection>> authenticateOverReceiver(
      asio::any_io_executor executor, Receiver receiver, SendFunction send, CloseFunction close,
      MuxInitiator initiator, std::string expectedStorageId, std::optional<Bytes> pinnedSessionKey,
      std::chrono::steady_clock::duration timeout);

  void startReading(Receiver receiver, StreamHandlers handlers);
  void cancelReading();
  void wakeReader();
  bool readingCancelled() const { return readingCancelled_; }
  void safeAdd(Bytes frame);
  void processFrames();
  void handleFrame(const MuxFrameView& frame);
  void emitOutput(ByteView bytes);
  void deliverOutput(ByteView bytes);
  void closeOutput();
  void keepPending(Bytes bytes);
  void flushPendingOutput();
  void endOutput();
  void onClosed();
  /// Ends the connection because its stream failed, keeping the reason.
  void failStream(std::exception_ptr error);
  void abortTransport();
  void closeTransportInBackground();

  asio::any_io_executor executor_;
  SendFunction send_;
  CloseFunction close_;
  MuxFrameDecoder decoder_{kMaxFramePayload};
  struct OutputListener {
    OutputHandler onOutput;
    DoneHandler onDone;
    bool active = true;
  };
  std::vector<std::shared_ptr<OutputListener>> listeners_;
  bool outputClosed_ = false;
  std::deque<Bytes> pendingOutput_;
  std::size_t pendingBytes_ = 0;
  bool flushScheduled_ = false;
  std::optional<std::string> streamError_;
  bool outputEnded_ = false;  // no more output is accepted; the stream ends once the pending output is out
  OneShot<std::uint32_t> exitCode_;
  OneShot<void> closed_;
  bool open_ = true;
  std::optional<Bytes> sessionPublicKey_;
  bool readingCancelled_ = false;
  bool readingPaused_ = false;
  /// Wakes the reader waiting for resumeReading() (or for the end).
  std::shared_ptr<asio::steady_timer> resumeWake_;
};

}  // namespace trel
