// The client side of the SSH-2 transport layer (RFC 4253) over any byte stream
// (a TCP connection, an in-memory pipe, a child process's pipes):
// identification exchange, the key exchange (run by SSHKeyExchange) and its
// switch to the derived keys in each direction, re-keying when the server asks
// for it, and from then on the framing of every message in both directions.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/exception.h"
#include "keys/public_key.h"
#include "protocol/messages.h"
#include "protocol/packet.h"
#include "transport/byte_stream.h"
#include "transport/identification.h"
#include "transport/kex.h"
#include "transport/key_exchange.h"
#include "transport/negotiator.h"

namespace trel {

/// A failure of the transport (handshake, host key, connection).
TREL_DECLARE_EXCEPTION(SSHTransportException, TrelException);

/// Time limits of a transport; the defaults suit real connections, tests shorten them.
struct SSHTransportLimits {
  /// How long one key exchange (the first or a re-key) may take from our KEXINIT to the server's NEWKEYS.
  std::chrono::milliseconds keyExchange{std::chrono::seconds(60)};
  /// How long reading may stay paused because the server does not take what we send.
  std::chrono::milliseconds stalledOutput{std::chrono::seconds(60)};
};

/// Lifecycle of a transport, in order.
enum class SSHTransportState { initial, identification, kexInit, kexDh, newKeysSent, active, closed };

/// "SSHTransportState.<name>".
std::string toString(SSHTransportState state);

/// One SSH transport. Create it with `create` over a connected byte stream,
/// call `start`, then await `ready`. Every received message the transport does
/// not consume itself is published on `messages()`.
///
/// Threads: the transport runs every handler and every loop it spawns on the
/// stream's executor, which must be single-threaded, and all its state is
/// touched there only; call it from that executor. The stream's I/O objects may
/// wait on another thread's reactor (the app's UI executor does so), but their
/// completions come back to that executor.
class SSHTransport : public std::enable_shared_from_this<SSHTransport> {
 public:
  /// Largest identification line accepted, and the most bytes of other lines
  /// the server may send before it.
  static constexpr std::size_t kMaxIdentificationLine = 8 * 1024;
  static constexpr std::size_t kMaxPreIdentificationBytes = 64 * 1024;
  /// Bytes waiting for the socket above which bulk writers pause, and below which they resume.
  static constexpr std::size_t kWriteHighWater = 256 * 1024;
  static constexpr std::size_t kWriteLowWater = 64 * 1024;
  /// Most bytes taken from the stream in one read.
  static constexpr std::size_t kReadBufferSize = 256 * 1024;
  /// Unsent output (queued and held back) above which the transport stops
  /// reading until it is down to kWriteHighWater again: a server that sends
  /// requests and never reads the answers stalls only itself. The output then
  /// stays below this mark plus the answers to one read.
  static constexpr std::size_t kReadPauseHighWater = 1024 * 1024;
  /// An emptied output buffer with more room than this gives its memory back.
  static constexpr std::size_t kMaxIdleWriteBuffer = 4 * 1024 * 1024;
  /// Most bytes read from the stream before the handshake's end (the
  /// identification lines and the first packets).
  static constexpr std::size_t kIdentificationReadSize = 16 * 1024;
  /// How long packets queued before `close` may take to leave.
  static constexpr std::chrono::seconds kCloseGrace{2};

  /// A transport over a connected byte stream (state `initial`).
  static std::shared_ptr<SSHTransport> create(std::unique_ptr<SSHByteStream> stream);
  /// A transport over a connected TCP socket.
  static std::shared_ptr<SSHTransport> create(asio::ip::tcp::socket socket);
  ~SSHTransport();
  SSHTransport(const SSHTransport&) = delete;
  SSHTransport& operator=(const SSHTransport&) = delete;

  /// Sends the client identification and starts reading.
  void start();
  /// Replaces the time limits; they apply from the next wait that uses them.
  void setLimits(const SSHTransportLimits& limits) { limits_ = limits; }

  /// Completes when the first key exchange is done (state `active`); fails
  /// with the first error of the handshake, or at once when the connection
  /// ends before that.
  asio::awaitable<void> ready() const { return ready_.wait(); }
  /// The completion behind `ready`.
  const OneShot<void>& readyState() const { return ready_; }

  /// Completes when the transport is closed; fails with the error that ended it, if any.
  const OneShot<void>& closed() const { return closed_; }
  /// The error that ended the transport, or null.
  std::exception_ptr closeError() const { return closeError_; }
  /// The error for operations cut short because the transport ended:
  /// SSHTransportException "Connection lost", with the cause when there is one
  /// (such as "Server disconnected (reason 11): <description>").
  std::exception_ptr connectionLostError() const;

