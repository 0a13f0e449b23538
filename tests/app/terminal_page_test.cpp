// The main page under Qt's offscreen platform: start-up, the loaders, the
// form's change tracking, the debug console, the tabs and what closing them
// and the page releases, and the question before a window with unsaved
// editor changes closes.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "bridge/dialog_service.h"
#include "client/ssh_client.h"
#include "editor/editor_document.h"
#include "page/console_tab.h"
#include "page/tab_notice.h"
#include "page/tab_strip.h"
#include "page/terminal_page.h"
#include "page_fixture.h"
#include "qt_test_util.h"
#include "support/sshd_fixture.h"
#include "terminal/mux_manager.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/floating_message.h"
#include "widgets/text_controller.h"
#include "widgets/theme.h"
#include "widgets/unsaved_changes_dialog.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::runCoroutine;
using testing_util::waitUntil;

/// A document of an editor tab whose saving can be made to fail.
class FakeDocument : public EditorDocument {
 public:
  explicit FakeDocument(QString name) : name_(std::move(name)) {}

  // Starts true so that closing the tab raises the question; a test that wants a silent close sets
  // it to false first.
  bool dirty = true;
  // When not empty, save() throws with this text, which the page then shows in its failure
  // message.
  std::string saveError;
  // Counts attempts, not successes: it goes up before the throw, so a failed save is counted too.
  int saves = 0;
  bool disposed = false;
  // A value stands for a file on an SSH endpoint, which decides whether the tab may take over the
  // clients of a closing file manager.
  std::optional<std::string> alias;

  bool isDirty() const override { return dirty; }
  bool isBinary() const override { return false; }
  bool readOnly() const override { return false; }
  std::optional<std::string> sshAlias() const override { return alias; }
  QString fileName() const override { return name_; }
  // The throw comes before `dirty` is cleared, so a failed save leaves the document dirty and the
  // next close asks again. Since this is a coroutine, the exception reaches whoever awaits it.
  asio::awaitable<void> save() override {
    ++saves;
    if (!saveError.empty()) throw std::runtime_error(saveError);
    dirty = false;
    co_return;
  }
  void dispose() override { disposed = true; }

 private:
  QString name_;
};

/// Counts the pixels of a picture that look like the terminal's yellow.
int yellowPixels(const QImage& picture) {
  int count = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      QColor c = picture.pixelColor(x, y);
      // Yellow is strong red and green with little blue. White text at (255, 255, 255) fails on
      // blue, and a dark background fails on red.
      if (c.red() > 190 && c.green() > 190 && c.blue() < 110) ++count;
    }
  }
  return count;
}

// Each test calls open() before it uses console() or sessionTab(), because both go through `page`.
// The helpers only build tabs; a test hands them to addTab() itself, which lets it set fields such
// as `status` or `notice` beforehand.
class PageTest : public testing_util::PageFixture {
 protected:
  /// Settings inside the test's directory; no daemon is found unless `vare` names one.
  PageSettings settings(std::optional<std::string> vare = std::string(testing_util::kNoDaemon)) {
    return settingsHere(std::move(vare));
  }

  TernovaTerminalPage& open(PageSettings s) { return showPage(std::move(s), QSize(1200, 720)); }

  TernovaTerminalPage& open() { return open(settings()); }

  // Text passed to the console is not on its screen at once, so tests poll this with waitUntil
  // before they compare lines.
  QString console() const { return testing_util::shownScreenText(page->debugTerminal()); }

  /// A session tab with a terminal of its own.
  std::shared_ptr<ConsoleTab> sessionTab(const QString& title, ConsoleTabOptions options = {}) {
    // The number of tabs already on the page goes into the id, so the page has to be open by now.
    auto tab =
        std::make_shared<ConsoleTab>(numberedTabId("session", page->tabs().size()), "Connected",
                                     new TerminalView, title, ConsoleTabType::session, std::move(options));
    return tab;
  }

  // The test keeps its own pointer to the document, so it can still read `saves` and `disposed`
  // once the page has dropped the tab.
  std::shared_ptr<ConsoleTab> editorTab(std::shared_ptr<FakeDocument> document) {
    ConsoleTabOptions options;
    options.fileEditorSession = document;
    return std::make_shared<ConsoleTab>(editorTabId(), "Saved", new TerminalView, document->fileName(),
                                        ConsoleTabType::fileEditor, std::move(options));
  }
};

// A daemon that is there but that another user could have changed is not run,
// and the notice says which file it is and why.
TEST_F(PageTest, NoticeNamesARefusedDaemonAndWhy) {
  const fs::path vare = root() / "trel-vare";
  {
    // The inner scope closes the stream, so the script is completely written before its
    // permissions are set and the page looks at it.
    std::ofstream out(vare);
    out << "#!/bin/sh\n";
  }
  // This replaces the whole mode, whatever the umask left: 0700 + 0070 + 0004 + 0001 gives 0775.
  // The file is executable, so the group's write bit is what remains to refuse it for.
  fs::permissions(
      vare, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec);
  TernovaTerminalPage& p = open(settings(vare.string()));
  // The notice gives the path in absolute, normalised form, so the expected text is built the same
  // way from the test's root.
  const QString expected = QString::fromStdString(
      "[Notice] Persistent local sessions disabled: trel-vare at " +
      fs::absolute(vare).lexically_normal().string() + " refused: writable by group or others.");
  ASSERT_TRUE(waitUntil([&] { return console().contains(expected); })) << console().toStdString();
  // A refused daemon must not also be reported as a missing one.
  EXPECT_FALSE(console().contains("backend not found"));
  EXPECT_EQ(p.muxManager(), nullptr);
}

