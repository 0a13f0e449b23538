// Named message channels between the app and its host program. The host
// registers the native services it offers (the file dialogs) under a channel
// name; the app calls a method on a channel by name and awaits the reply.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <asio/awaitable.hpp>
#include <functional>
#include <map>

#include "base/exception.h"

namespace ternova {

/// A channel call that no handler answers, or that its handler refused.
TREL_DECLARE_EXCEPTION(PlatformChannelException, trel::TrelException);

/// The registry of channel handlers; used on the UI thread only.
class PlatformChannels {
 public:
  /// Answers one call: the method name and its arguments give the reply.
  using Handler =
      std::function<asio::awaitable<QVariant>(const QString& method, const QVariantMap& arguments)>;

  /// Registers (or replaces) the handler of a channel; an empty handler removes it.
  void setHandler(const QString& channel, Handler handler);
  /// True when a handler answers on `channel`.
  bool hasHandler(const QString& channel) const { return handlers_.count(channel) != 0; }

  /// Calls `method` on `channel`. Throws PlatformChannelException "No implementation
  /// found for method <method> on channel <channel>" when nothing is registered.
  asio::awaitable<QVariant> invoke(QString channel, QString method, QVariantMap arguments = {}) const;

 private:
  std::map<QString, Handler> handlers_;
};

}  // namespace ternova
