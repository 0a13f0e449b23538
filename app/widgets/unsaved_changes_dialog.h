// The app's one unsaved-changes question: asked before an editor tab with
// unsaved changes closes (or the window does), and before a file is reloaded
// over its unsaved text.
#pragma once

#include <QDialog>
#include <QString>
#include <asio/awaitable.hpp>

namespace ternova {

class DialogService;

/// The answer to the question.
enum class UnsavedChangesChoice { save, discard, cancel };

/// "Save changes to <file>?": "Don't Save" (red), "Cancel", "Save".
class UnsavedChangesDialog : public QDialog {
  Q_OBJECT

 public:
  /// The dialog's result codes; anything else (Escape, closing it) is cancel.
  static constexpr int kSave = QDialog::Accepted;
  static constexpr int kDiscard = 2;

  UnsavedChangesDialog(const QString& fileName, const QString& actionLabel, QWidget* parent = nullptr);

  /// The choice a result code stands for.
  static UnsavedChangesChoice choiceFor(int resultCode);
};

/// Asks through `dialogs`, over `parent`'s window; `actionLabel` ends the
/// explanation ("... before closing."). Cancel when `parent` goes away first.
asio::awaitable<UnsavedChangesChoice> confirmUnsavedChanges(DialogService& dialogs, QWidget* parent,
                                                            QString fileName,
                                                            QString actionLabel = QStringLiteral("closing"));

}  // namespace ternova
