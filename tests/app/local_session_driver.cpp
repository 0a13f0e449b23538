// A user of the program inside the program's own process: the host window and
// the app started as `ternova` starts them (settings from the environment),
// driven through their widgets with real mouse clicks and key presses. What it
// saw goes to standard output, one "<key> <value>" line each, then "ready";
// the window is then closed from outside, as a user closes it, and the process
// exits with the application's status. A failed step prints "error <what>" and
// ends the application with status 2.
//
//   local_session_driver open <profile>
//     clicks the profile's open button and types `echo $$; echo mark-1`:
//     "session <name>", "status <status>", "pid <the shell's pid>", "shown mark-1"
//   local_session_driver pick <profile> <session> [<screenshot directory>]
//     clicks the open button again and the session's row in the picker:
//     "picker-background <#rrggbb>", "badges <badge,...>", "status <status>",
//     "replayed mark-1", "pid <the shell's pid>"; the picker and then the
//     window saved as e2e_local_session_picker.png and e2e_local_reattached_tab.png
#include <QApplication>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app_delegate.h"
#include "main_host_window.h"
#include "page/console_tab.h"
#include "page/profile_sidebar.h"
#include "page/session_picker.h"
#include "page/terminal_page.h"
#include "qt_test_util.h"
#include "sidebar_test_util.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/badge.h"

