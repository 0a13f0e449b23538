/*
 * Builds a tab's record from its opening values, works out from the held objects whether the tab
 * is connected or has unsaved edits, and makes the ids for new tabs. No connected flag is stored,
 * so a change to those objects shows at the next call.
 */
#include "page/console_tab.h"

#include "connection/channel.h"

namespace ternova {

ConsoleTab::ConsoleTab(QString id, QString status, TerminalView* terminal, QString title, ConsoleTabType type,
                       ConsoleTabOptions options)
    : id(std::move(id)),
      title(std::move(title)),
      type(type),
      terminal(terminal),
      localSessionName(std::move(options.localSessionName)),
      localProfile(std::move(options.localProfile)),
      fileEditorSession(std::move(options.fileEditorSession)),
      fileEditorOnSaved(std::move(options.fileEditorOnSaved)),
      status(std::move(status)),
      isConnecting(options.isConnecting),
      hostTarget(std::move(options.hostTarget)) {}

// Neither `status` nor `isConnecting` counts here; each kind of tab is judged by its own pointers.
bool ConsoleTab::isConnected() const {
  switch (type) {
    case ConsoleTabType::fileEditor:
      return fileEditorSession != nullptr;
    case ConsoleTabType::fileManager:
      return leftEndpoint != nullptr && rightEndpoint != nullptr;
    case ConsoleTabType::local:
      return muxConnection != nullptr;
    case ConsoleTabType::debug:
    case ConsoleTabType::session:
      if (sshClient == nullptr) return false;
      // A mux connection is enough without a shell channel, but neither counts once `sshClient` is
      // null.
      if (muxConnection != nullptr) return true;
      return shellChannel != nullptr && !shellChannel->isClosed();
  }
  return false;
}

bool ConsoleTab::isDirtyFile() const {
  return type == ConsoleTabType::fileEditor && fileEditorSession != nullptr && fileEditorSession->isDirty();
}

QString numberedTabId(const QString& prefix, std::size_t tabCount,
                      std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // With prefix "session", 3 open tabs and a clock at 1700000000000 ms this gives
  // "session_1700000000000_3"; the count separates tabs opened within one millisecond.
  return QStringLiteral("%1_%2_%3").arg(prefix).arg(ms).arg(tabCount);
}

QString editorTabId(std::chrono::system_clock::time_point now) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  return QStringLiteral("file_%1").arg(us);
}

}  // namespace ternova