TEST_F(PageTest, StartsWithTheBannerThenTheNoticeWhenNoDaemonIsFound) {
  TernovaTerminalPage& p = open();
  // The notice is the last of the start-up lines, so once it shows, the banner lines above it can
  // be compared without further waiting.
  ASSERT_TRUE(waitUntil([&] { return console().contains("backend not found"); }));
  const QStringList lines = console().split('\n');
  // Guards the indexing below, which goes up to lines[5].
  ASSERT_GE(lines.size(), 6);
  EXPECT_EQ(lines[0], "Ternova SSH Client v0.1.0 (Powered by TREL)");
  EXPECT_EQ(lines[1], "Managing ~/.trel directory ecosystem");
  EXPECT_EQ(lines[2], "Select a saved host profile on the left or enter host details below.");
  EXPECT_EQ(lines[3], "Connect opens a new SSH session tab; Save persists to ~/.trel/config.");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "[Notice] Persistent local sessions disabled: trel-vare backend not found.");
  EXPECT_EQ(p.muxManager(), nullptr);

  // The notice is the one bold yellow line.
  QImage picture;
  // The text can be on the screen before it is painted, so the picture is taken again until enough
  // yellow pixels turn up.
  EXPECT_TRUE(waitUntil([&] {
    picture = p.debugTerminal()->grab().toImage();
    return yellowPixels(picture) > 30;
  }));

  // The debug console is the first tab; the initiator key and the store were made.
  ASSERT_EQ(p.tabs().size(), 1u);
  EXPECT_EQ(p.tabs()[0]->id, "debug");
  EXPECT_EQ(p.tabs()[0]->title, "Debug");
  EXPECT_EQ(p.tabs()[0]->status, "Ready");
  EXPECT_EQ(p.tabs()[0]->type, ConsoleTabType::debug);
  // The initiator key and the session store do not depend on a daemon: both exist here although
  // muxManager() is null.
  EXPECT_TRUE(p.muxInitiator().has_value());
  EXPECT_TRUE(p.muxSessionStore().has_value());
  EXPECT_TRUE(fs::exists(root() / "trel" / "mux_initiator_ed25519"));
  EXPECT_TRUE(p.remoteAgents().empty());
  // The loaders created both directories, with the sample config.
  EXPECT_TRUE(waitUntil([&] { return fs::exists(root() / "trel" / "config"); }));
  EXPECT_TRUE(fs::exists(root() / "ternova" / "profiles.json"));
  // The form starts with its defaults and nothing to save.
  EXPECT_EQ(p.hostController().text(), "127.0.0.1");
  EXPECT_EQ(p.portController().text(), "22");
  EXPECT_EQ(p.userController().text(), "root");
  EXPECT_EQ(p.keepAliveIntervalController().text(), "60");
  EXPECT_EQ(p.keepAliveCountController().text(), "3");
  EXPECT_FALSE(p.hasChanges());
}

TEST_F(PageTest, AnInitiatorKeyThatCannotBeReadIsLoggedAndStartUpGoesOn) {
  // The directory and the bad key have to be there before open(), or start-up would create a good
  // key instead.
  fs::create_directories(root() / "trel");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the page reads it.
  std::ofstream(root() / "trel" / "mux_initiator_ed25519") << "not a key\n";
  TernovaTerminalPage& p = open();
  EXPECT_TRUE(
      waitUntil([&] { return console().contains("[Error] Failed to initialize mux initiator identity: "); }));
  // The store depends on the key: when the key fails, neither is set, while the config loader
  // below still does its work.
  EXPECT_FALSE(p.muxInitiator().has_value());
  EXPECT_FALSE(p.muxSessionStore().has_value());
  EXPECT_TRUE(waitUntil([&] { return fs::exists(root() / "trel" / "config"); }));
}

