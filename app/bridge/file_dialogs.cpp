/*
 * Both public calls forward to one private coroutine, which packs the non-empty strings into a
 * map, awaits the host's reply on the channel and turns it into an optional path.
 */
#include "bridge/file_dialogs.h"

namespace ternova {

asio::awaitable<std::optional<QString>> FileDialogs::openFile(const QString& initialDirectory,
                                                              const QString& title) const {
  return call(file_dialog_channel::kOpenFile, initialDirectory, title);
}

asio::awaitable<std::optional<QString>> FileDialogs::getDirectoryPath(const QString& initialDirectory,
                                                                      const QString& title) const {
  return call(file_dialog_channel::kGetDirectoryPath, initialDirectory, title);
}

// The strings are taken by value because the coroutine may start after the caller's references are
// gone. This object and its registry must outlive the awaitable.
asio::awaitable<std::optional<QString>> FileDialogs::call(const char* method, QString initialDirectory,
                                                          QString title) const {
  QVariantMap arguments;
  if (!initialDirectory.isEmpty()) arguments.insert(file_dialog_channel::kInitialDirectory, initialDirectory);
  if (!title.isEmpty()) arguments.insert(file_dialog_channel::kTitle, title);
  QVariant reply = co_await channels_.invoke(file_dialog_channel::kName, method, arguments);
  // A null reply and empty text both count as cancelled.
  if (reply.isNull() || !reply.isValid()) co_return std::nullopt;
  QString path = reply.toString();
  if (path.isEmpty()) co_return std::nullopt;
  co_return path;
}

}  // namespace ternova
