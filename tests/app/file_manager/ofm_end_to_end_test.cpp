// The two-pane file manager on a real X server as a new user meets it: the
// left pane on a local directory, the right one on a real sshd, real dialogs
// answered with keys and clicks. Every operation is checked on both sides for
// real: the local directory on disk, the remote one with `ls -la` on the host.
// Run by app.file_manager_under_xvfb; skipped on the offscreen platform.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/qt_test_util.h"
#include "app/ssh_login.h"
#include "bridge/dialog_service.h"
#include "client/ssh_client.h"
#include "file_manager/ofm_dialogs.h"
#include "file_manager/orthodox_file_manager_view.h"
#include "fs/local_file_system_backend.h"
#include "fs/ssh_file_system_backend.h"
#include "support/accept_any_host_key.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "ternova_app.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::runCoroutine;
using testing_util::waitUntil;

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Local entries by name: 'd' for a directory, '-' for anything else.
std::map<std::string, char> localListing(const fs::path& dir) {
  std::map<std::string, char> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names[entry.path().filename().string()] = entry.is_directory() ? 'd' : '-';
  return names;
}

std::vector<std::string> visibleNames(const OfmPaneState& pane) {
  std::vector<std::string> names;
  for (const trel::FsEntry& entry : pane.visibleEntries()) names.push_back(entry.name);
  return names;
}

QString screenshotPath(const char* name) {
  QDir().mkpath(QStringLiteral(TERNOVA_SCREENSHOT_DIR));
  return QStringLiteral(TERNOVA_SCREENSHOT_DIR "/") + QString::fromUtf8(name);
}

class OfmEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing_util::xServerMissing("app.file_manager_under_xvfb")) GTEST_SKIP() << *reason;
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    server_.emplace();
    remoteDir_ = server_->account().home / ("ofm-e2e-" + std::to_string(::getpid()));
    fs::remove_all(remoteDir_);
    put(remoteDir_ / "remote.log", "remote log\n");
    testing_util::giveToAccount(server_->account(), remoteDir_);
    client_ = testing_util::loginWithPassword(app_.uiExecutor(), *server_);
    remote_ = std::make_shared<trel::SshFileSystemBackend>(client_, "test-host");
  }

  void TearDown() override {
    window_.reset();
    app_.finishBackgroundTasks();
    if (client_) client_->close();
    if (!remoteDir_.empty()) fs::remove_all(remoteDir_);
  }

  /// The window: the view alone, both panes loaded, the view focused.
  void build() {
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(QStringLiteral("File manager"));
    window_->resize(1400, 800);
    auto* layout = new QVBoxLayout(window_.get());
    OfmViewConfig config;
    config.left = OfmPaneEndpoint{local_, std::nullopt, local_dir_.path().string()};
    config.right = OfmPaneEndpoint{remote_, std::string("test-host"), remoteDir_.string()};
    config.sshAliases = {"test-host"};
    config.resolveEndpoint =
        [this](std::optional<std::string> alias) -> asio::awaitable<std::optional<OfmPaneEndpoint>> {
      OfmPaneEndpoint endpoint;
      endpoint.backend = alias ? std::shared_ptr<trel::FileSystemBackend>(remote_)
                               : std::shared_ptr<trel::FileSystemBackend>(local_);
      endpoint.sshAlias = alias;
      co_return endpoint;
    };
    config.onLog = [this](const std::string& line) { log_.push_back(line); };
    view_ = new OrthodoxFileManagerView(std::move(config), app_.uiExecutor(), dialogs_, window_.get());
    layout->addWidget(view_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    // No window manager on the test's X server: the window asks for the input focus itself.
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    ASSERT_TRUE(waitUntil([this] { return settled(); }));
    ASSERT_EQ(view_->leftPane().path, local_dir_.path().string());
    ASSERT_EQ(view_->rightPane().path, remoteDir_.string());
    view_->setFocus();
    ASSERT_TRUE(waitUntil([this] { return QApplication::focusWidget() == view_; }));
  }

  bool settled() const {
    return !view_->leftPane().loading && !view_->rightPane().loading && !view_->busyMessage();
  }

  /// A key typed into the window. With no window manager on the test's X
  /// server nobody gives the focus back to the window when a dialog closes:
  /// the window takes it itself, as a window manager would give it.
  void key(int keyCode, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    if (QApplication::activeWindow() != window_.get()) {
      window_->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    }
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QTest::keyClick(focused, static_cast<Qt::Key>(keyCode), modifiers);
  }

  /// Walks the active pane's cursor to `name` with Home and Down.
  void cursorTo(const std::string& name) {
    key(Qt::Key_Home);
    OfmPaneState& pane = view_->activePane();
    const int rows = static_cast<int>(pane.visibleEntries().size());
    for (int i = 0; i < rows && pane.focusedEntry()->name != name; ++i) key(Qt::Key_Down);
    ASSERT_EQ(pane.focusedEntry()->name, name);
  }

  /// The shown dialog of type D, once it is on screen.
  template <typename D>
  D* shownDialog() {
    D* found = nullptr;
    const bool shown = waitUntil([&] {
      for (D* dialog : view_->findChildren<D*>()) {
        if (testing_util::settledOnScreen(*dialog)) found = dialog;
      }
      return found != nullptr;
    });
    EXPECT_TRUE(shown) << "no dialog came";
    return found;
  }

  /// Waits for the operation's closing log line and both panes' reloads.
  void waitFor(const std::string& logLine) {
    ASSERT_TRUE(waitUntil([&] {
      for (const std::string& line : log_) {
        if (line == logLine) return true;
      }
      return false;
    })) << "no \""
        << logLine << "\"; last line: " << (log_.empty() ? "" : log_.back());
    ASSERT_TRUE(waitUntil([this] { return settled(); }));
  }

  /// The remote directory's entries as the host's `ls -la` lists them: 'd'
  /// for a directory, '-' for a file.
  std::map<std::string, char> remoteListing(const fs::path& dir) {
    auto client = client_;
    const std::string command = "LC_ALL=C ls -la '" + dir.string() + "'";
    auto result =
        runCoroutine(app_.uiExecutor(), [client, command]() -> asio::awaitable<trel::SSHCommandResult> {
          co_return co_await client->execute(command);
        }());
    EXPECT_EQ(result.exitCode, 0) << result.stderrString();
    std::map<std::string, char> names;
    std::istringstream lines(trel::toText(result.output));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("total", 0) == 0 || line.empty()) continue;
      const std::string name = line.substr(line.rfind(' ') + 1);
      if (name != "." && name != "..") names[name] = line[0];
    }
    return names;
  }

  std::string catOverSsh(const fs::path& path) {
    auto client = client_;
    const std::string command = "cat '" + path.string() + "'";
    auto result =
        runCoroutine(app_.uiExecutor(), [client, command]() -> asio::awaitable<trel::SSHCommandResult> {
          co_return co_await client->execute(command);
        }());
    EXPECT_EQ(result.exitCode, 0) << result.stderrString();
    return trel::toText(result.output);
  }

  void clickHeader(int side, int section) {
    QHeaderView* header = view_->table(side)->horizontalHeader();
    const QPoint point(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                       header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, point);
  }

  std::vector<std::string> errors() const {
    std::vector<std::string> found;
    for (const std::string& line : log_) {
      if (line.rfind("[Error]", 0) == 0) found.push_back(line);
    }
    return found;
  }

  TernovaApp app_;
  QtDialogService dialogs_;
  std::optional<trel::testing::SshdServer> server_;
  fs::path remoteDir_;
  std::shared_ptr<trel::SSHClient> client_;
  std::shared_ptr<trel::SshFileSystemBackend> remote_;
  std::shared_ptr<trel::LocalFileSystemBackend> local_ = std::make_shared<trel::LocalFileSystemBackend>();
  trel::testing::TempDir local_dir_{"ofm-e2e"};
  std::unique_ptr<QWidget> window_;
  OrthodoxFileManagerView* view_ = nullptr;
  std::vector<std::string> log_;
};

