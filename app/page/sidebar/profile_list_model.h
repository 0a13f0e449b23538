// The sidebar's rows as a list model: the SSH hosts, then the local terminal
// profiles, then the file-manager profiles, each row with what it shows (title,
// subtitle, badges, live sessions, selection) and the profile it stands for.
// A new content is merged into the rows: rows of the same profile stay (and
// report a change when what they show changed), the others are inserted,
// moved or removed, so views keep their state.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/config_host_item.h"
#include "core/ternova_store.h"
#include "terminal/mux_manager.h"

namespace ternova {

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

/// What kind of profile a row shows.
enum class ProfileKind { ssh, local, fileManager };

/// One row of the sidebar.
struct ProfileRow {
  ProfileKind kind = ProfileKind::ssh;
  /// The alias or the profile's name; also the row's title.
  QString name;
  QString subtitle;
  /// The text badges after the title, in order ("known", "pwd", "key", "local", "files").
  QStringList badges;
  /// Live background sessions of a local profile.
  int liveSessions = 0;
  /// An SSH row whose alias the form edits.
  bool selected = false;
  std::variant<ConfigHostItem, LocalTerminalProfile, FileManagerProfile> profile;

  /// Same profile, showing the same.
  bool operator==(const ProfileRow& other) const;
};

/// The rows `content` shows, in list order.
std::vector<ProfileRow> profileRows(const ProfileSidebarContent& content);

class ProfileListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,  ///< ProfileKind as int
    SubtitleRole,
    BadgesRole,        ///< QStringList
    LiveSessionsRole,  ///< int
    SelectedRole,      ///< bool
  };

  explicit ProfileListModel(QObject* parent = nullptr);

  /// Merges `rows` into the model (see above).
  void setRows(std::vector<ProfileRow> rows);
  void setContent(const ProfileSidebarContent& content) { setRows(profileRows(content)); }

  const ProfileRow& rowAt(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
  /// The first row of that kind and name, or -1.
  int find(ProfileKind kind, const QString& name) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  void removeRowsMissingFrom(const std::vector<ProfileRow>& rows);
  void insertOrMoveInto(std::vector<ProfileRow>& rows);
  void replaceRow(int row, ProfileRow value);

  std::vector<ProfileRow> rows_;
};

}  // namespace ternova
