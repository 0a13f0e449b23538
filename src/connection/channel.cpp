/*
 * Carries one channel's traffic over a shared transport and keeps the byte accounts that flow
 * control depends on. Outgoing data is cut to fit the peer's window, and writers sleep on a shared
 * waiter until handleWindowAdjust or a closing path wakes them. Incoming data is charged to the
 * window on arrival, queued, and credited back through consumed() as the reader takes it. Requests
 * wait in a queue and are matched to replies by order alone. An orderly close and a lost
 * connection both settle every waiter, but only the second leaves an error that later calls
 * rethrow.
 */
#include "connection/channel.h"

#include <algorithm>

#include "protocol/buffer.h"

namespace trel {

SSHChannel::SSHChannel(std::shared_ptr<SSHTransport> transport, std::uint32_t localId, std::uint32_t remoteId,
                       std::uint32_t remoteWindow, std::uint32_t remoteMaxPacket)
    : transport_(std::move(transport)),
      executor_(transport_->executor()),
      localId_(localId),
      remoteId_(remoteId),
      remoteWindow_(remoteWindow),
      remoteMaxPacket_(remoteMaxPacket),
      output_(executor_),
      errorOutput_(executor_),
      done_(executor_),
      exitStatus_(executor_) {
  // Both streams draw on the one local window, so they report to the same callback.
  auto credit = [this](const Bytes& chunk) { consumed(chunk.size()); };
  output_.setOnTaken(credit);
  errorOutput_.setOnTaken(credit);
}

void SSHChannel::send(const SSHMessage& message) {
  transport_->sendMessage(message);
}

std::exception_ptr SSHChannel::closedError() const {
  return lostError_ ? lostError_
                    : std::make_exception_ptr(SSHChannelException("Cannot write to a closed channel"));
}

asio::awaitable<void> SSHChannel::write(Bytes data) {
  // Keeps the channel alive while this write waits for window space.
  auto self = shared_from_this();
  if (isClosed_) std::rethrow_exception(closedError());
  std::size_t offset = 0;
  while (offset < data.size()) {
    // Checked again after each wake-up: all blocked writers share one waiter, and the first to
    // resume may use up the new window.
    while (remoteWindow_ < 1) {
      if (!windowWaiter_) windowWaiter_.emplace(executor_);
      // A local copy, because whoever completes the waiter also resets the member before this
      // coroutine resumes.
      OneShot<void> waiter = *windowWaiter_;
      co_await waiter.wait();
    }
    if (isClosed_) std::rethrow_exception(closedError());
    // With 100000 bytes to send, a window of 50000 and a packet limit of 32768, the chunks are
    // 32768 and 17232, then the loop waits for more window. A packet limit of 0 would make every
    // chunk empty and the loop endless; SSHConnection::openConfirmed turns such channels down.
    std::size_t chunk =
        std::min<std::uint64_t>({data.size() - offset, remoteWindow_, remoteMaxPacket_, kMaxChunk});
    // Deducted before the next suspension, so that another write running meanwhile cannot spend
    // the same window.
    remoteWindow_ -= chunk;
    transport_->sendChannelData(remoteId_, ByteView(data).subspan(offset, chunk));
    offset += chunk;
    co_await transport_->waitForWriteSpace();
  }
}

asio::awaitable<bool> SSHChannel::sendRequest(std::string type, bool wantReply, std::optional<Bytes> data) {
  // A channel that the server closed refuses quietly; one cut off with its
  // connection says so, rather than passing for a refusal by the server.
  if (lostError_) std::rethrow_exception(lostError_);
  if (isClosed_) co_return false;
  auto self = shared_from_this();
  ChannelRequestMessage request(remoteId_, type, wantReply, std::move(data));
  if (!wantReply) {
    send(request);
    co_return true;
  }
  // A request of the same type still pending is replaced: it answers false now
  // but keeps its place, so that its reply, when it comes, is not taken for ours.
  for (auto& [pendingType, pending] : pendingRequests_) {
    if (pendingType == type) pending.complete(false);
  }
  OneShot<bool> result(executor_);
  // Queued before sending and at the back, so queue order equals sending order, which is what
  // answerOldestRequest relies on.
  pendingRequests_.emplace_back(type, result);
  send(request);
  co_return co_await result.wait();
}

// Not a coroutine itself: the message is built only for its type and payload, which sendRequest
// takes by value, so they outlive this local.
asio::awaitable<bool> SSHChannel::requestPty(std::uint32_t columns, std::uint32_t rows) {
  auto pty = ChannelRequestMessage::pty(remoteId_, columns, rows);
  return sendRequest(pty.requestType, true, pty.requestData);
}

asio::awaitable<bool> SSHChannel::requestShell() {
  return sendRequest("shell", true);
}

asio::awaitable<bool> SSHChannel::executeCommand(std::string command) {
  auto exec = ChannelRequestMessage::exec(remoteId_, command);
  return sendRequest(exec.requestType, true, exec.requestData);
}

void SSHChannel::setWindowSize(std::uint32_t columns, std::uint32_t rows, std::uint32_t pixelWidth,
                               std::uint32_t pixelHeight) {
  if (isClosed_) return;
  send(ChannelRequestMessage::windowChange(remoteId_, columns, rows, pixelWidth, pixelHeight));
}

void SSHChannel::sendEof() {
  if (isClosed_) return;
  send(ChannelEofMessage(remoteId_));
}

void SSHChannel::close() {
  if (!closeSent_) {
    closeSent_ = true;
    try {
      send(ChannelCloseMessage(remoteId_));
    } catch (...) {
      // The transport is gone; the channel ends all the same.
    }
  }
  if (isClosed_) return;
  // Set before the waiters are released, so that code they resume already finds the channel closed
  // and consumed() grants no more window.
  isClosed_ = true;
  output_.close();
  errorOutput_.close();
  // Has no effect if an exit status or signal has already completed it.
  exitStatus_.complete(static_cast<int>(exitCode_.value_or(0)));
  for (auto& [type, result] : pendingRequests_) result.complete(false);
  pendingRequests_.clear();
  if (windowWaiter_) {
    windowWaiter_->fail(closedError());
    windowWaiter_.reset();
  }
  done_.complete();
}

void SSHChannel::handleConnectionLost(std::exception_ptr error) {
  // A channel that had already closed keeps its normal results.
  if (isClosed_) return;
  lostError_ = error;
  isClosed_ = true;
  // Keeps a later close() from sending CLOSE over the ended transport.
  closeSent_ = true;
  output_.close(error);
  errorOutput_.close(error);
  exitStatus_.fail(error);
  for (auto& [type, result] : pendingRequests_) result.fail(error);
  pendingRequests_.clear();
  if (windowWaiter_) {
    windowWaiter_->fail(error);
    windowWaiter_.reset();
  }
  done_.fail(error);
}

// Checks and charges arriving bytes against receivable_, not localWindow_, which falls only when
// the reader takes data and would therefore overstate what the server may still send.
void SSHChannel::received(std::string_view kind, std::size_t count) {
  if (count <= kLocalMaxPacket && count <= receivable_) {
    receivable_ -= count;
    return;
  }
  const std::string what = "Channel " + std::to_string(localId_) + ": received " + std::to_string(count) +
                           " bytes of " + std::string(kind);
  if (count > kLocalMaxPacket) {
    throw SSHConnectionException(what + " in one packet, more than the maximum packet size of " +
                                 std::to_string(kLocalMaxPacket));
  }
  throw SSHConnectionException(what + ", more than the " + std::to_string(receivable_) +
                               " bytes of window left");
}

void SSHChannel::handleData(ByteView data) {
  // Charged even on a closed channel: data still in flight must fit the window granted earlier.
  received("data", data.size());
  if (isClosed_) return;
  output_.push(Bytes(data.begin(), data.end()));
}

void SSHChannel::handleExtendedData(std::uint32_t dataType, ByteView data) {
  received("extended data", data.size());
  if (isClosed_) return;
  if (dataType == 1) {
    errorOutput_.push(Bytes(data.begin(), data.end()));
  } else {
    consumed(data.size());  // nobody reads other types: credit them at once
  }
}

// Grants window in large steps rather than per chunk. With chunks of 0x8000 bytes, 32 takes bring
// localWindow_ to exactly 0x100000 and send nothing; the 33rd leaves 0xF8000, so 0x108000 is
// granted.
void SSHChannel::consumed(std::size_t count) {
  localWindow_ -= std::min<std::uint64_t>(count, localWindow_);
  if (localWindow_ < kWindowThreshold && !isClosed_) {
    std::uint64_t add = kLocalWindow - localWindow_;
    localWindow_ = kLocalWindow;
    receivable_ += add;
    try {
      send(ChannelWindowAdjustMessage(remoteId_, static_cast<std::uint32_t>(add)));
    } catch (...) {
      // The transport is gone; nothing left to grant.
    }
  }
}

void SSHChannel::handleWindowAdjust(std::uint32_t bytesToAdd) {
  // The sum is formed in 64 bits and cannot wrap: 0xFFFFFFF0 plus 0x20 is capped at 0xFFFFFFFF.
  remoteWindow_ = std::min<std::uint64_t>(remoteWindow_ + bytesToAdd, kMaxWindow);
  if (remoteWindow_ > 0 && windowWaiter_) {
    windowWaiter_->complete();
    // A one-shot serves once; the next shortage creates a new one.
    windowWaiter_.reset();
  }
}

void SSHChannel::handleChannelRequest(const ChannelRequestMessage& request) {
  bool known = false;
  if (request.requestType == "exit-status") {
    known = true;
    // A payload under 4 bytes records no status, yet the request still counts as known.
    if (request.requestData && request.requestData->size() >= 4) {
      SSHReader reader(*request.requestData);
      exitCode_ = reader.readUint32();
      // Values above the int range turn negative here, 0xFFFFFFFF becoming -1, while exitCode_
      // keeps the unsigned value.
      exitStatus_.complete(static_cast<int>(*exitCode_));
    }
  } else if (request.requestType == "exit-signal") {
    known = true;
    if (request.requestData) exitStatus_.complete(128);
  }
  if (request.wantReply && !isClosed_) {
    // Unknown requests are refused, never acknowledged (RFC 4254 section 5.4).
    if (known) {
      send(ChannelSuccessMessage(remoteId_));
    } else {
      send(ChannelFailureMessage(remoteId_));
    }
  }
}

void SSHChannel::handleRequestSuccess() {
  answerOldestRequest(true);
}

void SSHChannel::handleRequestFailure() {
  answerOldestRequest(false);
}

void SSHChannel::answerOldestRequest(bool success) {
  // Replies can arrive after close() has emptied the queue.
  if (pendingRequests_.empty()) return;
  auto result = pendingRequests_.front().second;
  pendingRequests_.pop_front();
  result.complete(success);  // no effect on a replaced request, which has its answer
}

}  // namespace trel
