/*
 * Keeps editor tabs in step with file sessions. Opening a session first looks for a tab whose
 * session has the same unique key: a match is selected and the incoming session disposed,
 * otherwise a new tab is made, subscribed to the session's changes, handed to the host and logged.
 * The tab's widget is built separately by buildBody(), which shares ownership of the document so
 * that the view does not outlive it. Callbacks hold the flow and the tab weakly, since either may
 * be gone when they run.
 */
#include "page/flows/file_editor_tab_flow.h"

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <tuple>
#include <utility>

#include "bridge/app_runtime.h"
#include "editor/file_editor_session.h"
#include "editor/file_editor_view.h"
#include "page/file_manager_tabs.h"

namespace ternova {
namespace {

/// The body that shows an editor view keeps the view's document alive until
/// the view is gone, however late the body itself is deleted.
class EditorTabBody : public QWidget {
 public:
  explicit EditorTabBody(std::shared_ptr<EditorDocument> document) : document_(std::move(document)) {}
  // The view goes first: members are destroyed before QWidget's destructor deletes the children,
  // so without this delete document_ could be released while the view still refers to it. If the
  // view is already gone the QPointer is null and the delete does nothing.
  ~EditorTabBody() override { delete view_.data(); }

  void setView(QWidget* view) { view_ = view; }

