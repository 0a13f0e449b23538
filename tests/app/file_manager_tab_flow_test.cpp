// The file-manager and editor tab flows through hosts that only record. For a
// file-manager tab: which aliases were connected and in what order, what
// reached the tab's terminal and the debug console, the tab's state at the
// end, and that a host or flow gone during a connect stops the opening without
// touching either. For editor tabs: one tab per file, and a header that
// follows its session.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/app_runtime.h"
#include "editor/file_editor_session.h"
#include "fs/local_file_system_backend.h"
#include "page/console_tab.h"
#include "page/file_manager_tabs.h"
#include "page/flows/file_editor_tab_flow.h"
#include "page/flows/file_manager_tab_flow.h"
#include "qt_test_util.h"
#include "ternova_app.h"

namespace ternova {
namespace {

using testing_util::allText;
using testing_util::runCoroutine;

/// A page stand-in: tabs in a list, log lines in a list, connects scripted.
class RecordingFileManagerHost : public FileManagerTabFlow::Host {
 public:
  // The reference is stored, not owned, so the runtime must outlive this host.
  explicit RecordingFileManagerHost(AppRuntime& runtime) : runtime_(runtime) {}

  AppRuntime& runtime() override { return runtime_; }
  bool alive() const override { return alive_; }
  void log(const QString& line) override { lines.push_back(line); }
  std::size_t tabCount() const override { return tabs.size(); }
  void addTab(std::shared_ptr<ConsoleTab> tab) override { tabs.push_back(std::move(tab)); }
  // Compares pointers, not ids: once a test clears `tabs`, a tab that is still held elsewhere
  // counts as closed.
  bool hasTab(const std::shared_ptr<ConsoleTab>& tab) const override {
    return std::find(tabs.begin(), tabs.end(), tab) != tabs.end();
  }
  void tabsChanged() override { ++changes; }
  void closeTabById(const QString&) override {}
  bool isShownBody(const QWidget*) const override { return false; }

  // Keeps a fixed order: note the alias, report progress, suspend once, run the test's hook, then
  // throw or return. Both parameters are taken by value, so they live in the coroutine frame and
  // stay valid after the suspension, even if the hook destroys the flow that passed them.
  asio::awaitable<std::shared_ptr<trel::SSHClient>> connectSshClient(
      std::string alias, FileManagerTabFlow::ProgressLog log) override {
    // Noted before anything can fail, so a connect that throws is counted too: with "two" failing,
    // the list is still "one", "two".
    connects.push_back(alias);
    log(QString::fromStdString("Connecting to " + alias + "..."));
    // A real connect waits for the network: let the event loop run once.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Runs after the suspension, when the opening is truly in the middle of a connect. The hook
    // may clear `tabs` or destroy the flow; the lines after it use only this host and the
    // coroutine's own frame.
    if (duringConnect) duringConnect(alias);
    // The failure test expects "Bad state: " in front of this text; that prefix is not added here.
    if (alias == failingAlias) throw FileManagerStateError("Authentication failed for \"" + alias + "\"");
    // No network behind these panes: the flow only passes the client on.
    co_return nullptr;
  }
  std::vector<std::string> hostAliases() const override { return {"one", "two"}; }
  std::vector<ConfigHostItem> configHosts() const override { return {}; }
  std::string defaultShell() const override { return "/bin/sh"; }
  void openLocalTerminal(LocalTerminalProfile) override {}
  void connect(std::optional<ConfigHostItem>) override {}
  void setFormAlias(const QString&) override {}
  void openFileEditorTab(std::function<void()>, std::shared_ptr<FileEditorSession>) override {}

  // Only flips the flag that `alive()` reports. The recorded lists stay readable, so a test can
  // still check what arrived before and after.
  void dispose() { alive_ = false; }
  // Matches a whole line exactly, unlike `lines.filter()`, which finds a substring.
  bool logged(const QString& line) const { return lines.contains(line); }

  std::vector<std::shared_ptr<ConsoleTab>> tabs;
  QStringList lines;
  int changes = 0;
  std::vector<std::string> connects;
  std::string failingAlias;
  std::function<void(const std::string&)> duringConnect;