namespace ternova::host {
namespace {

using namespace std::chrono_literals;
using testing_util::waitUntil;

/// Generous: a busy machine under the sanitizers is slow, and no step waits longer than it must.
constexpr auto kDeadline = 60s;

/// A step that did not happen.
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void report(const std::string& key, const std::string& value) {
  std::printf("%s %s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

void require(bool done, const std::string& what, TerminalView* terminal = nullptr) {
  if (done) return;
  std::string text = what;
  if (terminal != nullptr) {
    text += "; the terminal shows: " + terminal->screenText().simplified().toStdString();
  }
  throw StepFailed(text);
}

QStringList screenLines(TerminalView* terminal) {
  return terminal->screenText().split(QLatin1Char('\n'));
}

bool showsLine(TerminalView* terminal, const QString& line) {
  return screenLines(terminal).contains(line);
}

/// The last row of the terminal that matches `pattern` as a whole, its first group.
std::optional<QString> lastMatch(TerminalView* terminal, const QRegularExpression& pattern) {
  std::optional<QString> found;
  for (const QString& line : screenLines(terminal)) {
    const QRegularExpressionMatch match = pattern.match(line.trimmed());
    if (match.hasMatch()) found = match.captured(1);
  }
  return found;
}

void typeCommand(TerminalView* terminal, const QString& command) {
  QWidget* input = terminal->inputWidget();
  input->setFocus();
  QTest::keyClicks(input, command);
  QTest::keyClick(input, Qt::Key_Return);
}

void save(const QImage& image, const QString& path) {
  require(image.save(path), "cannot save " + path.toStdString());
}

/// Clicks the open button of the local profile's row.
void clickOpen(ProfileSidebar& hosts, const QString& profile) {
  require(waitUntil([&] { return hosts.isSettled() && hosts.localProfileRow(profile).isValid(); }, kDeadline),
          "no row for the local profile " + profile.toStdString());
  require(testing_util::clickRowButton(hosts, hosts.localProfileRow(profile),
                                       QStringLiteral("openLocalProfileButton")),
          "the profile's row has no open button");
}

/// The page's newest tab once it has `status`, after `tabsBefore` tabs.
std::shared_ptr<ConsoleTab> newTabWithStatus(TernovaTerminalPage& page, std::size_t tabsBefore,
                                             const QString& status) {
  const bool appeared = waitUntil(
      [&] { return page.tabs().size() > tabsBefore && page.tabs().back()->status == status; }, kDeadline);
  require(appeared, "no new tab became \"" + status.toStdString() + "\"; the console shows: " +
                        page.debugTerminal()->screenText().simplified().toStdString());
  std::shared_ptr<ConsoleTab> tab = page.tabs().back();
  require(tab->terminal != nullptr && tab->localSessionName.has_value(), "the new tab is no local session");
  report("status", status.toStdString());
  return tab;
}

void openProfile(TernovaTerminalPage& page, ProfileSidebar& hosts, const QString& profile) {
  const std::size_t tabsBefore = page.tabs().size();
  clickOpen(hosts, profile);
  std::shared_ptr<ConsoleTab> tab = newTabWithStatus(page, tabsBefore, QStringLiteral("Running"));
  report("session", *tab->localSessionName);
  typeCommand(tab->terminal, QStringLiteral("echo $$; echo mark-1"));
  require(waitUntil([&] { return showsLine(tab->terminal, QStringLiteral("mark-1")); }, kDeadline),
          "mark-1 was not shown", tab->terminal);
  const std::optional<QString> pid = lastMatch(tab->terminal, QRegularExpression(QStringLiteral("^(\\d+)$")));
  require(pid.has_value(), "the shell's pid was not shown", tab->terminal);
  report("pid", pid->toStdString());
  report("shown", "mark-1");
}

void pickSession(MainHostWindow& window, TernovaTerminalPage& page, ProfileSidebar& hosts,
                 const QString& profile, const std::string& session, const QString& screenshots) {
  const std::size_t tabsBefore = page.tabs().size();
  clickOpen(hosts, profile);
  SessionPickerDialog* picker = nullptr;
  require(waitUntil(
              [&] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                  auto* dialog = qobject_cast<SessionPickerDialog*>(widget);
                  if (dialog != nullptr && dialog->isVisible()) picker = dialog;
                }
                return picker != nullptr;
              },
              kDeadline),
          "the session picker was not shown");
  QWidget* row = picker->rowFor(session);
  require(row != nullptr, "the picker has no row for " + session);
  require(QTest::qWaitForWindowExposed(picker, 60000), "the session picker was never exposed");
  const QImage pickerImage = picker->grab().toImage();
  report("picker-background", pickerImage.pixelColor(1, 1).name().toStdString());
  if (!screenshots.isEmpty())
    save(pickerImage, screenshots + QStringLiteral("/e2e_local_session_picker.png"));
  QStringList badges;
  for (Badge* badge : row->findChildren<Badge*>()) badges << badge->text();
  report("badges", badges.join(QLatin1Char(',')).toStdString());
  QTest::mouseClick(row, Qt::LeftButton);

  std::shared_ptr<ConsoleTab> tab = newTabWithStatus(page, tabsBefore, QStringLiteral("Re-attached"));
  require(tab->localSessionName == session, "the tab is on session " + *tab->localSessionName);
  require(waitUntil([&] { return showsLine(tab->terminal, QStringLiteral("mark-1")); }, kDeadline),
          "mark-1 was not replayed", tab->terminal);
  report("replayed", "mark-1");
  typeCommand(tab->terminal, QStringLiteral("echo $$-again"));
  std::optional<QString> pid;
  require(waitUntil(
              [&] {
                pid = lastMatch(tab->terminal, QRegularExpression(QStringLiteral("^(\\d+)-again$")));
                return pid.has_value();
              },
              kDeadline),
          "the shell's pid was not shown", tab->terminal);
  report("pid", pid->toStdString());
  if (!screenshots.isEmpty()) {
    // The emulator has the text at once; its display redraws on a short timer of its own.
    const QImage before = tab->terminal->grab().toImage();
    waitUntil([&] { return tab->terminal->grab().toImage() != before; }, 5s);
    save(window.grab().toImage(), screenshots + QStringLiteral("/e2e_local_reattached_tab.png"));
  }
}

int run(int argc, char** argv) {
  QApplication application(argc, argv);
  const QStringList arguments = QApplication::arguments();
  const QString mode = arguments.value(1);
  if ((mode != QStringLiteral("open") || arguments.size() != 3) &&
      (mode != QStringLiteral("pick") || arguments.size() < 4 || arguments.size() > 5)) {
    std::fprintf(stderr,
                 "usage: local_session_driver open <profile> | pick <profile> <session> [<directory>]\n");
    return 64;
  }

  // As the program starts.
  AppDelegate delegate(application);
  TernovaApp app;
  MainHostWindow window;
  window.setGeometry(MainHostWindow::placeOnScreens(
      std::nullopt, {QGuiApplication::primaryScreen()->availableGeometry()}, MainHostWindow::kDefaultSize));
  window.attachApp(app);
  window.show();

  QTimer::singleShot(0, &window, [&] {
    try {
      require(QTest::qWaitForWindowExposed(&window, 60000), "the window was never shown");
      TernovaTerminalPage* page = app.page();
      require(page != nullptr, "the app has no page");
      auto* hosts = page->findChild<ProfileSidebar*>();
      require(hosts != nullptr, "the page has no list of saved hosts");
      if (mode == QStringLiteral("open")) {
        openProfile(*page, *hosts, arguments[2]);
      } else {
        pickSession(window, *page, *hosts, arguments[2], arguments[3].toStdString(), arguments.value(4));
      }
      report("ready", "close the window");
    } catch (const std::exception& e) {
      report("error", e.what());
      QCoreApplication::exit(2);
    }
  });
  return application.exec();
}

}  // namespace
}  // namespace ternova::host

int main(int argc, char** argv) {
  return ternova::host::run(argc, argv);
}
