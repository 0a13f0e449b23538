// The profile sidebar on Qt's offscreen platform: the header, the count and
// the empty text, the three kinds of row with their badges, tooltips and
// actions, the live badge and its pulsing dot, changing only the rows that
// changed, and (through the page) the rows of a real config and the deletes.
#include "page/profile_sidebar.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "page/sidebar/profile_list_view.h"
#include "page/terminal_page.h"
#include "page_fixture.h"
#include "qt_test_util.h"
#include "sidebar_test_util.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/text_controller.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using testing_util::clickRowButton;
using testing_util::rowButtonToolTip;
using testing_util::runCoroutine;
using testing_util::tapRow;
using testing_util::waitUntil;

ConfigHostItem host(std::string alias, std::string hostName, int port, std::string user) {
  ConfigHostItem item;
  item.alias = std::move(alias);
  item.hostName = std::move(hostName);
  item.port = port;
  item.user = std::move(user);
  return item;
}

// A group of std::nullopt means a session without a group, which is matched to a profile by its
// name instead.
trel::MuxSessionInfo session(std::string name, std::optional<std::string> group) {
  trel::MuxSessionInfo info;
  info.name = std::move(name);
  info.group = std::move(group);
  return info;
}

// The left pane is an SSH host given by alias and the right one is local, so the row's subtitle
// reads as the alias, an arrow and Local.
FileManagerProfile fileManager(std::string name, std::string leftAlias) {
  FileManagerProfile profile;
  profile.name = std::move(name);
  profile.left.type = FileManagerPaneType::kSsh;
  profile.left.sshProfileAlias = std::move(leftAlias);
  profile.right.type = FileManagerPaneType::kLocal;
  return profile;
}

QString subtitle(const QModelIndex& row) {
  return row.data(ProfileListModel::SubtitleRole).toString();
}

QStringList badges(const QModelIndex& row) {
  return row.data(ProfileListModel::BadgesRole).toStringList();
}

