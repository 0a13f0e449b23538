#include "connection/connection.h"

#include "base/utf8.h"

namespace trel {

namespace {

constexpr std::uint32_t kAdministrativelyProhibited = 1;

/// The RFC 4254 name of a channel message, for error messages.
std::string channelMessageName(std::uint8_t id) {
  switch (id) {
    case ChannelOpenConfirmationMessage::kId:
      return "CHANNEL_OPEN_CONFIRMATION";
    case ChannelOpenFailureMessage::kId:
      return "CHANNEL_OPEN_FAILURE";
    case ChannelWindowAdjustMessage::kId:
      return "CHANNEL_WINDOW_ADJUST";
    case ChannelDataMessage::kId:
      return "CHANNEL_DATA";
    case ChannelExtendedDataMessage::kId:
      return "CHANNEL_EXTENDED_DATA";
    case ChannelEofMessage::kId:
      return "CHANNEL_EOF";
    case ChannelCloseMessage::kId:
      return "CHANNEL_CLOSE";
    case ChannelRequestMessage::kId:
      return "CHANNEL_REQUEST";
    case ChannelSuccessMessage::kId:
      return "CHANNEL_SUCCESS";
    case ChannelFailureMessage::kId:
      return "CHANNEL_FAILURE";
    default:
      return "message " + std::to_string(id);
  }
}

}  // namespace

std::shared_ptr<SSHConnection> SSHConnection::create(std::shared_ptr<SSHTransport> transport) {
  std::shared_ptr<SSHConnection> connection(new SSHConnection(std::move(transport)));
  std::weak_ptr<SSHConnection> weak = connection;
  connection->subscription_ = connection->transport_->messages().listen(
      [weak](const SSHMessagePtr& message) {
        if (auto self = weak.lock()) self->handleMessage(*message);
      },
      [weak] {
        if (auto self = weak.lock()) self->handleTransportEnd();
      });
  return connection;
}

SSHConnection::SSHConnection(std::shared_ptr<SSHTransport> transport) : transport_(std::move(transport)) {}

std::exception_ptr SSHConnection::lostError() const {
  return protocolError_ ? protocolError_ : transport_->connectionLostError();
}

asio::awaitable<std::shared_ptr<SSHChannel>> SSHConnection::openSession() {
  if (transport_->state() == SSHTransportState::closed) std::rethrow_exception(lostError());
  auto self = shared_from_this();
  const std::uint32_t localId = nextLocalId_++;
  OneShot<std::shared_ptr<SSHChannel>> result(transport_->executor());
  pendingOpens_.emplace(localId, result);
  transport_->sendMessage(ChannelOpenMessage::session(localId));
  co_return co_await result.wait();
}

asio::awaitable<bool> SSHConnection::sendGlobalRequest() {
  if (transport_->state() == SSHTransportState::closed) std::rethrow_exception(lostError());
  auto self = shared_from_this();
  const std::string name(kKeepAliveRequest);
  // One still pending is replaced: it answers false now but keeps its place,
  // so that its reply, when it comes, is not taken for ours.
  for (auto& [pendingName, pending] : pendingGlobalRequests_) {
    if (pendingName == name) pending.complete(false);
  }
  OneShot<bool> result(transport_->executor());
  pendingGlobalRequests_.emplace_back(name, result);
  transport_->sendMessage(GlobalRequestMessage(name, true));
  co_return co_await result.wait();
}

void SSHConnection::checkWasOpened(std::uint32_t localId, const SSHMessage& message) const {
  // Ids below the next one belong to channels that are being opened, were
  // refused or have closed: the server may still have messages in flight for those.
  if (localId >= nextLocalId_) {
    throw SSHConnectionException("Received " + channelMessageName(message.id()) + " for channel " +
                                 std::to_string(localId) + ", which was never opened");
  }
}

std::shared_ptr<SSHChannel> SSHConnection::channelFor(std::uint32_t localId,
                                                      const SSHMessage& message) const {
  auto it = channels_.find(localId);
  if (it != channels_.end()) return it->second;
  checkWasOpened(localId, message);
  return nullptr;
}

void SSHConnection::handleMessage(const SSHMessage& message) {
  if (protocolError_) return;
  try {
    route(message);
  } catch (const SSHConnectionException& e) {
    protocolError_ = std::make_exception_ptr(e);
    subscription_.cancel();
    failEverything(protocolError_);
    transport_->disconnect(e.message());
  }
}

void SSHConnection::route(const SSHMessage& message) {
  switch (message.id()) {
    case ChannelOpenConfirmationMessage::kId: {
      const auto& m = *message.as<ChannelOpenConfirmationMessage>();
      auto pending = pendingOpens_.find(m.recipientChannel);
      if (pending == pendingOpens_.end()) {
        checkWasOpened(m.recipientChannel, message);
        return;
      }
      auto result = pending->second;
      pendingOpens_.erase(pending);
      if (m.maximumPacketSize == 0) {
        transport_->sendMessage(ChannelCloseMessage(m.senderChannel));
        result.fail(std::make_exception_ptr(
            SSHChannelException("Channel open failed: the server's maximum packet size is 0")));
        return;
      }
      auto channel = std::make_shared<SSHChannel>(transport_, m.recipientChannel, m.senderChannel,
                                                  m.initialWindowSize, m.maximumPacketSize);
      channels_[m.recipientChannel] = channel;
      result.complete(channel);
      return;
    }
    case ChannelOpenFailureMessage::kId: {
      const auto& m = *message.as<ChannelOpenFailureMessage>();
      auto pending = pendingOpens_.find(m.recipientChannel);
      if (pending == pendingOpens_.end()) {
        checkWasOpened(m.recipientChannel, message);
        return;
      }
      auto result = pending->second;
      pendingOpens_.erase(pending);
      result.fail(std::make_exception_ptr(SSHChannelException("Channel open failed (code " +
                                                              std::to_string(m.reasonCode) +
                                                              "): " + safePeerText(m.description))));
      return;
    }
    case ChannelDataMessage::kId: {
      const auto& m = *message.as<ChannelDataMessage>();
      if (auto channel = channelFor(m.recipientChannel, message)) channel->handleData(m.data);
      return;
    }
    case ChannelExtendedDataMessage::kId: {
      const auto& m = *message.as<ChannelExtendedDataMessage>();
      if (auto channel = channelFor(m.recipientChannel, message)) {
        channel->handleExtendedData(m.dataTypeCode, m.data);
      }
      return;
    }
    case ChannelWindowAdjustMessage::kId: {
      const auto& m = *message.as<ChannelWindowAdjustMessage>();
      if (auto channel = channelFor(m.recipientChannel, message)) channel->handleWindowAdjust(m.bytesToAdd);
      return;
    }
    case ChannelRequestMessage::kId: {
      const auto& m = *message.as<ChannelRequestMessage>();
      if (auto channel = channelFor(m.recipientChannel, message)) channel->handleChannelRequest(m);
      return;
    }
    case ChannelSuccessMessage::kId: {
      if (auto channel = channelFor(message.as<ChannelSuccessMessage>()->recipientChannel, message)) {
        channel->handleRequestSuccess();
      }
      return;
    }
    case ChannelFailureMessage::kId: {
      if (auto channel = channelFor(message.as<ChannelFailureMessage>()->recipientChannel, message)) {
        channel->handleRequestFailure();
      }
      return;
    }
    case ChannelCloseMessage::kId: {
      auto localId = message.as<ChannelCloseMessage>()->recipientChannel;
      if (auto channel = channelFor(localId, message)) {
        channels_.erase(localId);
        channel->handleClose();
      }
      return;
    }
    case ChannelEofMessage::kId:
      // The streams end when the channel closes; only the channel id is checked.
      channelFor(message.as<ChannelEofMessage>()->recipientChannel, message);
      return;
    case RequestSuccessMessage::kId:
    case RequestFailureMessage::kId: {
      if (pendingGlobalRequests_.empty()) return;
      auto result = pendingGlobalRequests_.front().second;
      pendingGlobalRequests_.pop_front();
      result.complete(message.id() == RequestSuccessMessage::kId);  // no effect on a replaced request
      return;
    }
    case GlobalRequestMessage::kId: {
      // The client offers no global services (RFC 4254 section 4).
      if (message.as<GlobalRequestMessage>()->wantReply) transport_->sendMessage(RequestFailureMessage());
      return;
    }
    case ChannelOpenMessage::kId: {
      // Nor does it accept channels opened by the server (forwardings, X11, agent).
      ChannelOpenFailureMessage refusal;
      refusal.recipientChannel = message.as<ChannelOpenMessage>()->senderChannel;
      refusal.reasonCode = kAdministrativelyProhibited;
      refusal.description = "Channel open requests are not accepted";
      transport_->sendMessage(refusal);
      return;
    }
    default:
      return;  // IGNORE, DEBUG and the like need nothing
  }
}

void SSHConnection::handleTransportEnd() {
  failEverything(transport_->connectionLostError());
}

void SSHConnection::failEverything(std::exception_ptr error) {
  auto opens = std::move(pendingOpens_);
  pendingOpens_.clear();
  for (auto& [id, result] : opens) result.fail(error);
  auto requests = std::move(pendingGlobalRequests_);
  pendingGlobalRequests_.clear();
  for (auto& [name, result] : requests) result.fail(error);
  for (auto& [id, channel] : channels_) channel->handleConnectionLost(error);
}

void SSHConnection::close() {
  subscription_.cancel();
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, channel] : channels) channel->close();
  // No answer comes any more: opens and global requests still waiting (a
  // keep-alive, say) end now rather than at their time-outs.
  auto opens = std::move(pendingOpens_);
  pendingOpens_.clear();
  auto requests = std::move(pendingGlobalRequests_);
  pendingGlobalRequests_.clear();
  const std::exception_ptr error = transport_->connectionLostError();
  for (auto& [id, result] : opens) result.fail(error);
  for (auto& [name, result] : requests) result.fail(error);
}

}  // namespace trel