TEST_F(OfmEndToEnd, FirstSessionAcrossTwoHosts) {
  const fs::path here = local_dir_.path();
  put(here / "alpha.txt", "alpha\n");
  put(here / "beta.txt", "beta beta beta\n");
  put(here / "docs" / "readme.md", "read me\n");
  put(here / "large.bin", std::string(4096, 'x'));
  put(here / ".profile", "hidden\n");
  build();
  OfmPaneState& left = view_->leftPane();
  OfmPaneState& right = view_->rightPane();
  EXPECT_EQ(visibleNames(left),
            (std::vector<std::string>{"..", "docs", "alpha.txt", "beta.txt", "large.bin"}));
  EXPECT_EQ(visibleNames(right), (std::vector<std::string>{"..", "remote.log"}));

  // Arrows, Space and Insert tag two files.
  key(Qt::Key_Down);
  key(Qt::Key_Down);
  EXPECT_EQ(left.focusedEntry()->name, "alpha.txt");
  key(Qt::Key_Space);
  key(Qt::Key_Insert);
  EXPECT_EQ(left.focusedEntry()->name, "large.bin");
  key(Qt::Key_Up);
  EXPECT_EQ(left.focusedEntry()->name, "beta.txt");
  EXPECT_EQ(left.selectedPaths,
            (std::set<std::string>{(here / "alpha.txt").string(), (here / "beta.txt").string()}));
  EXPECT_TRUE(window_->grab().save(screenshotPath("ofm_e2e_panes.png")));

  // F5, Enter in its dialog: both tagged files go to the host.
  key(Qt::Key_F5);
  auto* copy = shownDialog<OfmTextFieldDialog>();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->text().toStdString(), remoteDir_.string());
  QTest::keyClick(copy->field(), Qt::Key_Return);
  waitFor("[FileManager] Copied 2 items");
  EXPECT_EQ(remoteListing(remoteDir_),
            (std::map<std::string, char>{{"alpha.txt", '-'}, {"beta.txt", '-'}, {"remote.log", '-'}}));
  EXPECT_EQ(catOverSsh(remoteDir_ / "beta.txt"), "beta beta beta\n");
  EXPECT_EQ(
      localListing(here),
      (std::map<std::string, char>{
          {".profile", '-'}, {"alpha.txt", '-'}, {"beta.txt", '-'}, {"docs", 'd'}, {"large.bin", '-'}}));
  EXPECT_TRUE(left.selectedPaths.empty());
  // The pane lists the host again after the copy has been reported.
  const std::vector<std::string> afterCopy{"..", "alpha.txt", "beta.txt", "remote.log"};
  waitUntil([&] { return visibleNames(right) == afterCopy; });
  EXPECT_EQ(visibleNames(right), afterCopy);

  // F6 with a bare name renames in place, on the local side only.
  cursorTo("alpha.txt");
  key(Qt::Key_F6);
  auto* rename = shownDialog<OfmTextFieldDialog>();
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(rename->text().toStdString(), (remoteDir_ / "alpha.txt").string());
  QTest::keyClick(rename->field(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(rename->field(), QStringLiteral("gamma.txt"));
  QTest::keyClick(rename->field(), Qt::Key_Return);
  waitFor("[FileManager] Moved/renamed \"alpha.txt\"");
  EXPECT_EQ(slurp(here / "gamma.txt"), "alpha\n");
  EXPECT_FALSE(fs::exists(here / "alpha.txt"));
  EXPECT_EQ(remoteListing(remoteDir_),
            (std::map<std::string, char>{{"alpha.txt", '-'}, {"beta.txt", '-'}, {"remote.log", '-'}}));

  // F6 with the default answer moves a directory across.
  cursorTo("docs");
  key(Qt::Key_F6);
  auto* move = shownDialog<OfmTextFieldDialog>();
  ASSERT_NE(move, nullptr);
  QTest::keyClick(move->field(), Qt::Key_Return);
  waitFor("[FileManager] Moved/renamed \"docs\"");
  EXPECT_FALSE(fs::exists(here / "docs"));
  EXPECT_EQ(remoteListing(remoteDir_),
            (std::map<std::string, char>{
                {"alpha.txt", '-'}, {"beta.txt", '-'}, {"docs", 'd'}, {"remote.log", '-'}}));
  EXPECT_EQ(remoteListing(remoteDir_ / "docs"), (std::map<std::string, char>{{"readme.md", '-'}}));
  EXPECT_EQ(catOverSsh(remoteDir_ / "docs" / "readme.md"), "read me\n");

  // Tab to the host's pane; F7 makes a directory there.
  key(Qt::Key_Tab);
  ASSERT_EQ(view_->activeIndex(), 1);
  key(Qt::Key_F7);
  auto* made = shownDialog<OfmTextFieldDialog>();
  ASSERT_NE(made, nullptr);
  QTest::keyClicks(made->field(), QStringLiteral("made"));
  QTest::keyClick(made->field(), Qt::Key_Return);
  ASSERT_TRUE(
      waitUntil([&] { return right.focusedEntry() != nullptr && right.focusedEntry()->name == "made"; }));
  ASSERT_TRUE(waitUntil([this] { return settled(); }));
  EXPECT_EQ(remoteListing(remoteDir_)["made"], 'd');
  EXPECT_FALSE(fs::exists(here / "made"));

  // F8, confirmed with a click, deletes on the host only.
  cursorTo("beta.txt");
  key(Qt::Key_F8);
  auto* confirm = shownDialog<OfmConfirmDialog>();
  ASSERT_NE(confirm, nullptr);
  QTest::mouseClick(confirm->confirmButton(), Qt::LeftButton);
  waitFor("[FileManager] Deleted \"beta.txt\"");
  EXPECT_EQ(
      remoteListing(remoteDir_),
      (std::map<std::string, char>{{"alpha.txt", '-'}, {"docs", 'd'}, {"made", 'd'}, {"remote.log", '-'}}));
  EXPECT_EQ(slurp(here / "beta.txt"), "beta beta beta\n");

  // Back on the local pane: "/" and typing filter, Escape ends it.
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_EQ(view_->activeIndex(), 0);
  key(Qt::Key_Slash);
  ASSERT_TRUE(left.filterVisible);
  ASSERT_EQ(QApplication::focusWidget(), view_->filterField(0));
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("TXT"));
  EXPECT_EQ(visibleNames(left), (std::vector<std::string>{"..", "beta.txt", "gamma.txt"}));
  key(Qt::Key_Escape);
  EXPECT_FALSE(left.filterVisible);
  EXPECT_EQ(QApplication::focusWidget(), view_);
  EXPECT_EQ(visibleNames(left), (std::vector<std::string>{"..", "beta.txt", "gamma.txt", "large.bin"}));

  // Ctrl+. shows the dotfile; clicks on "Size" sort by size both ways.
  key(Qt::Key_Period, Qt::ControlModifier);
  EXPECT_EQ(visibleNames(left),
            (std::vector<std::string>{"..", ".profile", "beta.txt", "gamma.txt", "large.bin"}));
  clickHeader(0, 1);
  EXPECT_EQ(left.sortField, OfmSortField::size);
  EXPECT_EQ(visibleNames(left),
            (std::vector<std::string>{"..", "gamma.txt", ".profile", "beta.txt", "large.bin"}));
  clickHeader(0, 1);
  EXPECT_EQ(visibleNames(left),
            (std::vector<std::string>{"..", "large.bin", "beta.txt", ".profile", "gamma.txt"}));
  EXPECT_EQ(view_->table(0)->model()->headerData(1, Qt::Horizontal).toString(),
            QStringLiteral("Size \u25BC"));
  EXPECT_TRUE(errors().empty()) << errors().front();
}

