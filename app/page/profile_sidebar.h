// The profile sidebar: every profile the user can start from in one list (the
// SSH hosts of the trel config, then the local terminal profiles, then the
// file-manager profiles), each row with its badges and its actions, under a
// header with "+" (new profiles), a reload button and the count. Local rows
// show how many background sessions of the profile are alive, with a pulsing
// live dot; one timer drives every dot.
//
// The sidebar holds no state of its own beyond what it shows: the page hands
// it the lists, and the sidebar calls the page's flows through its actions.
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config_host_item.h"
#include "core/ternova_store.h"
#include "terminal/mux_manager.h"

class QLabel;
class QMenu;
class QScrollArea;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace ternova {

/// A 6 by 6 dot whose opacity runs from 0.35 to 1.0 and back (1100 ms each
/// way, ease-in-out) for as long as it is shown. All dots follow one shared
/// clock and one timer, which runs only while some dot is shown.
class PulsingDot : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSize = 6;

  explicit PulsingDot(const QColor& color, QWidget* parent = nullptr);
  ~PulsingDot() override;

  QColor color() const { return color_; }
  /// The opacity the dot paints with now.
  double opacity() const;

  QSize sizeHint() const override { return {kSize, kSize}; }

  /// The one timer that repaints every shown dot.
  static QTimer* sharedTimer();
  /// How many dots the timer drives now.
  static int animatedDotCount();
  /// Fixes the clock at `elapsedMs` (for pictures of a given moment); none lets it run.
  static void setClockForTesting(std::optional<qint64> elapsedMs);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QColor color_;
};

/// Everything the sidebar shows.
struct ProfileSidebarContent {
  std::vector<ConfigHostItem> hosts;
  std::vector<LocalTerminalProfile> localProfiles;
  std::vector<FileManagerProfile> fileManagers;
  /// The live local sessions, in the page's order.
  std::vector<trel::MuxSessionInfo> liveSessions;
  /// The alias the connection form edits.
  std::optional<std::string> selectedAlias;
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

/// The sidebar.
class ProfileSidebar : public QWidget {
  Q_OBJECT

 public:
  /// What kind of profile a row shows.
  enum class RowKind { ssh, local, fileManager };

  explicit ProfileSidebar(ProfileSidebarActions actions, QWidget* parent = nullptr);

  /// Shows `content`. Rows whose profile, badges and selection did not change
  /// are kept; the others are built anew. Large lists are built a slice at a
  /// time so that the window stays responsive; `isSettled` tells when done.
  void setContent(ProfileSidebarContent content);
  const ProfileSidebarContent& content() const { return content_; }
  /// Whether every row of the last content is built.
  bool isSettled() const { return pending_.empty(); }

  QToolButton* newProfileButton() const { return newProfile_; }
  QMenu* newProfileMenu() const { return newProfileMenu_; }
  QToolButton* refreshButton() const { return refresh_; }
  /// "Profiles (n)".
  QLabel* countLabel() const { return count_; }
  /// The text shown without any profile.
  QLabel* emptyLabel() const { return empty_; }
  QScrollArea* scrollArea() const { return scroll_; }

  /// The rows in list order.
  QList<QWidget*> rows() const;
  /// The row of a profile, if built.
  QWidget* row(RowKind kind, const QString& name) const;
  QWidget* sshRow(const QString& alias) const { return row(RowKind::ssh, alias); }
  QWidget* localProfileRow(const QString& name) const { return row(RowKind::local, name); }
  QWidget* fileManagerRow(const QString& name) const { return row(RowKind::fileManager, name); }
  /// The rows of one kind, in list order.
  QList<QWidget*> rows(RowKind kind) const;
  QList<QWidget*> localProfileRows() const { return rows(RowKind::local); }
  /// The number of live sessions of the local profile `name`.
  int liveSessionCount(const std::string& name) const;

 signals:
  /// Every row of the content is built.
  void settled();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct RowPlan {
    RowKind kind;
    std::size_t index;  // into the content's list of that kind
    QString key;        // identity and everything the row shows
  };

  void buildSlice();
  QWidget* buildRow(const RowPlan& plan);
  QWidget* buildSshRow(const ConfigHostItem& host, bool selected);
  QWidget* buildLocalRow(const LocalTerminalProfile& profile);
  QWidget* buildFileManagerRow(const FileManagerProfile& profile);
  QWidget* rowFrame(RowKind kind, const QString& name);
  void placeRows();
  void activateRow(QWidget* row);

  ProfileSidebarActions actions_;
  ProfileSidebarContent content_;
  QToolButton* newProfile_;
  QMenu* newProfileMenu_;
  QToolButton* refresh_;
  QLabel* count_;
  QLabel* empty_;
  QScrollArea* scroll_;
  QWidget* list_;
  /// The height of every row, from the first one built.
  int rowHeight_ = 0;
  /// The rows of the content in order, by their key; null until built.
  std::vector<std::pair<QString, QPointer<QWidget>>> order_;
  /// Rows still to build.
  std::vector<RowPlan> pending_;
  bool sliceQueued_ = false;
};

}  // namespace ternova
