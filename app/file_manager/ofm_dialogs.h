// The file manager's dialogs: a destination or name typed into one field, the
// large-file question of view and edit, and the confirmations of delete and
// replace. All text from files and hosts is shown as plain text.
#pragma once

#include <QDialog>
#include <QString>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

class QLineEdit;
class QPushButton;
class QStyle;

namespace ternova {

class DialogService;

/// One monospaced text field with the focus. Enter or the primary button
/// closes it with the field's text; "Cancel" or dismissing it, with nothing.
class OfmTextFieldDialog : public QDialog {
  Q_OBJECT

 public:
  struct Options {
    QString title;
    /// A grey line under the title; none when empty.
    QString subtitle;
    QString fieldLabel;
    QString initialText;
    /// A help text under the field; none when empty.
    QString helpText;
    /// The placeholder of the empty field.
    QString hint;
    QString primaryText;
    /// An extra button before the primary one that puts `extraFillText` into
    /// the field and leaves the dialog open; none when empty.
    QString extraText;
    QString extraFillText;
  };

  explicit OfmTextFieldDialog(const Options& options, QWidget* parent = nullptr);

  QString text() const;
  void setText(const QString& text);
  QLineEdit* field() const { return field_; }
  QPushButton* primaryButton() const { return primary_; }
  /// The extra button, or null.
  QPushButton* extraButton() const { return extra_; }

 private:
  QLineEdit* field_ = nullptr;
  QPushButton* primary_ = nullptr;
  QPushButton* extra_ = nullptr;
};

/// Asks through `dialogs`; the field's text when closed with it, else none.
asio::awaitable<std::optional<QString>> askOfmText(DialogService& dialogs, QWidget* parent,
                                                   OfmTextFieldDialog::Options options);

/// How a large file is opened.
enum class OfmLargeFileAnswer { cancel, full, preview };

/// "Large File Warning (<size>)": "Cancel", "Open Full File" (only when the file
/// may be opened whole) and "Open First 5 MB (Read-Only)".
class OfmLargeFileDialog : public QDialog {
  Q_OBJECT

 public:
  /// Result codes; anything else (Escape, closing it) is cancel.
  static constexpr int kFull = 2;
  static constexpr int kPreview = 3;

  OfmLargeFileDialog(const QString& name, std::int64_t size, QWidget* parent = nullptr);

  static OfmLargeFileAnswer answerFor(int resultCode);
  /// The "Open Full File" button, or null when the file is too large for it.
  QPushButton* fullButton() const { return full_; }
  QPushButton* previewButton() const { return preview_; }

 private:
  QPushButton* full_ = nullptr;
  QPushButton* preview_ = nullptr;
};

asio::awaitable<OfmLargeFileAnswer> askOfmLargeFile(DialogService& dialogs, QWidget* parent, QString name,
                                                    std::int64_t size);

/// A yes-or-no question with an icon before its title: "Cancel" and a
/// confirming button. Dismissing it counts as no.
class OfmConfirmDialog : public QDialog {
  Q_OBJECT

 public:
  OfmConfirmDialog(const QString& title, const QString& text, const QString& confirmText, int icon,
                   QWidget* parent = nullptr);

  QPushButton* confirmButton() const { return confirm_; }
  /// The text under the title.
  QString text() const { return text_; }

 private:
  QPushButton* confirm_ = nullptr;
  QString text_;
};

/// Asks through `dialogs`; true only for the confirming button. `icon` is a
/// QStyle::StandardPixmap.
asio::awaitable<bool> askOfmConfirm(DialogService& dialogs, QWidget* parent, QString title, QString text,
                                    QString confirmText, int icon);

}  // namespace ternova
