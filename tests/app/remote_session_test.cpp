// Persistent remote sessions. The picker and the restart question as widgets;
// then against a real sshd, with the built daemon as the host's build: a new
// session without a picker, the picker on the next connect, switching to a tab
// that shows the chosen session, the shell's exit, a lost connection, unpinned
// and wrongly pinned sessions, an outdated daemon, restarts, and tabs closed
// while a connect waits.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/async.h"
#include "bridge/dialog_service.h"
#include "client/ssh_client.h"
#include "config/credential_store.h"
#include "core/session_texts.h"
#include "page/console_tab.h"
#include "page/session_picker.h"
#include "page/tab_notice.h"
#include "page/terminal_page.h"
#include "page_fixture.h"
#include "qt_test_util.h"
#include "remote/remote_mux_host.h"
#include "ssh_login.h"
#include "support/sshd_fixture.h"
#include "terminal/mux_connection.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/badge.h"
#include "widgets/text_controller.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::allText;
using testing_util::runCoroutine;
using testing_util::waitUntil;

/// The badges of a widget, left to right.
std::vector<SessionBadge> badgesOf(QWidget* row) {
  // The badges become plain text and rgba pairs so that a row can be compared with an expected
  // list in one step. The sort has to be stable: before layout the badges share the same x, and a
  // plain sort could then return them in a different order.
  std::vector<Badge*> badges;
  for (Badge* badge : row->findChildren<Badge*>()) badges.push_back(badge);
  // Left to right once laid out; in the order made before that.
  std::stable_sort(badges.begin(), badges.end(), [](Badge* a, Badge* b) { return a->x() < b->x(); });
  std::vector<SessionBadge> result;
  for (Badge* badge : badges) result.push_back({badge->text().toStdString(), badge->color().rgba()});
  return result;
}

/// Saves a picture of `widget` into the build tree's screenshots. When it shows
/// a terminal, waits (a little, without failing) for the display to redraw what
/// the emulator already holds: the display repaints on a short timer of its own.
void saveScreenshot(QWidget* widget, const QString& name, TerminalView* terminal = nullptr) {
  if (terminal != nullptr) {
    // The first grab is the reference, and the wait ends as soon as a later grab differs from it.
    // If the display was already up to date, nothing changes, the two seconds run out and the
    // picture is taken anyway, because the result of the wait is ignored.
    const QImage before = terminal->grab().toImage();
    waitUntil([&] { return terminal->grab().toImage() != before; }, 2s);
  }
  // QPixmap::save does not create directories, so the screenshot directory must exist before the
  // save below or the expectation fails.
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  const QString path = QStringLiteral(TERNOVA_SCREENSHOT_DIR "/") + name;
  EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
}

// ---------------------------------------------------------------------------
// The dialogs

class SessionDialogsTest : public testing_util::PageFixture {
 protected:
  void SetUp() override {
    fs::create_directories(trelDir());
    // The settings are moved into the page by showPage, so the credential store has to be put in
    // before that call. Secrets of these tests stay in memory and end with the store.
    PageSettings s = settingsHere();
    s.credentialStore = std::make_shared<trel::InMemoryCredentialStore>();
    showPage(std::move(s), QSize(1200, 800));
  }

  // Builds one listing entry. An absent duration or idle time leaves the field of MuxSessionInfo
  // untouched, which the picker shows as "unknown". The name doubles as the storage id, so entries
  // with different names also differ there.
  static trel::MuxSessionInfo session(const std::string& name, std::int64_t clients, bool outdated,
                                      std::optional<std::chrono::seconds> duration,
                                      std::optional<std::chrono::seconds> idle) {
    trel::MuxSessionInfo info;
    info.name = name;
    info.storageId = name;
    info.attachedClients = clients;
    info.outdated = outdated;
    if (duration) info.duration = *duration;
    if (idle) info.idle = *idle;
    return info;
  }
};

TEST_F(SessionDialogsTest, PickerRowsShowNameBadgesTimesAndIcon) {
  const std::string target = "ssh://alice@example.org:22";
  trel::MuxSessionStore store(root() / "pins.json");
  // One pin serves for all three sessions, because the picker rows depend on whether a pin exists
  // under the picker's target and not on what it holds. AAAAAA and CCCCCC get one under that
  // target and so carry no "Unverified" badge.
  const trel::MuxPinnedSession pin(trel::Bytes(32, 7), "0123456789abcdef", "s_0123456789abcdef");
  store.putSync(target, "AAAAAA", pin);
  store.putSync(target, "CCCCCC", pin);
  // A pin under another scope does not count.
  store.putSync("local", "BBBBBB", pin);
  std::vector<trel::MuxSessionInfo> sessions = {
      session("AAAAAA", 0, false, 61s, 4s),
      session("BBBBBB", 2, true, 90000s, 3661s),
      session("CCCCCC", 1, false, std::nullopt, std::nullopt),
  };
  // Claims that CCCCCC is already shown in a tab. That outranks its client count: with one
  // attached client the row still reads "Open in tab" rather than "Attached (1)", and it gets the
  // openInNew icon.
  SessionPickerDialog::OpenInTabTest openInTab = [](const std::string& name) { return name == "CCCCCC"; };
  SessionPickerDialog picker(QStringLiteral("web"), openInTab, sessions, target, store, page.get());

  EXPECT_EQ(picker.windowTitle(), QStringLiteral("Sessions \u2014 web"));
  ASSERT_NE(picker.titleIcon(), nullptr);
  EXPECT_EQ(picker.titleIcon()->icon(), PickerIcon::layers);
  EXPECT_EQ(picker.titleIcon()->color().rgba(), 0xFF64B5F6);
  auto* intro = picker.findChild<QLabel*>("pickerIntro");
  ASSERT_NE(intro, nullptr);
  EXPECT_EQ(intro->text(), "Choose an existing background session to re-attach, or start a new session.");
  EXPECT_EQ(intro->font().pointSizeF(), 12.5);
  auto* scroll = picker.findChild<QScrollArea*>("sessionScroll");
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->maximumHeight(), 320);
  EXPECT_EQ(scroll->parentWidget()->width(), 500);

  using namespace session_colors;
  struct Row {
    std::string name;
    std::uint32_t nameColor;
    std::vector<SessionBadge> badges;
    QString times;
    PickerIcon icon;
  };
  // Times show at most two units, largest first: 61 s is 1m 1s, 90000 s is 86400 + 3600 and so 1d
  // 1h, and 3661 s of idle time is 1h 1m with the last second dropped. An idle time of 4 s reads
  // "just now". BBBBBB gathers three badges at once, which pins down their order.
  const std::vector<Row> rows = {
      {"AAAAAA",
       kGreen,
       {{"Detached", kGreen}},
       "Duration: 1m 1s  \u2022  Last traffic: just now",
       PickerIcon::logIn},
      {"BBBBBB",
       kGreen,
       {{"Attached (2)", kAmber}, {"Outdated", kAmber}, {"Unverified", kRed}},
       "Duration: 1d 1h  \u2022  Last traffic: 1h 1m ago",
       PickerIcon::logIn},
      {"CCCCCC",
       kBlue,
       {{"Open in tab", kBlue}},
       "Duration: unknown  \u2022  Last traffic: unknown",
       PickerIcon::openInNew},
  };
  // The dialog must be shown and exposed before the loop, since the row positions and the left to
  // right order of the badges are only settled by the layout.
  picker.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
  saveScreenshot(&picker, QStringLiteral("session_picker_badges.png"));
  // Starts below zero so that a first row at y = 0 still passes the strict comparison.
  int lastY = -1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    QWidget* row = picker.rowFor(r.name);
    ASSERT_NE(row, nullptr);
    EXPECT_GT(row->y(), lastY);  // in the order given
    lastY = row->y();
    auto* name = row->findChild<QLabel*>("sessionName");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text().toStdString(), r.name);
    EXPECT_TRUE(name->font().bold());
    EXPECT_EQ(name->font().pointSizeF(), 13);
    // QColor::name() gives #rrggbb without the alpha part, so the style sheet is searched for the
    // colour in that form.
    EXPECT_TRUE(name->styleSheet().contains(QColor::fromRgba(r.nameColor).name()))
        << name->styleSheet().toStdString();
    EXPECT_EQ(badgesOf(row), r.badges);
    auto* times = row->findChild<QLabel*>("sessionTimes");
    ASSERT_NE(times, nullptr);
    EXPECT_EQ(times->text(), r.times);
    EXPECT_EQ(times->font().pointSizeF(), 11);
    auto* icon = row->findChild<PickerIconView*>("sessionAction");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->icon(), r.icon);
  }
  EXPECT_EQ(picker.cancelButton()->text(), "Cancel");
  EXPECT_EQ(picker.newSessionButton()->text(), "New Session");
  EXPECT_FALSE(picker.newSessionButton()->icon().isNull());
}

