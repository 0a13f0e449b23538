// The body of a file-manager tab: two panes side by side, each showing one
// directory of one endpoint (the local disk or an SSH host), a status line and
// a function-key bar. One pane is active; keys and operations act on it, and
// the other pane is the destination of copies and moves. The view itself is
// the one focus widget: every key of the file manager arrives here.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <array>
#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/action_runner.h"
#include "core/ofm_pane.h"
#include "core/ofm_pane_loader.h"
#include "core/ofm_pane_texts.h"
#include "file_manager/ofm_operation_host.h"

class QDialog;
class QFrame;
class QHBoxLayout;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTableView;
class QToolButton;

namespace ternova {

class OfmElidedLabel;
class OfmKeyCell;
class OfmOperations;
class OfmPaneModel;
class OfmSpinner;

/// What the page gives the view.
struct OfmViewConfig {
  /// The panes' endpoints at creation.
  OfmPaneEndpoint left;
  OfmPaneEndpoint right;
  /// The SSH host aliases each pane's endpoint menu offers.
  std::vector<std::string> sshAliases;
  /// Builds the endpoint for a pane switch (none: the local disk).
  OfmResolveEndpoint resolveEndpoint;
  /// Opens a terminal on an endpoint (none: local) in a directory.
  std::function<void(std::optional<std::string> sshAlias, std::string workingDirectory)> openTerminal;
  /// Takes over a file opened for viewing or editing.
  std::function<void(std::unique_ptr<FileEditorSession> session, std::function<void()> onSaved)> openEditor;
  /// Closes the tab.
  std::function<void()> onClose;
  /// One debug-console line.
  std::function<void(const std::string&)> onLog;
};

class OrthodoxFileManagerView : public QWidget, public OfmOperationHost {
  Q_OBJECT

 public:
  /// `dialogs` must outlive the view. The two panes start loading at once.
  OrthodoxFileManagerView(OfmViewConfig config, asio::any_io_executor executor, DialogService& dialogs,
                          QWidget* parent = nullptr);
  ~OrthodoxFileManagerView() override;

  // State.

  /// The pane shown on `side` (0 left, 1 right).
  OfmPaneState& paneAt(int side);
  OfmPaneState& leftPane() { return paneAt(0); }
  OfmPaneState& rightPane() { return paneAt(1); }
  /// 0: the left pane is active; 1: the right one.
  int activeIndex() const noexcept { return activeIndex_; }
  const std::optional<std::string>& busyMessage() const noexcept { return busyMessage_; }
  const std::optional<std::string>& flashMessage() const noexcept { return flashMessage_; }

  // Pane operations.

  /// Lists `path` into the pane (cursor on `focusEntryName` when given).
  void startLoadDirectory(OfmPaneState& pane, std::string path,
                          std::optional<std::string> focusEntryName = {});
  void startRefreshPane(OfmPaneState& pane);
  /// Opens a typed path in the pane: "~" expanded, a relative path taken
  /// within the pane's directory.
  void startOpenTypedPath(OfmPaneState& pane, std::string typed);
  /// Moves the pane to another endpoint (none: the local disk).
  void switchEndpoint(OfmPaneState& pane, std::optional<std::string> alias);
  void activateEntry(OfmPaneState& pane, const trel::FsEntry& entry);
  void goUp(OfmPaneState& pane);
  /// Scrolls the pane's focused row into view.
  void ensureCursorVisible(OfmPaneState& pane);
  /// Shows the F1 help and the F2 quick menu.
  void showHelpDialog();
  void showQuickMenu();
  /// Runs a quick-menu choice ("swap", "sync", "hidden", "select_all",
  /// "invert", "clear", "refresh_both").
  void runMenuChoice(const std::string& value);

  /// The help dialog and the quick menu, built but not shown. The menu's
  /// choice is the dialog's "ofmChoice" property once accepted.
  static QDialog* buildHelpDialog(QWidget* parent);
  static QDialog* buildQuickMenu(const std::vector<OfmMenuOption>& options, QWidget* parent);

  // Parts, for tests and the page.

  QTableView* table(int side) const;
  QLineEdit* pathField(int side) const;
  QWidget* pathLabel(int side) const;
  QLineEdit* filterField(int side) const;
  QWidget* filterBar(int side) const;
  QMenu* endpointMenu(int side) const;
  QToolButton* endpointButton(int side) const;
  QToolButton* hiddenButton(int side) const;
  QToolButton* filterButton(int side) const;
  QToolButton* refreshButton(int side) const;
  QPushButton* retryButton(int side) const;
  QString footerText(int side) const;
  QString itemsText(int side) const;
  QString listMessage(int side) const;
  QWidget* statusLine() const { return statusLine_; }
  QString statusText() const;
  OfmKeyCell* functionKey(int index) const { return functionKeys_.at(static_cast<std::size_t>(index)); }

