// The connection form below the saved profiles: it edits one SSH profile (the
// page holds the values; the form's fields are bound to them), switches between
// password and identity key, and offers Connect, Save, New and Delete. It shows
// the page's state again whenever the page is rebuilt.
#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

#include "widgets/elided_label.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVariantAnimation;

namespace ternova {

class LabeledField;
class TernovaTerminalPage;

/// One segment of the form's Password / Identity Key selector: its label, and a
/// small green dot after it while its field holds something.
class AuthSegment : public QAbstractButton {
  Q_OBJECT

 public:
  AuthSegment(const QString& label, QWidget* parent = nullptr);

  bool hasDot() const { return dot_; }
  void setDot(bool on);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool dot_ = false;
};

/// The connection form, bound to `page`.
class ConnectionForm : public QWidget {
  Q_OBJECT

 public:
  /// The selector's tabs (the page's authentication tab values).
  static constexpr int kPasswordTab = 0;
  static constexpr int kIdentityTab = 1;
  /// The hint of an empty password field while the profile has a saved password.
  static constexpr char kSavedPasswordHint[] = "Saved password (leave empty to use it)";

  explicit ConnectionForm(TernovaTerminalPage& page, QWidget* parent = nullptr);

  /// Shows the page's state: header, selector, enabled and visible controls.
  void refresh();

  /// Whether the profile being edited has a password in the credential store
  /// (under its alias or its host name); the form never holds that password.
  bool savedPasswordApplies() const;

  // The parts, for tests.
  ElidedLabel* header() const { return header_; }
  QPushButton* newButton() const { return newButton_; }
  LabeledField* aliasField() const { return alias_; }
  LabeledField* hostField() const { return host_; }
  LabeledField* portField() const { return port_; }
  LabeledField* userField() const { return user_; }
  AuthSegment* passwordSegment() const { return passwordSegment_; }
  AuthSegment* identitySegment() const { return identitySegment_; }
  QWidget* passwordPane() const { return passwordPane_; }
  QWidget* identityPane() const { return identityPane_; }
  LabeledField* passwordField() const { return password_; }
  QToolButton* eyeButton() const { return eye_; }
  QCheckBox* savePasswordBox() const { return savePassword_; }
  LabeledField* identityField() const { return identity_; }
  QToolButton* browseButton() const { return browse_; }
  QToolButton* clearKeyButton() const { return clearKey_; }
  QToolButton* selectKeyButton() const { return selectKey_; }
  QMenu* selectKeyMenu() const { return keyMenu_; }
  QToolButton* advancedToggle() const { return advancedToggle_; }
  QWidget* advancedPane() const { return advancedPane_; }
  QComboBox* policyBox() const { return policy_; }
  LabeledField* keepAliveIntervalField() const { return interval_; }
  LabeledField* keepAliveCountField() const { return count_; }
  QPushButton* connectButton() const { return connect_; }
  QPushButton* saveButton() const { return save_; }
  QToolButton* deleteButton() const { return delete_; }

 private:
  QWidget* buildHeader();
  QWidget* buildAuthentication();
  QWidget* buildAdvanced();
  QWidget* buildBottomBar();
  void rebuildKeyMenu();
  void chooseIdentity(const QString& path);
  void setSpinner(bool on);

  TernovaTerminalPage& page_;
  QScrollArea* scroll_ = nullptr;
  ElidedLabel* header_ = nullptr;
  QPushButton* newButton_ = nullptr;
  LabeledField* alias_ = nullptr;
  LabeledField* host_ = nullptr;
  LabeledField* port_ = nullptr;
  LabeledField* user_ = nullptr;
  AuthSegment* passwordSegment_ = nullptr;
  AuthSegment* identitySegment_ = nullptr;
  QWidget* passwordPane_ = nullptr;
  QWidget* identityPane_ = nullptr;
  LabeledField* password_ = nullptr;
  QToolButton* eye_ = nullptr;
  QCheckBox* savePassword_ = nullptr;
  LabeledField* identity_ = nullptr;
  QToolButton* browse_ = nullptr;
  QToolButton* clearKey_ = nullptr;
  QToolButton* selectKey_ = nullptr;
  QMenu* keyMenu_ = nullptr;
  std::vector<std::string> keyMenuFiles_;
  QToolButton* advancedToggle_ = nullptr;
  QWidget* advancedPane_ = nullptr;
  QComboBox* policy_ = nullptr;
  LabeledField* interval_ = nullptr;
  LabeledField* count_ = nullptr;
  QPushButton* connect_ = nullptr;
  QPushButton* save_ = nullptr;
  QToolButton* delete_ = nullptr;
  QVariantAnimation* spinner_ = nullptr;
};

}  // namespace ternova
