// The app's side of the native file-dialog channel: open one file, choose a
// directory. The host program answers on the channel with Qt's file dialogs.
#pragma once

#include <QString>
#include <asio/awaitable.hpp>
#include <optional>

#include "bridge/platform_channels.h"

namespace ternova {

/// Names used on the file-dialog channel.
namespace file_dialog_channel {
/// The channel the host registers its file-dialog service under.
inline constexpr char kName[] = "ternova/file_selector";
/// Method: open one existing file; reply the path (text) or null when cancelled.
inline constexpr char kOpenFile[] = "openFile";
/// Method: choose a directory; reply the path (text) or null when cancelled.
inline constexpr char kGetDirectoryPath[] = "getDirectoryPath";
/// Argument: the directory the dialog starts in (text, optional).
inline constexpr char kInitialDirectory[] = "initialDirectory";
/// Argument: the dialog's title (text, optional).
inline constexpr char kTitle[] = "title";
}  // namespace file_dialog_channel

/// Calls the host's file dialogs through the channel registry.
class FileDialogs {
 public:
  explicit FileDialogs(const PlatformChannels& channels) : channels_(channels) {}

  /// The chosen file's path, or nothing when the user cancelled.
  asio::awaitable<std::optional<QString>> openFile(const QString& initialDirectory = {},
                                                   const QString& title = {}) const;
  /// The chosen directory's path, or nothing when the user cancelled.
  asio::awaitable<std::optional<QString>> getDirectoryPath(const QString& initialDirectory = {},
                                                           const QString& title = {}) const;

 private:
  asio::awaitable<std::optional<QString>> call(const char* method, QString initialDirectory,
                                               QString title) const;

  const PlatformChannels& channels_;
};

}  // namespace ternova
