// The profile sidebar on Qt's offscreen platform: the header, the count and
// the empty text, the three kinds of row with their badges, tooltips and
// actions, the live badge and its pulsing dot, keeping rows that did not
// change, and (through the page) the rows of a real config and the deletes.
#include "page/profile_sidebar.h"
#include "widgets/elided_label.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "page/terminal_page.h"
#include "page_fixture.h"
#include "qt_test_util.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/badge.h"
#include "widgets/text_controller.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using testing_util::runCoroutine;
using testing_util::waitUntil;

ConfigHostItem host(std::string alias, std::string hostName, int port, std::string user) {
  ConfigHostItem item;
  item.alias = std::move(alias);
  item.hostName = std::move(hostName);
  item.port = port;
  item.user = std::move(user);
  return item;
}

trel::MuxSessionInfo session(std::string name, std::optional<std::string> group) {
  trel::MuxSessionInfo info;
  info.name = std::move(name);
  info.group = std::move(group);
  return info;
}

FileManagerProfile fileManager(std::string name, std::string leftAlias) {
  FileManagerProfile profile;
  profile.name = std::move(name);
  profile.left.type = FileManagerPaneType::kSsh;
  profile.left.sshProfileAlias = std::move(leftAlias);
  profile.right.type = FileManagerPaneType::kLocal;
  return profile;
}

QString labelText(QWidget* row, const char* name) {
  if (row == nullptr) return {};
  if (auto* elided = row->findChild<ElidedLabel*>(QString::fromLatin1(name))) return elided->text();
  auto* label = row->findChild<QLabel*>(QString::fromLatin1(name));
  return label ? label->text() : QString();
}

QStringList badges(QWidget* row) {
  QStringList texts;
  for (Badge* badge : row->findChildren<Badge*>()) texts << badge->text();
  return texts;
}

QToolButton* button(QWidget* row, const char* name) {
  return row ? row->findChild<QToolButton*>(QString::fromLatin1(name)) : nullptr;
}

/// A sidebar on its own, recording what its controls ask for.
class SidebarTest : public testing::Test {
 protected:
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
    sidebar->resize(370, 600);
    sidebar->show();
  }

  void show(ProfileSidebarContent content) {
    sidebar->setContent(std::move(content));
    ASSERT_TRUE(waitUntil([&] { return sidebar->isSettled(); }));
  }

  /// A tap on the row, away from its buttons.
  void tap(QWidget* row) {
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 3, row->height() / 2));
  }

  /// Waits until the actions recorded `count` calls.
  bool called(int count) {
    return waitUntil([&] { return calls.size() >= count; }, std::chrono::seconds(5));
  }

  QStringList calls;
  std::unique_ptr<ProfileSidebar> sidebar;
};