TEST_F(PageTest, SavedHostsLoadFromTheTrelConfig) {
  fs::create_directories(root() / "trel");
  std::ofstream(root() / "trel" / "config") << "Host web\n    HostName web.example.com\n    User deploy\n"
                                               "Host bare\n    HostName 10.1.2.3\n";
  // The file is listed although its content is no key. The exact comparison below also shows that
  // `config` and the page's own `mux_initiator_ed25519` in the same directory are not offered as
  // identities.
  std::ofstream(root() / "trel" / "id_ed25519") << "key\n";
  TernovaTerminalPage& p = open();
  ASSERT_TRUE(waitUntil([&] { return p.configHosts().size() == 2; }));
  EXPECT_EQ(p.configHosts()[0].user, "deploy");
  EXPECT_EQ(p.configHosts()[1].alias, "bare");
  // The second host has no User line, so it gets the same default user as the form.
  EXPECT_EQ(p.configHosts()[1].user, "root");
  // Aliases come in the order of the file, not sorted: "web" stands before "bare".
  EXPECT_EQ(p.hostAliases(), (std::vector<std::string>{"web", "bare"}));
  EXPECT_EQ(p.identityFiles(), std::vector<std::string>{(root() / "trel" / "id_ed25519").string()});
  // An existing config is never replaced by the sample.
  std::ifstream in(root() / "trel" / "config");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "Host web");
}

TEST_F(PageTest, FormChangesAreTrackedAgainstTheSnapshot) {
  TernovaTerminalPage& p = open();
  // The spy starts after open(), so signals sent during start-up are not in the count.
  QSignalSpy flips(&p, &TernovaTerminalPage::hasChangesChanged);
  p.hostController().setText("10.0.0.9");
  EXPECT_TRUE(p.hasChanges());
  // A second difference leaves hasChanges() true, so nothing is sent. When the host goes back, the
  // port still differs; only port 22 clears the flag. The four edits therefore give two signals:
  // false to true, then true to false.
  p.portController().setText("2222");
  p.hostController().setText(" 127.0.0.1 ");  // surrounding blanks do not count
  p.portController().setText("22");
  EXPECT_FALSE(p.hasChanges());
  EXPECT_EQ(flips.count(), 2);  // only the flips are announced

  p.passwordController().setText("secret");
  EXPECT_TRUE(p.hasChanges());
  // Each field is put back before the next one changes, so each check rests on a single
  // difference. Otherwise an untracked field could hide behind a tracked one.
  p.passwordController().setText("");
  p.setSavePassword(true);
  EXPECT_TRUE(p.hasChanges());
  p.setSavePassword(false);
  p.setStrictHostKeyChecking(trel::StrictHostKeyCheckingPolicy::yes);
  EXPECT_TRUE(p.hasChanges());
  // acceptNew is the value in the starting snapshot, so going back to it clears the last
  // difference.
  p.setStrictHostKeyChecking(trel::StrictHostKeyCheckingPolicy::acceptNew);
  EXPECT_FALSE(p.hasChanges());

  // With neither a host nor an alias there is nothing to save, whatever else was typed.
  p.hostController().setText("");
  p.userController().setText("admin");
  p.identityController().setText("~/.trel/id_rsa");
  EXPECT_FALSE(p.hasChanges());

  // Loading a profile with tracking suppressed, then taking it as the saved state.
  p.setSuppressFormTracking(true);
  p.aliasController().setText("web");
  p.hostController().setText("web.example.com");
  EXPECT_FALSE(p.hasChanges());
  p.setSuppressFormTracking(false);
  // The snapshot must be taken after the fields are filled. It now holds alias "web", host
  // "web.example.com", user "admin" and the identity typed earlier.
  p.resetFormSnapshot();
  // "root" is the form's default but differs from "admin" in the new snapshot, so this counts as a
  // change. Comparing with the defaults would miss it.
  p.userController().setText("root");
  EXPECT_TRUE(p.hasChanges());

  // A line edit bound to a controller edits the form.
  QLineEdit edit;
  // Binding works both ways: the edit first takes over the controller's "root", and text set in
  // the edit then reaches the form. "admin" matches the snapshot, so the change is gone.
  p.userController().bind(&edit);
  EXPECT_EQ(edit.text(), "root");
  edit.setText("admin");
  EXPECT_FALSE(p.hasChanges());
}

TEST_F(PageTest, ConsoleLinesAreColouredAndCannotForgeOthers) {
  TernovaTerminalPage& p = open();
  p.appendTerminal("[Security Warning] host key changed");
  p.appendTerminal("$ uname -a");
  // Sent raw, these bytes would clear the screen, switch to bold red and return to the start of
  // the line, so that remote text could pass for one of the page's own messages. They are shown in
  // caret form instead: ESC becomes ^[ and the carriage return ^M.
  p.appendTerminal("banner\x1b[2J\x1b[1;31m[Error] forged\rline");
  ASSERT_TRUE(waitUntil([&] { return console().contains("forged"); }));
  // The line break between the two texts shows that each call ends its own line.
  EXPECT_TRUE(console().contains("[Security Warning] host key changed\n$ uname -a\n"));
  EXPECT_TRUE(console().contains("banner^[[2J^[[1;31m[Error] forged^Mline"));
  // The screen was not cleared by the text: the banner is still there.
  EXPECT_TRUE(console().startsWith("Ternova SSH Client"));
}