  // OfmOperationHost.
  QObject* lifetimeObject() override { return this; }
  asio::any_io_executor executor() override { return executor_; }
  OfmPaneState& activePane() override { return paneAt(activeIndex_); }
  OfmPaneState& otherPane() override { return paneAt(1 - activeIndex_); }
  void setBusyMessage(std::optional<std::string> message) override;
  void flash(const std::string& message) override;
  void showError(const std::string& message) override;
  void log(const std::string& line) override;
  asio::awaitable<void> loadDirectory(OfmPaneState& pane, std::string path,
                                      std::optional<std::string> focusEntryName) override;
  asio::awaitable<void> refreshPane(OfmPaneState& pane) override;
  void clearSelection(OfmPaneState& pane) override;
  void openEditor(std::unique_ptr<FileEditorSession> session, std::function<void()> onSaved) override;
  void openTerminal(std::optional<std::string> sshAlias, std::string workingDirectory) override;
  void closeView() override;
  DialogService& dialogs() override { return dialogs_; }
  QWidget* dialogParent() override { return this; }

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The widgets of one pane object; they move with it when the panes swap.
  struct PaneUi {
    QFrame* frame = nullptr;
    QWidget* header = nullptr;
    QToolButton* endpointButton = nullptr;
    QMenu* endpointMenu = nullptr;
    QStackedWidget* pathStack = nullptr;
    OfmElidedLabel* pathLabel = nullptr;
    QLineEdit* pathField = nullptr;
    QToolButton* hiddenButton = nullptr;
    QToolButton* filterButton = nullptr;
    QToolButton* refreshButton = nullptr;
    QStackedWidget* listStack = nullptr;
    QTableView* table = nullptr;
    OfmPaneModel* model = nullptr;
    QLabel* errorLabel = nullptr;
    QPushButton* retryButton = nullptr;
    QLabel* emptyLabel = nullptr;
    QWidget* filterBar = nullptr;
    QLineEdit* filterField = nullptr;
    OfmElidedLabel* footerLeft = nullptr;
    QLabel* footerRight = nullptr;
    int styledActive = -1;
    bool styledLocal = false;
    int styledChip = -1;
  };

  void buildPane(int object);
  void buildFunctionKeyBar(QWidget* bar);
  void placePanes();
  /// Makes every widget show the current state (the view's "rebuild").
  void rebuild();
  void rebuildPane(int object);

  int objectAt(int side) const noexcept { return side == 0 ? leftObject_ : 1 - leftObject_; }
  int sideOf(int object) const noexcept { return object == leftObject_ ? 0 : 1; }
  int objectOf(const OfmPaneState& pane) const noexcept { return &pane == panes_[0].get() ? 0 : 1; }
  PaneUi& uiOf(const OfmPaneState& pane) { return ui_[static_cast<std::size_t>(objectOf(pane))]; }
  /// The pane object whose widgets contain `widget`, or -1.
  int objectContaining(QObject* widget) const;

  bool handleKey(QKeyEvent* event, bool apply);
  void perform(OfmKeyAction action);
  void makeActive(int object);
  void pressInPane(int object, QObject* target);
  void closeFields(OfmPaneState& pane);
  void startPathEditing(int object);
  void submitPath(int object);
  void toggleFilterBar(int object);
  void showFilterBar(OfmPaneState& pane);
  void syncFilterField(OfmPaneState& pane);

  OfmLoadHooks makeHooks();
  void spawn(std::function<asio::awaitable<void>()> task);

  OfmViewConfig config_;
  asio::any_io_executor executor_;
  DialogService& dialogs_;
  ActionRunner runner_;
  std::array<std::unique_ptr<OfmPaneState>, 2> panes_;
  std::array<PaneUi, 2> ui_;
  int leftObject_ = 0;
  int activeIndex_ = 0;
  std::optional<std::string> busyMessage_;
  std::optional<std::string> flashMessage_;
  QTimer flashTimer_;
  QHBoxLayout* panesLayout_ = nullptr;
  QWidget* statusLine_ = nullptr;
  OfmSpinner* statusSpinner_ = nullptr;
  OfmElidedLabel* statusLabel_ = nullptr;
  std::vector<OfmKeyCell*> functionKeys_;
  std::unique_ptr<OfmOperations> operations_;
};

}  // namespace ternova
