#include "transport/transport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/exception.h"
#include "base/utf8.h"
#include "transport/tcp_stream.h"

namespace trel {

namespace {

constexpr std::uint32_t kProtocolError = 2;

bool isTransportLayerMessage(std::uint8_t id) {
  // RFC 4253 section 7.1: while a key exchange runs, only these may be sent.
  return id >= 1 && id <= 49 && id != ServiceRequestMessage::kId && id != ServiceAcceptMessage::kId;
}

/// A limit as shown in messages: whole seconds when it is some, milliseconds otherwise.
std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

std::string toString(SSHTransportState state) {
  switch (state) {
    case SSHTransportState::initial:
      return "SSHTransportState.initial";
    case SSHTransportState::identification:
      return "SSHTransportState.identification";
    case SSHTransportState::kexInit:
      return "SSHTransportState.kexInit";
    case SSHTransportState::kexDh:
      return "SSHTransportState.kexDh";
    case SSHTransportState::newKeysSent:
      return "SSHTransportState.newKeysSent";
    case SSHTransportState::active:
      return "SSHTransportState.active";
    case SSHTransportState::closed:
      return "SSHTransportState.closed";
  }
  return "SSHTransportState.unknown";
}

std::shared_ptr<SSHTransport> SSHTransport::create(std::unique_ptr<SSHByteStream> stream) {
  return std::shared_ptr<SSHTransport>(new SSHTransport(std::move(stream)));
}

std::shared_ptr<SSHTransport> SSHTransport::create(asio::ip::tcp::socket socket) {
  return create(std::make_unique<SSHTcpStream>(std::move(socket)));
}

SSHTransport::SSHTransport(std::unique_ptr<SSHByteStream> stream)
    : executor_(stream->executor()),
      stream_(std::move(stream)),
      messages_(executor_),
      ready_(executor_),
      closed_(executor_) {}

SSHTransport::~SSHTransport() {
  if (keyExchangeTimer_) keyExchangeTimer_->cancel();
  stream_->close();
}

std::exception_ptr SSHTransport::connectionLostError() const {
  std::string message = "Connection lost";
  if (closeError_) message += ": " + describeError(closeError_);
  return std::make_exception_ptr(SSHTransportException(message));
}

void SSHTransport::start() {
  if (state_ != SSHTransportState::initial) return;
  state_ = SSHTransportState::identification;
  queueBytes(clientIdentification_.toBytes());
  asio::co_spawn(
      executor_, [self = shared_from_this()] { return self->readLoop(); }, asio::detached);
}

asio::awaitable<void> SSHTransport::readLoop() {
  // Until the server's identification is in, reads go to a small buffer of
  // their own; from then on straight into the packet decoder's buffer.
  std::vector<std::uint8_t> identification(kIdentificationReadSize);
  while (state_ != SSHTransportState::closed) {
    if (unsentBytes() > kReadPauseHighWater) {
      // Every message may call for an answer: read on only once the server
      // has taken what we owe it.
      co_await waitForOutputToDrain();
      handleBufferedPackets();
      continue;
    }
    const bool identifying = state_ == SSHTransportState::identification;
    const std::span<std::uint8_t> buffer =
        identifying ? std::span<std::uint8_t>(identification) : decoder_.prepareData(kReadBufferSize);
    asio::error_code ec;
    std::size_t n = co_await stream_->readSome(buffer, ec);
    if (!identifying) decoder_.commitData(n);
    if (state_ == SSHTransportState::closed) break;
    if (ec) {
      if (ec == asio::error::eof || ec == asio::error::connection_reset) {
        if (!ready_.isCompleted()) {
          fail(std::make_exception_ptr(
              SSHTransportException("Connection closed by the server during the handshake")));
        } else {
          close();
        }
      } else {
        fail(std::make_exception_ptr(SSHTransportException("Socket error: " + ec.message())));
      }
      break;
    }
    onData(identifying ? ByteView(buffer.data(), n) : ByteView());
    // The next read starts at once: its bytes are handled only after the
    // listeners of what was just published have run, and only while their
    // answers leave the output below the pause mark.
  }
}

asio::awaitable<void> SSHTransport::waitForOutputToDrain() {
  std::weak_ptr<SSHTransport> weak = weak_from_this();
  const std::chrono::milliseconds limit = limits_.stalledOutput;
  asio::steady_timer stall(executor_, limit);
  stall.async_wait([weak, limit](const asio::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->fail(std::make_exception_ptr(
        SSHTransportException("Server stopped reading: " + std::to_string(self->unsentBytes()) +
                              " bytes unsent after " + durationText(limit))));
  });
  while (state_ != SSHTransportState::closed && unsentBytes() > kWriteHighWater) {
    if (!readSpace_) readSpace_.emplace(executor_);
    OneShot<void> space = *readSpace_;
    co_await space.wait();
  }
}

void SSHTransport::handleBufferedPackets() {
  if (state_ == SSHTransportState::closed) return;
  try {
    handlePacketData({});
  } catch (...) {
    fail(std::current_exception());
  }
}

void SSHTransport::onData(ByteView data) {
  try {
    if (state_ == SSHTransportState::identification) {
      handleIdentificationData(data);
    } else {
      handlePacketData(data);
    }
  } catch (...) {
    fail(std::current_exception());
  }
}

void SSHTransport::handleIdentificationData(ByteView data) {
  append(identificationBuffer_, data);
  while (state_ == SSHTransportState::identification) {
    auto lf = std::find(identificationBuffer_.begin(), identificationBuffer_.end(), '\n');
    if (lf == identificationBuffer_.end()) {
      if (identificationBuffer_.size() > kMaxIdentificationLine) {
        throw SSHIdentificationException("Identification line longer than " +
                                         std::to_string(kMaxIdentificationLine) + " bytes");
      }
      return;
    }
    std::size_t lineLength = static_cast<std::size_t>(lf - identificationBuffer_.begin()) + 1;
    if (lineLength > kMaxIdentificationLine) {
      throw SSHIdentificationException("Identification line longer than " +
                                       std::to_string(kMaxIdentificationLine) + " bytes");
    }
    std::string line = toText(ByteView(identificationBuffer_.data(), lineLength));
    Bytes rest(identificationBuffer_.begin() + static_cast<std::ptrdiff_t>(lineLength),
               identificationBuffer_.end());
    identificationBuffer_ = std::move(rest);
    if (!line.starts_with("SSH-")) {
      preIdentificationBytes_ += lineLength;
      if (preIdentificationBytes_ > kMaxPreIdentificationBytes) {
        throw SSHIdentificationException("More than " + std::to_string(kMaxPreIdentificationBytes) +
                                         " bytes before the server identification");
      }
      continue;
    }
    SSHIdentification::parse(line);  // validates
    // The exchange hash takes the line as received, without its CR LF.
    std::string received = line.substr(0, line.size() - 1);
    if (!received.empty() && received.back() == '\r') received.pop_back();
    serverIdentificationLine_ = received;
    keyExchange_.setServerIdentification(received);
    state_ = SSHTransportState::kexInit;
    Bytes following = std::move(identificationBuffer_);
    identificationBuffer_.clear();
    writeNow(keyExchange_.start());
    startKeyExchangeTimer();
    if (!following.empty()) handlePacketData(following);
  }
}

void SSHTransport::handlePacketData(ByteView data) {
  if (!data.empty()) decoder_.addData(data);
  // What is left once the output backs up stays in the decoder until it drains.
  while (state_ != SSHTransportState::closed && unsentBytes() <= kReadPauseHighWater) {
    std::optional<ByteView> payload = decoder_.nextPayloadView();
    if (!payload) break;
    if (!payload->empty() && !isKnownMessageId((*payload)[0])) {
      // Not a message we know: tell the server and go on (RFC 4253 section 11.4).
      sendMessage(UnimplementedMessage(decoder_.sequenceNumber() - 1));
      continue;
    }
    handleMessage(parseSSHMessage(*payload));
  }
}

void SSHTransport::handleMessage(const SSHMessagePtr& message) {
  switch (message->id()) {
    case DisconnectMessage::kId: {
      messages_.add(message);
      const auto& disconnect = *message->as<DisconnectMessage>();
      // Fails `ready` during the handshake, and what is cut short afterwards.
      if (!closeError_) {
        closeError_ = std::make_exception_ptr(
            SSHTransportException("Server disconnected (reason " + std::to_string(disconnect.reasonCode) +
                                  "): " + safePeerText(disconnect.description)));
      }
      close();
      return;
    }
    case KexInitMessage::kId:
      if (state_ == SSHTransportState::kexInit || state_ == SSHTransportState::active) {
        handleServerKexInit(*message->as<KexInitMessage>());
        return;
      }
      throw SSHTransportException("Protocol error: KEXINIT during a key exchange");
    case KexDhInitMessage::kId:
      throw SSHTransportException("Protocol error: the server sent a key exchange init message");
    case KexReplyMessage::kId:
      if (state_ == SSHTransportState::kexDh) {
        handleKexReply(*message->as<KexReplyMessage>());
        return;
      }
      throw SSHTransportException(state_ == SSHTransportState::newKeysSent
                                      ? "Protocol error: second key exchange reply"
                                      : "Protocol error: key exchange reply before the server's KEXINIT");
    case NewKeysMessage::kId:
      if (state_ == SSHTransportState::newKeysSent) {
        handleNewKeys();
        return;
      }
      throw SSHTransportException("Protocol error: NEWKEYS before the key exchange reply");
    default:
      break;
  }
  messages_.add(message);
}

void SSHTransport::handleServerKexInit(const KexInitMessage& serverKexInit) {
  // From `active` the server starts a re-key, and our own KEXINIT goes first.
  // Upper-layer messages wait until our NEWKEYS has gone out.
  if (state_ == SSHTransportState::active) {
    state_ = SSHTransportState::kexInit;
    startKeyExchangeTimer();
  }
  for (const Bytes& payload : keyExchange_.onServerKexInit(serverKexInit)) writeNow(payload);
  state_ = SSHTransportState::kexDh;
}

void SSHTransport::handleKexReply(const KexReplyMessage& reply) {
  SSHKeyExchange::ReplyOutcome outcome = keyExchange_.onReply(reply);
  writeNow(outcome.newKeys);
  codec_.setCipher(std::move(outcome.outgoing.cipher));
  codec_.setMac(std::move(outcome.outgoing.mac));
  state_ = SSHTransportState::newKeysSent;
  // Our NEWKEYS is out: what the upper layers sent meanwhile may go now.
  while (!heldBack_.empty()) {
    Bytes payload = std::move(heldBack_.front());
    heldBack_.pop_front();
    heldBackBytes_ -= payload.size();
    writeNow(payload);
  }
  wakeWriters();  // bulk writers paused for the exchange go on
}

void SSHTransport::handleNewKeys() {
  SSHKeyExchange::DirectionKeys incoming = keyExchange_.onNewKeys();
  decoder_.setCipher(std::move(incoming.cipher));
  decoder_.setMac(std::move(incoming.mac));
  state_ = SSHTransportState::active;
  if (keyExchangeTimer_) keyExchangeTimer_->cancel();
  ready_.complete();
}

void SSHTransport::startKeyExchangeTimer() {
  // A write that failed at once may have closed the transport already.
  if (state_ == SSHTransportState::closed) return;
  const std::chrono::milliseconds limit = limits_.keyExchange;
  if (!keyExchangeTimer_) keyExchangeTimer_ = std::make_unique<asio::steady_timer>(executor_);
  keyExchangeTimer_->expires_after(limit);
  std::weak_ptr<SSHTransport> weak = weak_from_this();
  keyExchangeTimer_->async_wait([weak, limit](const asio::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->fail(std::make_exception_ptr(
        SSHTransportException("Key exchange did not finish within " + durationText(limit))));
  });
}

bool SSHTransport::keyExchangeInProgress() const {
  return state_ == SSHTransportState::kexInit || state_ == SSHTransportState::kexDh;
}

void SSHTransport::sendMessage(const SSHMessage& message) {
  sendPayload(message.toBytes());
}

void SSHTransport::sendPayload(Bytes payload) {
  if (state_ == SSHTransportState::closed) std::rethrow_exception(connectionLostError());
  if (!payload.empty() && keyExchangeInProgress() && !isTransportLayerMessage(payload[0])) {
    // Bounded: bulk writers wait in waitForWriteSpace, and reading pauses
    // while answers back up.
    heldBackBytes_ += payload.size();
    heldBack_.push_back(std::move(payload));
    return;
  }
  writeNow(payload);
}

asio::awaitable<void> SSHTransport::waitForWriteSpace() {
  while (state_ != SSHTransportState::closed &&
         (keyExchangeInProgress() || (queuedBytes_ > kWriteHighWater && writing_))) {
    if (!writeSpace_) writeSpace_.emplace(executor_);
    OneShot<void> space = *writeSpace_;
    co_await space.wait();
  }
}

void SSHTransport::sendChannelData(std::uint32_t recipientChannel, ByteView data) {
  if (state_ == SSHTransportState::closed) std::rethrow_exception(connectionLostError());
  if (keyExchangeInProgress()) {
    sendPayload(ChannelDataMessage::encode(recipientChannel, data));
    return;
  }
  const std::uint32_t length = static_cast<std::uint32_t>(data.size());
  const std::uint8_t head[9] = {ChannelDataMessage::kId,
                                static_cast<std::uint8_t>(recipientChannel >> 24),
                                static_cast<std::uint8_t>(recipientChannel >> 16),
                                static_cast<std::uint8_t>(recipientChannel >> 8),
                                static_cast<std::uint8_t>(recipientChannel),
                                static_cast<std::uint8_t>(length >> 24),
                                static_cast<std::uint8_t>(length >> 16),
                                static_cast<std::uint8_t>(length >> 8),
                                static_cast<std::uint8_t>(length)};
  const std::size_t before = outgoing_.size();
  codec_.encodePacketTo(head, data, outgoing_);
  queued(outgoing_.size() - before);
}

void SSHTransport::writeNow(ByteView payload) {
  const std::size_t before = outgoing_.size();
  codec_.encodePacketTo({}, payload, outgoing_);
  queued(outgoing_.size() - before);
}

void SSHTransport::queueBytes(ByteView bytes) {
  outgoing_.append(bytes);
  queued(bytes.size());
}

void SSHTransport::queued(std::size_t count) {
  queuedBytes_ += count;
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(
        executor_, [self = shared_from_this()] { return self->writeLoop(); }, asio::detached);
  }
}

asio::awaitable<void> SSHTransport::writeLoop() {
  // Runs until the queue is empty, even after close, so that a DISCONNECT queued
  // just before closing still goes out.
  while (!outgoing_.empty()) {
    // Everything queued so far goes out in one write; packets queued
    // meanwhile gather in the other buffer.
    std::swap(outgoing_, inFlight_);
    const asio::const_buffer buffer(inFlight_.data(), inFlight_.size());
    asio::error_code ec;
    co_await stream_->write(std::span(&buffer, 1), ec);
    queuedBytes_ -= inFlight_.size();
    inFlight_.clear();
    if (inFlight_.capacity() > kMaxIdleWriteBuffer) inFlight_.release();
    if (queuedBytes_ <= kWriteLowWater) wakeWriters();
    if (readSpace_ && unsentBytes() <= kWriteHighWater) {
      readSpace_->complete();
      readSpace_.reset();
    }
    if (ec) {
      if (state_ != SSHTransportState::closed) {
        fail(std::make_exception_ptr(SSHTransportException("Socket write failed: " + ec.message())));
      }
      break;
    }
  }
  writing_ = false;
  wakeWriters();  // after an error or close, waiting writers find out when they send
  if (state_ == SSHTransportState::closed) {
    stream_->close();
    if (closeGrace_) closeGrace_->cancel();
  }
}

void SSHTransport::wakeWriters() {
  if (!writeSpace_) return;
  writeSpace_->complete();
  writeSpace_.reset();
}

void SSHTransport::fail(std::exception_ptr error) {
  if (state_ == SSHTransportState::closed) return;
  if (!closeError_) closeError_ = error;
  if (!ready_.isCompleted()) ready_.fail(error);
  disconnect(exceptionText(error));
}

void SSHTransport::disconnect(const std::string& description) {
  if (state_ == SSHTransportState::closed) return;
  if (state_ != SSHTransportState::initial && state_ != SSHTransportState::identification) {
    try {
      writeNow(DisconnectMessage(kProtocolError, description, "").toBytes());
    } catch (...) {
      // The connection is going away either way.
    }
  }
  close();
}

void SSHTransport::close() {
  if (state_ == SSHTransportState::closed) return;
  state_ = SSHTransportState::closed;
  if (!ready_.isCompleted()) {
    ready_.fail(closeError_ ? closeError_
                            : std::make_exception_ptr(
                                  SSHTransportException("Transport closed during the handshake")));
  }
  messages_.close();
  heldBack_.clear();
  heldBackBytes_ = 0;
  if (keyExchangeTimer_) keyExchangeTimer_->cancel();
  wakeWriters();
  if (readSpace_) {
    readSpace_->complete();
    readSpace_.reset();
  }
  if (!writing_) {
    stream_->close();
  } else {
    // The writer closes the stream once the packets queued so far (such as a
    // DISCONNECT) are out; stop reading now. A peer that stopped reading gets
    // two seconds before the stream is closed under the writer.
    stream_->shutdownReceive();
    closeGrace_ = std::make_unique<asio::steady_timer>(executor_, kCloseGrace);
    closeGrace_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;  // the writer finished first
      self->stream_->close();
    });
  }
  if (closeError_) {
    closed_.fail(closeError_);
  } else {
    closed_.complete();
  }
}

}  // namespace trel