TEST_F(PageTest, TheLayoutHasItsPanelsAndKeepsEveryBodyAlive) {
  TernovaTerminalPage& p = open();
  // The layout gives the panels their real sizes only when the window is shown, so measuring waits
  // for that.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));
  EXPECT_EQ(p.sidebarSlot()->parentWidget()->width(), TernovaTerminalPage::kLeftPanelWidth);
  // Waiting for a positive height also keeps the division below from dividing by zero.
  ASSERT_TRUE(waitUntil([&] { return p.formSlot()->height() > 0; }));
  double ratio = double(p.sidebarSlot()->height()) / p.formSlot()->height();
  // The sidebar and the form share the height 2 to 3, for example 240 to 360 pixels; the tolerance
  // leaves room for rounding to whole pixels.
  EXPECT_NEAR(ratio, 2.0 / 3.0, 0.05);
  EXPECT_EQ(p.directoryManagerButton()->toolTip(), ".trel Directory Manager");
  // Strip, then notice, then bodies, from top to bottom, right of the panel.
  EXPECT_LT(p.tabStrip()->mapTo(&p, QPoint()).y(), p.tabBodies()->mapTo(&p, QPoint()).y());
  // mapTo gives positions in the page's coordinates, so widgets can be compared whatever their
  // parents are.
  EXPECT_GE(p.tabStrip()->mapTo(&p, QPoint()).x(), TernovaTerminalPage::kLeftPanelWidth);

  auto first = sessionTab("alpha");
  auto second = sessionTab("beta");
  p.addTab(first);
  // Adding "beta" right after this hides "alpha", so the text has to survive, and be taken in,
  // while its terminal is not the current one.
  first->terminal->write("kept while hidden\r\n");
  p.addTab(second);
  // The debug console's body and the two new ones. Switching tabs changes the current widget of
  // the stack and does not rebuild bodies.
  ASSERT_EQ(p.tabBodies()->count(), 3);
  EXPECT_EQ(p.tabBodies()->currentWidget()->objectName(), "tab_slot_" + second->id);
  EXPECT_TRUE(waitUntil([&] { return first->terminal->screenText().contains("kept while hidden"); }));
  p.selectTab(first);
  EXPECT_EQ(p.activeTabIndex(), 1);
  EXPECT_EQ(p.tabBodies()->currentWidget()->objectName(), "tab_slot_" + first->id);
  EXPECT_TRUE(first->terminal->screenText().contains("kept while hidden"));

  // The notice banner shows for the active tab while it has a notice; dismissing clears it.
  first->notice = "Session ended";
  // `notice` is a plain field, so the page learns of the new value through this call.
  p.tabsChanged();
  EXPECT_TRUE(p.tabNotice()->isVisible());
  p.selectTab(second);
  EXPECT_FALSE(p.tabNotice()->isVisible());
  p.selectTab(first);
  // The signal is emitted directly in place of a click. The page has to clear the notice in the
  // active tab itself, or the banner would come back with the next switch.
  emit p.tabNotice()->dismissRequested();
  EXPECT_FALSE(first->notice.has_value());
  EXPECT_FALSE(p.tabNotice()->isVisible());
}

TEST_F(PageTest, TheTerminalSitsOneMarginInsideItsTab) {
  TernovaTerminalPage& p = open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));
  auto tab = sessionTab("alpha");
  p.addTab(tab);
  QWidget* body = p.tabBodies()->currentWidget();
  ASSERT_EQ(body->objectName(), "tab_slot_" + tab->id);
  ASSERT_NE(tab->terminal->layout(), nullptr);
  // The emulator is the first item in the view's layout. It is measured in place of the view,
  // because the margin may lie outside or inside the view.
  QWidget* emulator = tab->terminal->layout()->itemAt(0)->widget();
  ASSERT_NE(emulator, nullptr);
  // The margin must be applied once. If both the slot and the view added it, a margin of 8 would
  // become 16 and the rectangles would differ.
  const QRect expected = body->rect().marginsRemoved(theme::kTerminalMargins);
  auto placed = [&] { return QRect(emulator->mapTo(body, QPoint()), emulator->size()); };
  ASSERT_TRUE(waitUntil([&] { return body->width() > 0 && emulator->isVisible(); }));
  // The result is not checked here, because the EXPECT_EQ below prints both rectangles if they
  // still differ.
  waitUntil([&] { return placed() == expected; }, std::chrono::seconds(5));
  EXPECT_EQ(placed(), expected);
}

TEST_F(PageTest, TheStatusChipFollowsTheActiveTab) {
  TernovaTerminalPage& p = open();
  EXPECT_EQ(p.statusChipText(), "Debug Console");
  EXPECT_EQ(p.statusChipColor(), theme::kIdle);

  ConsoleTabOptions connecting;
  connecting.isConnecting = true;
  auto tab = sessionTab("db", connecting);
  tab->status = "Connecting...";
  p.addTab(tab);
  EXPECT_EQ(p.statusChipText(), "Connecting...");
  EXPECT_NE(p.statusChipColor(), theme::kIdle);
  // Kept so that the connected colour can be shown to differ from the connecting one as well as
  // from the idle one.
  QColor connectingColour = p.statusChipColor();

  // A local tab with an attached session counts as connected.
  auto local = std::make_shared<ConsoleTab>(numberedTabId("local", p.tabs().size()), "Running",
                                            new TerminalView, "zsh", ConsoleTabType::local);
  // The socket is built without being opened, so no daemon takes part; the tab just holds a
  // connection.
  local->muxConnection = trel::MuxConnection::socket(asio::local::stream_protocol::socket(app.uiExecutor()));
  p.addTab(local);
  EXPECT_EQ(p.statusChipText(), "Running");
  EXPECT_NE(p.statusChipColor(), connectingColour);
  EXPECT_NE(p.statusChipColor(), theme::kIdle);
  // On the debug tab the chip counts sessions over all tabs. "db" is still connecting and does not
  // count, the local tab does, which gives 1.
  p.selectTab(p.tabs()[0]);
  EXPECT_EQ(p.statusChipText(), "1 Active Session(s)");
  local->muxConnection.reset();
}