TEST_F(SidebarTest, WithoutProfilesShowsTheEmptyTextAndCountZero) {
  show({});
  EXPECT_EQ(sidebar->countLabel()->text(), "Profiles (0)");
  EXPECT_TRUE(sidebar->emptyLabel()->isVisible());
  EXPECT_EQ(sidebar->emptyLabel()->text(),
            "No profiles yet.\nUse + to add an SSH host, local terminal,\nor Orthodox File Manager.");
  EXPECT_EQ(sidebar->emptyLabel()->textFormat(), Qt::PlainText);
  EXPECT_FALSE(sidebar->scrollArea()->isVisible());
  EXPECT_TRUE(sidebar->rows().isEmpty());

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
  content.hosts = {web, db, host("<b>bold</b>", "h", 22, "root")};
  content.localProfiles = {{"zsh-home", "/bin/zsh", ""}, {"proj", "/usr/bin/fish", "  ~/src  "}};
  content.fileManagers = {fileManager("sync", "web")};
  show(content);

  EXPECT_EQ(sidebar->countLabel()->text(), "Profiles (6)");
  QStringList order;
  for (QWidget* row : sidebar->rows()) order << row->property("profileName").toString();
  EXPECT_EQ(order, (QStringList{"web", "db", "<b>bold</b>", "zsh-home", "proj", "sync"}));

  QWidget* webRow = sidebar->sshRow("web");
  EXPECT_EQ(labelText(webRow, "profileTitle"), "web");
  EXPECT_EQ(labelText(webRow, "profileSubtitle"), "deploy@10.0.0.5:2222");
  EXPECT_EQ(badges(webRow), (QStringList{"known", "pwd", "key"}));
  EXPECT_EQ(badges(sidebar->sshRow("db")), (QStringList{"key"}));
  EXPECT_EQ(button(webRow, "connectButton")->toolTip(), "Connect to web");
  EXPECT_EQ(button(webRow, "deleteButton")->toolTip(), "Delete profile");
  // Names are shown as they are, never as markup.
  QWidget* markup = sidebar->sshRow("<b>bold</b>");
  ASSERT_NE(markup, nullptr);
  EXPECT_EQ(labelText(markup, "profileTitle"), "<b>bold</b>");
  EXPECT_EQ(button(markup, "connectButton")->toolTip(), "Connect to <b>bold</b>");

  QWidget* zsh = sidebar->localProfileRow("zsh-home");
  EXPECT_EQ(labelText(zsh, "profileSubtitle"), "zsh");
  EXPECT_EQ(badges(zsh), (QStringList{"local"}));
  EXPECT_EQ(zsh->findChild<QWidget*>("liveBadge"), nullptr);
  EXPECT_EQ(button(zsh, "stopLocalProfileButton"), nullptr);
  EXPECT_EQ(button(zsh, "openLocalProfileButton")->toolTip(), "Open local terminal \"zsh-home\"");
  EXPECT_EQ(button(zsh, "deleteButton")->toolTip(), "Delete local profile");
  EXPECT_EQ(labelText(sidebar->localProfileRow("proj"), "profileSubtitle"), "fish \u2022 ~/src");

  QWidget* sync = sidebar->fileManagerRow("sync");
  EXPECT_EQ(labelText(sync, "profileSubtitle"), "web \u2194 Local");
  EXPECT_EQ(badges(sync), (QStringList{"files"}));
  EXPECT_EQ(button(sync, "openFileManagerButton")->toolTip(), "Open File Manager \"sync\"");
  EXPECT_EQ(button(sync, "editFileManagerButton")->toolTip(), "Edit file manager profile");
  EXPECT_EQ(button(sync, "deleteButton")->toolTip(), "Delete file manager profile");
}

TEST_F(SidebarTest, LiveSessionsOfAProfileByGroupOrByNameWithoutGroup) {
  ProfileSidebarContent content;
  content.localProfiles = {{"dev", "/bin/sh", ""}, {"ops", "/bin/sh", ""}};
  // Two for dev (its group; no group and its name); other/dev counts for nobody.
  content.liveSessions = {session("dev-1", "dev"), session("dev", std::nullopt), session("dev", "other"),
                          session("ops-1", "ops")};
  show(content);

  QWidget* dev = sidebar->localProfileRow("dev");
  EXPECT_EQ(labelText(dev, "liveBadgeText"), "2 live");
  EXPECT_EQ(button(dev, "stopLocalProfileButton")->toolTip(), "Stop all 2 background sessions");
  EXPECT_EQ(button(dev, "openLocalProfileButton")->toolTip(), "Choose or start session for \"dev\"");
  EXPECT_EQ(sidebar->liveSessionCount("dev"), 2);
  QWidget* ops = sidebar->localProfileRow("ops");
  EXPECT_EQ(labelText(ops, "liveBadgeText"), "live");
  EXPECT_EQ(button(ops, "stopLocalProfileButton")->toolTip(), "Stop background session");
  EXPECT_EQ(badges(dev), (QStringList{"local"}));

  content.liveSessions = {session("dev", "other")};
  show(content);
  dev = sidebar->localProfileRow("dev");
  EXPECT_EQ(dev->findChild<QWidget*>("liveBadge"), nullptr);
  EXPECT_EQ(button(dev, "stopLocalProfileButton"), nullptr);
}

