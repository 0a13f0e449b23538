// The saved profiles as plain lists: the SSH hosts by alias (choosing one
// loads it into the connection form) and the local terminal profiles, each
// with the number of its live background sessions, a button that opens it
// and, while sessions live, one that stops them. "+" offers new profiles.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>
#include <string>

class QListWidget;
class QMenu;
class QToolButton;
class QVBoxLayout;

namespace ternova {

class TernovaTerminalPage;
struct LocalTerminalProfile;

/// The page's saved hosts and local profiles, kept up to date with the page.
class SavedHostsList : public QWidget {
  Q_OBJECT

 public:
  explicit SavedHostsList(TernovaTerminalPage& page, QWidget* parent = nullptr);

  /// The SSH hosts, for tests.
  QListWidget* list() const { return list_; }
  /// "+" and its menu ("New SSH Profile", "New Local Terminal").
  QToolButton* newProfileButton() const { return newProfile_; }
  QMenu* newProfileMenu() const { return newProfileMenu_; }
  /// One row per local profile, in file order; each carries the profile's
  /// name as its "profileName" property.
  QList<QWidget*> localProfileRows() const;
  /// The row of the local profile `name`, if shown.
  QWidget* localProfileRow(const QString& name) const;

  /// The live sessions of the local profile `name`: those of its group, and
  /// those without a group that carry its name.
  int liveSessionCount(const std::string& name) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  /// Shows the page's saved hosts again, the one the form edits selected.
  void refresh();
  /// Shows the local profiles again when they or their live sessions changed.
  void refreshLocalProfiles();
  QWidget* buildLocalProfileRow(const LocalTerminalProfile& profile);
  void openLocalProfile(const QString& name);
  void stopLocalProfileSessions(const QString& name);

  TernovaTerminalPage& page_;
  QListWidget* list_;
  QToolButton* newProfile_;
  QMenu* newProfileMenu_;
  QWidget* localRows_;
  QVBoxLayout* localRowsLayout_;
  /// What the local rows show, to rebuild them only when it changed.
  QString localSignature_;
};

}  // namespace ternova