TEST_F(PageTest, ClosingTabsKeepsTheRightOneActiveAndNeverClosesTheDebugConsole) {
  TernovaTerminalPage& p = open();
  auto a = sessionTab("a");
  auto b = sessionTab("b");
  auto c = sessionTab("c");
  // The order is now debug 0, a 1, b 2, c 3, with the last one added active.
  for (const auto& tab : {a, b, c}) p.addTab(tab);
  ASSERT_EQ(p.activeTabIndex(), 3);

  // The debug console cannot be closed; an unknown id does nothing.
  runCoroutine(app.uiExecutor(), p.closeTab(0));
  p.closeTabById("no-such-tab");
  EXPECT_EQ(p.tabs().size(), 4u);

  // Closing the active last tab makes the new last one active.
  p.closeTabById(c->id);
  // closeTabById starts the close and returns, so the result is waited for. closeTab is a
  // coroutine that the test can run to its end.
  ASSERT_TRUE(waitUntil([&] { return p.tabs().size() == 3; }));
  // Index 3 no longer exists, so the active index moves back to 2, which is b.
  EXPECT_EQ(p.activeTab(), b);
  EXPECT_EQ(c->status, "Disconnected");
  EXPECT_TRUE(waitUntil([&] { return console().contains("[Session: c] Disconnected."); }));
  EXPECT_EQ(p.tabBodies()->count(), 3);

  // Closing a tab left of the active one keeps that tab active.
  runCoroutine(app.uiExecutor(), p.closeTab(1));
  EXPECT_EQ(p.tabs().size(), 2u);
  // Index 1 was a, so b moves from 2 to 1. The active index has to move with it, or it would point
  // past the end.
  EXPECT_EQ(p.activeTab(), b);
  EXPECT_EQ(p.activeTabIndex(), 1);
  // The header's key goes with its tab, and b keeps its own.
  EXPECT_EQ(p.tabHeaderKey(a->id), nullptr);
  EXPECT_NE(p.tabHeaderKey(b->id), nullptr);
}

TEST_F(PageTest, ClosingAFileManagerHandsItsClientsToAnEditorOfARemoteFile) {
  if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
  trel::testing::SshdServer server;
  auto connect = [&]() {
    // The host key callback returns without throwing, which accepts the key of the local test
    // server.
    return runCoroutine(
        app.uiExecutor(),
        trel::SSHClient::connect(
            app.uiExecutor(), "127.0.0.1", static_cast<std::uint16_t>(server.port()), 10s,
            [](std::string, std::uint16_t, trel::SSHPublicKeyPtr) -> asio::awaitable<void> { co_return; }));
  };
  // A shared pointer stays valid after the client is closed, so whether it was closed is read from
  // its transport.
  auto isClosed = [](const std::shared_ptr<trel::SSHClient>& client) {
    return client->transport()->state() == trel::SSHTransportState::closed;
  };
  TernovaTerminalPage& p = open();
  auto localFile = std::make_shared<FakeDocument>("notes.txt");
  // Both documents are clean, so closing their tabs raises no question; no dialog answers are
  // scripted in this test.
  localFile->dirty = false;
  auto remoteFile = std::make_shared<FakeDocument>("app.conf");
  remoteFile->dirty = false;
  remoteFile->alias = "web";
  auto localEditor = editorTab(localFile);
  auto remoteEditor = editorTab(remoteFile);
  auto manager = [&](const QString& title) {
    return std::make_shared<ConsoleTab>(numberedTabId("fm", p.tabs().size()), "Connected", new TerminalView,
                                        title, ConsoleTabType::fileManager);
  };
  auto first = manager("Files");
  auto second = manager("More files");
  auto kept = connect();
  auto closed = connect();
  first->extraSshClients.push_back(kept);
  second->extraSshClients.push_back(closed);
  // The order is debug 0, local editor 1, file manager 2, remote editor 3. The local editor stands
  // first, so taking just any editor would be noticed.
  p.addTab(localEditor);
  p.addTab(first);

  // Only an editor of a file on an SSH endpoint takes the clients over.
  p.addTab(remoteEditor);
  runCoroutine(app.uiExecutor(), p.closeTab(2));
  EXPECT_EQ(first->status, "Closed");
  EXPECT_TRUE(first->extraSshClients.empty());
  EXPECT_TRUE(localEditor->extraSshClients.empty());
  ASSERT_EQ(remoteEditor->extraSshClients.size(), 1u);
  EXPECT_EQ(remoteEditor->extraSshClients[0], kept);
  // The client is moved, not reconnected: the editor holds the same object and its transport is
  // still up.
  EXPECT_FALSE(isClosed(kept));
  EXPECT_TRUE(waitUntil([&] { return console().contains("[FileManager: Files] Closed."); }));

  // Without one, they are closed.
  runCoroutine(app.uiExecutor(), p.closeTab(2));
  EXPECT_TRUE(remoteFile->disposed);
  EXPECT_TRUE(waitUntil([&] { return console().contains("[Editor: app.conf] Closed."); }));
  // The remote editor was at index 2 and is gone, so this manager takes index 2. Only the editor
  // of a local file is left, and that one does not take clients.
  p.addTab(second);
  runCoroutine(app.uiExecutor(), p.closeTab(2));
  EXPECT_TRUE(isClosed(closed));
  kept->close();
}