/// A sidebar on its own, recording what its controls ask for.
class SidebarTest : public testing::Test {
 protected:
  // Each action appends one line to calls, naming the action and, for row actions, the profile it
  // was given. Tests compare the whole list, so a wrong profile, a wrong order or an extra call
  // all show up.
  SidebarTest() {
    ProfileSidebarActions actions;
    actions.newSshProfile = [this] { calls << "new ssh"; };
    actions.newLocalTerminal = [this] { calls << "new local"; };
    actions.newFileManager = [this] { calls << "new files"; };
    actions.reload = [this] { calls << "reload"; };
    actions.selectHost = [this](const ConfigHostItem& item) {
      calls << "select " + QString::fromStdString(item.alias);
    };
    actions.connectHost = [this](const ConfigHostItem& item) {
      calls << "connect " + QString::fromStdString(item.alias);
    };
    actions.deleteHost = [this](const std::string& alias) {
      calls << "delete ssh " + QString::fromStdString(alias);
    };
    actions.openLocal = [this](const LocalTerminalProfile& p) {
      calls << "open " + QString::fromStdString(p.name);
    };
    actions.stopLocal = [this](const LocalTerminalProfile& p) {
      calls << "stop " + QString::fromStdString(p.name);
    };
    actions.deleteLocal = [this](const std::string& name) {
      calls << "delete local " + QString::fromStdString(name);
    };
    actions.openFileManager = [this](const FileManagerProfile& p) {
      calls << "open files " + QString::fromStdString(p.name);
    };
    actions.editFileManager = [this](const FileManagerProfile& p) {
      calls << "edit files " + QString::fromStdString(p.name);
    };
    actions.deleteFileManager = [this](const std::string& name) {
      calls << "delete files " + QString::fromStdString(name);
    };
    sidebar = std::make_unique<ProfileSidebar>(std::move(actions));
    // Needs the sidebar's model, so it comes after the sidebar, but before any content is set, so
    // that the first fill is checked as well.
    tester = std::make_unique<QAbstractItemModelTester>(
        sidebar->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    sidebar->resize(370, 600);
    // Child widgets report isVisible() as false until their window is shown, and several tests ask
    // for the visibility of the labels and the list.
    sidebar->show();
  }

  QString tooltip(const QModelIndex& row, const char* name) const {
    return rowButtonToolTip(*sidebar, row, QString::fromLatin1(name));
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
  // reports its later failures too.
  void click(const QModelIndex& row, const char* name) {
    ASSERT_TRUE(clickRowButton(*sidebar, row, QString::fromLatin1(name))) << name;
  }

  // Content may still be on its way into the rows when setContent returns, so this waits until the
  // sidebar is settled. Indexes fetched before a call may be stale afterwards; fetch them again or
  // hold a QPersistentModelIndex.
  void show(ProfileSidebarContent content) {
    sidebar->setContent(std::move(content));
    ASSERT_TRUE(waitUntil([&] { return sidebar->isSettled(); }));
  }

  /// A tap on the row, away from its buttons.
  void tap(const QModelIndex& row) {
    ASSERT_TRUE(row.isValid());
    tapRow(*sidebar, row);
  }

  /// Waits until the actions recorded `count` calls.
  bool called(int count) {
    // Returns as soon as at least count entries exist, so it does not notice extra ones; the
    // comparison of the full list has to catch those.
    return waitUntil([&] { return calls.size() >= count; }, std::chrono::seconds(5));
  }

  // Declared before the sidebar, so it is destroyed after it and the actions, which write to it
  // through this, never outlive it.
  QStringList calls;
  std::unique_ptr<ProfileSidebar> sidebar;
  // Declared last and so destroyed first, while the model it watches still exists.
  std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(SidebarTest, WithoutProfilesShowsTheEmptyTextAndCountZero) {
  show({});
  EXPECT_EQ(sidebar->countLabel()->text(), "Profiles (0)");
  EXPECT_TRUE(sidebar->emptyLabel()->isVisible());
  EXPECT_EQ(sidebar->emptyLabel()->text(),
            "No profiles yet.\nUse + to add an SSH host, local terminal,\nor Orthodox File Manager.");
  // Plain text keeps the label from being read as rich text, in which the line breaks in the
  // message would collapse into spaces.
  EXPECT_EQ(sidebar->emptyLabel()->textFormat(), Qt::PlainText);
  EXPECT_FALSE(sidebar->listView()->isVisible());
  EXPECT_TRUE(sidebar->rows().isEmpty());

  // Going from empty to one profile must swap the views back, not only update the count.
  ProfileSidebarContent one;
  one.localProfiles = {{"dev", "/bin/sh", ""}};
  show(one);
  EXPECT_EQ(sidebar->countLabel()->text(), "Profiles (1)");
  EXPECT_FALSE(sidebar->emptyLabel()->isVisible());
}

TEST_F(SidebarTest, HeaderOffersNewProfilesAndReload) {
  show({});
  EXPECT_EQ(sidebar->newProfileButton()->toolTip(), "New Profile");
  EXPECT_EQ(sidebar->refreshButton()->toolTip(), "Reload profiles (~/.trel + ~/.ternova)");
  QStringList entries;
  for (QAction* action : sidebar->newProfileMenu()->actions()) entries << action->text();
  EXPECT_EQ(entries, (QStringList{"New SSH Profile", "New Local Terminal", "New File Manager"}));
  // Triggers the entries directly, without opening the menu, which would need a popup and its own
  // event loop. The calls must then follow the menu's order, with reload last from its button.
  for (QAction* action : sidebar->newProfileMenu()->actions()) action->trigger();
  QTest::mouseClick(sidebar->refreshButton(), Qt::LeftButton);
  EXPECT_EQ(calls, (QStringList{"new ssh", "new local", "new files", "reload"}));
}

TEST_F(SidebarTest, RowsComeInKindOrderWithTheirBadgesAndSubtitles) {
  ProfileSidebarContent content;
  ConfigHostItem web = host("web", "10.0.0.5", 2222, "deploy");
  web.isKnown = true;
  web.hasSavedPassword = true;
  web.identityFiles = {"/home/u/.trel/id_ed25519"};
  ConfigHostItem db = host("db", "db.internal", 22, "root");
  db.identityFiles = {"/k"};
  // A name that is valid markup: shown as rich text it would lose its tags and appear as a bold
  // word.
  content.hosts = {web, db, host("<b>bold</b>", "h", 22, "root")};
  content.localProfiles = {{"zsh-home", "/bin/zsh", ""}, {"proj", "/usr/bin/fish", "  ~/src  "}};
  content.fileManagers = {fileManager("sync", "web")};
  show(content);

  EXPECT_EQ(sidebar->countLabel()->text(), "Profiles (6)");
  QStringList order;
  for (const QModelIndex& row : sidebar->rows()) order << row.data().toString();
  // Hosts come first, then local profiles, then file managers. Within a kind the given order is
  // kept and not sorted: web stays before db, and zsh-home before proj. That makes 3 + 2 + 1 = 6
  // rows for the count.
  EXPECT_EQ(order, (QStringList{"web", "db", "<b>bold</b>", "zsh-home", "proj", "sync"}));

  QModelIndex webRow = sidebar->sshRow("web");
  EXPECT_EQ(webRow.data().toString(), "web");
  EXPECT_EQ(subtitle(webRow), "deploy@10.0.0.5:2222");
  EXPECT_EQ(badges(webRow), (QStringList{"known", "pwd", "key"}));
  // Only an identity file is set for db, so known and pwd are left out rather than shown as off.
  EXPECT_EQ(badges(sidebar->sshRow("db")), (QStringList{"key"}));
  EXPECT_EQ(tooltip(webRow, "connectButton"), "Connect to web");
  EXPECT_EQ(tooltip(webRow, "deleteButton"), "Delete profile");
  // Names are shown as they are, never as markup.
  QModelIndex markup = sidebar->sshRow("<b>bold</b>");
  ASSERT_TRUE(markup.isValid());
  EXPECT_EQ(markup.data().toString(), "<b>bold</b>");
  EXPECT_EQ(tooltip(markup, "connectButton"), "Connect to <b>bold</b>");

  QModelIndex zsh = sidebar->localProfileRow("zsh-home");
  EXPECT_EQ(subtitle(zsh), "zsh");
  EXPECT_EQ(badges(zsh), (QStringList{"local"}));
  EXPECT_EQ(zsh.data(ProfileListModel::LiveSessionsRole).toInt(), 0);
  // The stop button exists only on rows with live sessions; this profile has none, so the lookup
  // finds no button at all. The open button's tooltip also differs from the one used when there
  // are sessions to choose from.
  EXPECT_FALSE(sidebar->rowButton(zsh, "stopLocalProfileButton").has_value());
  EXPECT_EQ(tooltip(zsh, "openLocalProfileButton"), "Open local terminal \"zsh-home\"");
  EXPECT_EQ(tooltip(zsh, "deleteButton"), "Delete local profile");
  EXPECT_EQ(subtitle(sidebar->localProfileRow("proj")), "fish \u2022 ~/src");

  QModelIndex sync = sidebar->fileManagerRow("sync");
  EXPECT_EQ(subtitle(sync), "web \u2194 Local");
  EXPECT_EQ(badges(sync), (QStringList{"files"}));
  EXPECT_EQ(tooltip(sync, "openFileManagerButton"), "Open File Manager \"sync\"");
  EXPECT_EQ(tooltip(sync, "editFileManagerButton"), "Edit file manager profile");
  EXPECT_EQ(tooltip(sync, "deleteButton"), "Delete file manager profile");
}

TEST_F(SidebarTest, LiveSessionsOfAProfileByGroupOrByNameWithoutGroup) {
  ProfileSidebarContent content;
  content.localProfiles = {{"dev", "/bin/sh", ""}, {"ops", "/bin/sh", ""}};
  // Two for dev (its group; no group and its name); other/dev counts for nobody.
  content.liveSessions = {session("dev-1", "dev"), session("dev", std::nullopt), session("dev", "other"),
                          session("ops-1", "ops")};
  show(content);

  QModelIndex dev = sidebar->localProfileRow("dev");
  EXPECT_EQ(dev.data(ProfileListModel::LiveSessionsRole).toInt(), 2);
  // The count appears in the text only from two sessions on; ops, with one, gets the singular
  // wording without a number.
  EXPECT_EQ(tooltip(dev, "stopLocalProfileButton"), "Stop all 2 background sessions");
  EXPECT_EQ(tooltip(dev, "openLocalProfileButton"), "Choose or start session for \"dev\"");
  // The sidebar's own count must agree with the one the row shows.
  EXPECT_EQ(sidebar->liveSessionCount("dev"), 2);
  QModelIndex ops = sidebar->localProfileRow("ops");
  EXPECT_EQ(ops.data(ProfileListModel::LiveSessionsRole).toInt(), 1);
  EXPECT_EQ(tooltip(ops, "stopLocalProfileButton"), "Stop background session");
  EXPECT_EQ(badges(dev), (QStringList{"local"}));

  // The session is called dev but belongs to the group other. A group takes precedence over the
  // name, so the profile dev drops from 2 to 0 and loses its stop button.
  content.liveSessions = {session("dev", "other")};
  show(content);
  // Fetched again because a plain QModelIndex must not be used after the model has changed.
  dev = sidebar->localProfileRow("dev");
  EXPECT_EQ(dev.data(ProfileListModel::LiveSessionsRole).toInt(), 0);
  EXPECT_FALSE(sidebar->rowButton(dev, "stopLocalProfileButton").has_value());
}

TEST_F(SidebarTest, ButtonsAndTapsStartTheirFlowsWithTheRowsProfile) {
  ProfileSidebarContent content;
  content.hosts = {host("web", "10.0.0.5", 22, "root")};
  content.localProfiles = {{"dev", "/bin/sh", ""}};
  // Without a live session the dev row would have no stop button to click.
  content.liveSessions = {session("dev-1", "dev")};
  content.fileManagers = {fileManager("sync", "web")};
  show(content);

  tap(sidebar->sshRow("web"));
  // Taps are waited for before the next click so the order of calls is fixed. The counts are the
  // places of the taps' entries in the final list: web's is the first, dev's the fifth after two
  // selects, a connect and a delete, and sync's the ninth.
  ASSERT_TRUE(called(1));
  click(sidebar->sshRow("web"), "connectButton");
  click(sidebar->sshRow("web"), "deleteButton");
  tap(sidebar->localProfileRow("dev"));
  ASSERT_TRUE(called(5));
  click(sidebar->localProfileRow("dev"), "openLocalProfileButton");
  click(sidebar->localProfileRow("dev"), "stopLocalProfileButton");
  click(sidebar->localProfileRow("dev"), "deleteButton");
  tap(sidebar->fileManagerRow("sync"));
  ASSERT_TRUE(called(9));
  click(sidebar->fileManagerRow("sync"), "openFileManagerButton");
  click(sidebar->fileManagerRow("sync"), "editFileManagerButton");
  click(sidebar->fileManagerRow("sync"), "deleteButton");
  // Twelve entries in all. Connecting to web comes after a second select web, while opening a
  // local profile or a file manager gives the same entry from a tap as from its button.
  EXPECT_EQ(calls, (QStringList{"select web", "select web", "connect web", "delete ssh web", "open dev",
                                "open dev", "stop dev", "delete local dev", "open files sync",
                                "open files sync", "edit files sync", "delete files sync"}));
}

TEST_F(SidebarTest, SelectedHostIsMarkedAndOnlyChangedRowsChange) {
  ProfileSidebarContent content;
  content.hosts = {host("web", "10.0.0.5", 22, "root"), host("db", "10.0.0.6", 22, "root")};
  content.localProfiles = {{"dev", "/bin/sh", ""}};
  show(content);
  // Persistent, so that after the updates it still stands for the original row and can be compared
  // with the index in the signal.
  QPersistentModelIndex web = sidebar->sshRow("web");
  EXPECT_FALSE(web.data(ProfileListModel::SelectedRole).toBool());
  // The spies start after the first fill, so its inserted rows are not counted.
  QSignalSpy changed(sidebar->model(), &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(sidebar->model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(sidebar->model(), &QAbstractItemModel::rowsRemoved);

  // The same lists again: nothing changes.
  show(content);
  EXPECT_EQ(changed.count() + inserted.count() + removed.count(), 0);

  // Selecting web changes that row only, in place.
  content.selectedAlias = "web";
  show(content);
  // Only web's selected state differs between the two contents. A second signal would mean that db
  // or dev was repainted without need.
  ASSERT_EQ(changed.count(), 1);
  // The first argument of dataChanged is the top left index of the changed range.
  EXPECT_EQ(changed.front().front().toModelIndex(), QModelIndex(web));
  EXPECT_EQ(inserted.count() + removed.count(), 0);
  EXPECT_TRUE(web.data(ProfileListModel::SelectedRole).toBool());
  EXPECT_FALSE(sidebar->sshRow("db").data(ProfileListModel::SelectedRole).toBool());
}

TEST_F(SidebarTest, OneTimerDrivesEveryDotWhileShown) {
  ProfileSidebarContent content;
  content.localProfiles = {{"a", "/bin/sh", ""}, {"b", "/bin/sh", ""}, {"c", "/bin/sh", ""}};
  // None of the sessions has a group, so each counts for the profile of the same name and gives
  // three live rows.
  content.liveSessions = {session("a", std::nullopt), session("b", std::nullopt), session("c", std::nullopt)};
  show(content);
  EXPECT_EQ(sidebar->listView()->liveRowCount(), 3);
  // The count and the timer belong to PulsingDot as a whole and not to this sidebar, so dots left
  // animated elsewhere in the process would be counted here too.
  EXPECT_EQ(PulsingDot::animatedDotCount(), 3);
  QTimer* timer = PulsingDot::sharedTimer();
  EXPECT_TRUE(timer->isActive());

  // The dots' opacity follows the shared clock, and so does the picture of a row.
  const QModelIndex a = sidebar->localProfileRow("a");
  // A fixed clock makes the pulse repeatable: at 0 the opacity is 0.35, at 1100 it is 1.0. Two
  // pictures taken at running time could fall on the same brightness.
  PulsingDot::setClockForTesting(0);
  EXPECT_NEAR(PulsingDot::opacity(), 0.35, 1e-9);
  const QImage dim = testing_util::rowPicture(*sidebar, a);
  PulsingDot::setClockForTesting(1100);
  EXPECT_NEAR(PulsingDot::opacity(), 1.0, 1e-9);
  const QImage bright = testing_util::rowPicture(*sidebar, a);
  // Drops the fixed time. It is shared by the whole process, so leaving it set would freeze the
  // dots in later tests as well.
  PulsingDot::setClockForTesting(std::nullopt);
  EXPECT_NE(dim, bright);

  // Hidden or without live rows, the list stops counting; without dots the timer stops.
  sidebar->hide();
  // Checked without waiting: hiding must take the dots out of the count and stop the timer at
  // once, and showing again must restart it, since the live sessions are still in the content.
  EXPECT_EQ(PulsingDot::animatedDotCount(), 0);
  EXPECT_FALSE(timer->isActive());
  sidebar->show();
  EXPECT_TRUE(timer->isActive());
  content.liveSessions.clear();
  show(content);
  // This end is waited for, because a settled sidebar does not by itself promise that the dots are
  // already gone and the timer has stopped.
  EXPECT_TRUE(waitUntil([&] { return PulsingDot::animatedDotCount() == 0 && !timer->isActive(); }));
}

TEST_F(SidebarTest, LongListsShowEveryRowInOrder) {
  ProfileSidebarContent content;
  for (int i = 0; i < 300; ++i)
    content.hosts.push_back(host("h" + std::to_string(i), "10.0.0.1", 22, "root"));
  for (int i = 0; i < 50; ++i) content.localProfiles.push_back({"l" + std::to_string(i), "/bin/sh", ""});
  sidebar->setContent(content);
  // Checked before the sidebar is settled: the label follows the content at once, even while 350
  // rows may still be on their way.
  EXPECT_EQ(sidebar->countLabel()->text(), "Profiles (350)");
  ASSERT_TRUE(waitUntil([&] { return sidebar->isSettled(); }));
  QList<QModelIndex> rows = sidebar->rows();
  ASSERT_EQ(rows.size(), 350);
  EXPECT_EQ(rows[0].data().toString(), "h0");
  EXPECT_EQ(rows[299].data().toString(), "h299");
  // Hosts h0 to h299 fill rows 0 to 299 and the local profiles l0 to l49 fill rows 300 to 349.
  EXPECT_EQ(rows[349].data().toString(), "l49");
  // The list shows them in the same order.
  EXPECT_LT(sidebar->listView()->visualRect(rows[10]).y(), sidebar->listView()->visualRect(rows[11]).y());
  // Rows 299 and 300 are the last host and the first local profile, so this covers the border
  // between two kinds.
  EXPECT_LT(sidebar->listView()->visualRect(rows[299]).y(), sidebar->listView()->visualRect(rows[300]).y());

  // Replaced: the last content wins.
  sidebar->setContent(content);
  content.hosts.resize(2);
  // Set again without waiting in between, so the earlier content may still be in progress. Only
  // the later one may remain: 2 hosts and 50 local profiles, 52 rows.
  sidebar->setContent(content);
  ASSERT_TRUE(waitUntil([&] { return sidebar->isSettled(); }));
  EXPECT_EQ(sidebar->rows().size(), 52);
}

// ---------------------------------------------------------------------------
// Through the page: the rows of real files and the deletes.

class SidebarPageTest : public testing_util::PageFixture {
 protected:
  void write(const fs::path& file, const std::string& text) {
    testing_util::writeFile(file, text, fs::perms(0644));
  }

  // Files must be written before this call, since loadTrelData() reads them here. The coroutine is
  // run to its end first, and only then are the rows waited for.
  void open() {
    showPage(settingsHere(), QSize(1200, 800));
    runCoroutine(app.uiExecutor(), page->loadTrelData());
    sidebar = page->profileSidebar();
    ASSERT_NE(sidebar, nullptr);
    ASSERT_TRUE(waitUntil([&] { return sidebar->isSettled(); }));
  }

  QString console() const { return testing_util::shownScreenText(page->debugTerminal()); }
  // Looks for a part of the text on the console, and also succeeds if the line was already there.
  // A line that several steps could write therefore does not prove which of them wrote it.
  bool logged(const QString& line) const {
    return waitUntil([&] { return console().contains(line); }, std::chrono::seconds(10));
  }

  // Belongs to the page and is null until open() has run.
  ProfileSidebar* sidebar = nullptr;
};

TEST_F(SidebarPageTest, AHostSectionWithPatternsAddsOneRowPerLiteralAlias) {
  // The section names a literal alias and a pattern. The pattern matches hosts but is none itself,
  // so only web gets a row; with no Port line the subtitle shows 22.
  write(root() / "trel" / "config", "Host web *.prod\n    HostName 10.0.0.5\n    User deploy\n");
  open();
  ASSERT_EQ(sidebar->rows().size(), 1);
  EXPECT_EQ(subtitle(sidebar->sshRow("web")), "deploy@10.0.0.5:22");
  EXPECT_EQ(sidebar->countLabel()->text(), "Profiles (1)");
}

TEST_F(SidebarPageTest, DeletingTheSelectedProfileClearsTheForm) {
  write(root() / "trel" / "config", "Host web\n    HostName 10.0.0.5\n    Port 2200\n");
  open();
  QModelIndex row = sidebar->sshRow("web");
  ASSERT_TRUE(row.isValid());
  tapRow(*sidebar, row);
  ASSERT_TRUE(waitUntil([&] { return page->editingAlias() == "web"; }));
  EXPECT_EQ(page->hostController().text(), "10.0.0.5");
  // The form and the row's mark are waited for separately: the alias being edited can be set
  // before the sidebar shows the row as selected.
  ASSERT_TRUE(waitUntil([&] {
    return sidebar->isSettled() && sidebar->sshRow("web").data(ProfileListModel::SelectedRole).toBool();
  }));

  ASSERT_TRUE(clickRowButton(*sidebar, sidebar->sshRow("web"), "deleteButton"));
  ASSERT_TRUE(logged("[Info] Removed profile \"web\" from ~/.trel/config"));
  EXPECT_FALSE(page->editingAlias().has_value());
  EXPECT_EQ(page->hostController().text(), "127.0.0.1");
  EXPECT_TRUE(console().contains("[Info] Form cleared for new host configuration."));
  // The row goes only with the reload after the delete, so its end is waited for.
  EXPECT_TRUE(waitUntil([&] { return sidebar->isSettled() && sidebar->rows().isEmpty(); }));
  EXPECT_EQ(sidebar->countLabel()->text(), "Profiles (0)");
}

TEST_F(SidebarPageTest, DeletingLocalAndFileManagerProfilesLogsAndReloads) {
  write(root() / "ternova" / "profiles.json",
        R"({"profiles": [{"name": "dev", "shell": "/bin/zsh", "workingDirectory": ""}]})");
  // The left pane names the alias web although no such host is configured here; the row must still
  // appear and be deletable.
  write(
      root() / "ternova" / "file_managers.json",
      R"({"fileManagers": [{"name": "sync", "left": {"type": "ssh", "sshProfileAlias": "web", "initialPath": ""},)"
      R"( "right": {"type": "local", "sshProfileAlias": "", "initialPath": ""}}]})");
  open();
  ASSERT_TRUE(sidebar->localProfileRow("dev").isValid());
  ASSERT_TRUE(sidebar->fileManagerRow("sync").isValid());
  EXPECT_EQ(subtitle(sidebar->localProfileRow("dev")), "zsh");

  ASSERT_TRUE(clickRowButton(*sidebar, sidebar->localProfileRow("dev"), "deleteButton"));
  ASSERT_TRUE(logged("[Info] Removed local profile \"dev\" from ~/.ternova"));
  // Asks for a settled sidebar as well, so that the next click meets the reloaded rows and not
  // ones about to be replaced.
  EXPECT_TRUE(waitUntil([&] { return sidebar->isSettled() && !sidebar->localProfileRow("dev").isValid(); }));
  ASSERT_TRUE(clickRowButton(*sidebar, sidebar->fileManagerRow("sync"), "deleteButton"));
  ASSERT_TRUE(logged("[Info] Removed file manager profile \"sync\" from ~/.ternova"));
  EXPECT_TRUE(waitUntil([&] { return sidebar->isSettled() && sidebar->rows().isEmpty(); }));
  EXPECT_TRUE(sidebar->emptyLabel()->isVisible());
}

TEST_F(SidebarPageTest, AFailedDeleteIsLoggedAndTheListStays) {
  write(root() / "ternova" / "profiles.json",
        R"({"profiles": [{"name": "dev", "shell": "/bin/sh", "workingDirectory": ""}]})");
  open();
  ASSERT_TRUE(sidebar->localProfileRow("dev").isValid());
  // The file can no longer be written: a directory stands in its place.
  fs::remove(root() / "ternova" / "profiles.json");
  // Works only after the file was removed, as a directory cannot be created below a regular file.
  // The inner directory keeps profiles.json from being empty, so a plain remove cannot clear it
  // away either.
  fs::create_directories(root() / "ternova" / "profiles.json" / "blocked");
  ASSERT_TRUE(clickRowButton(*sidebar, sidebar->localProfileRow("dev"), "deleteButton"));
  // Only the start of the line is compared, because the reason that follows comes from the failure
  // itself.
  ASSERT_TRUE(logged("[Error] Failed to remove local profile \"dev\": "));
  // The sidebar still lists the profile from before: a failed delete must not drop the row, nor
  // log a success beside the error.
  EXPECT_TRUE(sidebar->localProfileRow("dev").isValid());
  EXPECT_FALSE(console().contains("[Info] Removed local profile"));
}

}  // namespace
}  // namespace ternova
