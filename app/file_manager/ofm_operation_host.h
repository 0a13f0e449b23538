// What the file operations of the two-pane file manager need from the view
// that runs them: its two panes, its status line, its dialogs and the page's
// callbacks. The view implements it; tests use a small fake.
#pragma once

#include <QObject>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace ternova {

class DialogService;
class FileEditorSession;
class OfmPaneState;

/// The view as the file operations see it. Everything is called on the UI
/// thread. The two pane objects must stay the same objects for the view's
/// whole life (showing them swapped swaps which object is on which side,
/// never their contents): a running operation keeps using the panes it took.
class OfmOperationHost {
 public:
  virtual ~OfmOperationHost() = default;

  /// The object whose destruction ends the view: an operation checks it after
  /// every wait ("mounted") and touches nothing of the host once it is gone.
  virtual QObject* lifetimeObject() = 0;
  /// The executor operations run on (the UI executor).
  virtual asio::any_io_executor executor() = 0;

  /// The active pane (source of operations) and the other one (destination).
  virtual OfmPaneState& activePane() = 0;
  virtual OfmPaneState& otherPane() = 0;

  /// The status line's busy text of a running operation; none clears it.
  virtual void setBusyMessage(std::optional<std::string> message) = 0;
  /// A short confirmation in the status line (also logged).
  virtual void flash(const std::string& message) = 0;
  /// An error snack bar (also logged).
  virtual void showError(const std::string& message) = 0;
  /// One line for the debug console.
  virtual void log(const std::string& line) = 0;

  /// Lists `path` into `pane`, placing the cursor on `focusEntryName` when given.
  /// Completes when the load has ended (failures end up in the pane's error).
  virtual asio::awaitable<void> loadDirectory(OfmPaneState& pane, std::string path,
                                              std::optional<std::string> focusEntryName) = 0;
  /// Reloads the pane's own path, keeping the cursor on the focused entry's name.
  virtual asio::awaitable<void> refreshPane(OfmPaneState& pane) = 0;
  /// Untags every entry of the pane (and repaints it).
  virtual void clearSelection(OfmPaneState& pane) = 0;

  /// Hands a file opened for viewing or editing to the page, which owns it from
  /// then on; `onSaved` (may be empty) runs after each save of it.
  virtual void openEditor(std::unique_ptr<FileEditorSession> session, std::function<void()> onSaved) = 0;
  /// Opens a terminal on the endpoint (none: the local disk) in `workingDirectory`.
  virtual void openTerminal(std::optional<std::string> sshAlias, std::string workingDirectory) = 0;
  /// Closes the tab.
  virtual void closeView() = 0;

  /// Shows the operations' dialogs.
  virtual DialogService& dialogs() = 0;
  /// The parent widget for the operations' dialogs.
  virtual QWidget* dialogParent() = 0;
};

}  // namespace ternova