TEST_F(PageTest, ClosingADirtyEditorAsksFirst) {
  TernovaTerminalPage& p = open();
  auto& script = scriptDialogs();
  auto document = std::make_shared<FakeDocument>("notes.txt");
  auto tab = editorTab(document);
  int savedCalls = 0;
  tab->fileEditorOnSaved = [&] { ++savedCalls; };
  p.addTab(tab);
  // The debug console is made active first, so that the editor being active later can only come
  // from the question.
  p.selectTab(p.tabs()[0]);

  // Cancel keeps it, and the question made it the active tab.
  script.enqueue([](QDialog&) { return int(QDialog::Rejected); });
  runCoroutine(app.uiExecutor(), p.closeTab(1));
  ASSERT_EQ(p.tabs().size(), 2u);
  EXPECT_EQ(p.activeTab(), tab);
  ASSERT_EQ(script.askedTitles().size(), 1u);
  EXPECT_EQ(script.askedTitles()[0], "Save changes to notes.txt?");

  // Save that fails keeps it and says why.
  document->saveError = "disk full";
  script.enqueue([](QDialog&) { return UnsavedChangesDialog::kSave; });
  runCoroutine(app.uiExecutor(), p.closeTab(1));
  ASSERT_EQ(p.tabs().size(), 2u);
  // Stops the test here if no message is shown, since the next lines dereference it.
  ASSERT_NE(FloatingMessage::current(&p), nullptr);
  EXPECT_EQ(FloatingMessage::current(&p)->text(), "Failed to save notes.txt: disk full");
  EXPECT_EQ(FloatingMessage::current(&p)->kind(), FloatingMessage::Kind::kFailure);
  // After a failed save neither the callback nor dispose() may run, because the tab stays open and
  // its document is still in use.
  EXPECT_EQ(savedCalls, 0);
  EXPECT_FALSE(document->disposed);

  // Save that works closes it after the saved callback.
  document->saveError.clear();
  // The document is still dirty from the failed attempt, so the question comes a third time and
  // needs its own scripted answer.
  script.enqueue([](QDialog&) { return UnsavedChangesDialog::kSave; });
  runCoroutine(app.uiExecutor(), p.closeTab(1));
  EXPECT_EQ(p.tabs().size(), 1u);
  EXPECT_EQ(savedCalls, 1);
  EXPECT_TRUE(document->disposed);

  // Discard closes without saving.
  auto other = std::make_shared<FakeDocument>("draft.md");
  p.addTab(editorTab(other));
  script.enqueue([](QDialog&) { return UnsavedChangesDialog::kDiscard; });
  runCoroutine(app.uiExecutor(), p.closeTab(1));
  EXPECT_EQ(p.tabs().size(), 1u);
  EXPECT_EQ(other->saves, 0);
  EXPECT_TRUE(other->disposed);
}

TEST_F(PageTest, ClosingTheWindowWithUnsavedEditorChangesAsksFirst) {
  TernovaTerminalPage& p = open();
  int closes = 0;
  auto closeAgain = [&] { ++closes; };
  // With no dirty editor the answer is yes at once, and the callback is not needed; `closes` is
  // still 0 further down.
  EXPECT_TRUE(app.approveWindowClose(closeAgain));

  auto& script = scriptDialogs();
  auto document = std::make_shared<FakeDocument>("main.rs");
  p.addTab(editorTab(document));
  p.selectTab(p.tabs()[0]);

  script.enqueue([](QDialog&) { return int(QDialog::Rejected); });
  // The call cannot wait for the user, so it refuses the close and asks afterwards. If the user
  // agrees, the page saves and the callback closes the window again.
  EXPECT_FALSE(app.approveWindowClose(closeAgain));
  ASSERT_TRUE(waitUntil([&] { return script.askedTitles().size() == 1; }));
  EXPECT_EQ(script.askedTitles()[0], "Save changes to main.rs?");
  EXPECT_EQ(p.activeTabIndex(), 1);
  // The event loop runs a little longer to give a wrong callback time to arrive; checking at once
  // could pass too early.
  testing_util::pump(50ms);
  EXPECT_EQ(closes, 0);

  script.enqueue([](QDialog&) { return UnsavedChangesDialog::kSave; });
  EXPECT_FALSE(app.approveWindowClose(closeAgain));
  ASSERT_TRUE(waitUntil([&] { return closes == 1; }));
  EXPECT_EQ(document->saves, 1);
  // Once agreed, the window closes without asking again.
  EXPECT_TRUE(app.approveWindowClose(closeAgain));
}