 private:
  std::shared_ptr<EditorDocument> document_;
  QPointer<QWidget> view_;
};

/// The file session behind a tab's document, if it is one.
FileEditorSession* fileSessionOf(const ConsoleTab& tab) {
  // The cast gives null both for a document of another class and for a tab without a document.
  return qobject_cast<FileEditorSession*>(tab.fileEditorSession.get());
}

}  // namespace

FileEditorTabFlow::FileEditorTabFlow(Host& host) : host_(host) {}

QString FileEditorTabFlow::statusLabel(const FileEditorSession& session) {
  // The first match wins: a binary file reads "Hex View" even when dirty, and a dirty read-only
  // one reads "Modified", not "Viewing".
  if (session.isBinary()) return QStringLiteral("Hex View");
  if (session.isDirty()) return QStringLiteral("Modified");
  if (session.readOnly()) return QStringLiteral("Viewing");
  return QStringLiteral("Editing");
}

void FileEditorTabFlow::openFileEditorTab(std::function<void()> onSaved,
                                          std::shared_ptr<FileEditorSession> session) {
  if (!session) return;
  if (std::shared_ptr<ConsoleTab> open = findTabOf(*session)) {
    reuseTab(open, std::move(onSaved), *session);
    return;
  }
  std::shared_ptr<ConsoleTab> tab = makeTab(std::move(onSaved), session);
  // Subscribed before the host gets the tab, so a change during addTab() already reaches the
  // header.
  followSession(tab, session.get());
  host_.addTab(tab);
  logOpened(*session);
}

std::shared_ptr<ConsoleTab> FileEditorTabFlow::findTabOf(const FileEditorSession& session) const {
  const QString key = session.uniqueKey();
  for (const auto& tab : host_.tabs()) {
    if (tab->type != ConsoleTabType::fileEditor) continue;
    FileEditorSession* open = fileSessionOf(*tab);
    if (open != nullptr && open->uniqueKey() == key) return tab;
  }
  return nullptr;
}

void FileEditorTabFlow::reuseTab(const std::shared_ptr<ConsoleTab>& tab, std::function<void()> onSaved,
                                 FileEditorSession& session) {
  // A file asked for editing makes a view-only tab of it editable, when it can be edited at all.
  FileEditorSession* open = fileSessionOf(*tab);
  // This only loosens: a read-only request leaves an editable tab editable, and a binary or
  // truncated file keeps its read-only state whatever was asked.
  if (!session.readOnly() && open->readOnly() && !open->isBinary() && !open->truncated())
    open->setReadOnly(false);
  // An empty callback keeps the one already stored instead of wiping it.
  if (onSaved) tab->fileEditorOnSaved = std::move(onSaved);
  // The tab goes on with its own session; the incoming one will not be shown, so it ends here.
  session.dispose();
  host_.selectTab(tab);
}

std::shared_ptr<ConsoleTab> FileEditorTabFlow::makeTab(std::function<void()> onSaved,
                                                       std::shared_ptr<FileEditorSession> session) {
  const QString path = QString::fromStdString(session->entry().path);
  ConsoleTabOptions options;
  options.hostTarget = oneLineText(session->endpointLabel() + QStringLiteral(" \u2022 ") + path);
  options.fileEditorSession = session;
  options.fileEditorOnSaved = std::move(onSaved);
  // An editor tab has no terminal, hence the null. The status starts as the session's label, which
  // followSession() then takes as the last one shown.
  return std::make_shared<ConsoleTab>(editorTabId(), statusLabel(*session), nullptr,
                                      oneLineText(session->fileName()), ConsoleTabType::fileEditor,
                                      std::move(options));
}

void FileEditorTabFlow::followSession(const std::shared_ptr<ConsoleTab>& tab, FileEditorSession* session) {
  QPointer<FileEditorTabFlow> self(this);
  std::weak_ptr<ConsoleTab> weakTab = tab;
  // The header follows the label, the dirty mark and the kind of file.
  auto shown = std::make_shared<std::tuple<QString, bool, bool>>(tab->status, session->readOnly(),
                                                                 session->isBinary());
  // The raw session pointer is valid inside the callback because the session is the sender. The
  // tab is captured weakly: it holds the session, whose connection would otherwise keep the tab
  // alive in turn.
  tab->fileEditorListener = connect(session, &EditorDocument::changed, this, [self, weakTab, session, shown] {
    std::shared_ptr<ConsoleTab> owner = weakTab.lock();
    if (!self || !self->host_.alive() || !owner) return;
    std::tuple<QString, bool, bool> now{statusLabel(*session), session->readOnly(), session->isBinary()};
    // A change that leaves the header as it was stops here. The two flags are compared as well
    // because the label can hide a switch: a dirty session that turns read-only stays "Modified"
    // while the second value goes from false to true.
    if (now == *shown) return;
    *shown = now;
    owner->status = std::get<0>(now);
    self->host_.tabsChanged();
  });
}

void FileEditorTabFlow::logOpened(const FileEditorSession& session) {
  const QString path = QString::fromStdString(session.entry().path);
  const QString kind = session.isBinary()   ? QStringLiteral("Hex")
                       : session.readOnly() ? QStringLiteral("View")
                                            : QStringLiteral("Edit");
  host_.log(QStringLiteral("[Editor] Opened ") + oneLineText(path) + QStringLiteral(" (") +
            QString::fromStdString(session.languageInfo().displayName) + QStringLiteral(", ") + kind +
            QStringLiteral(")."));
}

QWidget* FileEditorTabFlow::buildBody(const std::shared_ptr<ConsoleTab>& tab) {
  FileEditorSession* session = fileSessionOf(*tab);
  if (session == nullptr) return nullptr;
  // Created without a parent, so the caller takes ownership.
  auto* body = new EditorTabBody(tab->fileEditorSession);
  body->setObjectName(QStringLiteral("tab_slot_") + tab->id);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  std::weak_ptr<ConsoleTab> weakTab = tab;
  QPointer<FileEditorTabFlow> self(this);
  // The tab's callback may be replaced later: look it up on every save.
  std::function<void()> onSaved = [weakTab] {
    std::shared_ptr<ConsoleTab> owner = weakTab.lock();
    if (owner && owner->fileEditorOnSaved) owner->fileEditorOnSaved();
  };
  std::function<void(const QString&)> onLog = [self](const QString& line) {
    if (self && self->host_.alive()) self->host_.log(line);
  };
  AppRuntime& app = host_.runtime();
  auto* view = new FileEditorView(*session, app.uiExecutor(), app.dialogs(), std::move(onSaved),
                                  std::move(onLog), body);
  view->setObjectName(QStringLiteral("fileEditor_") + tab->id);
  layout->addWidget(view);
  // Arms the early delete in the body's destructor; without this call the view would be deleted as
  // an ordinary child, after the body had released its document.
  body->setView(view);
  body->setFocusProxy(view);
  return body;
}

}  // namespace ternova
