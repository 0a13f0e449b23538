// The page's file-manager and editor tabs, each figure against a reference
// measured in the same run:
//   - F4 on a 5 MiB file on the remote pane of a file-manager tab (on a local
//     sshd) until the editor tab is active, editable and painted (painting
//     highlights the lines shown), against `scp` of the same file followed by
//     the same editor view opening the local copy and painting it in a window
//     of the same size that is already on screen;
//   - 40 editor tabs on 1 MiB files: the time from selecting a tab until the
//     page has painted it; the heap each tab holds against one lone editor view
//     on the same file; closing all of them (clean).
//
// Needs root (sshd with the test account) and an X server: without DISPLAY it
// runs itself again under `xvfb-run -a`.
//   TERNOVA_BENCH_ROUNDS (5)  F4 rounds per side (the median counts)
//   TERNOVA_BENCH_TABS (40)   editor tabs
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/dialog_service.h"
#include "config/credential_store.h"
#include "editor/code_editor.h"
#include "editor/file_editor_session.h"
#include "editor/file_editor_view.h"
#include "file_manager/orthodox_file_manager_view.h"
#include "fs/local_file_system_backend.h"
#include "goal.h"
#include "keys/keys.h"
#include "page/console_tab.h"
#include "page/terminal_page.h"
#include "qt_bench_support.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "ternova_app.h"

namespace {

using trel::bench::ensureDisplay;
using trel::bench::median;
using trel::bench::pumpUntil;
using trel::bench::runOnUi;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using trel::testing::SshdOptions;
using trel::testing::SshdServer;
using trel::testing::TempDir;
using trel::testing::testAccount;

long envNumber(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtol(value, nullptr, 10);
}

void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

/// A key pressed and released on `widget`, as the keyboard gives it.
void pressKey(QWidget* widget, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &release);
}

