// The host's file-dialog service: Qt's file dialogs answering the app's calls
// on the file-dialog channel (open one file, choose a directory).
#pragma once

#include <QPointer>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>
#include <asio/awaitable.hpp>
#include <functional>

#include "bridge/dialog_service.h"
#include "bridge/platform_channels.h"

namespace ternova::host {

/// Answers "openFile" and "getDirectoryPath" with a chosen path or null.
class QtFileDialogService {
 public:
  /// Gives the dialog service in use at the time of a call.
  using Dialogs = std::function<DialogService&()>;

  /// Dialogs open over `window` through the current dialog service (no nested event loop).
  QtFileDialogService(QWidget* window, Dialogs dialogs) : window_(window), dialogs_(std::move(dialogs)) {}

  /// Registers the service on the file-dialog channel of `channels`.
  static void registerWith(PlatformChannels& channels, QWidget* window, Dialogs dialogs);

  /// One call on the channel.
  asio::awaitable<QVariant> handle(QString method, QVariantMap arguments);

 private:
  QPointer<QWidget> window_;
  Dialogs dialogs_;
};

}  // namespace ternova::host