TEST_F(PageTest, TheRealQuestionOffersDontSaveCancelAndSave) {
  open();
  // The second argument ends the explaining sentence, here "before closing.".
  UnsavedChangesDialog dialog("report.pdf", "closing");
  EXPECT_EQ(dialog.windowTitle(), "Save changes to report.pdf?");
  auto labels = dialog.findChildren<QLabel*>();
  bool explained = std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
    return l->text() == "Your changes will be lost if you don't save them before closing.";
  });
  EXPECT_TRUE(explained);
  struct Case {
    const char* button;
    UnsavedChangesChoice choice;
  };
  // One dialog serves all three rounds, so each click also has to replace the result left by the
  // round before.
  for (const Case& c :
       {Case{"dontSaveButton", UnsavedChangesChoice::discard},
        Case{"cancelButton", UnsavedChangesChoice::cancel}, Case{"saveButton", UnsavedChangesChoice::save}}) {
    SCOPED_TRACE(c.button);
    auto* button = dialog.findChild<QPushButton*>(c.button);
    ASSERT_NE(button, nullptr);
    // open() returns at once, while exec() would block here and the click would never come.
    dialog.open();
    button->click();
    EXPECT_EQ(UnsavedChangesDialog::choiceFor(dialog.result()), c.choice);
  }
}

TEST_F(PageTest, ClearDebugLogsErasesTheConsoleThenSaysSo) {
  TernovaTerminalPage& p = open();
  // The banner has to be seen first, or its absence after the clearing would prove nothing.
  ASSERT_TRUE(waitUntil([&] { return console().contains("Ternova SSH Client"); }));
  emit p.tabStrip()->clearDebugLogsRequested();
  ASSERT_TRUE(waitUntil([&] { return console().contains("[Info] Debug log cleared."); }));
  EXPECT_FALSE(console().contains("Ternova SSH Client"));
}

/// Whether the terminal's picture shows text (light pixels on its dark screen).
bool showsText(TerminalView* terminal) {
  // The terminal's text can be ready before it is painted, so a picture is examined rather than
  // the text.
  QImage picture = terminal->grab().toImage();
  int light = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) light += qGray(picture.pixel(x, y)) > 150 ? 1 : 0;
  }
  // A minimum is needed so that a few stray light pixels do not pass for text.
  return light > 400;
}

