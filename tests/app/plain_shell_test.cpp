// Plain shells against a real sshd: the window size after a resize while the
// shell opened, malformed UTF-8 and standard error on the screen, what is sent
// after the shell exited, how a lost connection ends the tab, and a tab closed
// while its shell was opening.
#include <gtest/gtest.h>

#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/ssh_client.h"
#include "page/console_tab.h"
#include "page/terminal_page.h"
#include "page_fixture.h"
#include "qt_test_util.h"
#include "ssh_login.h"
#include "support/sshd_fixture.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::runCoroutine;
using testing_util::waitUntil;

/// Pixels in the terminal's picture drawn in its red.
int redPixels(TerminalView* terminal) {
  QImage picture = terminal->grab().toImage();
  int count = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      QColor c = picture.pixelColor(x, y);
      if (c.red() > 150 && c.green() < 100 && c.blue() < 100) ++count;
    }
  }
  return count;
}

/// Channel requests of one kind that sshd logged (at debug level).
int loggedRequests(const std::string& log, const std::string& type) {
  const std::string needle = "request " + type + " ";
  int count = 0;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
  return count;
}

class PlainShellTest : public testing_util::PageFixture {
 protected:
  void SetUp() override {
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    // The session's own process logs every channel request.
    server.emplace(trel::testing::SshdOptions::withConfig({"Match all", "LogLevel DEBUG1"}));
    showPage(settingsHere(), QSize(1200, 720));
  }

  std::shared_ptr<trel::SSHClient> connect() {
    return testing_util::loginWithPassword(app.uiExecutor(), *server);
  }

  /// A session tab shown in the page, its terminal laid out.
  std::shared_ptr<ConsoleTab> addSessionTab() {
    auto tab = std::make_shared<ConsoleTab>(numberedTabId("session", page->tabs().size()), "Connected",
                                            new TerminalView, "test host", ConsoleTabType::session);
    page->addTab(tab);
    EXPECT_TRUE(waitUntil([&] { return tab->terminal->columns() > 0 && tab->terminal->rows() > 0; }));
    return tab;
  }

  /// Opens the shell as the connect flow does: the tab keeps the client and the channel.
  std::shared_ptr<trel::SSHChannel> startShell(const std::shared_ptr<ConsoleTab>& tab,
                                               std::shared_ptr<trel::SSHClient> client, int columns = 80,
                                               int rows = 24) {
    tab->sshClient = client;
    auto channel =
        runCoroutine(app.uiExecutor(), page->startPlainShell(tab, client, tab->title, columns, rows));
    tab->shellChannel = channel;
    return channel;
  }

  static void type(const std::shared_ptr<ConsoleTab>& tab, const char* text) {
    emit tab->terminal->keyboardOutput(QByteArray(text));
  }

  static bool shows(const std::shared_ptr<ConsoleTab>& tab, const QString& text) {
    return tab->terminal && testing_util::shownScreenText(tab->terminal).contains(text);
  }

  QString console() const { return testing_util::shownScreenText(page->debugTerminal()); }

  std::optional<trel::testing::SshdServer> server;
};

TEST_F(PlainShellTest, AResizeWhileOpeningGivesOneWindowChangeWithTheNewSize) {
  auto tab = addSessionTab();
  const int columns = tab->terminal->columns();
  const int rows = tab->terminal->rows();
  ASSERT_NE(columns, 80);
  // Asked for 80 by 24; the terminal was laid out at its own size meanwhile.
  startShell(tab, connect(), 80, 24);
  type(tab, "stty size; echo SIZE-DONE\n");
  const QString expected = QStringLiteral("%1 %2").arg(rows).arg(columns);
  ASSERT_TRUE(waitUntil([&] { return shows(tab, expected) && shows(tab, "\nSIZE-DONE"); })) << server->log();
  EXPECT_EQ(loggedRequests(server->log(), "window-change"), 1) << server->log();

  // A later resize follows, once.
  page->resize(900, 600);
  ASSERT_TRUE(waitUntil([&] { return tab->terminal->columns() != columns; }));
  type(tab, "stty size; echo SIZE-AGAIN\n");
  const QString resized = QStringLiteral("%1 %2").arg(tab->terminal->rows()).arg(tab->terminal->columns());
  ASSERT_TRUE(waitUntil([&] { return shows(tab, resized) && shows(tab, "\nSIZE-AGAIN"); })) << server->log();
  EXPECT_EQ(loggedRequests(server->log(), "window-change"), 2) << server->log();
  // The window change carried the cells' size in pixels.
  type(tab,
       "python3 -c 'import fcntl,termios,struct;"
       "print(\"PX\",*struct.unpack(\"4H\",fcntl.ioctl(0,termios.TIOCGWINSZ,bytes(8)))[2:])'\n");
  const QString pixels =
      QStringLiteral("PX %1 %2").arg(tab->terminal->pixelWidth()).arg(tab->terminal->pixelHeight());
  EXPECT_TRUE(waitUntil([&] { return shows(tab, "\n" + pixels); }))
      << tab->terminal->screenText().toStdString();
}