 private:
  AppRuntime& runtime_;
  bool alive_ = true;
};

FileManagerPaneConfig sshSide(const std::string& alias) {
  return {FileManagerPaneType::kSsh, alias, ""};
}
FileManagerPaneConfig localSide(const std::string& path) {
  return {FileManagerPaneType::kLocal, "", path};
}

// The members build on each other in declaration order: the host refers to the app and the flow to
// the host. They are destroyed in reverse, so neither reference dangles; keep the order when
// adding members.
class FileManagerTabFlowTest : public testing::Test {
 protected:
  // The tests read the tab's state straight after this call, so they count on `runCoroutine`
  // returning only when the opening has ended.
  void open(const FileManagerProfile& profile) {
    runCoroutine(app.uiExecutor(), flow->openFileManager(profile));
  }

  std::shared_ptr<ConsoleTab> tab() const { return host.tabs.empty() ? nullptr : host.tabs.back(); }
  // Gives an empty string when there is no tab, so a wait loop can poll it without a null check.
  QString tabText() const { return tab() ? allText(tab()->terminal) : QString(); }
  static QString summary(const FileManagerProfile& profile) {
    return QString::fromStdString(profile.summaryLabel());
  }

  TernovaApp app;
  RecordingFileManagerHost host{app};
  std::unique_ptr<FileManagerTabFlow> flow = std::make_unique<FileManagerTabFlow>(host);
};

TEST_F(FileManagerTabFlowTest, TwoLocalPanesMakeAReadyTabWithoutConnecting) {
  const FileManagerProfile profile{"files", localSide("/srv/data"), localSide("")};
  open(profile);

  // Fatal on a mismatch, because `tab()` is null with an empty list and the next line dereferences
  // it.
  ASSERT_EQ(host.tabs.size(), 1u);
  // `tab()` returns a temporary pointer; the reference stays valid because `host.tabs` also owns
  // the tab.
  const ConsoleTab& opened = *tab();
  EXPECT_EQ(opened.type, ConsoleTabType::fileManager);
  EXPECT_TRUE(opened.id.startsWith("fm_"));
  EXPECT_EQ(opened.title, "files");
  EXPECT_EQ(opened.status, "Ready");
  EXPECT_FALSE(opened.isConnecting);
  EXPECT_EQ(opened.hostTarget, summary(profile));
  ASSERT_TRUE(opened.leftEndpoint && opened.rightEndpoint);
  EXPECT_EQ(opened.leftEndpoint->backend->label(), "Local");
  EXPECT_EQ(opened.leftEndpoint->initialPath, "/srv/data");
  EXPECT_FALSE(opened.leftEndpoint->sshAlias);
  EXPECT_EQ(opened.rightEndpoint->initialPath, "");
  EXPECT_TRUE(host.connects.empty());
  EXPECT_GE(host.changes, 1);
  // The tab's terminal shows its output once the emulator has read it.
  EXPECT_TRUE(testing_util::waitUntil([&] {
    return tabText().contains("=== Ternova File Manager: files (" + summary(profile) + ") ===");
  })) << tabText().toStdString();
  // The host's log is a plain list filled during the opening, so it needs no wait, unlike the
  // terminal text above.
  EXPECT_TRUE(host.logged("[FileManager: files] Opening " + summary(profile) + "..."));
  EXPECT_TRUE(host.logged("[FileManager: files] Ready (" + summary(profile) + ")."));
}

TEST_F(FileManagerTabFlowTest, PanesOnOneAliasShareOneClientAndOthersConnectLeftFirst) {
  struct Case {
    FileManagerPaneConfig left;
    FileManagerPaneConfig right;
    std::vector<std::string> connects;
    QStringList progress;
  };
  // In the first case both panes name "one": one connect, one client and a "[Left]" line only. In
  // the third the left pane is local, so the sole connect is reported as "[Right]".
  const std::vector<Case> cases = {
      {sshSide("one"), sshSide("one"), {"one"}, {"[Left] Connecting to one..."}},
      {sshSide("one"),
       sshSide("two"),
       {"one", "two"},
       {"[Left] Connecting to one...", "[Right] Connecting to two..."}},
      {localSide("/"), sshSide("two"), {"two"}, {"[Right] Connecting to two..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connects.size());
    // One host and flow serve all the cases, so the records are emptied first; otherwise the
    // second case would compare against "one", "one", "two".
    host.tabs.clear();
    host.lines.clear();
    host.connects.clear();
    open(FileManagerProfile{"pair", c.left, c.right});

    EXPECT_EQ(host.connects, c.connects);
    ASSERT_EQ(tab()->status, "Ready");
    // Counts entries, not usable clients: the host hands back null pointers, yet a pane pair on
    // one alias must leave one entry and a pair on two aliases two.
    EXPECT_EQ(tab()->extraSshClients.size(), c.connects.size());
    EXPECT_EQ(tab()->leftEndpoint->sshAlias,
              c.left.isSsh() ? std::optional(c.left.sshProfileAlias) : std::nullopt);
    // The right pane is SSH in every case above, so only the left needs the local branch.
    EXPECT_EQ(tab()->rightEndpoint->sshAlias, std::optional(c.right.sshProfileAlias));
    EXPECT_EQ(tab()->rightEndpoint->backend->label(), c.right.sshProfileAlias);
    for (const QString& line : c.progress) {
      EXPECT_TRUE(testing_util::waitUntil([&] { return tabText().contains(line); })) << line.toStdString();
      // The same progress line carries the profile's tag in the host's log, while the terminal
      // check looks for the bare line.
      EXPECT_TRUE(host.logged("[FileManager: pair] " + line)) << line.toStdString();
    }
  }
}

TEST_F(FileManagerTabFlowTest, AFailedConnectLeavesTheTabFailedWithItsErrorAndNoClients) {
  // The right side fails after the left has connected, which shows that a client already obtained
  // is dropped from the tab as well.
  host.failingAlias = "two";
  open(FileManagerProfile{"files", sshSide("one"), sshSide("two")});

  EXPECT_EQ(host.connects, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(host.tabs.size(), 1u);
  EXPECT_EQ(tab()->status, "Failed");
  EXPECT_FALSE(tab()->isConnecting);
  EXPECT_FALSE(tab()->leftEndpoint);
  EXPECT_TRUE(tab()->extraSshClients.empty());
  const QString error = "Bad state: Authentication failed for \"two\"";
  EXPECT_TRUE(testing_util::waitUntil([&] { return tabText().contains("[Error] " + error); }))
      << tabText().toStdString();
  EXPECT_TRUE(host.logged("[Error] [FileManager: files] " + error));
  EXPECT_TRUE(host.lines.filter("Ready").isEmpty());
}

TEST_F(FileManagerTabFlowTest, AnOpeningStopsWhenThePageTheFlowOrTheTabGoesDuringAConnect) {
  enum class Ending { pageDisposed, flowDestroyed, tabClosed };
  for (Ending ending : {Ending::pageDisposed, Ending::flowDestroyed, Ending::tabClosed}) {
    SCOPED_TRACE(static_cast<int>(ending));
    // Each ending gets its own page and flow, since it leaves them disposed, destroyed or without
    // tabs. Only the fixture's app is shared.
    RecordingFileManagerHost page(app);
    auto opening = std::make_unique<FileManagerTabFlow>(page);
    // Keeps the tab alive after `page.tabs.clear()`, so its final state can be examined.
    std::shared_ptr<ConsoleTab> opened;
    page.duringConnect = [&](const std::string&) {
      opened = page.tabs.back();
      if (ending == Ending::pageDisposed) page.dispose();
      // Destroys the flow while its own coroutine is waiting for the connect, so the resumed
      // coroutine must notice this before using any member of the flow.
      if (ending == Ending::flowDestroyed) opening.reset();
      if (ending == Ending::tabClosed) page.tabs.clear();
    };
    runCoroutine(app.uiExecutor(),
                 opening->openFileManager(FileManagerProfile{"files", sshSide("one"), sshSide("two")}));

    // An opening that carried on would have connected "two" as well.
    EXPECT_EQ(page.connects, std::vector<std::string>{"one"});
    ASSERT_TRUE(opened);
    // The tab stays as it was when the connect began: neither "Ready" nor "Failed" is written to
    // it.
    EXPECT_EQ(opened->status, "Opening...");
    EXPECT_TRUE(opened->isConnecting);
    EXPECT_TRUE(opened->extraSshClients.empty());
    EXPECT_FALSE(opened->leftEndpoint);
    EXPECT_TRUE(page.lines.filter("Ready").isEmpty());
  }
}

/// The page stand-in of editor tabs.
class RecordingEditorHost : public FileEditorTabFlow::Host {
 public:
  explicit RecordingEditorHost(AppRuntime& runtime) : runtime_(runtime) {}

  AppRuntime& runtime() override { return runtime_; }
  bool alive() const override { return true; }
  void log(const QString& line) override { lines.push_back(line); }
  const std::vector<std::shared_ptr<ConsoleTab>>& tabs() const override { return tabList; }
  // Adding also selects, so the test must reset `selected` before it can tell that an already open
  // tab was selected again.
  void addTab(std::shared_ptr<ConsoleTab> tab) override {
    tabList.push_back(std::move(tab));
    selected = tabList.back();
  }
  void selectTab(const std::shared_ptr<ConsoleTab>& tab) override { selected = tab; }
  void tabsChanged() override { ++changes; }

  std::vector<std::shared_ptr<ConsoleTab>> tabList;
  std::shared_ptr<ConsoleTab> selected;
  QStringList lines;
  int changes = 0;

 private:
  AppRuntime& runtime_;
};

// Builds a session from bytes in memory under the given path, so the tests need no such file on
// disk.
std::shared_ptr<FileEditorSession> plainTextSession(const std::string& path, bool readOnly) {
  trel::FsEntry entry;
  // For "/srv/notes.txt" the last slash is at 4, so the name starts at 5: "notes.txt". Without a
  // slash, `npos + 1` wraps to 0 and the whole path is the name.
  entry.name = path.substr(path.rfind('/') + 1);
  entry.path = path;
  // The byte count of "hello\n" below; change the two together.
  entry.size = 6;
  entry.mode = 0644;
  const std::string text = "hello\n";
  return FileEditorSession::fromBytes(std::make_shared<trel::LocalFileSystemBackend>(),
                                      trel::Bytes(text.begin(), text.end()), std::move(entry), readOnly,
                                      std::nullopt, false);
}

TEST(FileEditorTabFlowTest, OneTabPerFileWhoseHeaderFollowsTheSession) {
  TernovaApp app;
  RecordingEditorHost host(app);
  FileEditorTabFlow flow(host);

  auto viewing = plainTextSession("/srv/notes.txt", true);
  int firstSaves = 0;
  flow.openFileEditorTab([&firstSaves] { ++firstSaves; }, viewing);
  ASSERT_EQ(host.tabList.size(), 1u);
  const std::shared_ptr<ConsoleTab> tab = host.tabList[0];
  EXPECT_EQ(tab->type, ConsoleTabType::fileEditor);
  EXPECT_EQ(tab->title, "notes.txt");
  EXPECT_EQ(tab->status, "Viewing");
  ASSERT_EQ(host.lines.size(), 1);
  // Only the start and end of the line are checked, which leaves the text between them free to
  // change.
  EXPECT_TRUE(host.lines[0].startsWith("[Editor] Opened /srv/notes.txt (")) << host.lines[0].toStdString();
  EXPECT_TRUE(host.lines[0].endsWith(", View).")) << host.lines[0].toStdString();

  // The same file asked for editing: the open tab becomes editable and takes the new callback.
  host.selected.reset();
  // A separate session object on the same path, so the open tab cannot be found by comparing
  // session pointers.
  auto editing = plainTextSession("/srv/notes.txt", false);
  int secondSaves = 0;
  flow.openFileEditorTab([&secondSaves] { ++secondSaves; }, editing);
  EXPECT_EQ(host.tabList.size(), 1u);
  EXPECT_EQ(host.selected, tab);
  // The first session survives and is switched to editing, while the newly passed one is disposed.
  // Later checks therefore go on using `viewing`.
  EXPECT_FALSE(viewing->readOnly());
  EXPECT_TRUE(editing->disposed());
  // Calls the callback stored in the tab: only the second counter moves, so the new callback
  // replaced the old one instead of joining it.
  tab->fileEditorOnSaved();
  EXPECT_EQ(firstSaves, 0);
  EXPECT_EQ(secondSaves, 1);

  // The header follows the session.
  const int changesBefore = host.changes;
  viewing->document()->setPlainText("changed\n");
  EXPECT_TRUE(testing_util::waitUntil([&] { return tab->status == "Modified"; }));
  // Compared after the wait, when the status has changed; the host must have been told again,
  // though the number of calls is left open.
  EXPECT_GT(host.changes, changesBefore);
  EXPECT_EQ(FileEditorTabFlow::statusLabel(*viewing), "Modified");
}

}  // namespace
}  // namespace ternova