TEST_F(SessionDialogsTest, PickerWithoutStoreMarksEverySessionUnverifiedAndLocalShowsTerminal) {
  std::vector<trel::MuxSessionInfo> sessions = {session("AAAAAA", 0, false, std::nullopt, std::nullopt)};
  // No store means no pin can be found, so the session counts as unverified. The empty
  // OpenInTabTest must be accepted too and means that no session is open in a tab, hence
  // "Detached". The target "local" selects the terminal icon in place of the layers icon an ssh
  // target gets.
  SessionPickerDialog picker(QStringLiteral("local: zsh"), {}, sessions, "local", std::nullopt, page.get());
  EXPECT_EQ(picker.titleIcon()->icon(), PickerIcon::terminal);
  EXPECT_EQ(picker.titleIcon()->color().rgba(), 0xFF81C784);
  std::vector<SessionBadge> expected = {{"Detached", session_colors::kGreen},
                                        {"Unverified", session_colors::kRed}};
  picker.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
  EXPECT_EQ(badgesOf(picker.rowFor("AAAAAA")), expected);
}

TEST_F(SessionDialogsTest, PickerAndRestartQuestionAreInTheAppsDarkTheme) {
  // Windows of their own: nothing of the page's palette reaches them by itself.
  std::vector<trel::MuxSessionInfo> sessions = {session("AAAAAA", 0, false, 5s, 1s)};
  SessionPickerDialog picker(QStringLiteral("web"), {}, sessions, "local", std::nullopt, page.get());
  RestartSessionDialog question(QStringLiteral("web [AAAAAA]"), page.get());
  for (QDialog* dialog : std::vector<QDialog*>{&picker, &question}) {
    SCOPED_TRACE(dialog->objectName().toStdString());
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    // Looks at a painted pixel near the corner as well as at the palette, because a palette entry
    // alone does not prove that the window is drawn in that colour.
    EXPECT_EQ(dialog->grab().toImage().pixelColor(1, 1), theme::kSurface);
    EXPECT_EQ(dialog->palette().color(QPalette::WindowText), QColor(Qt::white));
    dialog->hide();
  }
}

TEST_F(SessionDialogsTest, PickerAnswers) {
  std::vector<trel::MuxSessionInfo> sessions = {session("AAAAAA", 0, false, std::nullopt, std::nullopt),
                                                session("BBBBBB", 0, false, std::nullopt, std::nullopt)};
  enum class Act { clickRow, enterOnRow, newSession, cancel, escape };
  struct Case {
    const char* name;
    Act act;
    int result;
    std::optional<std::string> chosen;
    bool isNew;
  };
  const std::vector<Case> cases = {
      {"click a row", Act::clickRow, SessionPickerDialog::kChoseSession, "BBBBBB", false},
      {"Enter on a row", Act::enterOnRow, SessionPickerDialog::kChoseSession, "BBBBBB", false},
      {"New Session", Act::newSession, SessionPickerDialog::kNewSession, std::nullopt, true},
      {"Cancel", Act::cancel, QDialog::Rejected, std::nullopt, false},
      {"Escape", Act::escape, QDialog::Rejected, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh picker, since the result and the choice belong to one run of the
    // dialog and must not carry over into the next case.
    SessionPickerDialog picker(QStringLiteral("web"), {}, sessions, "ssh://a@b:22", std::nullopt, page.get());
    std::optional<int> finished;
    // The signal is connected before open(), which returns at once instead of blocking like
    // exec(). The simulated input below is delivered synchronously, so the finish code can be
    // checked straight after the switch without waiting.
    QObject::connect(&picker, &QDialog::finished, [&](int code) { finished = code; });
    picker.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    QWidget* row = picker.rowFor("BBBBBB");
    switch (c.act) {
      case Act::clickRow:
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, row->height() / 2));
        break;
      case Act::enterOnRow:
        row->setFocus();
        QTest::keyClick(row, Qt::Key_Return);
        break;
      case Act::newSession:
        QTest::mouseClick(picker.newSessionButton(), Qt::LeftButton);
        break;
      case Act::cancel:
        QTest::mouseClick(picker.cancelButton(), Qt::LeftButton);
        break;
      case Act::escape:
        QTest::keyClick(&picker, Qt::Key_Escape);
        break;
    }
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(*finished, c.result);
    // A rejected picker has no choice at all, while "New Session" gives a choice with isNew set
    // and no name. Callers rely on this difference to tell giving up from asking for a fresh
    // session.
    if (c.result == QDialog::Rejected) {
      EXPECT_FALSE(picker.choice().has_value());
    } else {
      ASSERT_TRUE(picker.choice().has_value());
      EXPECT_EQ(picker.choice()->name, c.chosen);
      EXPECT_EQ(picker.choice()->isNew, c.isNew);
    }
  }
}

