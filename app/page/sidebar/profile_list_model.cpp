/*
 * Builds the sidebar's rows from its content and merges them into the rows a view already shows.
 * profileRows produces the wanted list; setRows first drops the rows that are no longer wanted,
 * then walks the wanted list from the front and replaces, inserts or moves until both agree. Old
 * and new rows are matched by kind, name and occurrence number, never by what they show, so a
 * changed subtitle gives a data change and a changed name gives a removal and an insertion. Each
 * change of the row list sits between its begin and end calls, as Qt requires of a model.
 */
#include "page/sidebar/profile_list_model.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <type_traits>

#include "core/profile_rows.h"

namespace ternova {
namespace {

/// Who a row stands for: its kind, its name, and which of the rows of that
/// kind and name it is (names are not promised to be unique).
using RowIdentity = std::tuple<int, QString, int>;

// Numbers equal rows from 0 in list order: two SSH rows named "a" get (ssh, "a", 0) and (ssh, "a",
// 1). Identities are therefore unique within one list, and the merge relies on that when it
// searches for a row or puts identities in a set.
std::vector<RowIdentity> identities(const std::vector<ProfileRow>& rows) {
  std::map<std::pair<int, QString>, int> seen;
  std::vector<RowIdentity> found;
  found.reserve(rows.size());
  for (const ProfileRow& row : rows) {
    const int kind = static_cast<int>(row.kind);
    found.emplace_back(kind, row.name, seen[{kind, row.name}]++);
  }
  return found;
}

ProfileRow sshRow(const ConfigHostItem& host, const std::optional<std::string>& selectedAlias) {
  ProfileRow row;
  row.kind = ProfileKind::ssh;
  row.name = QString::fromStdString(host.alias);
  row.subtitle = QString::fromStdString(host.user) + QLatin1Char('@') +
                 QString::fromStdString(host.hostName) + QLatin1Char(':') + QString::number(host.port);
  if (host.isKnown) row.badges << QStringLiteral("known");
  if (host.hasSavedPassword) row.badges << QStringLiteral("pwd");
  if (!host.identityFiles.empty()) row.badges << QStringLiteral("key");
  // An unset alias selects no row; the check comes first because an empty optional must not be
  // dereferenced.
  row.selected = selectedAlias && *selectedAlias == host.alias;
  row.profile = host;
  return row;
}

ProfileRow localRow(const LocalTerminalProfile& profile, const std::vector<trel::MuxSessionInfo>& sessions) {
  ProfileRow row;
  row.kind = ProfileKind::local;
  row.name = QString::fromStdString(profile.name);
  row.subtitle = QString::fromStdString(localProfileSubtitle(profile));
  row.badges << QStringLiteral("local");
  row.liveSessions = static_cast<int>(liveSessionsForProfile(sessions, profile.name).size());
  row.profile = profile;
  return row;
}

ProfileRow fileManagerRow(const FileManagerProfile& profile) {
  ProfileRow row;
  row.kind = ProfileKind::fileManager;
  row.name = QString::fromStdString(profile.name);
  row.subtitle = QString::fromStdString(profile.summaryLabel());
  row.badges << QStringLiteral("files");
  row.profile = profile;
  return row;
}

// The fields that decide whether a stored host is out of date. A field that is not listed here can
// change without the row being replaced, and rowAt would go on returning the old value. The tuple
// holds references, so both hosts must outlive the comparison.
auto fields(const ConfigHostItem& host) {
  return std::tie(host.alias, host.hostName, host.port, host.user, host.identityFiles, host.hasSavedPassword,
                  host.isKnown, host.strictHostKeyChecking, host.serverAliveInterval,
                  host.serverAliveCountMax);
}

bool sameProfile(const ConfigHostItem& a, const ConfigHostItem& b) {
  return fields(a) == fields(b);
}
bool sameProfile(const LocalTerminalProfile& a, const LocalTerminalProfile& b) {
  return a == b;
}
bool sameProfile(const FileManagerProfile& a, const FileManagerProfile& b) {
  return a == b;
}

}  // namespace

bool ProfileRow::operator==(const ProfileRow& other) const {
  if (std::tie(kind, name, subtitle, badges, liveSessions, selected) !=
      std::tie(other.kind, other.name, other.subtitle, other.badges, other.liveSessions, other.selected))
    return false;
  // Must come before the visit: std::get throws when the other variant holds a different type.
  if (profile.index() != other.profile.index()) return false;
  return std::visit(
      [&other](const auto& mine) {
        return sameProfile(mine, std::get<std::decay_t<decltype(mine)>>(other.profile));
      },
      profile);
}

std::vector<ProfileRow> profileRows(const ProfileSidebarContent& content) {
  std::vector<ProfileRow> rows;
  rows.reserve(content.hosts.size() + content.localProfiles.size() + content.fileManagers.size());
  for (const ConfigHostItem& host : content.hosts) rows.push_back(sshRow(host, content.selectedAlias));
  for (const LocalTerminalProfile& profile : content.localProfiles)
    rows.push_back(localRow(profile, content.liveSessions));
  for (const FileManagerProfile& profile : content.fileManagers) rows.push_back(fileManagerRow(profile));
  return rows;
}

ProfileListModel::ProfileListModel(QObject* parent) : QAbstractListModel(parent) {}

// The order matters: after the removal every remaining row is wanted, so the second pass only has
// to place rows and ends with nothing left over. Of equal rows the highest occurrence numbers go
// first, so numbering the rest again gives the same identities.
void ProfileListModel::setRows(std::vector<ProfileRow> rows) {
  removeRowsMissingFrom(rows);
  insertOrMoveInto(rows);
}

void ProfileListModel::removeRowsMissingFrom(const std::vector<ProfileRow>& rows) {
  const std::vector<RowIdentity> wanted = identities(rows);
  const std::set<RowIdentity> keep(wanted.begin(), wanted.end());
  // Computed once and still valid while rows are erased, because the walk runs from the end and
  // erasing leaves the positions before the run untouched. With rows A B C D E and only A and D
  // kept, it removes 4 to 4, skips D, then removes 1 to 2.
  const std::vector<RowIdentity> present = identities(rows_);
  // From the end, one signal per run of adjacent rows.
  int last = static_cast<int>(rows_.size()) - 1;
  while (last >= 0) {
    if (keep.count(present[static_cast<std::size_t>(last)]) != 0) {
      --last;
      continue;
    }
    int first = last;
    while (first > 0 && keep.count(present[static_cast<std::size_t>(first - 1)]) == 0) --first;
    beginRemoveRows({}, first, last);
    // The signals count the last row in, while erase takes an end past it, hence the + 1.
    rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
    endRemoveRows();
    last = first - 1;
  }
}

// Before each step the first `at` rows already match the wanted ones. From A B C to C X A B: C is
// moved from 2 to 0, X is inserted at 1, then A and B are found in place. The contents of `rows`
// are moved out, so the caller must not read them afterwards.
void ProfileListModel::insertOrMoveInto(std::vector<ProfileRow>& rows) {
  const std::vector<RowIdentity> wanted = identities(rows);
  std::vector<RowIdentity> present = identities(rows_);
  // Not updated when rows are inserted: an inserted identity is unique and ends up before `at`, so
  // it is not looked up again.
  const std::set<RowIdentity> presentSet(present.begin(), present.end());
  int at = 0;
  const int total = static_cast<int>(rows.size());
  while (at < total) {
    const auto index = static_cast<std::size_t>(at);
    // The size check covers rows added at the end, where `at` has passed the last present row.
    if (index < present.size() && present[index] == wanted[index]) {
      replaceRow(at, std::move(rows[index]));
      ++at;
      continue;
    }
    if (presentSet.count(wanted[index]) == 0) {
      // A run of new rows, inserted together.
      int end = at + 1;
      while (end < total && presentSet.count(wanted[static_cast<std::size_t>(end)]) == 0) ++end;
      beginInsertRows({}, at, end - 1);
      rows_.insert(rows_.begin() + at, std::make_move_iterator(rows.begin() + at),
                   std::make_move_iterator(rows.begin() + end));
      // Keeps the identities in step with rows_; later comparisons and searches use positions in
      // both.
      present.insert(present.begin() + at, wanted.begin() + at, wanted.begin() + end);
      endInsertRows();
      at = end;
      continue;
    }
    // The row is further down: bring it here.
    const auto from =
        static_cast<int>(std::find(present.begin() + at, present.end(), wanted[index]) - present.begin());
    // `from` is greater than `at` here: everything before `at` is matched, and the row at `at` has
    // just failed the comparison. Qt refuses a move whose target lies within the moved range,
    // which this excludes.
    beginMoveRows({}, from, from, {}, at);
    // Takes one row out and shifts those between down by one: A B C with at 0 and from 2 becomes C
    // A B.
    std::rotate(rows_.begin() + at, rows_.begin() + from, rows_.begin() + from + 1);
    std::rotate(present.begin() + at, present.begin() + from, present.begin() + from + 1);
    endMoveRows();
    // The moved row may also show something new. It is compared after endMoveRows, so that a
    // change is reported at its new position.
    replaceRow(at, std::move(rows[index]));
    ++at;
  }
}

void ProfileListModel::replaceRow(int row, ProfileRow value) {
  ProfileRow& current = rows_[static_cast<std::size_t>(row)];
  // An equal row emits nothing, so setting the same content again causes no repaint.
  if (current == value) return;
  current = std::move(value);
  const QModelIndex changed = index(row);
  emit dataChanged(changed, changed);
}

int ProfileListModel::find(ProfileKind kind, const QString& name) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].kind == kind && rows_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

int ProfileListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ProfileListModel::data(const QModelIndex& index, int role) const {
  // Turns away invalid indexes, those of another model and rows out of range before rows_ is
  // accessed.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const ProfileRow& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return row.name;
    case KindRole:
      return static_cast<int>(row.kind);
    case SubtitleRole:
      return row.subtitle;
    case BadgesRole:
      return row.badges;
    case LiveSessionsRole:
      return row.liveSessions;
    case SelectedRole:
      return row.selected;
    default:
      return {};
  }
}

QHash<int, QByteArray> ProfileListModel::roleNames() const {
  QHash<int, QByteArray> names = QAbstractListModel::roleNames();
  names.insert(KindRole, "kind");
  names.insert(SubtitleRole, "subtitle");
  names.insert(BadgesRole, "badges");
  names.insert(LiveSessionsRole, "liveSessions");
  names.insert(SelectedRole, "selected");
  return names;
}

}  // namespace ternova
