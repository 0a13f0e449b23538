// "New Local Terminal": the dialog that creates a local terminal profile (a
// name, the shell it runs and where it starts) and either only saves it or
// saves it and opens it at once.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>

class QPushButton;
class QToolButton;

namespace ternova {

class LabeledField;

/// What the dialog closed with: saved only, or saved and to be opened.
struct LocalProfileDialogResult {
  bool launch = false;
};

/// The dialog. "Cancel", Escape and closing give no result.
class LocalProfileDialog : public QDialog {
  Q_OBJECT

 public:
  /// Result codes of "Save" and "Save & Launch".
  static constexpr int kSave = 2;
  static constexpr int kSaveAndLaunch = 3;
  static constexpr int kWidth = 380;

  /// `defaultShell` fills the shell field and is its hint.
  explicit LocalProfileDialog(const QString& defaultShell, QWidget* parent = nullptr);

  /// The result a code stands for; none for anything but the two save codes.
  static std::optional<LocalProfileDialogResult> resultFor(int resultCode);

  LabeledField* nameField() const { return name_; }
  LabeledField* shellField() const { return shell_; }
  LabeledField* workingDirectoryField() const { return workingDirectory_; }
  QToolButton* browseButton() const { return browse_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* saveAndLaunchButton() const { return saveAndLaunch_; }

  /// The three texts as typed.
  QString name() const;
  QString shell() const;
  QString workingDirectory() const;
  void setWorkingDirectory(const QString& path);

 signals:
  /// "Browse for directory" was pressed.
  void browseRequested();

 private:
  LabeledField* name_;
  LabeledField* shell_;
  LabeledField* workingDirectory_;
  QToolButton* browse_;
  QPushButton* cancel_;
  QPushButton* save_;
  QPushButton* saveAndLaunch_;
};

}  // namespace ternova