TEST_F(SidebarTest, ButtonsAndTapsStartTheirFlowsWithTheRowsProfile) {
  ProfileSidebarContent content;
  content.hosts = {host("web", "10.0.0.5", 22, "root")};
  content.localProfiles = {{"dev", "/bin/sh", ""}};
  content.liveSessions = {session("dev-1", "dev")};
  content.fileManagers = {fileManager("sync", "web")};
  show(content);

  tap(sidebar->sshRow("web"));
  ASSERT_TRUE(called(1));
  QTest::mouseClick(button(sidebar->sshRow("web"), "connectButton"), Qt::LeftButton);
  QTest::mouseClick(button(sidebar->sshRow("web"), "deleteButton"), Qt::LeftButton);
  tap(sidebar->localProfileRow("dev"));
  ASSERT_TRUE(called(5));
  QTest::mouseClick(button(sidebar->localProfileRow("dev"), "openLocalProfileButton"), Qt::LeftButton);
  QTest::mouseClick(button(sidebar->localProfileRow("dev"), "stopLocalProfileButton"), Qt::LeftButton);
  QTest::mouseClick(button(sidebar->localProfileRow("dev"), "deleteButton"), Qt::LeftButton);
  tap(sidebar->fileManagerRow("sync"));
  ASSERT_TRUE(called(9));
  QTest::mouseClick(button(sidebar->fileManagerRow("sync"), "openFileManagerButton"), Qt::LeftButton);
  QTest::mouseClick(button(sidebar->fileManagerRow("sync"), "editFileManagerButton"), Qt::LeftButton);
  QTest::mouseClick(button(sidebar->fileManagerRow("sync"), "deleteButton"), Qt::LeftButton);
  EXPECT_EQ(calls, (QStringList{"select web", "select web", "connect web", "delete ssh web", "open dev",
                                "open dev", "stop dev", "delete local dev", "open files sync",
                                "open files sync", "edit files sync", "delete files sync"}));
}

TEST_F(SidebarTest, SelectedHostIsMarkedAndOnlyChangedRowsAreRebuilt) {
  ProfileSidebarContent content;
  content.hosts = {host("web", "10.0.0.5", 22, "root"), host("db", "10.0.0.6", 22, "root")};
  content.localProfiles = {{"dev", "/bin/sh", ""}};
  show(content);
  QPointer<QWidget> web = sidebar->sshRow("web");
  QPointer<QWidget> db = sidebar->sshRow("db");
  QPointer<QWidget> dev = sidebar->localProfileRow("dev");
  EXPECT_FALSE(web->findChild<QLabel*>("profileIcon")->property("selected").toBool());

  // The same lists again: every row stays.
  show(content);
  EXPECT_EQ(sidebar->sshRow("web"), web.data());
  EXPECT_EQ(sidebar->localProfileRow("dev"), dev.data());

  // Selecting web rebuilds that row only.
  content.selectedAlias = "web";
  show(content);
  ASSERT_NE(sidebar->sshRow("web"), nullptr);
  EXPECT_NE(sidebar->sshRow("web"), web.data());
  EXPECT_TRUE(sidebar->sshRow("web")->findChild<QLabel*>("profileIcon")->property("selected").toBool());
  EXPECT_EQ(sidebar->sshRow("db"), db.data());
  EXPECT_EQ(sidebar->localProfileRow("dev"), dev.data());
  EXPECT_TRUE(waitUntil([&] { return web.isNull(); }));
}

