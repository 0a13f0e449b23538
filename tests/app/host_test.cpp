// The host under a real X server (xvfb-run): the window, its title and
// geometry, the file-dialog channel, and the program's exit when its window
// is closed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app_delegate.h"
#include "bridge/file_dialogs.h"
#include "editor/editor_document.h"
#include "main_host_window.h"
#include "page/console_tab.h"
#include "qt_test_util.h"
#include "ternova_app.h"
#include "widgets/unsaved_changes_dialog.h"
#include "x11_support.h"

namespace ternova::host {
namespace {

using namespace std::chrono_literals;
using testing_util::runCoroutine;
using testing_util::waitUntil;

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
  const QRect before = window.geometry();
  window.attachApp(app);
  testing_util::pump(300ms);
  EXPECT_EQ(window.geometry(), before);
  EXPECT_EQ(window.windowTitle(), "Ternova");
  EXPECT_EQ(window.centralWidget(), app.rootView());
  EXPECT_TRUE(app.channels().hasHandler(file_dialog_channel::kName));

  // A picture of the window for people to look at.
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  EXPECT_TRUE(window.grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/host_window.png")));
}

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
  QFile(file).open(QIODevice::WriteOnly);

  // Scripted answers, as tests of the app use them.
  auto scripted = std::make_unique<ScriptedDialogService>();
  auto* script = scripted.get();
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
  std::optional<std::optional<QString>> chosen;
  asio::co_spawn(app.uiExecutor(), dialogs.getDirectoryPath(dir.path()),
                 [&](std::exception_ptr, std::optional<QString> path) { chosen = path; });
  QFileDialog* open = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    open = window.findChild<QFileDialog*>();
    return open != nullptr && open->isVisible();
  }));
  EXPECT_FALSE(chosen.has_value());
  open->reject();
  ASSERT_TRUE(waitUntil([&] { return chosen.has_value(); }));
  EXPECT_EQ(*chosen, std::nullopt);
}

/// An editor document with unsaved changes.
class UnsavedDocument : public EditorDocument {
 public:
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
  EXPECT_FALSE(window.close());
  ASSERT_TRUE(waitUntil([&] { return script->askedTitles().size() == 1; }));
  EXPECT_EQ(script->askedTitles()[0], "Save changes to todo.txt?");
  testing_util::pump(100ms);
  EXPECT_TRUE(window.isVisible());

  // Don't Save: it closes.
  script->enqueue([](QDialog&) { return UnsavedChangesDialog::kDiscard; });
  EXPECT_FALSE(window.close());
  EXPECT_TRUE(waitUntil([&] { return !window.isVisible(); }));
  EXPECT_EQ(script->askedTitles().size(), 2u);
  QApplication::setQuitOnLastWindowClosed(true);
}

// ---- the program as a child process ----

TEST(HostProgramTest, WindowIsTitledTernovaAndClosingItExitsWithZero) {
  x11::Connection display;
  ASSERT_TRUE(display.isOpen()) << "no X display; run under xvfb-run";
  QTemporaryDir home;
  QProcess program;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("HOME", home.path());
  environment.remove("QT_QPA_PLATFORM");
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(QStringLiteral(TERNOVA_HOST_PROGRAM), QStringList());
  ASSERT_TRUE(program.waitForStarted(10000));

  unsigned long window = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        window = display.findWindow("Ternova");
        return window != 0;
      },
      60s));

  // The initial size and place survive placing the app's view: 1280 x 800,
  // centred on the 1600 x 1200 screen.
  x11::WindowGeometry geometry = display.geometry(window);
  EXPECT_EQ(geometry.width, 1280);
  EXPECT_EQ(geometry.height, 800);
  EXPECT_EQ(geometry.x, (1600 - 1280) / 2);
  EXPECT_EQ(geometry.y, (1200 - 800) / 2);

  // Close it the way a window manager does.
  display.requestClose(window);

  ASSERT_TRUE(program.waitForFinished(60000)) << "the program kept running after its window closed";
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
}  // namespace ternova::host