  /// Received messages: broadcast; a listener sees what arrives while it listens.
  /// Closed (done) when the transport closes.
  Broadcast<SSHMessagePtr>& messages() { return messages_; }

  /// Encodes and queues one message for writing; packets leave in call order.
  /// During a re-key, messages of the upper layers wait until the new keys are
  /// in force. Throws the connection-lost error when the transport is closed.
  void sendMessage(const SSHMessage& message);
  /// Same, for a payload that is already encoded (its first byte is the message number).
  void sendPayload(Bytes payload);
  /// Sends CHANNEL_DATA with `data` for the server's channel `recipientChannel`,
  /// encrypting straight from `data` (no payload is built first). Same rules as sendMessage.
  void sendChannelData(std::uint32_t recipientChannel, ByteView data);
  /// Waits while more than kWriteHighWater bytes wait for the socket, so that
  /// bulk writers let the socket drain (and memory stays bounded), and while a
  /// key exchange runs, so that bulk data is not held back in memory.
  asio::awaitable<void> waitForWriteSpace();
  /// Bytes sent but not yet written to the socket, held-back payloads included.
  std::size_t unsentBytes() const { return queuedBytes_ + heldBackBytes_; }

  /// Unless closed: sends DISCONNECT (reason 2, protocol error) with the
  /// description, then closes.
  void disconnect(const std::string& description);
  /// Closes without sending anything: the byte stream, the message stream and
  /// the pending `ready` (which fails).
  void close();

  SSHTransportState state() const { return state_; }
  /// The algorithms of the latest key exchange (absent before the first).
  const std::optional<SSHNegotiatedAlgorithms>& negotiated() const { return keyExchange_.negotiated(); }
  /// The exchange hash of the first key exchange (empty before it).
  const Bytes& sessionId() const { return keyExchange_.sessionId(); }
  /// The server's host key (null before the key exchange reply).
  const SSHPublicKeyPtr& serverHostKey() const { return keyExchange_.serverHostKey(); }
  /// The server identification line without its line end (absent before it arrives).
  const std::optional<std::string>& serverIdentification() const { return serverIdentificationLine_; }
  /// How many key exchanges have completed (1 after the handshake).
  int completedKeyExchanges() const { return keyExchange_.completedExchanges(); }
  /// The executor everything runs on.
  asio::any_io_executor executor() const { return executor_; }

 private:
  explicit SSHTransport(std::unique_ptr<SSHByteStream> stream);

  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  void onData(ByteView data);
  void handleIdentificationData(ByteView data);
  void handlePacketData(ByteView data);
  void handleBufferedPackets();
  asio::awaitable<void> waitForOutputToDrain();
  void startKeyExchangeTimer();
  void wakeWriters();
  void handleMessage(const SSHMessagePtr& message);
  void handleServerKexInit(const KexInitMessage& serverKexInit);
  void handleKexReply(const KexReplyMessage& reply);
  void handleNewKeys();
  void closeStream();
  void writeNow(ByteView payload);
  void queueBytes(ByteView bytes);
  void queued(std::size_t count);
  void fail(std::exception_ptr error);
  bool keyExchangeInProgress() const;

  asio::any_io_executor executor_;
  std::unique_ptr<SSHByteStream> stream_;
  SSHIdentification clientIdentification_{std::string(SSHIdentification::kClient)};
  std::optional<std::string> serverIdentificationLine_;
  SSHPacketCodec codec_;
  SSHPacketDecoder decoder_;
  Broadcast<SSHMessagePtr> messages_;
  SSHTransportState state_ = SSHTransportState::initial;
  SSHKeyExchange keyExchange_{clientIdentification_.line()};
  OneShot<void> ready_;
  OneShot<void> closed_;
  std::exception_ptr closeError_;
  Bytes identificationBuffer_;
  std::size_t preIdentificationBytes_ = 0;

  // Outgoing packets, encrypted in sequence-number order into `outgoing_`;
  // the writer swaps it with the emptied `inFlight_` and writes all of it at
  // once. Then the upper-layer payloads held back while a re-key is in
  // progress. The stream is closed once the writer has sent what was queued
  // before `close`.
  PacketBuffer outgoing_;
  PacketBuffer inFlight_;
  bool writing_ = false;
  std::deque<Bytes> heldBack_;
  std::size_t heldBackBytes_ = 0;
  std::unique_ptr<asio::steady_timer> closeGrace_;
  std::size_t queuedBytes_ = 0;
  std::optional<OneShot<void>> writeSpace_;
  // Set while reading is paused for the output to drain.
  std::optional<OneShot<void>> readSpace_;
  SSHTransportLimits limits_;
  std::unique_ptr<asio::steady_timer> keyExchangeTimer_;
};

}  // namespace trel