TEST_F(SessionDialogsTest, PickSessionDialogThroughTheDialogService) {
  std::vector<trel::MuxSessionInfo> sessions = {session("AAAAAA", 0, false, std::nullopt, std::nullopt)};
  // The real service: the dialog is shown, the coroutine waits for it.
  std::optional<std::optional<RemoteSessionChoice>> answer;
  SessionPickerDialog::OpenInTabTest none = [](const std::string&) { return false; };
  // The two levels of optional in the answer mean different things: the outer one is filled when
  // the coroutine ends, the inner one is empty if the user cancelled. Waiting for the outer one
  // therefore works for either outcome.
  asio::co_spawn(app.uiExecutor(),
                 page->pickSessionDialog(QStringLiteral("web"), none, sessions, "ssh://a@b:22"),
                 [&](std::exception_ptr, std::optional<RemoteSessionChoice> choice) { answer = choice; });
  SessionPickerDialog* picker = nullptr;
  // The coroutine runs on the UI executor and makes the dialog only once events are processed, so
  // the picker is polled for as a child of the page instead of being looked up right away.
  ASSERT_TRUE(waitUntil([&] {
    picker = page->findChild<SessionPickerDialog*>();
    return picker != nullptr && picker->isVisible();
  }));
  QWidget* row = picker->rowFor("AAAAAA");
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->name, std::optional<std::string>("AAAAAA"));
  EXPECT_FALSE((*answer)->isNew);
}

