// The host under a real X server (xvfb-run): the window, its title and
// geometry, the file-dialog channel, and the program's exit when its window
// is closed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <ostream>

#include "app_delegate.h"
#include "bridge/file_dialogs.h"
#include "editor/editor_document.h"
#include "main_host_window.h"
#include "page/console_tab.h"
#include "qt_test_util.h"
#include "ternova_app.h"
#include "widgets/unsaved_changes_dialog.h"
#include "x11_support.h"

/// GoogleTest prints a rectangle in failure messages as "x,y wxh".
inline void PrintTo(const QRect& r, std::ostream* out) {
  *out << r.x() << ',' << r.y() << ' ' << r.width() << 'x' << r.height();
}

namespace ternova::host {
namespace {

using namespace std::chrono_literals;
using testing_util::runCoroutine;
using testing_util::waitUntil;

// The flag is cleared first because Qt's own default is true: without that step the first check
// would pass even if constructing the delegate did nothing. It stays true for the tests that
// follow.
TEST(HostTest, DelegateQuitsWhenTheLastWindowCloses) {
  QApplication::setQuitOnLastWindowClosed(false);
  AppDelegate delegate(*qApp);
  EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
  EXPECT_TRUE(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
}

TEST(HostTest, AttachingTheAppKeepsTheGeometryAndTitlesTheWindow) {
  TernovaApp app;
  MainHostWindow window;
  const QRect frame(120, 90, 1000, 640);
  window.setGeometry(frame);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  testing_util::pump(100ms);
  // The geometry is read back here instead of being compared with `frame`, since the window system
  // may place a shown window elsewhere. What is tested is that attachApp() changes nothing,
  // wherever the window ended up.
  const QRect before = window.geometry();
  window.attachApp(app);
  // A layout pass triggered by the new central widget can resize the window some time after
  // attachApp() returns, so the events run for a while before the comparison.
  testing_util::pump(300ms);
  EXPECT_EQ(window.geometry(), before);
  EXPECT_EQ(window.windowTitle(), "Ternova");
  EXPECT_EQ(window.centralWidget(), app.rootView());
  EXPECT_TRUE(app.channels().hasHandler(file_dialog_channel::kName));

  // A picture of the window for people to look at.
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  EXPECT_TRUE(window.grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/host_window.png")));
}

// The reverse order of the test above: the view goes in while the window is still hidden, so the
// requested frame itself must survive both the attaching and the first showing.
TEST(HostTest, AttachingBeforeShowingKeepsTheGeometryToo) {
  TernovaApp app;
  MainHostWindow window;
  const QRect frame(40, 30, 700, 420);
  window.setGeometry(frame);
  window.attachApp(app);
  EXPECT_EQ(window.geometry(), frame);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  testing_util::pump(200ms);
  EXPECT_EQ(window.geometry(), frame);
}

TEST(HostTest, FileDialogChannelUsesTheDialogServiceAndQtDialogs) {
  TernovaApp app;
  MainHostWindow window;
  window.setGeometry(50, 50, 800, 500);
  window.attachApp(app);
  window.show();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QString file = dir.filePath("id_ed25519");
  // The dialog is in ExistingFile mode, so the file it selects must be there. The temporary QFile
  // closes at the end of the statement and leaves an empty file behind.
  QFile(file).open(QIODevice::WriteOnly);

  // Scripted answers, as tests of the app use them.
  auto scripted = std::make_unique<ScriptedDialogService>();
  // The raw pointer is taken before the service moves into the app. It is good only while the app
  // holds this service, so it is not used after setDialogService() installs the next one.
  auto* script = scripted.get();
  // Answers are used in the order they are queued: this one serves openFile(), the next one
  // getDirectoryPath(). The cast to a reference throws if another kind of dialog is asked, so a
  // wrong dialog cannot pass unnoticed.
  script->enqueue([&](QDialog& d) {
    auto& dialog = dynamic_cast<QFileDialog&>(d);
    EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog.directory().absolutePath(), QDir(dir.path()).absolutePath());
    dialog.selectFile(file);
    return int(QDialog::Accepted);
  });
  script->enqueue([&](QDialog& d) {
    auto& dialog = dynamic_cast<QFileDialog&>(d);
    EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
    return int(QDialog::Rejected);
  });
  app.setDialogService(std::move(scripted));
  FileDialogs dialogs(app.channels());
  EXPECT_EQ(runCoroutine(app.uiExecutor(), dialogs.openFile(dir.path())), file);
  EXPECT_EQ(runCoroutine(app.uiExecutor(), dialogs.getDirectoryPath()), std::nullopt);

  // The real service opens a Qt file dialog without blocking the event loop.
  app.setDialogService(std::make_unique<QtDialogService>());
  // Two levels of optional keep two facts apart: the outer one says whether the coroutine has
  // finished, the inner one holds its answer. A rejected dialog therefore gives a filled outer
  // value with nullopt inside, while a dialog still open leaves the outer one empty.
  std::optional<std::optional<QString>> chosen;
  // The completion handler writes to `chosen` by reference, and the coroutine uses `dialogs`, so
  // the test waits for the answer below before either goes out of scope.
  asio::co_spawn(app.uiExecutor(), dialogs.getDirectoryPath(dir.path()),
                 [&](std::exception_ptr, std::optional<QString> path) { chosen = path; });
  QFileDialog* open = nullptr;
  // Looking the dialog up among the window's children also checks its parent: a dialog without
  // that window above it would not be found, and the wait would time out.
  ASSERT_TRUE(waitUntil([&] {
    open = window.findChild<QFileDialog*>();
    return open != nullptr && open->isVisible();
  }));
  // The dialog is visible and the test is running its own code, yet no answer has arrived. This is
  // what shows that the service did not block.
  EXPECT_FALSE(chosen.has_value());
  open->reject();
  ASSERT_TRUE(waitUntil([&] { return chosen.has_value(); }));
  EXPECT_EQ(*chosen, std::nullopt);
}

/// An editor document with unsaved changes.
class UnsavedDocument : public EditorDocument {
 public:
  // The document stays dirty even after save(), so each attempt to close the window has to ask
  // again.
  bool isDirty() const override { return true; }
  bool isBinary() const override { return false; }
  bool readOnly() const override { return false; }
  std::optional<std::string> sshAlias() const override { return std::nullopt; }
  QString fileName() const override { return QStringLiteral("todo.txt"); }
  asio::awaitable<void> save() override { co_return; }
  void dispose() override {}
};

TEST(HostTest, ClosingTheWindowWithUnsavedEditorChangesAsksFirst) {
  // The window's closing is what is tested here, not the application's end.
  QApplication::setQuitOnLastWindowClosed(false);
  TernovaApp app;
  MainHostWindow window;
  window.setGeometry(60, 60, 900, 560);
  window.attachApp(app);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto scripted = std::make_unique<ScriptedDialogService>();
  auto* script = scripted.get();
  app.setDialogService(std::move(scripted));
  ConsoleTabOptions options;
  options.fileEditorSession = std::make_shared<UnsavedDocument>();
  app.page()->addTab(std::make_shared<ConsoleTab>(editorTabId(), "Modified", new TerminalView, "todo.txt",
                                                  ConsoleTabType::fileEditor, std::move(options)));

  // Cancel: the window stays.
  script->enqueue([](QDialog&) { return int(QDialog::Rejected); });
  // close() returns false because the question is answered asynchronously: the close event is
  // refused at once, and the window closes itself later if the answer allows it. The same holds
  // for Don't Save below, which is why that call expects false too.
  EXPECT_FALSE(window.close());
  ASSERT_TRUE(waitUntil([&] { return script->askedTitles().size() == 1; }));
  EXPECT_EQ(script->askedTitles()[0], "Save changes to todo.txt?");
  // The answer has been given by now, but a wrong close would follow only after more events, so
  // they get time to run before visibility is checked.
  testing_util::pump(100ms);
  EXPECT_TRUE(window.isVisible());

  // Don't Save: it closes.
  script->enqueue([](QDialog&) { return UnsavedChangesDialog::kDiscard; });
  EXPECT_FALSE(window.close());
  EXPECT_TRUE(waitUntil([&] { return !window.isVisible(); }));
  // Two questions for two attempts: the close that follows Don't Save must go through without
  // asking a third time.
  EXPECT_EQ(script->askedTitles().size(), 2u);
  // The flag belongs to the whole process, so it is put back for the tests that run after this
  // one.
  QApplication::setQuitOnLastWindowClosed(true);
}

TEST(HostTest, PlacementKeepsASavedWindowOnAScreen) {
  const QSize fallback(1280, 800);
  const QList<QRect> one{QRect(0, 0, 1600, 1200)};
  const QList<QRect> two{QRect(0, 0, 1600, 1200), QRect(1600, 100, 1024, 768)};
  struct Case {
    const char* what;
    std::optional<QRect> saved;
    QList<QRect> screens;
    QRect expected;
  };
  // Centring halves the space left over: (1600 - 1280) / 2 = 160 and (1200 - 800) / 2 = 200. A
  // window too far right moves by its overhang: 1200 + 900 = 2100 passes 1600, so x becomes 1600 -
  // 900 = 700. In the "mostly on the second screen" case, 100 of the 1000 columns lie on the first
  // screen and 900 on the second, so the second one is chosen and the corner moves to its origin,
  // 1600,100.
  const Case cases[] = {
      {"nothing kept: default size centred", std::nullopt, one, QRect(160, 200, 1280, 800)},
      {"kept and on screen: unchanged", QRect(100, 50, 900, 600), one, QRect(100, 50, 900, 600)},
      {"partly off the right edge: pulled in", QRect(1200, 300, 900, 600), one, QRect(700, 300, 900, 600)},
      {"partly above the top: pulled down", QRect(30, -200, 900, 600), one, QRect(30, 0, 900, 600)},
      {"larger than the screen: shrunk", QRect(-50, -50, 2000, 1500), one, QRect(0, 0, 1600, 1200)},
      {"off every screen: default centred", QRect(5000, 4000, 900, 600), one, QRect(160, 200, 1280, 800)},
      {"left of every screen: default centred", QRect(-3000, 100, 900, 600), one, QRect(160, 200, 1280, 800)},
      {"on the second screen: stays there", QRect(1700, 200, 800, 500), two, QRect(1700, 200, 800, 500)},
      {"mostly on the second screen: fitted to it", QRect(1500, 50, 1000, 600), two,
       QRect(1600, 100, 1000, 600)},
      {"a screen gone: default on the first", QRect(1700, 200, 800, 500), one, QRect(160, 200, 1280, 800)},
      {"no size kept: default centred", QRect(100, 100, 0, 0), one, QRect(160, 200, 1280, 800)},
      {"default larger than the screen: shrunk", std::nullopt, QList<QRect>{QRect(0, 0, 1024, 600)},
       QRect(0, 0, 1024, 600)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MainHostWindow::placeOnScreens(c.saved, c.screens, fallback), c.expected) << c.what;
  }
}

TEST(HostTest, WindowOpensWhereItWasClosedAndOnScreen) {
  QApplication::setQuitOnLastWindowClosed(false);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath("window.ini");
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // The expected size is taken from the real screen, the smaller value in each dimension, so the
  // test also holds on a display smaller than the default window.
  const QSize size = MainHostWindow::kDefaultSize.boundedTo(screen.size());
  const QRect centred(screen.x() + (screen.width() - size.width()) / 2,
                      screen.y() + (screen.height() - size.height()) / 2, size.width(), size.height());
  {
    // First start: nothing kept.
    TernovaApp app;
    MainHostWindow window;
    // The placement is applied by this call, before any showing. Each block destroys its app and
    // window at its end, so the next start can learn the position from the file alone.
    window.keepPlacementIn(file);
    window.attachApp(app);
    EXPECT_EQ(window.geometry(), centred);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The user moves and resizes it, then closes it.
    const QRect moved(screen.x() + 70, screen.y() + 40, 900, 580);
    window.setGeometry(moved);
    ASSERT_TRUE(waitUntil([&] { return window.geometry() == moved; }));
    EXPECT_TRUE(window.close());
  }
  {
    // Next start: where it was.
    TernovaApp app;
    MainHostWindow window;
    window.keepPlacementIn(file);
    window.attachApp(app);
    EXPECT_EQ(window.geometry(), QRect(screen.x() + 70, screen.y() + 40, 900, 580));
  }
  {
    // Kept off every screen (a monitor since unplugged): back on screen.
    QSettings settings(file, QSettings::IniFormat);
    // The settings object goes out of scope right after this, which writes the value to the file
    // before the next window reads it.
    settings.setValue("window/geometry", QRect(screen.right() + 4000, screen.bottom() + 3000, 900, 580));
  }
  // No app is attached this time: restoring the placement does not depend on one.
  MainHostWindow window;
  window.keepPlacementIn(file);
  EXPECT_EQ(window.geometry(), centred);
  QApplication::setQuitOnLastWindowClosed(true);
}

// ---- the program as a child process ----

/// Starts the program for a user whose home is `home`.
void startProgram(QProcess& program, const QString& home) {
  // The child gets its own home, so it neither reads nor changes the settings of whoever runs the
  // tests. XDG_CONFIG_HOME would take precedence over HOME/.config, and an inherited
  // QT_QPA_PLATFORM such as offscreen would keep the window off the X display, so both are
  // removed.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("HOME", home);
  environment.remove("XDG_CONFIG_HOME");
  environment.remove("QT_QPA_PLATFORM");
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(QStringLiteral(TERNOVA_HOST_PROGRAM), QStringList());
  ASSERT_TRUE(program.waitForStarted(10000));
}

/// The program's window once it is on screen with `geometry`; 0 if it never is.
unsigned long windowWith(x11::Connection& display, const x11::WindowGeometry& expected) {
  unsigned long window = 0;
  auto same = [](const x11::WindowGeometry& a, const x11::WindowGeometry& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  bool found = waitUntil(
      [&] {
        window = display.findWindow("Ternova");
        return window != 0 && same(display.geometry(window), expected);
      },
      60s);
  return found ? window : 0;
}

/// Closes the program's window as a window manager does and waits for a clean exit.
void closeAndWait(x11::Connection& display, unsigned long window, QProcess& program) {
  display.requestClose(window);
  ASSERT_TRUE(program.waitForFinished(60000)) << "the program kept running after its window closed";
  // A crash also counts as finished, and the exit code means something only after a normal exit,
  // so the status is checked as well.
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
}

TEST(HostProgramTest, WindowIsTitledTernovaAndClosingItExitsWithZero) {
  x11::Connection display;
  ASSERT_TRUE(display.isOpen()) << "no X display; run under xvfb-run";
  QTemporaryDir home;
  QProcess program;
  startProgram(program, home.path());

  // The initial size and place survive placing the app's view: 1280 x 800,
  // centred on the 1600 x 1200 screen.
  unsigned long window = windowWith(display, {(1600 - 1280) / 2, (1200 - 800) / 2, 1280, 800});
  ASSERT_NE(window, 0u) << "no window titled Ternova at 1280 x 800 centred";

  closeAndWait(display, window, program);
}

TEST(HostProgramTest, ProgramKeepsItsWindowSizeAndPositionBetweenStarts) {
  x11::Connection display;
  ASSERT_TRUE(display.isOpen()) << "no X display; run under xvfb-run";
  QTemporaryDir home;
  const x11::WindowGeometry centred{(1600 - 1280) / 2, (1200 - 800) / 2, 1280, 800};
  const x11::WindowGeometry moved{90, 60, 1000, 700};
  {
    QProcess program;
    startProgram(program, home.path());
    unsigned long window = windowWith(display, centred);
    ASSERT_NE(window, 0u) << "the first start is not 1280 x 800 centred";
    display.moveResize(window, moved);
    // The program must have its new geometry before it is asked to close; otherwise it could be
    // closed while still at the old place, and the next start would look for the wrong one.
    ASSERT_NE(windowWith(display, moved), 0u);
    closeAndWait(display, window, program);
  }
  {
    QProcess program;
    startProgram(program, home.path());
    unsigned long window = windowWith(display, moved);
    ASSERT_NE(window, 0u) << "the window did not open where it was closed";
    closeAndWait(display, window, program);
  }
  {
    // Kept on a screen that is no longer there: centred at the default size.
    QSettings settings(home.filePath(".config/Ternova/window.ini"), QSettings::IniFormat);
    // This proves that the program keeps its placement under this very path and key. Without it, a
    // wrong path would just create an unread file, and the centred window below would prove
    // nothing.
    ASSERT_TRUE(settings.contains("window/geometry"));
    settings.setValue("window/geometry", QRect(4000, 3000, 1000, 700));
  }
  QProcess program;
  startProgram(program, home.path());
  unsigned long window = windowWith(display, centred);
  ASSERT_NE(window, 0u) << "a window kept off screen did not come back on screen";
  closeAndWait(display, window, program);
}

}  // namespace
}  // namespace ternova::host
