// Editor tabs: one file session per tab, and at most one tab per file. A file
// opened again is shown in the tab it already has; a tab's header follows its
// session (viewing, editing, modified, hex).
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "page/console_tab.h"

class QWidget;

namespace ternova {

class AppRuntime;
class FileEditorSession;

class FileEditorTabFlow : public QObject {
  Q_OBJECT

 public:
  /// What the flow needs from the page that shows its tabs.
  class Host {
   public:
    virtual ~Host() = default;

    virtual AppRuntime& runtime() = 0;
    /// False once the page has been disposed.
    virtual bool alive() const = 0;
    /// Writes one line to the debug console.
    virtual void log(const QString& line) = 0;
    virtual const std::vector<std::shared_ptr<ConsoleTab>>& tabs() const = 0;
    /// Adds the tab, makes it active and scrolls it into view.
    virtual void addTab(std::shared_ptr<ConsoleTab> tab) = 0;
    virtual void selectTab(const std::shared_ptr<ConsoleTab>& tab) = 0;
    /// Shows what changed in the tabs.
    virtual void tabsChanged() = 0;
  };

  explicit FileEditorTabFlow(Host& host);

  /// Shows `session` in a new editor tab, or selects the tab that already
  /// shows its file (making it editable when `session` is, and taking
  /// `onSaved`); the page owns the session from here on.
  void openFileEditorTab(std::function<void()> onSaved, std::shared_ptr<FileEditorSession> session);
  /// The body of an editor tab: the editor view of its session; null when the
  /// tab's document is not a file session.
  QWidget* buildBody(const std::shared_ptr<ConsoleTab>& tab);
  /// "Hex View", "Modified", "Viewing" or "Editing".
  static QString statusLabel(const FileEditorSession& session);

 private:
  std::shared_ptr<ConsoleTab> findTabOf(const FileEditorSession& session) const;
  void reuseTab(const std::shared_ptr<ConsoleTab>& tab, std::function<void()> onSaved,
                FileEditorSession& session);
  std::shared_ptr<ConsoleTab> makeTab(std::function<void()> onSaved,
                                      std::shared_ptr<FileEditorSession> session);
  void followSession(const std::shared_ptr<ConsoleTab>& tab, FileEditorSession* session);
  void logOpened(const FileEditorSession& session);

  Host& host_;
};

}  // namespace ternova
