// The file operations of the two-pane file manager: view, edit, copy, rename or
// move, make directory, delete, open a terminal and close. Each runs as a
// coroutine on the view's executor; it asks through the view's dialogs, shows
// progress in the status line, reports with a flash or an error, and reloads
// the panes it changed. Operations are not serialised: another may start while
// one runs. Each keeps the two panes it took for all its steps.
#pragma once

#include <QPointer>
#include <asio/awaitable.hpp>
#include <optional>

#include "file_manager/ofm_operation_host.h"
#include "fs/file_system_backend.h"

namespace ternova {

class OfmOperations {
 public:
  explicit OfmOperations(OfmOperationHost& host);

  // Starters: each starts its operation on the host's executor and returns at once.

  /// Opens `entry` (default: the pane's focused entry) for viewing.
  void viewFile(OfmPaneState& pane, std::optional<trel::FsEntry> entry = std::nullopt);
  /// Opens the pane's focused entry for editing.
  void editFile(OfmPaneState& pane);
  /// Opens `entry` (or the pane's focused entry) in the editor, read-only when `viewOnly`.
  void openFileInEditor(OfmPaneState& pane, std::optional<trel::FsEntry> entry, bool viewOnly);
  /// Copies the active pane's targets to the other pane's endpoint.
  void copySelected();
  /// Renames the one target in place, or moves the targets to the other pane's endpoint.
  void renameOrMoveSelected();
  /// Creates a directory in the active pane.
  void makeDirectory();
  /// Deletes the active pane's targets after a confirmation.
  void deleteSelected();
  /// Opens a terminal on the active pane's endpoint in its directory.
  void openTerminalHere();
  /// Closes the tab.
  void close();

  // The same operations to await (the starters run these).

  asio::awaitable<void> openFileInEditorTask(OfmPaneState& pane, std::optional<trel::FsEntry> entry,
                                             bool viewOnly);
  asio::awaitable<void> copySelectedTask();
  asio::awaitable<void> renameOrMoveSelectedTask();
  asio::awaitable<void> makeDirectoryTask();
  asio::awaitable<void> deleteSelectedTask();

  /// Size of a preview, and the largest file opened without asking.
  static constexpr std::size_t kPreviewBytes = 5'242'880;
  /// The most a full open reads, and the largest file that may be opened whole.
  static constexpr std::size_t kFullOpenBytes = 26'214'400;

 private:
  void start(asio::awaitable<void> task);
  bool mounted() const { return !lifetime_.isNull(); }

  OfmOperationHost& host_;
  QPointer<QObject> lifetime_;
};

}  // namespace ternova
