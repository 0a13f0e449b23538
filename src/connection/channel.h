// One "session" channel of the SSH connection protocol (RFC 4254): output and
// error byte streams, flow control in both directions, the channel requests
// the client makes ("pty-req", "shell", "exec", "window-change"), the exit
// status, EOF and close.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/async_queue.h"
#include "base/exception.h"
#include "protocol/messages.h"
#include "transport/transport.h"

namespace trel {

/// A failure of a channel (open refused, write on a closed channel, request refused).
TREL_DECLARE_EXCEPTION(SSHChannelException, TrelException);

/// The server broke the connection protocol (data beyond the window or larger
/// than the packet size the client announced, messages for channels that were
/// never opened). It ends the whole connection.
TREL_DECLARE_EXCEPTION(SSHConnectionException, TrelException);

/// One session channel. Created by SSHConnection when the server confirms an
/// open; everything runs on the transport's executor.
///
/// Flow control: the window granted to the server is credited back as the
/// consumer takes data from `output()` and `errorOutput()`, not as it arrives,
/// so a slow reader holds the server back instead of growing memory. Read both
/// streams (or neither needs reading when the command writes nothing there).
/// Data the server sends beyond the window it was granted is a protocol error.
class SSHChannel : public std::enable_shared_from_this<SSHChannel> {
 public:
  /// Window the client grants at first and tops up to.
  static constexpr std::uint32_t kLocalWindow = 0x200000;
  /// The window is topped up once it falls below this.
  static constexpr std::uint32_t kWindowThreshold = 0x100000;
  /// Largest data packet the client accepts: the maximum packet size its
  /// channel open announces (ChannelOpenMessage::session).
  static constexpr std::uint32_t kLocalMaxPacket = 0x8000;
  /// Largest data chunk the client sends in one packet.
  static constexpr std::uint32_t kMaxChunk = 32768;
  /// Largest window the client keeps for the server (RFC 4254: a uint32).
  static constexpr std::uint64_t kMaxWindow = 0xffffffffu;

  SSHChannel(std::shared_ptr<SSHTransport> transport, std::uint32_t localId, std::uint32_t remoteId,
             std::uint32_t remoteWindow, std::uint32_t remoteMaxPacket);

  /// Standard output: chunks as they arrive; ends when the channel closes.
  AsyncQueue<Bytes>& output() { return output_; }
  /// Standard error (extended data of type 1); ends when the channel closes.
  AsyncQueue<Bytes>& errorOutput() { return errorOutput_; }

  /// Sends the bytes as CHANNEL_DATA within the server's window and packet
  /// size, waiting for window space as needed. Throws SSHChannelException
  /// "Cannot write to a closed channel" on a closed channel (also when it
  /// closes while waiting), and the connection-lost error when the transport ends.
  asio::awaitable<void> write(Bytes data);

  /// Sends a channel request. On a closed channel: false, nothing sent; on
  /// one that ended with its connection, the connection-lost error. With a
  /// reply wanted, the reply's verdict (a request of the same type still
  /// pending is answered false at once, and its reply is dropped when it
  /// comes); otherwise true once sent.
  asio::awaitable<bool> sendRequest(std::string type, bool wantReply,
                                    std::optional<Bytes> data = std::nullopt);
  /// "pty-req" for an "xterm-256color" terminal of the given size.
  asio::awaitable<bool> requestPty(std::uint32_t columns, std::uint32_t rows);
  /// "shell".
  asio::awaitable<bool> requestShell();
  /// "exec" of a command.
  asio::awaitable<bool> executeCommand(std::string command);
  /// "window-change" (no reply wanted).
  void setWindowSize(std::uint32_t columns, std::uint32_t rows, std::uint32_t pixelWidth = 0,
                     std::uint32_t pixelHeight = 0);
  /// Sends EOF unless closed.
  void sendEof();
  /// Sends CLOSE (once) and ends the channel: streams end, the exit status
  /// completes (0 without one), `done` completes.
  void close();

  /// Completes when the channel closes; fails when the connection is lost first.
  const OneShot<void>& done() const { return done_; }
  /// The exit status: the server's "exit-status", 128 after an "exit-signal",
  /// 0 when the channel closed without either; fails when the connection is lost.
  const OneShot<int>& exitStatus() const { return exitStatus_; }
  /// The "exit-status" value, when one arrived.
  std::optional<std::uint32_t> exitCode() const { return exitCode_; }
  bool isClosed() const { return isClosed_; }
  std::uint32_t localId() const { return localId_; }
  std::uint32_t remoteId() const { return remoteId_; }
  /// Bytes the client may still send.
  std::uint64_t remoteWindow() const { return remoteWindow_; }
  /// Bytes the server may still send, as far as the client has credited them.
  std::uint64_t localWindow() const { return localWindow_; }

  // Called by SSHConnection with the messages for this channel. The data
  // handlers throw SSHConnectionException for data beyond the window or the
  // packet size; the connection then ends.
  void handleData(ByteView data);
  void handleExtendedData(std::uint32_t dataType, ByteView data);
  void handleWindowAdjust(std::uint32_t bytesToAdd);
  void handleChannelRequest(const ChannelRequestMessage& request);
  void handleRequestSuccess();
  void handleRequestFailure();
  void handleClose() { close(); }
  /// The transport ended: everything pending fails with `error`.
  void handleConnectionLost(std::exception_ptr error);

 private:
  void received(std::string_view kind, std::size_t count);
  void consumed(std::size_t count);
  void answerOldestRequest(bool success);
  void send(const SSHMessage& message);
  std::exception_ptr closedError() const;

  std::shared_ptr<SSHTransport> transport_;
  asio::any_io_executor executor_;
  std::uint32_t localId_;
  std::uint32_t remoteId_;
  std::uint64_t remoteWindow_;
  std::uint32_t remoteMaxPacket_;
  std::uint64_t localWindow_ = kLocalWindow;
  // What the server may still send: granted minus received (localWindow_
  // minus what waits in the streams).
  std::uint64_t receivable_ = kLocalWindow;
  AsyncQueue<Bytes> output_;
  AsyncQueue<Bytes> errorOutput_;
  OneShot<void> done_;
  OneShot<int> exitStatus_;
  std::optional<std::uint32_t> exitCode_;
  bool isClosed_ = false;
  bool closeSent_ = false;
  std::exception_ptr lostError_;
  std::optional<OneShot<void>> windowWaiter_;
  std::deque<std::pair<std::string, OneShot<bool>>> pendingRequests_;
};

}  // namespace trel