// A copy of many files, photographed while the status line shows it under way.
TEST_F(OfmEndToEnd, CopyUnderWayShowsItsBusyText) {
  const fs::path here = local_dir_.path();
  constexpr int kFiles = 40;
  const std::string body(64 * 1024, 'b');
  for (int i = 0; i < kFiles; ++i) put(here / "bulk" / ("part-" + std::to_string(100 + i) + ".dat"), body);
  build();
  cursorTo("bulk");
  key(Qt::Key_F5);
  auto* copy = shownDialog<OfmTextFieldDialog>();
  ASSERT_NE(copy, nullptr);
  QTest::keyClick(copy->field(), Qt::Key_Return);
  // Each file is its own round trip to the host: the busy text stays up for many turns of the loop.
  ASSERT_TRUE(waitUntil([this] {
    return view_->busyMessage() &&
           view_->busyMessage()->rfind("Copying " + local_dir_.path().string(), 0) == 0;
  }));
  EXPECT_EQ(view_->statusText().toStdString(), *view_->busyMessage());
  EXPECT_TRUE(window_->grab().save(screenshotPath("ofm_copy_under_way.png")));
  waitFor("[FileManager] Copied \"bulk\"");
  const std::map<std::string, char> copied = remoteListing(remoteDir_ / "bulk");
  EXPECT_EQ(copied.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(catOverSsh(remoteDir_ / "bulk" / "part-139.dat"), body);
  EXPECT_EQ(localListing(here / "bulk").size(), static_cast<std::size_t>(kFiles));
  EXPECT_TRUE(errors().empty()) << errors().front();
}

}  // namespace
}  // namespace ternova