TEST_F(PageTest, Screenshots) {
  TernovaTerminalPage& p = open();
  p.resize(1280, 800);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));
  ASSERT_TRUE(waitUntil([&] { return console().contains("backend not found"); }));
  p.appendTerminal("[Info] Loaded 3 host profiles.");
  p.appendTerminal("$ ssh deploy@web.example.com");
  p.appendTerminal("[Error] Connection refused");
  ASSERT_TRUE(waitUntil([&] { return console().contains("Connection refused"); }));
  ASSERT_TRUE(waitUntil([&] { return showsText(p.debugTerminal()); }));
  // QPixmap::save does not create directories, so the folder is made first.
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  ASSERT_TRUE(p.grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/main_window_debug.png")));

  ConsoleTabOptions connecting;
  connecting.isConnecting = true;
  connecting.hostTarget = "admin@db.internal:22";
  auto pending = sessionTab("db.internal", connecting);
  pending->status = "Connecting...";
  p.addTab(pending);
  ConsoleTabOptions local;
  local.hostTarget = "/bin/zsh";
  p.addTab(std::make_shared<ConsoleTab>(numberedTabId("local", p.tabs().size()), "Detached", new TerminalView,
                                        "Local zsh", ConsoleTabType::local, local));
  p.addTab(editorTab(std::make_shared<FakeDocument>("nginx.conf")));
  ConsoleTabOptions web;
  web.hostTarget = "deploy@web.example.com:22";
  auto shown = sessionTab("web.example.com", web);
  // Set before addTab, so the banner is already there when the tab becomes active.
  shown->notice = "The session ended. Restart it or close the tab.";
  p.addTab(shown);
  // Written straight to the terminal, the escape sequences take effect as colours; appendTerminal
  // would show them as text.
  shown->terminal->write(
      "\x1b[1;32mdeploy@web\x1b[0m:\x1b[1;34m~\x1b[0m$ uptime\r\n 12:01:07 up 41 days\r\n");
  ASSERT_TRUE(waitUntil([&] { return shown->terminal->screenText().contains("41 days"); }));
  ASSERT_TRUE(waitUntil([&] { return showsText(shown->terminal); }));
  ASSERT_TRUE(p.grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/main_window_tabs.png")));
}

// ---- with the real daemon ----

class PageWithDaemonTest : public PageTest {
 protected:
  /// A second manager over the page's session directory, as the next start would have.
  std::unique_ptr<trel::MuxManager> nextStartManager() {
    trel::TrelDirectory trelDir(root() / "trel");
    trel::MuxManagerOptions options;
    // The page has already made the key, so this loads the same one. With the same key, store and
    // directory, the manager sees the page's sessions.
    options.initiator = trelDir.loadOrCreateMuxInitiatorSync();
    options.store = trelDir.openMuxSessionStore();
    return std::make_unique<trel::MuxManager>(app.uiExecutor(), root() / "trel" / "mux",
                                              std::vector<std::string>{TERNOVA_TEST_VARE},
                                              std::move(options));
  }

  std::shared_ptr<ConsoleTab> attachLocal(const std::string& name) {
    trel::MuxSessionRequest request;
    request.shell = "/bin/sh";
    request.environment["TERM"] = "xterm-256color";
    // Needs a page opened with the daemon, since muxManager() is null otherwise.
    auto connection = runCoroutine(app.uiExecutor(), page->muxManager()->attachOrCreate(name, request));
    ConsoleTabOptions options;
    options.localSessionName = name;
    auto tab =
        std::make_shared<ConsoleTab>(numberedTabId("local", page->tabs().size()), "Running", new TerminalView,
                                     QString::fromStdString(name), ConsoleTabType::local, std::move(options));
    // The connection is in place before the tab is added, so the page sees a connected tab from
    // the start.
    tab->muxConnection = connection;
    page->addTab(tab);
    return tab;
  }

  // Sessions outlive both the tab and the page, so a test has to end its own or the shell would
  // keep running after it.
  void killSession(const std::string& name) {
    auto manager = nextStartManager();
    runCoroutine(app.uiExecutor(), manager->kill(name));
  }
};

TEST_F(PageWithDaemonTest, TheDaemonFromTheEnvironmentEnablesLocalSessions) {
  TernovaTerminalPage& p = open(settings(std::string(TERNOVA_TEST_VARE)));
  ASSERT_NE(p.muxManager(), nullptr);
  EXPECT_EQ(p.muxManager()->dir(), root() / "trel" / "mux");
  EXPECT_EQ(p.muxManager()->command(), std::vector<std::string>{TERNOVA_TEST_VARE});
  EXPECT_FALSE(console().contains("[Notice]"));
  // This machine's daemon also serves Linux x86-64 hosts.
  EXPECT_EQ(p.remoteAgents().count("linux-x64"), 1u);
  EXPECT_EQ(p.remoteAgents().count("macos-x64"), 0u);
}

TEST_F(PageWithDaemonTest, ClosingALocalTabDetachesAndTheSessionRunsOn) {
  TernovaTerminalPage& p = open(settings(std::string(TERNOVA_TEST_VARE)));
  auto tab = attachLocal("closing");
  EXPECT_TRUE(tab->isConnected());
  runCoroutine(app.uiExecutor(), p.closeTab(1));
  EXPECT_EQ(tab->status, "Detached");
  EXPECT_TRUE(waitUntil(
      [&] { return console().contains("[Local: closing] Detached (still running in background)."); }));
  // Detaching may go on after closeTab has finished, so the sessions are listed only when no
  // background task is left.
  ASSERT_TRUE(waitUntil([&] { return app.backgroundTasks() == 0; }));
  ASSERT_EQ(p.liveLocalSessions().size(), 1u);
  EXPECT_EQ(p.liveLocalSessions()[0].name, "closing");
  // A second manager confirms it from outside the page, as the next start would.
  EXPECT_TRUE(nextStartManager()->isAliveSync("closing"));
  killSession("closing");
}

TEST_F(PageWithDaemonTest, DisposingThePageLeavesALocalSessionRunningForTheNextStart) {
  open(settings(std::string(TERNOVA_TEST_VARE)));
  attachLocal("kept");
  // Destroys the page with its tab still open, so the detaching has to come from the page's own
  // clean-up.
  page.reset();
  ASSERT_TRUE(waitUntil([&] { return app.backgroundTasks() == 0; }));
  auto manager = nextStartManager();
  EXPECT_TRUE(manager->isAliveSync("kept"));
  // The next start lists it and can attach to it again.
  TernovaTerminalPage& next = open(settings(std::string(TERNOVA_TEST_VARE)));
  ASSERT_EQ(next.liveLocalSessions().size(), 1u);
  EXPECT_EQ(next.liveLocalSessions()[0].name, "kept");
  trel::MuxSessionRequest request;
  request.shell = "/bin/sh";
  // This mode asks for a session that is already there, so an open connection means the old one
  // was found and not a new shell started.
  request.mode = trel::MuxAttachMode::existingOnly;
  auto again = runCoroutine(app.uiExecutor(), next.muxManager()->attachOrCreate("kept", request));
  EXPECT_TRUE(again->isOpen());
  runCoroutine(app.uiExecutor(), again->detach());
  killSession("kept");
}

}  // namespace
}  // namespace ternova
