// The body of an editor tab: a toolbar, the document area (the code editor for
// text, the hex inspector for binary files, the markdown preview beside the
// code when asked for) and a status bar, with the editor's shortcuts, its small
// dialogs and the find-and-replace panel. It shows one FileEditorSession and
// calls its operations; every change of the session updates the widgets in
// place. The page owns the session.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "widgets/unsaved_changes_dialog.h"

class QLabel;
class QShortcut;
class QToolButton;

namespace ternova {

class CodeEditor;
class DialogService;
class FileEditorSession;
class FindController;
class FindPanel;
class HexInspectorView;
class MarkdownPreviewPane;

/// The editor view of one session.
class FileEditorView : public QWidget {
  Q_OBJECT

 public:
  /// `session` and `dialogs` must outlive the view. `onSaved` runs after every
  /// successful save; `onLog` receives debug-console lines.
  FileEditorView(FileEditorSession& session, asio::any_io_executor executor, DialogService& dialogs,
                 std::function<void()> onSaved, std::function<void(const QString&)> onLog,
                 QWidget* parent = nullptr);
  ~FileEditorView() override;

  FileEditorSession& session() const { return *session_; }
  /// Shows another session (the listener moves with it).
  void setSession(FileEditorSession& session);

  /// Asks "Save changes to <file>?" before `actionLabel` ("closing", "reloading
  /// from <endpoint>"); cancel when dismissed or when `parent` goes away.
  static asio::awaitable<UnsavedChangesChoice> confirmUnsavedChanges(
      DialogService& dialogs, QWidget* parent, QString fileName,
      QString actionLabel = QStringLiteral("closing"));

  /// Saves `session` as the save command does, asking first when the file
  /// changed on disk since it was read ("Overwrite", "Reload", "Cancel") or
  /// when its text was decoded with replacements. True when written; false
  /// when the user cancelled or chose to reload. Failures propagate.
  static asio::awaitable<bool> saveAskingFirst(FileEditorSession& session, DialogService& dialogs,
                                               QWidget* parent);

  // The commands, as the toolbar, the shortcuts and the status bar run them.
  asio::awaitable<void> handleSave();
  asio::awaitable<void> handleReload();
  void handleFormatJson(bool minify);
  void copyAll();
  void showError(const QString& message);
  void openFind();
  void openReplace();
  asio::awaitable<void> showGoToLineDialog();
  asio::awaitable<void> showLanguagePickerDialog();
  asio::awaitable<void> showTabSizeMenu();
  asio::awaitable<void> showThemePickerDialog();

  // Parts, for tests and the page. Null while not shown for this session.
  QWidget* toolbar() const;
  QWidget* statusBar() const;
  CodeEditor* codeEditor() const;
  FindController* findController() const;
  FindPanel* findPanel() const;
  HexInspectorView* hexInspector() const;
  MarkdownPreviewPane* markdownPreview() const;

 signals:
  /// The toolbar, the status bar and the document area were brought up to
  /// date with the session (tests).
  void refreshed();

 private:
  /// Follows `session`: its notifications, a find controller on its document.
  void attach(FileEditorSession& session);
  void detach();
  /// Brings every part up to date with the session.
  void refresh();
  void refreshChrome();
  void refreshToolbar();
  void refreshDocumentArea();
  void refreshStatusBar();
  void buildToolbar();
  void buildStatusBar();
  void buildShortcuts();
  void clearDocumentArea();
  /// Whether `view` still exists and shows `session` (after a dialog).
  static bool stillShows(const QPointer<FileEditorView>& view, const FileEditorSession* session);
  /// Starts one of the view's commands as a user action.
  void start(asio::awaitable<void> (FileEditorView::*command)());

  FileEditorSession* session_;
  asio::any_io_executor executor_;
  DialogService& dialogs_;
  std::function<void()> onSaved_;
  std::function<void(const QString&)> onLog_;
  std::unique_ptr<FindController> find_;
  QMetaObject::Connection sessionConnection_;
  QMetaObject::Connection documentConnection_;
  QShortcut* closeFindShortcut_ = nullptr;

  // Toolbar.
  QWidget* toolbar_ = nullptr;
  QWidget* modeBadge_ = nullptr;
  QLabel* dirtyDot_ = nullptr;
  QWidget* pathLabel_ = nullptr;
  QToolButton* viewEditButton_ = nullptr;
  QToolButton* saveButton_ = nullptr;
  QToolButton* formatButton_ = nullptr;
  QToolButton* minifyButton_ = nullptr;
  QToolButton* previewButton_ = nullptr;
  QToolButton* findButton_ = nullptr;
  QToolButton* replaceButton_ = nullptr;
  QToolButton* goToLineButton_ = nullptr;
  QToolButton* wrapButton_ = nullptr;
  QToolButton* reloadButton_ = nullptr;
  QToolButton* copyAllButton_ = nullptr;
  QToolButton* themeButton_ = nullptr;

  // Document area.
  QWidget* documentArea_ = nullptr;
  QPointer<QWidget> codeArea_;
  QPointer<CodeEditor> codeEditor_;
  QPointer<FindPanel> findPanel_;
  QPointer<QWidget> previewDivider_;
  QPointer<MarkdownPreviewPane> markdownPreview_;
  QPointer<HexInspectorView> hexInspector_;
  /// What the hex view was built with: theme, font size.
  std::string hexThemeId_;
  double hexFontSize_ = 0;
  bool wasReloading_ = false;
  bool previewStale_ = true;

  // Status bar.
  QWidget* statusBar_ = nullptr;
  QLabel* endpointIcon_ = nullptr;
  QLabel* endpointLabel_ = nullptr;
  QLabel* sizeLabel_ = nullptr;
  QLabel* linesLabel_ = nullptr;
  QWidget* statusMessage_ = nullptr;
  QToolButton* cursorItem_ = nullptr;
  QToolButton* indentItem_ = nullptr;
  QToolButton* encodingItem_ = nullptr;
  QToolButton* lineBreakItem_ = nullptr;
  QToolButton* wrapItem_ = nullptr;
  QToolButton* zoomItem_ = nullptr;
  QToolButton* highlightOffItem_ = nullptr;
  QToolButton* languageItem_ = nullptr;
  QToolButton* binaryItem_ = nullptr;
  QToolButton* themeItem_ = nullptr;

  /// The theme the chrome was last drawn in.
  std::string chromeThemeId_;
};

}  // namespace ternova
