// "New Orthodox File Manager" / "Edit File Manager Profile": the dialog that
// names a file-manager profile and sets each pane's endpoint (this machine or
// a saved SSH host) and starting directory, then either only saves it or
// saves it and opens it at once.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <utility>
#include <vector>

class QComboBox;
class QPushButton;
class QToolButton;

namespace ternova {

class LabeledField;

/// The dialog. "Cancel", Escape and closing give no result; "Save" and
/// "Save & Launch" close with LocalProfileDialog's result codes.
class FileManagerProfileDialog : public QDialog {
  Q_OBJECT

 public:
  /// The value of the local endpoint choice.
  static constexpr char kLocalChoice[] = "__local__";
  static constexpr int kWidth = 460;
  enum Side { kLeft = 0, kRight = 1 };

  /// `choices` are the endpoint entries after "Local Machine": (shown text,
  /// value) pairs. `editing` picks the title ("Edit File Manager Profile").
  FileManagerProfileDialog(bool editing, std::vector<std::pair<QString, QString>> choices,
                           QWidget* parent = nullptr);

  LabeledField* nameField() const { return name_; }
  QComboBox* endpointBox(int side) const { return endpoint_[static_cast<std::size_t>(side)]; }
  LabeledField* pathField(int side) const { return path_[static_cast<std::size_t>(side)]; }
  QToolButton* browseButton(int side) const { return browse_[static_cast<std::size_t>(side)]; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* saveAndLaunchButton() const { return saveAndLaunch_; }

  QString name() const;
  void setName(const QString& name);
  /// The chosen endpoint's value: kLocalChoice or an alias.
  QString endpoint(int side) const;
  /// Chooses the entry with that value (kept as it is when there is none).
  void setEndpoint(int side, const QString& value);
  QString path(int side) const;
  void setPath(int side, const QString& path);

 signals:
  /// "Browse local directory" was pressed for a pane.
  void browseRequested(int side);

 private:
  void syncBrowseButtons();

  LabeledField* name_;
  std::array<QComboBox*, 2> endpoint_{};
  std::array<LabeledField*, 2> path_{};
  std::array<QToolButton*, 2> browse_{};
  QPushButton* cancel_;
  QPushButton* save_;
  QPushButton* saveAndLaunch_;
};

}  // namespace ternova
