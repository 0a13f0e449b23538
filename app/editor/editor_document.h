// What the page needs of a document open in an editor tab: whether it has
// unsaved changes, how to save it, how to let it go, and what its header shows.
// The editor's document model implements it.
#pragma once

#include <QObject>
#include <QString>
#include <asio/awaitable.hpp>
#include <optional>
#include <string>

class QWidget;

namespace ternova {

class DialogService;

/// A document shown in an editor tab. Lives on the UI thread.
class EditorDocument : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  /// Whether the text differs from what was last read or saved.
  virtual bool isDirty() const = 0;
  /// Shown as a hex view.
  virtual bool isBinary() const = 0;
  /// Cannot be saved.
  virtual bool readOnly() const = 0;
  /// The SSH profile alias of the endpoint the file lies on; none for a local file.
  virtual std::optional<std::string> sshAlias() const = 0;
  /// The file's name (without its directory).
  virtual QString fileName() const = 0;
  /// Writes the text back; fails with the reason.
  virtual asio::awaitable<void> save() = 0;
  /// Saves as the user's save command does, asking through `dialogs` first
  /// where the document needs an answer (a file changed on disk); false when
  /// the user chose not to write. Fails with the reason.
  virtual asio::awaitable<bool> saveAskingFirst(DialogService& dialogs, QWidget* parent) {
    (void)dialogs;
    (void)parent;
    co_await save();
    co_return true;
  }
  /// Releases what the document holds; it is not used afterwards.
  virtual void dispose() = 0;

 signals:
  /// Something the tab or its header shows has changed.
  void changed();
};

}  // namespace ternova
