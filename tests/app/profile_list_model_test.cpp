// The sidebar's list model under QAbstractItemModelTester: rows inserted,
// removed, moved and changed as the content changes, and what each row shows.
#include "page/sidebar/profile_list_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

namespace ternova {
namespace {

// Hosts differ only by alias here, so a case that repeats an alias hands the model items that are
// equal in each field set.
ConfigHostItem hostItem(std::string alias) {
  ConfigHostItem item;
  item.alias = std::move(alias);
  item.hostName = "10.0.0.1";
  item.user = "root";
  return item;
}

LocalTerminalProfile localItem(std::string name) {
  return {std::move(name), "/bin/sh", ""};
}

// Reads the display role through index() and data(), as a view would, so it checks what the model
// reports and not the content it was given.
QStringList names(const ProfileListModel& model) {
  QStringList found;
  for (int row = 0; row < model.rowCount(); ++row) found << model.index(row).data().toString();
  return found;
}

// One merge from before to after, both lists of aliases. The text in what also becomes the test's
// name suffix, so it must be unique and use only letters, digits and underscores.
struct ListModelCase {
  const char* what;
  std::vector<std::string> before;
  std::vector<std::string> after;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ListModelCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ListModelCase& c, std::ostream* out) {
  *out << c.what;
}

// Named apart from the ProfileListModel suite below because GoogleTest does not allow plain TEST
// cases and fixture cases in one suite.
class ProfileListModelTest : public testing::TestWithParam<ListModelCase> {};

TEST_P(ProfileListModelTest, MergesANewContentIntoTheRows) {
  const ListModelCase& c = GetParam();
  ProfileListModel model;
  // Attached while the model is still empty, so the first fill is checked too. In Fatal mode a
  // broken row signal aborts the test program at the faulty step.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  ProfileSidebarContent content;
  for (const std::string& alias : c.before) content.hosts.push_back(hostItem(alias));
  model.setContent(content);
  QStringList expected;
  for (const std::string& alias : c.before) expected << QString::fromStdString(alias);
  ASSERT_EQ(names(model), expected);

  content.hosts.clear();
  expected.clear();
  for (const std::string& alias : c.after) {
    content.hosts.push_back(hostItem(alias));
    expected << QString::fromStdString(alias);
  }
  // Attached after the first fill, so only the merge counts. A reset would give the right names as
  // well, but views would lose their selection and persistent indexes.
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  model.setContent(content);
  EXPECT_EQ(names(model), expected);
  EXPECT_EQ(resets.count(), 0);
}

// The mixed case does everything at once: b goes, c moves ahead of a, x and y come in, d stays
// last. In duplicates, b moves to the front while the two equal a rows become three, so a merge
// that took aliases as unique would fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileListModelTest,
    testing::Values(ListModelCase{"fill", {}, {"a", "b", "c"}}, ListModelCase{"empty", {"a", "b", "c"}, {}},
                    ListModelCase{"insertMiddle", {"a", "c"}, {"a", "b", "c", "d"}},
                    ListModelCase{"removeSome", {"a", "b", "c", "d", "e"}, {"b", "e"}},
                    ListModelCase{"reverse", {"a", "b", "c", "d"}, {"d", "c", "b", "a"}},
                    ListModelCase{"mixed", {"a", "b", "c", "d"}, {"x", "c", "a", "y", "d"}},
                    ListModelCase{"duplicates", {"a", "a", "b"}, {"b", "a", "a", "a"}}),
    [](const testing::TestParamInfo<ListModelCase>& info) { return std::string(info.param.what); });

TEST(ProfileListModel, KeepsUnchangedRowsAndReportsChangedOnes) {
  ProfileListModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  ProfileSidebarContent content;
  content.hosts = {hostItem("web"), hostItem("db")};
  content.localProfiles = {localItem("dev")};
  model.setContent(content);
  // Rows are web 0, db 1, dev 2. Persistent indexes follow their row through inserts and moves and
  // turn invalid when it is removed, so they show later whether the row itself survived.
  QPersistentModelIndex web = model.index(0);
  QPersistentModelIndex dev = model.index(2);

  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  model.setContent(content);
  EXPECT_EQ(changed.count() + inserted.count() + removed.count(), 0);

  // Selecting web and a live session of dev change those two rows in place.
  content.selectedAlias = "web";
  // The session counts for dev through its group; its own name, dev-1, matches no profile.
  trel::MuxSessionInfo live;
  live.name = "dev-1";
  live.group = "dev";
  content.liveSessions = {live};
  model.setContent(content);
  // One signal for row 0 and one for row 2. A single signal spanning rows 0 to 2 would count 1 and
  // would wrongly include db, which did not change.
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(inserted.count() + removed.count(), 0);
  EXPECT_EQ(web.row(), 0);
  EXPECT_TRUE(web.data(ProfileListModel::SelectedRole).toBool());
  EXPECT_FALSE(model.index(1).data(ProfileListModel::SelectedRole).toBool());
  EXPECT_EQ(dev.data(ProfileListModel::LiveSessionsRole).toInt(), 1);
}

TEST(ProfileListModel, RowsShowKindsSubtitlesAndBadgesInOrder) {
  ProfileListModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  ProfileSidebarContent content;
  ConfigHostItem web = hostItem("web");
  web.user = "deploy";
  web.port = 2222;
  web.isKnown = true;
  web.hasSavedPassword = true;
  web.identityFiles = {"/k"};
  content.hosts = {web};
  // The padding around the directory is there to be trimmed: the subtitle joins the last part of
  // the shell's path, fish, with ~/src.
  content.localProfiles = {{"proj", "/usr/bin/fish", "  ~/src  "}};
  // Only the left pane is set. The right one keeps its default, which the subtitle shows as Local.
  FileManagerProfile files;
  files.name = "sync";
  files.left.type = FileManagerPaneType::kSsh;
  files.left.sshProfileAlias = "web";
  content.fileManagers = {files};
  model.setContent(content);
  ASSERT_EQ(model.rowCount(), 3);
  EXPECT_EQ(model.index(0).data(ProfileListModel::SubtitleRole).toString(), "deploy@10.0.0.1:2222");
  EXPECT_EQ(model.index(0).data(ProfileListModel::BadgesRole).toStringList(),
            (QStringList{"known", "pwd", "key"}));
  EXPECT_EQ(model.index(1).data(ProfileListModel::KindRole).toInt(), static_cast<int>(ProfileKind::local));
  EXPECT_EQ(model.index(1).data(ProfileListModel::SubtitleRole).toString(), "fish \u2022 ~/src");
  EXPECT_EQ(model.index(1).data(ProfileListModel::BadgesRole).toStringList(), QStringList{"local"});
  EXPECT_EQ(model.index(2).data(ProfileListModel::SubtitleRole).toString(), "web \u2194 Local");
  // A name is looked up within its kind, so sync is row 2 as a file manager and -1, not found, as
  // an SSH host.
  EXPECT_EQ(model.find(ProfileKind::fileManager, "sync"), 2);
  EXPECT_EQ(model.find(ProfileKind::ssh, "sync"), -1);
}

}  // namespace
}  // namespace ternova