TEST_F(PlainShellTest, MalformedOutputIsReplacedInPlaceAndReportedOncePerStream) {
  auto tab = addSessionTab();
  startShell(tab, connect(), tab->terminal->columns(), tab->terminal->rows());
  type(tab, "printf 'a\\377b\\n'; printf 'c\\377d\\n'; echo DONE-1\n");
  ASSERT_TRUE(waitUntil([&] { return shows(tab, "\nDONE-1"); }));
  QString screen = tab->terminal->screenText();
  EXPECT_TRUE(screen.contains(QStringLiteral("a\uFFFDb"))) << screen.toStdString();
  EXPECT_TRUE(screen.contains(QStringLiteral("c\uFFFDd"))) << screen.toStdString();
  EXPECT_EQ(screen.count("[Error] stdout: "), 1) << screen.toStdString();
  EXPECT_EQ(screen.count("[Error] stderr: "), 0) << screen.toStdString();
  EXPECT_FALSE(screen.contains("Exception")) << screen.toStdString();

  // More malformed output later is replaced without a second report.
  type(tab, "printf 'e\\377f\\n'; echo DONE-2\n");
  ASSERT_TRUE(waitUntil([&] { return shows(tab, "\nDONE-2"); }));
  screen = tab->terminal->screenText();
  EXPECT_TRUE(screen.contains(QStringLiteral("e\uFFFDf"))) << screen.toStdString();
  EXPECT_EQ(screen.count("[Error] stdout: "), 1) << screen.toStdString();
}

TEST_F(PlainShellTest, StandardErrorIsRed) {
  auto tab = addSessionTab();
  auto channel = startShell(tab, connect(), tab->terminal->columns(), tab->terminal->rows());
  type(tab, "printf 'OUTOUTOUT\\n'; echo DONE-OUT\n");
  ASSERT_TRUE(waitUntil([&] { return shows(tab, "\nDONE-OUT"); }));
  EXPECT_EQ(redPixels(tab->terminal), 0);
  // A shell's pseudo-terminal carries its standard error on standard output,
  // so the server's extended data is played here, with an escape sequence of its own.
  channel->handleExtendedData(
      1, trel::Bytes{'\r', '\n', 'E', 'R', 'R', 0x1b, '[', '1', 'm', 'B', 'O', 'L', 'D'});
  ASSERT_TRUE(waitUntil([&] { return shows(tab, "\nERRBOLD"); }));
  EXPECT_TRUE(waitUntil([&] { return redPixels(tab->terminal) > 50; }));
  EXPECT_FALSE(shows(tab, "[Error]"));

  // Its malformed bytes are replaced in place and reported once, as standard error's.
  const trel::Bytes malformed{'\r', '\n', 'e', 0xff, 'f', '\r', '\n', 'g', 0xff, 'h', '\r', '\n'};
  channel->handleExtendedData(1, malformed);
  ASSERT_TRUE(waitUntil([&] { return shows(tab, "[Error] stderr: "); }));
  const QString screen = tab->terminal->screenText();
  EXPECT_TRUE(screen.contains(QStringLiteral("\ne\uFFFDf\ng\uFFFDh"))) << screen.toStdString();
  EXPECT_EQ(screen.count("[Error] stderr: "), 1) << screen.toStdString();
  EXPECT_EQ(screen.count("[Error] stdout: "), 0) << screen.toStdString();
}

// The lines are wider than the tab's screen, so each wraps.
TEST_F(PlainShellTest, OutputIsReadOnlyAsFastAsTheTerminalTakesIt) {
  auto tab = addSessionTab();
  startShell(tab, connect(), tab->terminal->columns(), tab->terminal->rows());
  // Half a megabyte of lines arrives far faster than the emulator draws it.
  type(tab,
       "yes 0123456789012345678901234567890123456789012345678901234567890123456789 | head -n 7000; "
       "echo END-$((40+2))\n");
  qsizetype mostQueued = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        mostQueued = std::max(mostQueued, tab->terminal->pendingOutputBytes());
        return shows(tab, "\nEND-42");
      },
      120s))
      << mostQueued;
  // What waits for the emulator stays near the pause mark: 256 KiB and what the
  // channel's window let arrive meanwhile, taken in one read.
  EXPECT_LT(mostQueued, 256 * 1024 + trel::SSHChannel::kLocalWindow + 64 * 1024);
}