bool exposed(QWidget* widget) {
  return widget->windowHandle() != nullptr && widget->windowHandle()->isExposed();
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

/// Heap bytes in use (small blocks and mapped ones).
double heapBytes() {
  malloc_trim(0);
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

/// Source-like text: lines of code with keywords, strings and numbers (fixed seed).
void writeCode(const fs::path& file, std::size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::size_t written = 0;
  for (int line = 0;; ++line) {
    std::string text = "int value_" + std::to_string(line) + " = compute(\"item " +
                       std::to_string(random() % 100000) + "\", " + std::to_string(random() % 997) +
                       "); // step " + std::to_string(line) + "\n";
    // At most `bytes`: a file of the editor's whole read limit is still read whole.
    if (written + text.size() > bytes) break;
    out << text;
    written += text.size();
  }
}

/// Runs a program to its end; false unless it exits 0.
bool runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// A session of a local file, as the file manager makes one.
std::shared_ptr<ternova::FileEditorSession> localSession(asio::any_io_executor executor,
                                                         const fs::path& path) {
  auto backend = std::make_shared<trel::LocalFileSystemBackend>();
  auto read = [backend, path = path.string()]() -> asio::awaitable<std::pair<trel::FsEntry, trel::Bytes>> {
    std::optional<trel::FsEntry> entry = co_await backend->stat(path);
    trel::Bytes bytes = co_await backend->readFile(path);
    co_return std::make_pair(*entry, std::move(bytes));
  };
  auto [entry, bytes] = runOnUi(executor, read());
  return ternova::FileEditorSession::fromBytes(backend, std::move(bytes), std::move(entry), false,
                                               std::nullopt, false);
}

/// A shown window the size of an editor tab's body, for one editor view at a time.
struct LoneEditor {
  std::unique_ptr<QWidget> window;
  std::shared_ptr<ternova::FileEditorSession> session;
  ternova::FileEditorView* view = nullptr;
};

LoneEditor showLoneWindow(QSize size) {
  LoneEditor lone;
  lone.window = std::make_unique<QWidget>();
  lone.window->resize(size);
  auto* layout = new QVBoxLayout(lone.window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  lone.window->show();
  require(pumpUntil([&] { return exposed(lone.window.get()); }), "the lone editor was not shown");
  return lone;
}

/// Opens `path` in the window's editor view and paints it.
void openInLoneWindow(ternova::TernovaApp& app, LoneEditor& lone, const fs::path& path) {
  lone.session = localSession(app.uiExecutor(), path);
  lone.view =
      new ternova::FileEditorView(*lone.session, app.uiExecutor(), app.dialogs(), {}, {}, lone.window.get());
  lone.window->layout()->addWidget(lone.view);
  lone.view->show();
  lone.window->repaint();
}

void closeLoneView(LoneEditor& lone) {
  delete lone.view;
  lone.view = nullptr;
  if (lone.session) lone.session->dispose();
  lone.session.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

int runBench(int argc, char** argv) {
  const int rounds = static_cast<int>(envNumber("TERNOVA_BENCH_ROUNDS", 5));
  const int tabCount = static_cast<int>(envNumber("TERNOVA_BENCH_TABS", 40));

  QApplication application(argc, argv);
  ternova::TernovaApp app;
  const asio::any_io_executor executor = app.uiExecutor();
  app.setDialogService(std::make_unique<ternova::ScriptedDialogService>());

  TempDir dir("ternova-tabs-bench");
  chmod(dir.path().c_str(), 0755);
  const fs::path trelDir = dir / "trel";
  fs::create_directories(trelDir);
  const trel::Ed25519KeyPair key = trel::Ed25519KeyPair::generate("tabs-bench");
  trel::testing::writeFile(trelDir / "id_ed25519", key.toOpenSSHPrivateKey(), 0600);
  SshdOptions options;
  options.hostKeys = {trel::testing::testHostKeys().ed25519};
  options.authorizedKeys = key.publicKey()->toOpenSSHPublicKey("tabs-bench");
  SshdServer server(options);
  trel::testing::writeFile(trelDir / "config",
                           "Host bench\n    HostName 127.0.0.1\n    Port " + std::to_string(server.port()) +
                               "\n    User " + testAccount().user +
                               "\n    StrictHostKeyChecking accept-new\n",
                           0600);

  // The remote file (read through sshd from this directory) and the local ones.
  const fs::path remoteDir = dir / "remote";
  fs::create_directories(remoteDir);
  chmod(remoteDir.c_str(), 0755);
  const fs::path bigFile = remoteDir / "big.cpp";
  writeCode(bigFile, 5u << 20, 1);
  chmod(bigFile.c_str(), 0644);
  const fs::path localDir = dir / "local";
  fs::create_directories(localDir);
  std::vector<fs::path> tabFiles;
  for (int i = 0; i < tabCount; ++i) {
    tabFiles.push_back(localDir / ("file" + std::to_string(i) + ".cpp"));
    writeCode(tabFiles.back(), 1u << 20, static_cast<unsigned>(i + 2));
  }

  ternova::PageSettings settings;
  settings.trelDirectory = trelDir;
  settings.ternovaDirectory = (dir / "ternova").string();
  settings.executableDir = dir / "exe";
  settings.ternovaVare = std::string("/nonexistent/trel-vare");
  settings.credentialStore = std::make_shared<trel::InMemoryCredentialStore>();
  app.setPageSettings(std::move(settings));
  std::unique_ptr<ternova::TernovaTerminalPage> page(
      static_cast<ternova::TernovaTerminalPage*>(app.createRootView()));
  page->resize(1600, 1000);
  page->show();
  require(pumpUntil([&] { return exposed(page.get()); }), "the page was not shown");
  require(pumpUntil([&] { return page->hostAliases().size() == 1; }), "the config was not loaded");

  // The file manager: the right pane on the host, in the file's directory.
  ternova::FileManagerProfile profile{
      "bench", ternova::FileManagerPaneConfig{ternova::FileManagerPaneType::kLocal, "", localDir.string()},
      ternova::FileManagerPaneConfig{ternova::FileManagerPaneType::kSsh, "bench", remoteDir.string()}};
  runOnUi(executor, page->openFileManager(profile));
  auto managerTab = page->tabs().back();
  require(managerTab->status == "Ready", "the file manager did not open");
  ternova::OrthodoxFileManagerView* view = nullptr;
  require(pumpUntil([&] {
            view = page->findChild<ternova::OrthodoxFileManagerView*>();
            return view != nullptr && !view->leftPane().loading && !view->rightPane().loading;
          }),
          "the panes did not load");
  const QSize bodySize = page->tabBodies()->size();

  // F4 against scp + the same view on the local copy, alternating.
  std::vector<double> f4Ms, refMs;
  const fs::path copy = dir / "copy.cpp";
  // The reference's window is up before its clock starts, as the page is.
  LoneEditor lone = showLoneWindow(bodySize);
  for (int round = 0; round < rounds; ++round) {
    page->selectTab(managerTab);
    if (view->activeIndex() != 1) pressKey(view, Qt::Key_Tab);
    auto& pane = view->activePane();
    const auto& entries = pane.visibleEntries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].name == "big.cpp") pane.cursor = static_cast<int>(i);
    }
    const std::size_t tabsBefore = page->tabs().size();
    auto start = Clock::now();
    pressKey(view, Qt::Key_F4);
    require(pumpUntil([&] {
              if (page->tabs().size() <= tabsBefore) return false;
              auto tab = page->activeTab();
              if (tab->type != ternova::ConsoleTabType::fileEditor || tab->fileEditorSession->readOnly())
                return false;
              auto* editor = page->tabBodies()->currentWidget()->findChild<ternova::FileEditorView*>();
              return editor != nullptr && editor->isVisible();
            }),
            "F4 gave no editable tab");
    page->tabBodies()->currentWidget()->repaint();
    f4Ms.push_back(msSince(start));
    runOnUi(executor, page->closeTab(static_cast<int>(page->tabs().size()) - 1));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    fs::remove(copy);
    start = Clock::now();
    require(runProgram({"scp", "-q", "-O", "-i", (trelDir / "id_ed25519").string(), "-P",
                        std::to_string(server.port()), "-o", "StrictHostKeyChecking=no", "-o",
                        "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                        testAccount().user + "@127.0.0.1:" + bigFile.string(), copy.string()}),
            "scp failed");
    openInLoneWindow(app, lone, copy);
    refMs.push_back(msSince(start));
    closeLoneView(lone);
  }
  const double f4 = median(f4Ms);
  const double ref = median(refMs);
  std::printf("F4 on a 5 MiB remote file to an editable painted tab: %.1f ms (median of %d)\n", f4, rounds);
  std::printf("scp + the editor view on the local copy:              %.1f ms\n", ref);
  std::printf("ratio: %.2fx\n", f4 / ref);

  // One lone editor view on a 1 MiB file: the heap it holds.
  const double heapBeforeLone = heapBytes();
  openInLoneWindow(app, lone, tabFiles[0]);
  const double loneBytes = heapBytes() - heapBeforeLone;
  closeLoneView(lone);
  lone.window.reset();

  // 40 editor tabs.
  const double heapBeforeTabs = heapBytes();
  std::vector<std::shared_ptr<ternova::ConsoleTab>> editorTabs;
  for (const fs::path& file : tabFiles) {
    page->openFileEditorTab({}, localSession(executor, file));
    editorTabs.push_back(page->tabs().back());
    page->tabBodies()->currentWidget()->repaint();
  }
  QCoreApplication::processEvents();
  const double perTabBytes = (heapBytes() - heapBeforeTabs) / tabCount;
  std::printf("heap per editor tab: %.0f KiB; one lone editor view: %.0f KiB; ratio %.2fx\n",
              perTabBytes / 1024, loneBytes / 1024, perTabBytes / loneBytes);

  std::vector<double> switchMs;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < editorTabs.size(); ++i) {
      const auto& tab = editorTabs[(i * 7 + static_cast<std::size_t>(pass)) % editorTabs.size()];
      if (page->activeTab() == tab) continue;
      const auto start = Clock::now();
      page->selectTab(tab);
      page->repaint();
      switchMs.push_back(msSince(start));
      QCoreApplication::processEvents();
    }
  }
  const double switchMedian = median(switchMs);
  const double switchP95 = percentile(switchMs, 0.95);
  std::printf("switching to a painted editor tab: median %.1f ms, 95th percentile %.1f ms, slowest %.1f ms\n",
              switchMedian, switchP95, percentile(switchMs, 1.0));

  const auto closeStart = Clock::now();
  while (page->tabs().back()->type == ternova::ConsoleTabType::fileEditor)
    runOnUi(executor, page->closeTab(static_cast<int>(page->tabs().size()) - 1));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const double closeMs = msSince(closeStart);
  std::printf("closing %d clean editor tabs: %.1f ms\n", tabCount, closeMs);

  runOnUi(executor, page->closeTab(static_cast<int>(page->tabs().size()) - 1));
  page.reset();
  app.finishBackgroundTasks();
  QCoreApplication::sendPostedEvents();

  std::fflush(stdout);
  trel::bench::printGoal("F4 on a 5 MiB remote file at most 1.2x scp plus the editor view", f4 / ref <= 1.2,
                         trel::bench::figure(f4 / ref, "x"));
  trel::bench::printGoal("switching among 40 editor tabs to painted at most 30 ms (95th percentile)",
                         switchP95 <= 30, trel::bench::figure(switchP95, " ms"));
  trel::bench::printGoal("heap per editor tab at most 1.5x one lone editor view",
                         perTabBytes <= 1.5 * loneBytes, trel::bench::figure(perTabBytes / loneBytes, "x"));
  trel::bench::printGoal("closing 40 clean editor tabs at most 1 s", closeMs <= 1000,
                         trel::bench::figure(closeMs, " ms"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ensureDisplay(argc, argv);
  try {
    return runBench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tabs_bench: %s\n", e.what());
    return 1;
  }
}
