#include "connection/connection.h"

namespace trel {

namespace {
constexpr std::uint32_t kAdministrativelyProhibited = 1;
}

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

asio::awaitable<std::shared_ptr<SSHChannel>> SSHConnection::openSession() {
  if (transport_->state() == SSHTransportState::closed)
    std::rethrow_exception(transport_->connectionLostError());
  auto self = shared_from_this();
  const std::uint32_t localId = nextLocalId_++;
  OneShot<std::shared_ptr<SSHChannel>> result(transport_->executor());
  pendingOpens_.emplace(localId, result);
  transport_->sendMessage(ChannelOpenMessage::session(localId));
  co_return co_await result.wait();
}

asio::awaitable<bool> SSHConnection::sendGlobalRequest() {
  if (transport_->state() == SSHTransportState::closed)
    std::rethrow_exception(transport_->connectionLostError());
  auto self = shared_from_this();
  const std::string name(kKeepAliveRequest);
  for (auto it = pendingGlobalRequests_.begin(); it != pendingGlobalRequests_.end(); ++it) {
    if (it->first == name) {
      it->second.complete(false);  // replaced by the newer request
      pendingGlobalRequests_.erase(it);
      break;
    }
  }
  OneShot<bool> result(transport_->executor());
  pendingGlobalRequests_.emplace_back(name, result);
  transport_->sendMessage(GlobalRequestMessage(name, true));
  co_return co_await result.wait();
}

std::shared_ptr<SSHChannel> SSHConnection::channelFor(std::uint32_t localId) const {
  auto it = channels_.find(localId);
  return it == channels_.end() ? nullptr : it->second;
}

void SSHConnection::handleMessage(const SSHMessage& message) {
  switch (message.id()) {
    case ChannelOpenConfirmationMessage::kId: {
      const auto& m = *message.as<ChannelOpenConfirmationMessage>();
      auto pending = pendingOpens_.find(m.recipientChannel);
      if (pending == pendingOpens_.end()) return;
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
      if (pending == pendingOpens_.end()) return;
      auto result = pending->second;
      pendingOpens_.erase(pending);
      result.fail(std::make_exception_ptr(SSHChannelException(
          "Channel open failed (code " + std::to_string(m.reasonCode) + "): " + m.description)));
      return;
    }
    case ChannelDataMessage::kId: {
      const auto& m = *message.as<ChannelDataMessage>();
      if (auto channel = channelFor(m.recipientChannel)) channel->handleData(m.data);
      return;
    }
    case ChannelExtendedDataMessage::kId: {
      const auto& m = *message.as<ChannelExtendedDataMessage>();
      if (auto channel = channelFor(m.recipientChannel)) channel->handleExtendedData(m.dataTypeCode, m.data);
      return;
    }
    case ChannelWindowAdjustMessage::kId: {
      const auto& m = *message.as<ChannelWindowAdjustMessage>();
      if (auto channel = channelFor(m.recipientChannel)) channel->handleWindowAdjust(m.bytesToAdd);
      return;
    }
    case ChannelRequestMessage::kId: {
      const auto& m = *message.as<ChannelRequestMessage>();
      if (auto channel = channelFor(m.recipientChannel)) channel->handleChannelRequest(m);
      return;
    }
    case ChannelSuccessMessage::kId: {
      if (auto channel = channelFor(message.as<ChannelSuccessMessage>()->recipientChannel)) {
        channel->handleRequestSuccess();
      }
      return;
    }
    case ChannelFailureMessage::kId: {
      if (auto channel = channelFor(message.as<ChannelFailureMessage>()->recipientChannel)) {
        channel->handleRequestFailure();
      }
      return;
    }
    case ChannelCloseMessage::kId: {
      auto localId = message.as<ChannelCloseMessage>()->recipientChannel;
      if (auto channel = channelFor(localId)) {
        channels_.erase(localId);
        channel->handleClose();
      }
      return;
    }
    case RequestSuccessMessage::kId:
    case RequestFailureMessage::kId: {
      if (pendingGlobalRequests_.empty()) return;
      auto result = pendingGlobalRequests_.front().second;
      pendingGlobalRequests_.pop_front();
      result.complete(message.id() == RequestSuccessMessage::kId);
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
      return;  // EOF, IGNORE, DEBUG and the like need nothing
  }
}

void SSHConnection::handleTransportEnd() {
  std::exception_ptr error = transport_->connectionLostError();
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
}

}  // namespace trel