TEST_F(PlainShellTest, AfterTheShellExitedTheExitLineShowsAndNothingIsSent) {
  auto tab = addSessionTab();
  auto channel = startShell(tab, connect(), tab->terminal->columns(), tab->terminal->rows());
  EXPECT_TRUE(tab->isConnected());
  type(tab, "exit 3\n");
  ASSERT_TRUE(waitUntil([&] { return shows(tab, "[Session channel closed by remote host]"); }));
  EXPECT_TRUE(shows(tab, "[Remote process exit status: 3]"));
  EXPECT_FALSE(shows(tab, "Connection lost"));
  EXPECT_EQ(tab->status, "Disconnected");
  EXPECT_FALSE(tab->isConnected());
  EXPECT_TRUE(console().contains("[Session: test host] Remote process exit status: 3"));
  EXPECT_TRUE(console().contains("[Session: test host] Session channel closed by remote host."));

  const auto window = channel->remoteWindow();
  type(tab, "echo after-exit\n");
  EXPECT_EQ(channel->remoteWindow(), window);
  EXPECT_FALSE(shows(tab, "Error"));
}

TEST_F(PlainShellTest, TheServerEndingTheConnectionIsALostConnectionNotAnExit) {
  auto tab = addSessionTab();
  startShell(tab, connect(), tab->terminal->columns(), tab->terminal->rows());
  // The shell's parent is the session's sshd process.
  type(tab, "kill -9 $PPID\n");
  ASSERT_TRUE(waitUntil([&] { return shows(tab, "[Connection lost: "); })) << server->log();
  EXPECT_TRUE(shows(tab, "[Connection lost: Connection closed by the server]"));
  EXPECT_FALSE(shows(tab, "Exception")) << tab->terminal->screenText().toStdString();
  EXPECT_FALSE(shows(tab, "exit status"));
  EXPECT_FALSE(shows(tab, "[Session channel closed by remote host]"));
  EXPECT_EQ(tab->status, "Disconnected");
  EXPECT_TRUE(console().contains("[Session: test host] Connection lost: Connection closed by the server"));
}

TEST_F(PlainShellTest, AKeepAliveThatGaveUpIsALostConnection) {
  auto tab = addSessionTab();
  auto client = connect();
  startShell(tab, client, tab->terminal->columns(), tab->terminal->rows());
  type(tab, "echo SESSION-PID=$PPID.\n");
  const QRegularExpression pidLine(QStringLiteral("SESSION-PID=(\\d+)\\."));
  QRegularExpressionMatch match;
  ASSERT_TRUE(waitUntil([&] {
    match = pidLine.match(tab->terminal->screenText());
    return match.hasMatch();
  })) << tab->terminal->screenText().toStdString();
  const pid_t sessionPid = match.captured(1).toInt();
  ASSERT_GT(sessionPid, 1);
  // The session's process stops answering.
  ASSERT_EQ(::kill(sessionPid, SIGSTOP), 0);
  client->startKeepAlive(1s, 2);
  const bool lost = waitUntil([&] { return shows(tab, "[Connection lost: "); });
  ::kill(sessionPid, SIGKILL);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(shows(tab, "[Connection lost: No reply to 2 keep-alives]"))
      << tab->terminal->screenText().toStdString();
  EXPECT_FALSE(shows(tab, "exit status"));
  EXPECT_EQ(tab->status, "Disconnected");
  EXPECT_TRUE(console().contains("[Session: test host] Connection lost: No reply to 2 keep-alives"));
}

TEST_F(PlainShellTest, ATabClosedWhileItsShellOpensLeavesNoSession) {
  auto tab = addSessionTab();
  auto client = connect();
  std::optional<std::shared_ptr<trel::SSHChannel>> channel;
  std::exception_ptr failure;
  bool finished = false;
  // The tab does not hold the client yet, as while the connect flow waits for the shell.
  asio::co_spawn(app.uiExecutor(), page->startPlainShell(tab, client, tab->title, 80, 24),
                 [&](std::exception_ptr e, std::shared_ptr<trel::SSHChannel> opened) {
                   failure = e;
                   if (!e) channel = opened;
                   finished = true;
                 });
  page->closeTabById(tab->id);
  ASSERT_TRUE(waitUntil([&] { return finished; }));
  ASSERT_FALSE(failure);
  ASSERT_TRUE(channel.has_value());
  EXPECT_TRUE((*channel)->isClosed());
  // sshd ends the connection's session: the client went away with the tab.
  EXPECT_TRUE(waitUntil([&] {
    return server->log().find("Disconnected from user " + server->account().user) != std::string::npos ||
           server->log().find("Connection closed by 127.0.0.1") != std::string::npos;
  })) << server->log();
  EXPECT_TRUE(client->transport()->closed().isCompleted());
}

}  // namespace
}  // namespace ternova