TEST_F(SessionDialogsTest, RestartQuestionKeepsTheSessionUnlessRestartIsClicked) {
  // The tab is never added to the page. The question takes its wording from the tab's title, which
  // is why "web [ABC123]" turns up in the expected text below.
  auto tab =
      std::make_shared<ConsoleTab>(QStringLiteral("session_1_1"), QStringLiteral("Running"), new TerminalView,
                                   QStringLiteral("web [ABC123]"), ConsoleTabType::session);
  enum class Act { enter, escape, cancel, restart };
  struct Case {
    const char* name;
    Act act;
    bool restart;
  };
  const std::vector<Case> cases = {
      {"Enter (the default button)", Act::enter, false},
      {"Escape", Act::escape, false},
      {"Cancel", Act::cancel, false},
      {"Restart", Act::restart, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<bool> answer;
    asio::co_spawn(app.uiExecutor(), page->confirmRestart(tab),
                   [&](std::exception_ptr, bool confirmed) { answer = confirmed; });
    RestartSessionDialog* question = nullptr;
    // Looks for the visible dialog among all children of that type, so that one left over from an
    // earlier case and already hidden is not mistaken for the current question.
    ASSERT_TRUE(waitUntil([&] {
      for (auto* candidate : page->findChildren<RestartSessionDialog*>()) {
        if (candidate->isVisible()) question = candidate;
      }
      return question != nullptr;
    }));
    EXPECT_EQ(question->windowTitle(), "Restart session?");
    auto* text = question->findChild<QLabel*>("restartText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(
        text->text(),
        "This ends the shell in \"web [ABC123]\" and everything running in it, then starts a new session.");
    EXPECT_EQ(question->cancelButton()->text(), "Cancel");
    EXPECT_EQ(question->restartButton()->text(), "Restart");
    switch (c.act) {
      // Enter must land on Cancel: the question is about ending running programs, so a stray key
      // press keeps the session.
      case Act::enter:
        QTest::keyClick(question, Qt::Key_Return);
        break;
      case Act::escape:
        QTest::keyClick(question, Qt::Key_Escape);
        break;
      case Act::cancel:
        QTest::mouseClick(question->cancelButton(), Qt::LeftButton);
        break;
      case Act::restart:
        QTest::mouseClick(question->restartButton(), Qt::LeftButton);
        break;
    }
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.restart);
    // Carries out pending deleteLater() requests now, so that a dialog released that way is gone
    // from the page's children before the next case searches them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// ---------------------------------------------------------------------------
// Against sshd

/// Holds each dialog open until the test answers it.
class HeldDialogService : public DialogService {
 public:
  explicit HeldDialogService(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // The dialog is not shown; the caller simply stays suspended until answer() is called. One
  // dialog is held at a time, as a second show() would overwrite both members. The awaited OneShot
  // lives in the coroutine frame and the member is a copy that must share its state, so answer()
  // may reset the member while the coroutine still needs its own.
  asio::awaitable<int> show(QDialog& dialog) override {
    held_ = &dialog;
    trel::OneShot<int> answer(executor_);
    answer_ = answer;
    int result = co_await answer.wait();
    held_ = nullptr;
    co_return result;
  }

  QDialog* held() const { return held_; }
  // Completes the pending show() with a dialog code. The reset makes a second call do nothing, so
  // one dialog cannot be answered twice.
  void answer(int code) {
    if (answer_) answer_->complete(code);
    answer_.reset();
  }

 private:
  asio::any_io_executor executor_;
  QDialog* held_ = nullptr;
  std::optional<trel::OneShot<int>> answer_;
};

class RemoteSessionTest : public testing_util::PageFixture {
 protected:
  // One server serves the whole suite, because the tests share it through port() and account(). If
  // sshd cannot be run here, server_ stays null; SetUp then skips each test before anything
  // dereferences it.
  static void SetUpTestSuite() {
    if (trel::testing::sshdUnavailableReason()) return;
    server_ = std::make_unique<trel::testing::SshdServer>();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    fs::create_directories(trelDir());
    openPage(TERNOVA_TEST_VARE);
  }

  void TearDown() override {
    // The page is null when SetUp skipped the test. Otherwise the sessions must be ended before
    // closePage(), because withHost() takes the device identity and the pins from the page. An
    // exception becomes a test failure instead of escaping, so the page is closed in any case.
    if (page) {
      try {
        killRemoteSessions();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "cleaning up: " << e.what();
      }
    }
    closePage();
  }

  /// A page whose daemon (and linux-x64 build) is `vare`, over the same directories.
  void openPage(const std::string& vare) {
    // The old page goes first, so two pages do not work on the same directories at once. The
    // dialog script is set up anew before the new page can ask anything. What survives a reopening
    // is what lies on disk, such as the session pins; the credentials start out empty.
    closePage();
    scriptDialogs();
    PageSettings s = settingsHere(vare);
    s.credentialStore = std::make_shared<trel::InMemoryCredentialStore>();
    showPage(std::move(s), QSize(2400, 800));
    waitForSampleConfig();
    // Written after the wait for the sample config, so that the sample cannot land on top of it.
    // With accept-new, ssh takes the key of an unknown host without asking, so no host key
    // question appears among the scripted dialogs or in askedTitles().
    testing_util::writeFile(
        trelDir() / "config",
        testing_util::hostSection("box", port(), account().user, "    StrictHostKeyChecking accept-new\n"));
  }

  /// The server and account of this test: the suite's, or one of its own.
  int port() const { return ownServer ? ownServer->port() : server_->port(); }
  const trel::testing::TestAccount& account() const { return ownAccount ? *ownAccount : server_->account(); }
  /// Gives this test an account and a server of its own, so that what it puts
  /// into the account's home meets no other test (before openPage).
  void useOwnAccount() {
    ownAccount = &trel::testing::testAccountWithShell(trel::testing::TestShell::sh);
    // SetUp has already opened a page for the suite's server. The test must call openPage() again
    // after this, so that the "box" entry gets the new port and user.
    ownServer = std::make_unique<trel::testing::SshdServer>();
  }
  // The same string is the scope under which the page stores its session pins. The pin tests
  // depend on that: they look up, remove and replace pins under target(), and a differing spelling
  // would miss the page's entries.
  std::string target() const { return "ssh://" + account().user + "@127.0.0.1:" + std::to_string(port()); }

  /// Connects to "box" as the form does.
  void connect() {
    // Host, port, user and identity are left blank so that they come from the "box" entry of the
    // config; the password is the one value typed in. The call blocks until connectSession() has
    // ended, so an expected picker must have its answer queued with answerPicker() beforehand.
    page->aliasController().setText(QStringLiteral("box"));
    page->hostController().setText(QString());
    page->portController().setText(QString());
    page->userController().setText(QString());
    page->passwordController().setText(QString::fromStdString(account().password));
    page->identityController().setText(QString());
    runCoroutine(app.uiExecutor(), page->connectSession(), 90s);
  }

  // Waits for the text to appear, so it suits positive checks. To show that something is absent,
  // the tests read allText() directly once a later event has been seen.
  static bool shows(const std::shared_ptr<ConsoleTab>& tab, const QString& text) {
    return waitUntil([&] { return allText(tab->terminal).contains(text); });
  }
  // Emits the terminal's own keyboard signal, so the bytes take the path of real typing. A command
  // needs a trailing \r, which is what the Enter key sends.
  static void type(const std::shared_ptr<ConsoleTab>& tab, const QByteArray& text) {
    emit tab->terminal->keyboardOutput(text);
  }

  /// Runs `work` with a host deployed over a client of its own (this page's identity).
  template <typename T>
  T withHost(std::function<asio::awaitable<T>(trel::RemoteMuxHost&)> work) {
    // Logs in with a separate client, so the helper works without a session tab and leaves the
    // connections of open tabs alone. It deploys with the page's initiator, store and scope, which
    // makes the host list the sessions that this page's device started. The coroutine is then run
    // to its end, so callers get a plain value.
    auto run = [this, work]() -> asio::awaitable<T> {
      std::shared_ptr<trel::SSHClient> client =
          co_await testing_util::passwordLogin(app.uiExecutor(), port(), account());
      // This build, whichever the page deployed last.
      trel::RemoteMuxHost::AgentTable agents;
      agents["linux-x64"] = TERNOVA_TEST_VARE;
      std::optional<trel::MuxInitiator> initiator = page->muxInitiator();
      std::optional<trel::MuxSessionStore> store = page->muxSessionStore();
      trel::RemoteMuxHost::ProgressCallback progress = [](const std::string&) {};
      std::string scope = target();
      trel::RemoteMuxHost host = co_await trel::RemoteMuxHost::deploy(
          client, agents, std::move(initiator), std::move(progress), std::move(store), std::move(scope));
      // The exception is put aside so that the client is closed on both paths before it is
      // rethrown. The optional result lets T be a type without a default constructor.
      std::exception_ptr failure;
      std::optional<T> result;
      try {
        result.emplace(co_await work(host));
      } catch (...) {
        failure = std::current_exception();
      }
      client->close();
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*result);
    };
    return runCoroutine(app.uiExecutor(), run(), 60s);
  }

  /// The names of this device's sessions on the host.
  std::set<std::string> remoteSessions() {
    return withHost<std::set<std::string>>(
        [](trel::RemoteMuxHost& host) -> asio::awaitable<std::set<std::string>> {
          std::vector<trel::MuxSessionInfo> sessions = co_await host.listSessions();
          std::set<std::string> names;
          for (const auto& session : sessions) names.insert(session.name);
          co_return names;
        });
  }

  /// The listing of one session.
  std::optional<trel::MuxSessionInfo> remoteSession(const std::string& name) {
    using Result = std::optional<trel::MuxSessionInfo>;
    return withHost<Result>([name](trel::RemoteMuxHost& host) -> asio::awaitable<Result> {
      std::vector<trel::MuxSessionInfo> sessions = co_await host.listSessions();
      for (const auto& session : sessions) {
        if (session.name == name) co_return session;
      }
      co_return std::nullopt;
    });
  }

  /// Ends every session this test's device started on the host.
  void killRemoteSessions() {
    // The bool is a dummy: withHost() keeps the result in an optional<T>, which rules out void.
    withHost<bool>([](trel::RemoteMuxHost& host) -> asio::awaitable<bool> {
      std::vector<trel::MuxSessionInfo> sessions = co_await host.listSessions();
      for (const auto& session : sessions) {
        std::string name = session.name;
        co_await host.kill(std::move(name));
      }
      co_return true;
    });
  }

  /// Answers the next picker with `act` applied to it; records what it offered.
  void answerPicker(std::function<void(SessionPickerDialog&)> act) {
    // Must be queued before the connect that opens the picker. The badges are read before `act`
    // runs, since `act` ends the dialog. `offered` is rebuilt for each picker, so a test sees the
    // latest one; a dialog of another type is rejected and leaves the previous record in place.
    dialogs->enqueue([this, act](QDialog& dialog) {
      auto* picker = dynamic_cast<SessionPickerDialog*>(&dialog);
      if (picker == nullptr) return int(QDialog::Rejected);
      offered.clear();
      for (const auto& session : picker->sessions())
        offered[session.name] = badgesOf(picker->rowFor(session.name));
      act(*picker);
      // `act` has ended the dialog through chooseSession(), chooseNew() or reject(), so its result
      // is already set and is passed on as if the user had clicked.
      return picker->result();
    });
  }

  /// Answers the next restart question.
  void answerRestart(bool restart) {
    // A dialog of another type is rejected, so an unexpected question cannot pass for a confirmed
    // restart.
    dialogs->enqueue([restart](QDialog& dialog) {
      if (dynamic_cast<RestartSessionDialog*>(&dialog) == nullptr) return int(QDialog::Rejected);
      return restart ? int(QDialog::Accepted) : int(QDialog::Rejected);
    });
  }

  /// Presses the notice banner's restart for the active tab and waits for its end.
  void restartFromBanner(const std::shared_ptr<ConsoleTab>& tab, const QString& previousName) {
    // The banner belongs to the active tab, so the tab is selected first. An answer must already
    // be queued with answerRestart(true), or the click leads nowhere.
    page->selectTab(tab);
    ASSERT_TRUE(page->tabNotice()->isVisible());
    ASSERT_TRUE(page->tabNotice()->restartButton()->isVisible());
    QTest::mouseClick(page->tabNotice()->restartButton(), Qt::LeftButton);
    // Both parts are needed: the tab can still carry the old name while the restart runs, and a
    // new name alone does not show that a connection is attached to it.
    ASSERT_TRUE(waitUntil(
        [&] {
          return tab->remoteSessionName && QString::fromStdString(*tab->remoteSessionName) != previousName &&
                 tab->muxConnection != nullptr;
        },
        60s))
        << console().toStdString();
  }

  static inline std::unique_ptr<trel::testing::SshdServer> server_;

  const trel::testing::TestAccount* ownAccount = nullptr;
  std::unique_ptr<trel::testing::SshdServer> ownServer;
  std::map<std::string, std::vector<SessionBadge>> offered;
};

TEST_F(RemoteSessionTest, FirstConnectStartsASessionWithoutAskingTheNextOffersIt) {
  connect();
  auto first = lastTab();
  ASSERT_EQ(first->status, "Running") << console().toStdString();
  ASSERT_TRUE(first->remoteSessionName.has_value());
  const std::string name = *first->remoteSessionName;
  EXPECT_EQ(name.size(), 6u);
  EXPECT_EQ(first->title, QString::fromStdString("box [" + name + "]"));
  EXPECT_EQ(first->connectLabel, std::optional<QString>("box"));
  EXPECT_EQ(first->remoteTarget, target());
  EXPECT_TRUE(first->isConnected());
  EXPECT_FALSE(first->notice.has_value());
  EXPECT_TRUE(dialogs->askedTitles().empty());
  EXPECT_TRUE(consoleShows(QString::fromStdString("[Session: box [" + name +
                                                  "]] Started authenticated persistent session \"" + name +
                                                  "\" (keeps running if you disconnect).")));
  EXPECT_TRUE(consoleShows("[Session: box [" + QString::fromStdString(name) + "]] Shell session ready."));
  // The shell computes the 42. The echoed command line contains "$((6*7))-mark" and not "42-mark",
  // so a match proves that the command ran and its output came back. The later marks work the same
  // way.
  type(first, "echo $((6*7))-mark\r");
  EXPECT_TRUE(shows(first, "42-mark"));

  // The next connect offers the session (open in the first tab); "New Session" gives another name.
  answerPicker([](SessionPickerDialog& picker) { picker.chooseNew(); });
  connect();
  ASSERT_EQ(dialogs->askedTitles().size(), 1u);
  EXPECT_EQ(dialogs->askedTitles()[0], QStringLiteral("Sessions \u2014 box"));
  ASSERT_EQ(offered.size(), 1u);
  std::vector<SessionBadge> openInTab = {{"Open in tab", session_colors::kBlue}};
  EXPECT_EQ(offered[name], openInTab);
  auto second = lastTab();
  ASSERT_NE(second, first);
  ASSERT_EQ(second->status, "Running") << console().toStdString();
  ASSERT_TRUE(second->remoteSessionName.has_value());
  EXPECT_NE(*second->remoteSessionName, name);
  EXPECT_EQ(remoteSessions(), (std::set<std::string>{name, *second->remoteSessionName}));

  // A third connect: picking the session the first tab shows switches to it and drops the new tab.
  answerPicker([&](SessionPickerDialog& picker) { picker.chooseSession(name); });
  // Counted before the connect, which adds a tab of its own for as long as it runs. An equal count
  // afterwards shows that this tab was dropped again.
  const std::size_t tabsBefore = page->tabs().size();
  const QString consoleBefore = console();
  connect();
  EXPECT_EQ(page->tabs().size(), tabsBefore);
  EXPECT_EQ(page->activeTab(), first);
  EXPECT_FALSE(page->isConnecting());
  // An unchanged count means that the third connect opened no further shell and merely switched to
  // the existing tab.
  EXPECT_EQ(console().count("Shell session ready."), consoleBefore.count("Shell session ready."));
  EXPECT_EQ(first->status, "Running");
}

TEST_F(RemoteSessionTest, ClosedTabLeavesTheSessionRunningAndReattachingReplaysIt) {
  connect();
  auto tab = lastTab();
  ASSERT_EQ(tab->status, "Running") << console().toStdString();
  const std::string name = *tab->remoteSessionName;
  // The mark is computed, so it shows only once the output (and the pid line
  // before it) has arrived, not when the typed command is echoed.
  type(tab, "echo pid-$$; echo mark-$((0+1))\r");
  ASSERT_TRUE(shows(tab, "mark-1"));
  const QString screen = allText(tab->terminal);
  // Takes the last "pid-", because the first one stands in the echoed command as "pid-$$". The
  // text up to the line end, for example "pid-1234", is kept to recognise the same shell later.
  const int at = screen.lastIndexOf("pid-");
  const QString pid = screen.mid(at, screen.indexOf('\n', at) - at).trimmed();
  page->closeTabById(tab->id);
  // The one tab left is the page's own, which exists without any connection.
  ASSERT_TRUE(waitUntil([&] { return page->tabs().size() == 1; }));
  EXPECT_TRUE(
      consoleShows(QString::fromStdString("Detached (remote session \"" + name + "\" still running).")));
  // The host learns of the closed connection a little later. Without this wait the next picker
  // could still count the old client and show "Attached" where "Detached" is expected.
  ASSERT_TRUE(waitUntil([&] {
    std::optional<trel::MuxSessionInfo> session = remoteSession(name);
    return session && session->attachedClients == 0;
  }));

  answerPicker([&](SessionPickerDialog& picker) { picker.chooseSession(name); });
  connect();
  std::vector<SessionBadge> detached = {{"Detached", session_colors::kGreen}};
  EXPECT_EQ(offered[name], detached);
  auto again = lastTab();
  ASSERT_EQ(again->status, "Re-attached") << console().toStdString();
  EXPECT_EQ(again->remoteSessionName, name);
  EXPECT_TRUE(shows(again, "mark-1"));
  saveScreenshot(page.get(), QStringLiteral("session_reattached_tab.png"), again->terminal);
  EXPECT_TRUE(consoleShows(
      QString::fromStdString("Re-attached to authenticated persistent session \"" + name + "\".")));
  // If the shell prints pid-1234-again after pid-1234 earlier, it is the same process. A new shell
  // would have another pid, and the echoed command shows "$$" in place of the number.
  type(again, "echo pid-$$-again\r");
  EXPECT_TRUE(shows(again, pid + "-again")) << pid.toStdString();

  // A flood of output is read only as fast as the terminal shows it, and all of it arrives.
  type(again, "head -c 800000 /dev/zero | tr '\\0' x; echo; echo flood-$((40+2))\r");
  EXPECT_TRUE(waitUntil([&] { return again->terminal->screenText().contains("flood-42"); }, 180s));
  // Reading is held back while the terminal is behind with its output. Once the last line is on
  // the screen it must have been released again, or later output would never arrive.
  EXPECT_FALSE(again->muxConnection->readingPaused());
  EXPECT_EQ(again->status, "Re-attached");
}

TEST_F(RemoteSessionTest, EndOfTheSessionAndLostConnectionLeaveNoRestart) {
  enum class End { exitStatus, connectionLost };
  struct Case {
    const char* name;
    End end;
    QString status;
  };
  // The lost connection comes first on purpose: its session and tab stay, so the second pass also
  // covers a connect that is offered an existing session.
  const std::vector<Case> cases = {
      {"connection lost", End::connectionLost, "Disconnected"},
      {"exit 3", End::exitStatus, "Exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session whose connection was lost still runs and is offered.
    if (page->tabs().size() > 1) {
      // In the first pass the page has just its own tab and the host has no session, so no picker
      // appears. An answer queued then would stay in the queue and be taken by a later dialog.
      answerPicker([](SessionPickerDialog& picker) { picker.chooseNew(); });
    }
    connect();
    auto tab = lastTab();
    ASSERT_EQ(tab->status, "Running") << console().toStdString();
    const QString name = QString::fromStdString(*tab->remoteSessionName);
    const QString scope = "[Session: " + tab->title + "] ";
    // A notice with a restart button while the session runs.
    tab->notice = QStringLiteral("note");
    page->tabsChanged();
    EXPECT_TRUE(page->tabNotice()->restartButton()->isVisible());

    if (c.end == End::exitStatus) {
      type(tab, "exit 3\r");
      EXPECT_TRUE(shows(tab, "[Remote session " + name + " ended, exit status 3]"));
      EXPECT_TRUE(consoleShows(scope + "Remote session ended (exit 3)."));
    } else {
      // The transport goes away under the session.
      tab->sshClient->transport()->close();
      EXPECT_TRUE(shows(tab, "[Connection lost \u2014 session " + name +
                                 " still running on the host; reconnect to re-attach]"));
      EXPECT_TRUE(consoleShows(scope + "Connection lost; remote session \"" + name + "\" keeps running."));
      // The cut stream is told in words; no class name reaches the tab.
      EXPECT_FALSE(allText(tab->terminal).contains("Exception")) << allText(tab->terminal).toStdString();
    }
    ASSERT_TRUE(waitUntil([&] { return tab->status == c.status; })) << tab->status.toStdString();
    EXPECT_EQ(tab->muxConnection, nullptr);
    EXPECT_FALSE(tab->isConnected());
    // Exactly one report, and none of the other kind.
    EXPECT_EQ(console().count(scope + "Remote session ended"), c.end == End::exitStatus ? 1 : 0);
    EXPECT_EQ(console().count(scope + "Connection lost"), c.end == End::exitStatus ? 0 : 1);
    // Typing goes nowhere, and the banner offers no restart.
    type(tab, "echo nothing\r");
    EXPECT_FALSE(page->tabNotice()->restartButton()->isVisible());
    const std::size_t asked = dialogs->askedTitles().size();
    // Calls the restart directly, past the hidden button, to check that the method itself refuses
    // a tab without a running session. The short pump gives a question time to appear before the
    // count is compared.
    page->startRestartSession(tab);
    testing_util::pump(50ms);
    EXPECT_EQ(dialogs->askedTitles().size(), asked);
    if (c.end == End::connectionLost) {
      EXPECT_TRUE(remoteSessions().contains(name.toStdString()));
    } else {
      // Polled because the host may list the session for a moment after the tab has already
      // reported the exit.
      EXPECT_TRUE(waitUntil([&] { return !remoteSessions().contains(name.toStdString()); }));
    }
  }
}

TEST_F(RemoteSessionTest, UnpinnedSessionIsUnverifiedAndAChangedPinFailsAuthentication) {
  connect();
  auto tab = lastTab();
  ASSERT_EQ(tab->status, "Running") << console().toStdString();
  const std::string name = *tab->remoteSessionName;
  page->closeTabById(tab->id);
  ASSERT_TRUE(waitUntil([&] { return page->tabs().size() == 1; }));

  // Without its pin the session is offered as unverified.
  trel::MuxSessionStore store = *page->muxSessionStore();
  // The pin is copied before it is removed, since the second half of the test builds the wrong pin
  // from it.
  const std::optional<trel::MuxPinnedSession> pin = store.getSync(target(), name);
  ASSERT_TRUE(pin.has_value());
  store.removeSync(target(), name);
  answerPicker([](SessionPickerDialog& picker) { picker.reject(); });
  connect();
  std::vector<SessionBadge> unverified = {{"Detached", session_colors::kGreen},
                                          {"Unverified", session_colors::kRed}};
  EXPECT_EQ(offered[name], unverified);
  EXPECT_EQ(page->tabs().size(), 1u);  // cancelled: the new tab went

  // With another key pinned, attaching fails authentication and opens no shell.
  trel::MuxPinnedSession wrong = *pin;
  // Just the key is changed and the other fields keep their real values, so the failure below
  // comes from the key check. The store holds a pin again, which makes the picker drop
  // "Unverified": it looks at the presence of a pin, and a wrong key shows up only on attaching.
  wrong.sessionKey = trel::Bytes(32, 0x5A);
  store.putSync(target(), name, wrong);
  answerPicker([&](SessionPickerDialog& picker) { picker.chooseSession(name); });
  connect();
  EXPECT_TRUE(offered[name].size() == 1u) << "pinned again, so not unverified";
  auto failed = lastTab();
  ASSERT_EQ(failed->status, "Auth Failed") << console().toStdString();
  EXPECT_EQ(failed->muxConnection, nullptr);
  // Neither kind of connection may be open. A failed authentication must not fall back to a plain
  // shell the way an unavailable session does, because the user would then be typing into a host
  // that has just failed the check.
  EXPECT_EQ(failed->shellChannel, nullptr);
  EXPECT_FALSE(failed->isConnected());
  EXPECT_TRUE(failed->noticeIsError);
  ASSERT_TRUE(failed->notice.has_value());
  EXPECT_TRUE(failed->notice->startsWith("Remote session authentication failed: "))
      << failed->notice->toStdString();
  const QString warning =
      QString::fromStdString("[Security Warning] Remote session \"" + name + "\" failed authentication: ");
  EXPECT_TRUE(shows(failed, warning));
  EXPECT_TRUE(consoleShows("[Session: box] " + warning));
  EXPECT_FALSE(console().contains("persistent session unavailable"));
  EXPECT_FALSE(allText(failed->terminal).contains("opening a regular shell"));

  // The banner's restart ends the suspicious session and starts a fresh one.
  answerRestart(true);
  restartFromBanner(failed, QString::fromStdString(name));
  EXPECT_EQ(failed->status, "Running");
  EXPECT_FALSE(failed->notice.has_value());
  EXPECT_FALSE(failed->noticeIsError);
  EXPECT_EQ(failed->title, QString::fromStdString("box [" + *failed->remoteSessionName + "]"));
  EXPECT_TRUE(shows(failed, "[Session restarted]"));
  // The set holds exactly the new name, so the restart did end the old session on the host even
  // though attaching to it had failed.
  EXPECT_EQ(remoteSessions(), std::set<std::string>{*failed->remoteSessionName});
}

TEST_F(RemoteSessionTest, SessionOfAnOlderDaemonIsOutdatedUntilRestarted) {
  // Another build replaces the one in the account's home: not one other tests use.
  useOwnAccount();
  // A daemon copy with one byte appended starts the session.
  const fs::path older = root() / "older" / "trel-vare";
  fs::create_directories(older.parent_path());
  fs::copy_file(TERNOVA_TEST_VARE, older);
  // The extra byte lies behind the end of the ELF image, where the loader does not look, so the
  // copy still runs. The file's contents differ from the test build, though, and that is enough
  // for its session to be listed as outdated.
  std::ofstream(older, std::ios::app | std::ios::binary) << '\n';
  fs::permissions(older, fs::perms(0755));
  openPage(older.string());
  connect();
  auto tab = lastTab();
  ASSERT_EQ(tab->status, "Running") << console().toStdString();
  const std::string name = *tab->remoteSessionName;
  EXPECT_TRUE(consoleShows("[Session: box] Deployed linux-x64 agent to "));
  type(tab, "echo before-restart\r");
  ASSERT_TRUE(shows(tab, "before-restart"));
  page->closeTabById(tab->id);
  ASSERT_TRUE(waitUntil([&] { return page->tabs().size() == 1; }));

  // This version's daemon finds it outdated.
  openPage(TERNOVA_TEST_VARE);
  answerPicker([&](SessionPickerDialog& picker) { picker.chooseSession(name); });
  connect();
  std::vector<SessionBadge> outdated = {{"Detached", session_colors::kGreen},
                                        {"Outdated", session_colors::kAmber}};
  // There is no "Unverified" badge, although this is a new page: the pin made by the first page
  // was read back from the shared directories.
  EXPECT_EQ(offered[name], outdated);
  // The earlier pointer belongs to the page that openPage() closed, so the tab must be fetched
  // again.
  tab = lastTab();
  ASSERT_EQ(tab->status, "Re-attached") << console().toStdString();
  ASSERT_TRUE(tab->notice.has_value());
  EXPECT_EQ(
      *tab->notice,
      "This remote session was started by an older version of Ternova and still runs its agent. Restart the "
      "session to pick up fixes from this version.");
  // An outdated session is still attached and usable, so its notice is a hint and not an error as
  // after a failed authentication.
  EXPECT_FALSE(tab->noticeIsError);
  EXPECT_TRUE(page->tabNotice()->isVisible());
  saveScreenshot(page.get(), QStringLiteral("session_outdated_notice.png"), tab->terminal);

  // Cancelling the question changes nothing; restarting gives a new session without the notice.
  answerRestart(false);
  page->startRestartSession(tab);
  // askedTitles() already holds the picker's title, so back() has an element to return. The wait
  // ends when the question is asked, and the pump after it lets the cancelled restart finish
  // before the tab is checked for changes.
  ASSERT_TRUE(waitUntil([&] { return dialogs->askedTitles().back() == "Restart session?"; }));
  testing_util::pump(50ms);
  EXPECT_EQ(tab->remoteSessionName, name);
  EXPECT_TRUE(tab->notice.has_value());
  answerRestart(true);
  restartFromBanner(tab, QString::fromStdString(name));
  EXPECT_EQ(tab->status, "Running");
  EXPECT_FALSE(tab->notice.has_value());
  EXPECT_FALSE(page->tabNotice()->isVisible());
  EXPECT_EQ(tab->title, QString::fromStdString("box [" + *tab->remoteSessionName + "]"));
  EXPECT_FALSE(remoteSessions().contains(name));
  // The old connection's end is not reported.
  testing_util::pump(300ms);
  EXPECT_FALSE(console().contains("Connection lost"));
  type(tab, "echo after-$((1+1))\r");
  EXPECT_TRUE(shows(tab, "after-2"));
}

TEST_F(RemoteSessionTest, RestartThatCannotAttachOpensThePlainShell) {
  // The build is found now and gone when the restart deploys again.
  const fs::path copy = root() / "copy" / "trel-vare";
  fs::create_directories(copy.parent_path());
  fs::copy_file(TERNOVA_TEST_VARE, copy);
  fs::permissions(copy, fs::perms(0755));
  openPage(copy.string());
  connect();
  auto tab = lastTab();
  ASSERT_EQ(tab->status, "Running") << console().toStdString();
  const std::string name = *tab->remoteSessionName;
  // The session is already running on the host and does not need the local file any more. Only the
  // deploy that is part of the restart looks for it again and fails.
  fs::remove(copy);
  tab->notice = QStringLiteral("note");
  page->tabsChanged();

  answerRestart(true);
  page->selectTab(tab);
  QTest::mouseClick(page->tabNotice()->restartButton(), Qt::LeftButton);
  // "Connected" is the status of a plain shell, while a persistent session gives "Running" or
  // "Re-attached". It therefore shows which way the restart ended.
  ASSERT_TRUE(waitUntil([&] { return tab->status == "Connected"; }, 60s)) << console().toStdString();
  EXPECT_TRUE(shows(tab, "Persistent session unavailable ("));
  EXPECT_TRUE(shows(tab, "opening a regular shell."));
  // A plain shell uses shellChannel where a persistent session uses muxConnection; isConnected()
  // must be true for either.
  ASSERT_NE(tab->shellChannel, nullptr);
  EXPECT_TRUE(tab->isConnected());
  type(tab, "echo plain-$((2+3))\r");
  EXPECT_TRUE(shows(tab, "plain-5"));
  // The old session was ended although no new one could take its place. The listing works without
  // the removed copy, because withHost() deploys the regular test build.
  EXPECT_FALSE(remoteSessions().contains(name));
  page->closeTabById(tab->id);
  ASSERT_TRUE(waitUntil([&] { return page->tabs().size() == 1; }));
}

TEST_F(RemoteSessionTest, TabClosedWhileTheConnectWaitsEndsQuietlyAndKeepsTheSession) {
  // Leaves one detached session behind, so that every connect in the cases below has something to
  // offer and stops at the picker. It also fills in the form, which connectSession() reads again
  // there.
  connect();
  auto first = lastTab();
  ASSERT_EQ(first->status, "Running") << console().toStdString();
  const std::string name = *first->remoteSessionName;
  page->closeTabById(first->id);
  ASSERT_TRUE(waitUntil([&] { return page->tabs().size() == 1; }));

  enum class When { inPicker, afterChoosing };
  struct Case {
    const char* name;
    When when;
    bool chooseNew;
  };
  const std::vector<Case> cases = {
      {"while the picker is open", When::inPicker, false},
      {"during the attach of the chosen session", When::afterChoosing, false},
      {"during the attach of a new session", When::afterChoosing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_unique<HeldDialogService>(app.uiExecutor());
    // The raw pointer is taken before the ownership moves to the app, so the test can still reach
    // the service. `dialogs` is cleared because the scripted service it points to has been
    // replaced.
    HeldDialogService* service = held.get();
    app.setDialogService(std::move(held));
    dialogs = nullptr;
    const QString consoleBefore = console();
    bool finished = false;
    // Spawned rather than run with runCoroutine(), which would block until the connect ends; here
    // the test has to act while it is still waiting.
    asio::co_spawn(app.uiExecutor(), page->connectSession(), [&](std::exception_ptr) { finished = true; });
    ASSERT_TRUE(waitUntil([&] { return service->held() != nullptr; }, 60s)) << console().toStdString();
    auto tab = lastTab();
    auto* picker = dynamic_cast<SessionPickerDialog*>(service->held());
    ASSERT_NE(picker, nullptr);
    // Choosing sets the picker's result, but the connect goes on only when the held service is
    // given that code. This split lets the test decide whether the tab is closed before or after
    // the answer.
    auto answer = [&] {
      if (c.chooseNew) {
        picker->chooseNew();
      } else {
        picker->chooseSession(name);
      }
      service->answer(picker->result());
    };
    // Answered right before the close, so the tab disappears while the connect still has the
    // attach ahead of it or under way.
    if (c.when == When::afterChoosing) answer();
    page->closeTabById(tab->id);
    ASSERT_TRUE(waitUntil([&] { return page->tabs().size() == 1; }));
    // Here the tab is already gone when the choice arrives. The connect must notice that after
    // waking up and end, instead of attaching the chosen session to a closed tab.
    if (c.when == When::inPicker) answer();
    ASSERT_TRUE(waitUntil([&] { return finished; }, 60s));
    EXPECT_FALSE(page->isConnecting());
    // The connect may have created a client or a connection after the tab was closed. Both must be
    // gone at the end, or the session would keep a client that no tab shows.
    EXPECT_EQ(tab->muxConnection, nullptr);
    EXPECT_EQ(tab->sshClient, nullptr);
    // Only the text added by this case is searched, because the very first connect has rightly
    // logged "Shell session ready."
    const QString added = console().mid(consoleBefore.size());
    EXPECT_FALSE(added.contains("unavailable")) << added.toStdString();
    EXPECT_FALSE(added.contains("Connection error")) << added.toStdString();
    EXPECT_FALSE(added.contains("Shell session ready")) << added.toStdString();
    // The session was detached, never killed; nothing is left attached to it.
    ASSERT_TRUE(waitUntil([&] {
      // A missing entry would mean that the session was killed, and a count above zero that the
      // aborted connect is still attached; both keep the wait going until it fails.
      std::optional<trel::MuxSessionInfo> session = remoteSession(name);
      return session && session->attachedClients == 0;
    }));
  }
}

}  // namespace
}  // namespace ternova