TEST_F(SidebarTest, OneTimerDrivesEveryDotWhileShown) {
  ProfileSidebarContent content;
  content.localProfiles = {{"a", "/bin/sh", ""}, {"b", "/bin/sh", ""}, {"c", "/bin/sh", ""}};
  content.liveSessions = {session("a", std::nullopt), session("b", std::nullopt), session("c", std::nullopt)};
  show(content);
  const QList<PulsingDot*> dots = sidebar->findChildren<PulsingDot*>();
  ASSERT_EQ(dots.size(), 3);
  EXPECT_EQ(PulsingDot::animatedDotCount(), 3);
  QTimer* timer = PulsingDot::sharedTimer();
  EXPECT_TRUE(timer->isActive());
  for (PulsingDot* dot : dots) {
    EXPECT_EQ(dot->size(), QSize(6, 6));
    EXPECT_EQ(dot->findChildren<QObject*>().size(), 0);  // no timer or animation of its own
  }
  // The dot's opacity follows the shared clock.
  PulsingDot::setClockForTesting(0);
  EXPECT_NEAR(dots.front()->opacity(), 0.35, 1e-9);
  PulsingDot::setClockForTesting(1100);
  EXPECT_NEAR(dots.front()->opacity(), 1.0, 1e-9);
  PulsingDot::setClockForTesting(std::nullopt);

  // Hidden or gone, a dot stops counting; without dots the timer stops.
  sidebar->hide();
  EXPECT_EQ(PulsingDot::animatedDotCount(), 0);
  EXPECT_FALSE(timer->isActive());
  sidebar->show();
  EXPECT_TRUE(timer->isActive());
  content.liveSessions.clear();
  show(content);
  EXPECT_TRUE(waitUntil([&] { return PulsingDot::animatedDotCount() == 0 && !timer->isActive(); }));
}

TEST_F(SidebarTest, LongListsAreBuiltInSlicesInOrder) {
  ProfileSidebarContent content;
  for (int i = 0; i < 300; ++i)
    content.hosts.push_back(host("h" + std::to_string(i), "10.0.0.1", 22, "root"));
  for (int i = 0; i < 50; ++i) content.localProfiles.push_back({"l" + std::to_string(i), "/bin/sh", ""});
  sidebar->setContent(content);
  EXPECT_EQ(sidebar->countLabel()->text(), "Profiles (350)");
  ASSERT_TRUE(waitUntil([&] { return sidebar->isSettled(); }));
  QList<QWidget*> rows = sidebar->rows();
  ASSERT_EQ(rows.size(), 350);
  EXPECT_EQ(rows[0]->property("profileName").toString(), "h0");
  EXPECT_EQ(rows[299]->property("profileName").toString(), "h299");
  EXPECT_EQ(rows[349]->property("profileName").toString(), "l49");
  // The layout shows them in the same order.
  EXPECT_LT(rows[10]->y(), rows[11]->y());
  EXPECT_LT(rows[299]->y(), rows[300]->y());

  // Replaced while being built: the last content wins.
  sidebar->setContent(content);
  content.hosts.resize(2);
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

  void open() {
    showPage(settingsHere(), QSize(1200, 800));
    runCoroutine(app.uiExecutor(), page->loadTrelData());
    sidebar = page->profileSidebar();
    ASSERT_NE(sidebar, nullptr);
    ASSERT_TRUE(waitUntil([&] { return sidebar->isSettled(); }));
  }

  QString console() const { return page->debugTerminal()->screenText(); }
  bool logged(const QString& line) const {
    return waitUntil([&] { return console().contains(line); }, std::chrono::seconds(10));
  }

  ProfileSidebar* sidebar = nullptr;
};

TEST_F(SidebarPageTest, AHostSectionWithPatternsAddsOneRowPerLiteralAlias) {
  write(root() / "trel" / "config", "Host web *.prod\n    HostName 10.0.0.5\n    User deploy\n");
  open();
  ASSERT_EQ(sidebar->rows().size(), 1);
  EXPECT_EQ(labelText(sidebar->sshRow("web"), "profileSubtitle"), "deploy@10.0.0.5:22");
  EXPECT_EQ(sidebar->countLabel()->text(), "Profiles (1)");
}

