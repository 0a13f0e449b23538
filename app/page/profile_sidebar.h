// The profile sidebar: every profile the user can start from in one list (the
// SSH hosts of the trel config, then the local terminal profiles, then the
// file-manager profiles), each row with its badges and its actions, under a
// header with "+" (new profiles), a reload button and the count. Local rows
// show how many background sessions of the profile are alive, with a pulsing
// live dot; one timer drives every dot. The list is a view of
// ProfileListModel drawn by ProfileRowDelegate.
//
// The sidebar holds no state of its own beyond what it shows: the page hands
// it the lists, and the sidebar calls the page's flows through its actions.
#pragma once

#include <QColor>
#include <QList>
#include <QModelIndex>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "page/sidebar/profile_list_model.h"
#include "page/sidebar/profile_row_delegate.h"

class QLabel;
class QMenu;
class QPainter;
class QTimer;
class QToolButton;

namespace ternova {

class ProfileListView;

/// The live dot: 6 by 6, its opacity running from 0.35 to 1.0 and back (1100
/// ms each way, ease-in-out) for as long as it is shown. Every dot follows one
/// shared clock and one timer, which runs only while some view shows dots.
class PulsingDot {
 public:
  static constexpr int kSize = 6;

  /// Paints the dot at `topLeft` with the opacity of the moment.
  static void paint(QPainter& painter, QPoint topLeft, const QColor& color);
  /// The opacity the dots paint with now.
  static double opacity();

  /// `owner` shows `dots` dots; the timer calls `repaint` until `stopRepainting`.
  static void repaint(QObject* owner, int dots, std::function<void()> repaint);
  static void stopRepainting(QObject* owner);

  /// The one timer that repaints every shown dot.
  static QTimer* sharedTimer();
  /// How many dots the timer drives now.
  static int animatedDotCount();
  /// Fixes the clock at `elapsedMs` (for pictures of a given moment); none lets it run.
  static void setClockForTesting(std::optional<qint64> elapsedMs);
};

/// What the sidebar's controls do; an empty function makes its control do nothing.
struct ProfileSidebarActions {
  /// "+" menu.
  std::function<void()> newSshProfile;
  std::function<void()> newLocalTerminal;
  std::function<void()> newFileManager;
  /// The reload button.
  std::function<void()> reload;
  /// SSH rows: a tap; the play button; the delete button.
  std::function<void(const ConfigHostItem&)> selectHost;
  std::function<void(const ConfigHostItem&)> connectHost;
  std::function<void(const std::string& alias)> deleteHost;
  /// Local rows: a tap and the open button; the stop button; the delete button.
  std::function<void(const LocalTerminalProfile&)> openLocal;
  std::function<void(const LocalTerminalProfile&)> stopLocal;
  std::function<void(const std::string& name)> deleteLocal;
  /// File-manager rows: a tap and the play button; the edit button; the delete button.
  std::function<void(const FileManagerProfile&)> openFileManager;
  std::function<void(const FileManagerProfile&)> editFileManager;
  std::function<void(const std::string& name)> deleteFileManager;
};

/// The sidebar: the header, the count, and the list (or the empty text).
class ProfileSidebar : public QWidget {
  Q_OBJECT

 public:
  using RowKind = ProfileKind;

  explicit ProfileSidebar(ProfileSidebarActions actions, QWidget* parent = nullptr);

  /// Shows `content`: rows of unchanged profiles stay, the list changes row by row.
  void setContent(ProfileSidebarContent content);
  const ProfileSidebarContent& content() const { return content_; }
  /// Whether the list shows the last content (it always does once setContent returned).
  bool isSettled() const { return true; }

  QToolButton* newProfileButton() const { return newProfile_; }
  QMenu* newProfileMenu() const { return newProfileMenu_; }
  QToolButton* refreshButton() const { return refresh_; }
  /// "Profiles (n)".
  QLabel* countLabel() const { return count_; }
  /// The text shown without any profile.
  QLabel* emptyLabel() const { return empty_; }
  ProfileListModel* model() const { return model_; }
  ProfileListView* listView() const { return list_; }

  /// The rows in list order.
  QList<QModelIndex> rows() const;
  /// The row of a profile; invalid when there is none.
  QModelIndex row(RowKind kind, const QString& name) const;
  QModelIndex sshRow(const QString& alias) const { return row(RowKind::ssh, alias); }
  QModelIndex localProfileRow(const QString& name) const { return row(RowKind::local, name); }
  QModelIndex fileManagerRow(const QString& name) const { return row(RowKind::fileManager, name); }
  /// The rows of one kind, in list order.
  QList<QModelIndex> rows(RowKind kind) const;
  QList<QModelIndex> localProfileRows() const { return rows(RowKind::local); }
  /// The number of live sessions of the local profile `name`.
  int liveSessionCount(const std::string& name) const;
  /// The button `name` of `row` ("connectButton", "deleteButton", ...), its
  /// place in the list's viewport scrolled into view; none when the row has no such button.
  std::optional<ProfileRowDelegate::Button> rowButton(const QModelIndex& row, const QString& name) const;
  /// Scrolls `row` into view and gives its place in the list's viewport.
  QRect rowRect(const QModelIndex& row) const;

 signals:
  /// Every row of the content is shown.
  void settled();

 private:
  QWidget* buildHeader();
  QWidget* buildCountBar();
  void activateRow(const QModelIndex& index);
  void pressButton(const QModelIndex& index, const QString& button);

  ProfileSidebarActions actions_;
  ProfileSidebarContent content_;
  QToolButton* newProfile_;
  QMenu* newProfileMenu_;
  QToolButton* refresh_;
  QLabel* count_;
  QLabel* empty_;
  ProfileListModel* model_;
  ProfileListView* list_;
};

}  // namespace ternova
