/*
 * Keeps one handler per channel name and forwards each awaited call to it; a call to an
 * unregistered channel throws when awaited, not when made.
 */
#include "bridge/platform_channels.h"

namespace ternova {

void PlatformChannels::setHandler(const QString& channel, Handler handler) {
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

asio::awaitable<QVariant> PlatformChannels::invoke(QString channel, QString method,
                                                   QVariantMap arguments) const {
  auto it = handlers_.find(channel);
  if (it == handlers_.end()) {
    throw PlatformChannelException(
        ("No implementation found for method " + method + " on channel " + channel).toStdString());
  }
  Handler handler = it->second;  // a copy: the registry may change while the call is open
  // The handler takes references to this frame's parameters, which live until it completes.
  QVariant reply = co_await handler(method, arguments);
  co_return reply;
}

}  // namespace ternova