TEST_F(SidebarPageTest, DeletingTheSelectedProfileClearsTheForm) {
  write(root() / "trel" / "config", "Host web\n    HostName 10.0.0.5\n    Port 2200\n");
  open();
  QWidget* row = sidebar->sshRow("web");
  ASSERT_NE(row, nullptr);
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 3, row->height() / 2));
  ASSERT_TRUE(waitUntil([&] { return page->editingAlias() == "web"; }));
  EXPECT_EQ(page->hostController().text(), "10.0.0.5");
  ASSERT_TRUE(waitUntil([&] { return sidebar->isSettled() && sidebar->sshRow("web") != nullptr; }));
  EXPECT_TRUE(sidebar->sshRow("web")->findChild<QLabel*>("profileIcon")->property("selected").toBool());

  QTest::mouseClick(button(sidebar->sshRow("web"), "deleteButton"), Qt::LeftButton);
  ASSERT_TRUE(logged("[Info] Removed profile \"web\" from ~/.trel/config"));
  EXPECT_FALSE(page->editingAlias().has_value());
  EXPECT_EQ(page->hostController().text(), "127.0.0.1");
  EXPECT_TRUE(console().contains("[Info] Form cleared for new host configuration."));
  EXPECT_TRUE(waitUntil([&] { return sidebar->isSettled() && sidebar->rows().isEmpty(); }));
  EXPECT_EQ(sidebar->countLabel()->text(), "Profiles (0)");
}

TEST_F(SidebarPageTest, DeletingLocalAndFileManagerProfilesLogsAndReloads) {
  write(root() / "ternova" / "profiles.json",
        R"({"profiles": [{"name": "dev", "shell": "/bin/zsh", "workingDirectory": ""}]})");
  write(
      root() / "ternova" / "file_managers.json",
      R"({"fileManagers": [{"name": "sync", "left": {"type": "ssh", "sshProfileAlias": "web", "initialPath": ""},)"
      R"( "right": {"type": "local", "sshProfileAlias": "", "initialPath": ""}}]})");
  open();
  ASSERT_NE(sidebar->localProfileRow("dev"), nullptr);
  ASSERT_NE(sidebar->fileManagerRow("sync"), nullptr);
  EXPECT_EQ(labelText(sidebar->localProfileRow("dev"), "profileSubtitle"), "zsh");

  QTest::mouseClick(button(sidebar->localProfileRow("dev"), "deleteButton"), Qt::LeftButton);
  ASSERT_TRUE(logged("[Info] Removed local profile \"dev\" from ~/.ternova"));
  EXPECT_TRUE(waitUntil([&] { return sidebar->isSettled() && sidebar->localProfileRow("dev") == nullptr; }));
  QTest::mouseClick(button(sidebar->fileManagerRow("sync"), "deleteButton"), Qt::LeftButton);
  ASSERT_TRUE(logged("[Info] Removed file manager profile \"sync\" from ~/.ternova"));
  EXPECT_TRUE(waitUntil([&] { return sidebar->isSettled() && sidebar->rows().isEmpty(); }));
  EXPECT_TRUE(sidebar->emptyLabel()->isVisible());
}

TEST_F(SidebarPageTest, AFailedDeleteIsLoggedAndTheListStays) {
  write(root() / "ternova" / "profiles.json",
        R"({"profiles": [{"name": "dev", "shell": "/bin/sh", "workingDirectory": ""}]})");
  open();
  ASSERT_NE(sidebar->localProfileRow("dev"), nullptr);
  // The file can no longer be written: a directory stands in its place.
  fs::remove(root() / "ternova" / "profiles.json");
  fs::create_directories(root() / "ternova" / "profiles.json" / "blocked");
  QTest::mouseClick(button(sidebar->localProfileRow("dev"), "deleteButton"), Qt::LeftButton);
  ASSERT_TRUE(logged("[Error] Failed to remove local profile \"dev\": "));
  EXPECT_NE(sidebar->localProfileRow("dev"), nullptr);
  EXPECT_FALSE(console().contains("[Info] Removed local profile"));
}

}  // namespace
}  // namespace ternova
