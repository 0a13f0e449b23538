// The tabs of the workspace: the debug console, SSH sessions, local persistent
// terminals, file managers and file editors. A tab is a record owned by the
// page; what it owns (connections, attached sessions, a document) is released
// when it closes, and persistent sessions are only ever detached.
#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ternova_store.h"
#include "editor/editor_document.h"
#include "terminal/terminal_view.h"

namespace trel {
class SSHClient;
class SSHChannel;
class MuxConnection;
class RemoteMuxHost;
}  // namespace trel

namespace ternova {

/// One pane of a file-manager tab (defined with the file manager).
class OfmPaneEndpoint;

/// The kind of a tab.
enum class ConsoleTabType { debug, session, local, fileManager, fileEditor };

/// The named values a tab is created with; everything else starts empty.
struct ConsoleTabOptions {
  bool isConnecting = false;
  std::optional<QString> hostTarget{};
  std::optional<std::string> localSessionName{};
  std::optional<LocalTerminalProfile> localProfile{};
  std::shared_ptr<EditorDocument> fileEditorSession{};
  std::function<void()> fileEditorOnSaved{};
};

/// One tab of the workspace.
struct ConsoleTab {
  ConsoleTab(QString id, QString status, TerminalView* terminal, QString title, ConsoleTabType type,
             ConsoleTabOptions options = {});
  ConsoleTab(const ConsoleTab&) = delete;
  ConsoleTab& operator=(const ConsoleTab&) = delete;

  /// Also the key of the tab's body and of its header.
  QString id;
  QString title;
  ConsoleTabType type;
  /// The tab's terminal; its keyboard output and size changes are wired by whoever opens the tab.
  QPointer<TerminalView> terminal;
  std::shared_ptr<trel::SSHClient> sshClient;
  std::shared_ptr<trel::SSHChannel> shellChannel;
  std::shared_ptr<trel::MuxConnection> muxConnection;
  std::optional<std::string> localSessionName;
  std::shared_ptr<trel::RemoteMuxHost> remoteMuxHost;
  std::optional<std::string> remoteSessionName;
  /// "ssh://<user>@<host>:<port>", the pin scope of a persistent remote session.
  std::optional<std::string> remoteTarget;
  /// The alias, or "<user>@<host>", the session was opened with.
  std::optional<QString> connectLabel;
  std::optional<LocalTerminalProfile> localProfile;
  std::shared_ptr<OfmPaneEndpoint> leftEndpoint;
  std::shared_ptr<OfmPaneEndpoint> rightEndpoint;
  /// SSH clients this tab owns besides `sshClient`.
  std::vector<std::shared_ptr<trel::SSHClient>> extraSshClients;
  std::shared_ptr<EditorDocument> fileEditorSession;
  std::function<void()> fileEditorOnSaved;
  /// The page's change listener on `fileEditorSession`.
  QMetaObject::Connection fileEditorListener;
  /// The notice banner's text.
  std::optional<QString> notice;
  bool noticeIsError = false;
  QString status;
  bool isConnecting = false;
  /// Second line of the header's tooltip and of the all-tabs menu entry.
  std::optional<QString> hostTarget;

  /// Whether the tab holds a live connection, session, pair of panes or document.
  bool isConnected() const;
  /// An editor tab whose document has unsaved changes.
  bool isDirtyFile() const;
};

/// Tab ids: "debug"; "<prefix>_<epoch ms>_<n>" for sessions ("session"), local
/// terminals ("local") and file managers ("fm"), n being the number of tabs
/// before the new one; "file_<epoch µs>" for editors.
inline constexpr char kDebugTabId[] = "debug";
QString numberedTabId(const QString& prefix, std::size_t tabCount,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
QString editorTabId(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace ternova
