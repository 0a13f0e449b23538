#include "connection/connection.h"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <utility>

#include "base/utf8.h"

namespace trel {

namespace {

constexpr std::uint32_t kAdministrativelyProhibited = 1;

/// Opens given up on that are remembered for their late answers; beyond this
/// the oldest is forgotten (its late confirmation is then merely dropped).
constexpr std::size_t kMaxAbandonedOpens = 1024;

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
  try {
    auto channel = co_await result.wait();
    // Given up on just as the confirmation came: nobody is left to use the channel.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      channel->close();
      throw asio::system_error(asio::error::operation_aborted);
    }
    co_return channel;
  } catch (...) {
    if (!result.isCompleted()) abandonOpen(localId);
    throw;
  }
}

void SSHConnection::abandonOpen(std::uint32_t localId) {
  if (pendingOpens_.erase(localId) == 0) return;
  abandonedOpens_.insert(localId);
  if (abandonedOpens_.size() > kMaxAbandonedOpens) abandonedOpens_.erase(abandonedOpens_.begin());
}

asio::awaitable<bool> SSHConnection::sendGlobalRequest() {
  if (transport_->state() == SSHTransportState::closed) std::rethrow_exception(lostError());
  auto self = shared_from_this();
  const std::string name(kKeepAliveRequest);
  // One still pending is replaced: its wait ends now and ours takes its place.
  // Any reply shows the server alive, so on a link slower than the keep-alive
  // interval the reply to the older request answers ours.
  OneShot<bool> result(transport_->executor());
  auto pending = std::find_if(pendingGlobalRequests_.begin(), pendingGlobalRequests_.end(),
                              [&](const auto& entry) { return entry.first == name; });
  if (pending != pendingGlobalRequests_.end()) {
    OneShot<bool> replaced = std::exchange(pending->second, result);
    replaced.fail(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)));
  } else {
    pendingGlobalRequests_.emplace_back(name, result);
  }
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

void SSHConnection::openConfirmed(const ChannelOpenConfirmationMessage& m) {
  auto pending = pendingOpens_.find(m.recipientChannel);
  if (pending == pendingOpens_.end()) {
    if (abandonedOpens_.erase(m.recipientChannel) != 0) {
      // Given up on before the server answered: the server's side is closed
      // too; its CLOSE in reply is dropped like anything else for the channel.
      transport_->sendMessage(ChannelCloseMessage(m.senderChannel));
      return;
    }
    checkWasOpened(m.recipientChannel, m);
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
  watchClose(channel);
  result.complete(channel);
}

void SSHConnection::watchClose(const std::shared_ptr<SSHChannel>& channel) {
  std::weak_ptr<SSHConnection> weak = weak_from_this();
  const std::uint32_t localId = channel->localId();
  channel->done().onComplete([weak, localId] {
    if (auto self = weak.lock()) self->closedByClient(localId);
  });
}

void SSHConnection::closedByClient(std::uint32_t localId) {
  // A channel the server closed has already left the table.
  if (!channels_.contains(localId) || transport_->state() == SSHTransportState::closed) return;
  closing_.emplace_back(std::chrono::steady_clock::now() + closeWait_, localId);
  if (closing_.size() == 1) armCloseSweep();
}

void SSHConnection::armCloseSweep() {
  if (!closeSweep_) closeSweep_ = std::make_unique<asio::steady_timer>(transport_->executor());
  closeSweep_->expires_at(closing_.front().first);
  std::weak_ptr<SSHConnection> weak = weak_from_this();
  closeSweep_->async_wait([weak](const asio::error_code& ec) {
    if (auto self = weak.lock(); self && !ec) self->sweepClosed();
  });
}

void SSHConnection::sweepClosed() {
  // A server that never answers a CLOSE must not keep one channel per command
  // here: what it still sends for a forgotten channel is dropped.
  const auto now = std::chrono::steady_clock::now();
  while (!closing_.empty() && closing_.front().first <= now) {
    channels_.erase(closing_.front().second);
    closing_.pop_front();
  }
  if (!closing_.empty()) armCloseSweep();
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
    case ChannelOpenConfirmationMessage::kId:
      openConfirmed(*message.as<ChannelOpenConfirmationMessage>());
      return;
    case ChannelOpenFailureMessage::kId: {
      const auto& m = *message.as<ChannelOpenFailureMessage>();
      auto pending = pendingOpens_.find(m.recipientChannel);
      if (pending == pendingOpens_.end()) {
        if (abandonedOpens_.erase(m.recipientChannel) == 0) checkWasOpened(m.recipientChannel, message);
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
  if (closeSweep_) closeSweep_->cancel();
  closing_.clear();
  abandonedOpens_.clear();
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
