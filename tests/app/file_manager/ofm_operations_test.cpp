// The file manager's operations on real directories, through a small fake view
// and scripted dialog answers: view and edit with their size limits, copy,
// rename or move, make directory and delete, on the local disk and across to a
// real sshd and back.
#include "file_manager/ofm_operations.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <QDialog>
#include <QDir>
#include <QPushButton>
#include <QStyle>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/qt_test_util.h"
#include "app/ssh_login.h"
#include "bridge/dialog_service.h"
#include "bridge/network_thread.h"
#include "bridge/qt_executor.h"
#include "client/ssh_client.h"
#include "core/ofm_pane.h"
#include "editor/file_editor_session.h"
#include "file_manager/ofm_dialogs.h"
#include "fs/local_file_system_backend.h"
#include "fs/ssh_file_system_backend.h"
#include "support/accept_any_host_key.h"
#include "support/process.h"
#include "support/sshd_fixture.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::runCoroutine;
using testing_util::waitUntil;
using trel::FileSystemBackend;
using trel::FsEntry;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so comparing with
// a non-empty text also proves that the file exists.
std::string slurpFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent directories as needed and replaces old content. The stream closes when the
// function returns, so the next step already sees all the bytes.
void putFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

/// The view as the operations see it: two panes, the status line and the
/// page's callbacks recorded.
class FakeHost : public OfmOperationHost {
 public:
  explicit FakeHost(asio::any_io_executor ui) : ui_(std::move(ui)) {}

  // Null once unmount() has run; that is how this host says that its view is gone.
  QObject* lifetimeObject() override { return lifetime_.get(); }
  asio::any_io_executor executor() override { return ui_; }
  // This and otherPane() are worked out from `active` on each call. A test that flips `active` in
  // the middle of an operation therefore changes what later calls return, which
  // PaneSwitchDuringCopyKeepsItsPanes relies on.
  OfmPaneState& activePane() override { return active == 0 ? left : right; }
  OfmPaneState& otherPane() override { return active == 0 ? right : left; }

  // Only real messages enter the history; nullopt just clears `busy`. The history thus shows what
  // was announced and in which order, while an empty `busy` at the end shows that the message was
  // taken down again.
  void setBusyMessage(std::optional<std::string> message) override {
    busy = message;
    if (message) busyHistory.push_back(*message);
  }
  void flash(const std::string& message) override { flashes.push_back(message); }
  void showError(const std::string& message) override { errors.push_back(message); }
  void log(const std::string&) override {}

  // A working load, not a stub: it lists through the pane's own backend, so the operations act on
  // real entries. `pane` is held by reference across the suspension and must outlive the
  // coroutine; `path` and the focus name are taken by value.
  asio::awaitable<void> loadDirectory(OfmPaneState& pane, std::string path,
                                      std::optional<std::string> focusEntryName) override {
    // Counted before the listing starts, so a load that fails counts as well.
    ++loads[&pane];
    // Stays raised until the pane has been written or the error stored. A test can wait for zero
    // here when the load was started by a callback and there is no task to run to its end.
    ++pendingLoads;
    // Own reference, so the backend lives through the co_await even if the pane is given another
    // one meanwhile.
    std::shared_ptr<FileSystemBackend> backend = pane.backend;
    try {
      std::vector<FsEntry> entries = co_await backend->listDirectory(path);
      // Written only after the listing succeeded. On failure the pane keeps its old path, entries,
      // tags and cursor, and only `error` is set.
      pane.path = path;
      pane.setEntries(std::move(entries));
      pane.selectedPaths.clear();
      pane.error.reset();
      pane.cursor = 0;
      const std::vector<FsEntry>& visible = pane.visibleEntries();
      // Without a name to focus the loop does not run at all; without a match it changes nothing.
      // In both cases the cursor stays on row 0.
      for (std::size_t i = 0; focusEntryName && i < visible.size(); ++i) {
        if (visible[i].name == *focusEntryName) pane.cursor = static_cast<int>(i);
      }
    } catch (const std::exception& e) {
      pane.error = e.what();
    }
    --pendingLoads;
  }
  // Counts in `refreshes` and, through loadDirectory, in `loads` too. A direct loadDirectory call
  // raises `loads` alone, which lets tests tell the two apart.
  asio::awaitable<void> refreshPane(OfmPaneState& pane) override {
    ++refreshes[&pane];
    std::optional<std::string> focus;
    // The name is copied before the reload replaces the entries it is read from. Going by name
    // keeps the cursor on the same entry when rows shift; if that entry has been deleted, the
    // cursor falls back to row 0.
    if (const FsEntry* focused = pane.focusedEntry()) focus = focused->name;
    const std::string path = pane.path;
    co_await loadDirectory(pane, path, focus);
  }
  void clearSelection(OfmPaneState& pane) override { pane.selectedPaths.clear(); }

  // Takes over the session and keeps it with its callback, both appended together. Equal indexes
  // belong together only as long as a test does not clear one of the two vectors alone.
  void openEditor(std::unique_ptr<FileEditorSession> session, std::function<void()> onSaved) override {
    sessions.push_back(std::move(session));
    savedCallbacks.push_back(std::move(onSaved));
  }
  void openTerminal(std::optional<std::string> sshAlias, std::string workingDirectory) override {
    terminals.emplace_back(sshAlias, workingDirectory);
  }
  void closeView() override { closed = true; }
  DialogService& dialogs() override { return dialogs_; }
  QWidget* dialogParent() override { return nullptr; }

  /// The view goes away: operations must not touch it afterwards.
  void unmount() { lifetime_.reset(); }

  // The same object that dialogs() returns, but with its scripted type, so that tests can queue
  // answers on it.
  ScriptedDialogService& script() { return dialogs_; }

  OfmPaneState left;
  OfmPaneState right;
  int active = 0;
  std::optional<std::string> busy;
  std::vector<std::string> busyHistory;
  std::vector<std::string> flashes;
  std::vector<std::string> errors;
  // Keyed by the pane's address. Assigning a new OfmPaneState to `left` or `right` keeps the key,
  // so counts carry on across such an assignment until a test clears them.
  std::map<const OfmPaneState*, int> loads;
  int pendingLoads = 0;
  std::map<const OfmPaneState*, int> refreshes;
  std::vector<std::unique_ptr<FileEditorSession>> sessions;
  std::vector<std::function<void()>> savedCallbacks;
  std::vector<std::pair<std::optional<std::string>, std::string>> terminals;
  bool closed = false;

 private:
  asio::any_io_executor ui_;
  // Exists only to be destroyed by unmount(); it stands for the view's lifetime.
  std::unique_ptr<QObject> lifetime_ = std::make_unique<QObject>();
  ScriptedDialogService dialogs_;
};

/// What a scripted answer saw of a dialog.
struct SeenDialog {
  QString title;
  // The field's content as the dialog opened, read before the script types its own answer.
  QString fieldText;
  // The message of a confirm dialog. RenameAnswers uses it instead for the field's content after
  // the extra button was clicked.
  QString text;
  std::vector<QString> buttons;
};

// Collects buttons at any depth below the dialog, in the order findChildren gives them. The tests
// compare whole lists, so a changed order fails them just as a changed caption does.
std::vector<QString> buttonTexts(QDialog& dialog) {
  std::vector<QString> texts;
  for (QPushButton* button : dialog.findChildren<QPushButton*>()) texts.push_back(button->text());
  return texts;
}

// Common ground for the operation tests. A test lays out files, lists them with show(), chooses
// targets with focus() or tag(), queues one answer for each dialog it expects, and then drives the
// operation with run(). Afterwards it checks the disk, the host's records and the dialogs in
// `seen_`. Answers must be queued before run(), because the dialogs open while the operation is
// running.
class OfmOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both panes share one backend object, so work between them stays on one endpoint. Tests that
    // need two endpoints assign a different pane state afterwards.
    host_.left = OfmPaneState(local_, std::nullopt);
    host_.right = OfmPaneState(local_, std::nullopt);
  }

  void run(asio::awaitable<void> task) { runCoroutine(ui_, std::move(task)); }

  /// Lists `path` into `pane` (as the view would have before the operation).
  void show(OfmPaneState& pane, const fs::path& path) {
    // Adds to `loads` but not to `refreshes`. Tests that check `loads` therefore clear it after
    // their last show().
    run(host_.loadDirectory(pane, path.string(), std::nullopt));
    // A failed ASSERT leaves only this helper; the test that called it carries on.
    ASSERT_FALSE(pane.error) << *pane.error;
  }
  /// Puts the cursor on `name`.
  void focus(OfmPaneState& pane, const std::string& name) {
    const std::vector<FsEntry>& visible = pane.visibleEntries();
    for (std::size_t i = 0; i < visible.size(); ++i) {
      if (visible[i].name == name) {
        pane.cursor = static_cast<int>(i);
        return;
      }
    }
    // Reached only when no visible row has that name. The cursor is then unchanged, and the test
    // is marked as failed instead of silently acting on another entry.
    ADD_FAILURE() << "no entry " << name;
  }
  // Inserts the path without checking that it is listed. It has to be spelled like the entry's own
  // path, so tests build it from the directory they passed to show().
  void tag(OfmPaneState& pane, const fs::path& path) { pane.selectedPaths.insert(path.string()); }

  /// Answers the next dialog: records it, types `text` into its field when
  /// given, and closes it with `code`.
  void answer(int code, std::optional<QString> text = std::nullopt) {
    // Runs later, when the operation opens its dialog, so `code` and `text` are captured by value.
    // Queued answers are used up in order, one per dialog.
    host_.script().enqueue([this, code, text](QDialog& dialog) {
      SeenDialog seen;
      seen.title = dialog.windowTitle();
      seen.buttons = buttonTexts(dialog);
      // The cast gives null for any other kind of dialog, so the same answer serves text fields,
      // confirmations and the large-file question.
      if (auto* field = qobject_cast<OfmTextFieldDialog*>(&dialog)) {
        // Read before setText, otherwise the prefilled default would be lost and could not be
        // checked.
        seen.fieldText = field->text();
        if (text) field->setText(*text);
      }
      if (auto* confirm = qobject_cast<OfmConfirmDialog*>(&dialog)) seen.text = confirm->text();
      seen_.push_back(seen);
      return code;
    });
  }
  void accept(std::optional<QString> text = std::nullopt) { answer(QDialog::Accepted, std::move(text)); }

  QObject target_;
  NetworkThread network_;
  // The members depend on each other in declaration order: the executor needs `target_` and
  // `network_`, the host needs the executor, and the operations need the host. Moving one up would
  // use a member that is not constructed yet.
  asio::any_io_executor ui_ = uiExecutor(&target_, network_.context());
  std::shared_ptr<trel::LocalFileSystemBackend> local_ = std::make_shared<trel::LocalFileSystemBackend>();
  FakeHost host_{ui_};
  OfmOperations ops_{host_};
  std::vector<SeenDialog> seen_;
  trel::testing::TempDir dir_{"ofm-ops"};
};

// Nothing to act on: ".." alone is never a target.
TEST_F(OfmOperationsTest, NothingSelectedFlashes) {
  fs::create_directories(dir_.path() / "empty");
  // The listing puts the cursor on row 0 and nothing is tagged, so the operations have neither a
  // tag nor a real entry to work on.
  show(host_.left, dir_.path() / "empty");
  run(ops_.copySelectedTask());
  run(ops_.renameOrMoveSelectedTask());
  run(ops_.deleteSelectedTask());
  run(ops_.openFileInEditorTask(host_.left, std::nullopt, true));
  run(ops_.openFileInEditorTask(host_.left, std::nullopt, false));
  EXPECT_EQ(host_.flashes,
            (std::vector<std::string>{"No items selected to copy.", "No items selected to rename or move.",
                                      "No items selected to delete.", "Select a file to view (F3).",
                                      "Select a text file to edit (F4)."}));
  EXPECT_TRUE(seen_.empty());
  // Refused before any work was announced: no busy message was ever set.
  EXPECT_TRUE(host_.busyHistory.empty());
}

// With both panes on one directory the default answer names the entry itself.
TEST_F(OfmOperationsTest, CopyOrMoveOntoItselfIsRefused) {
  putFile(dir_.path() / "a.txt", "A");
  fs::create_directories(dir_.path() / "d");
  putFile(dir_.path() / "d" / "inner", "I");
  show(host_.left, dir_.path());
  show(host_.right, dir_.path());
  // In each round accept() leaves the prefilled destination as it is. With both panes on the same
  // directory, that is the entry's own path, once for the copy and once for the move.
  for (const char* name : {"a.txt", "d"}) {
    focus(host_.left, name);
    accept();
    run(ops_.copySelectedTask());
    accept();
    run(ops_.renameOrMoveSelectedTask());
  }
  // Several targets into their own directory.
  tag(host_.left, dir_.path() / "a.txt");
  // Tags now decide the targets. The accepted default is the directory itself, so each of the two
  // entries would land on its own path.
  tag(host_.left, dir_.path() / "d");
  accept();
  run(ops_.copySelectedTask());
  EXPECT_EQ(host_.errors, (std::vector<std::string>{
                              "Copy failed: Cannot copy \"a.txt\" onto itself",
                              "Rename/Move failed: Cannot move \"a.txt\" onto itself",
                              "Copy failed: Cannot copy \"d\" onto itself",
                              "Rename/Move failed: Cannot move \"d\" onto itself",
                              "Copy failed: Cannot copy \"d\" onto itself",  // directories first
                          }));
  EXPECT_EQ(slurpFile(dir_.path() / "a.txt"), "A");
  EXPECT_EQ(slurpFile(dir_.path() / "d" / "inner"), "I");
  // Still just `a.txt` and `d` at the top level, so no copy under another name was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
  EXPECT_TRUE(host_.busyHistory.empty());
}

// An existing destination is replaced only after "Replace", which names it; a
// file never replaces a directory.
TEST_F(OfmOperationsTest, ExistingDestinationsAreReplacedOnlyWhenConfirmed) {
  struct Case {
    const char* what;
    int operation;  // 0 copy, 1 move to the other pane, 2 rename in place
  };
  for (const Case c : {Case{"copy", 0}, Case{"move", 1}, Case{"rename", 2}}) {
    SCOPED_TRACE(c.what);
    // Each case changes both trees, so they are built anew. The panes are listed after that, since
    // the cursor can only be put on listed entries.
    fs::remove_all(dir_.path() / "src");
    fs::remove_all(dir_.path() / "dst");
    putFile(dir_.path() / "src" / "a.txt", "new");
    putFile(dir_.path() / "src" / "b.txt", "old-b");
    putFile(dir_.path() / "dst" / "a.txt", "old");
    show(host_.left, dir_.path() / "src");
    show(host_.right, dir_.path() / "dst");
    host_.errors.clear();
    host_.flashes.clear();
    seen_.clear();
    // The rename stays in `src` and meets `b.txt`, which holds "old-b"; copy and move meet
    // `dst/a.txt`, which holds "old". The checks below use `target` and `before` and so fit all
    // three cases.
    const fs::path target = c.operation == 2 ? dir_.path() / "src" / "b.txt" : dir_.path() / "dst" / "a.txt";
    const std::string before = c.operation == 2 ? "old-b" : "old";
    // One full attempt with two queued answers: the destination first, then the question about
    // replacing. The focus is set every time because a fresh listing leaves the cursor on row 0.
    auto once = [&](bool replace) {
      focus(host_.left, "a.txt");
      if (c.operation == 2) {
        accept(QStringLiteral("b.txt"));
      } else {
        accept();
      }
      answer(replace ? QDialog::Accepted : QDialog::Rejected);
      run(c.operation == 0 ? ops_.copySelectedTask() : ops_.renameOrMoveSelectedTask());
    };
    // The refusal must come first: it has to leave both files as they were, and the confirmed
    // attempt then starts from that same state.
    once(false);
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[1].title, QStringLiteral("Replace \"%1\"?").arg(target.filename().c_str()));
    EXPECT_EQ(seen_[1].text,
              QStringLiteral("This already exists on Local:\n%1\n\nIt will be replaced. This cannot be "
                             "undone.")
                  .arg(target.c_str()));
    EXPECT_EQ(seen_[1].buttons, (std::vector<QString>{"Cancel", "Replace"}));
    EXPECT_EQ(slurpFile(target), before);
    EXPECT_TRUE(fs::exists(dir_.path() / "src" / "a.txt"));
    EXPECT_TRUE(host_.flashes.empty());
    // Turning down the question must not leave a busy message standing.
    EXPECT_FALSE(host_.busy);

    once(true);
    EXPECT_EQ(slurpFile(target), "new");
    // The source survives a copy and is gone after a move or rename. The earlier check saw it
    // present after the refusal, so only the confirmed attempt can have removed it.
    EXPECT_EQ(fs::exists(dir_.path() / "src" / "a.txt"), c.operation == 0);
    EXPECT_EQ(host_.flashes,
              std::vector<std::string>{c.operation == 0 ? "Copied \"a.txt\"" : "Moved/renamed \"a.txt\""});
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(host_.errors.empty()) << host_.errors.front();
  }

  // A file onto a directory of its name: refused without asking, for every operation.
  fs::remove_all(dir_.path() / "src");
  fs::remove_all(dir_.path() / "dst");
  // `x` is a file in `src` and a directory in `dst`, which serves the copy and the move. `y` is a
  // directory beside it in `src`, which serves the rename in place.
  putFile(dir_.path() / "src" / "x", "file");
  putFile(dir_.path() / "src" / "y" / "keep", "K");
  putFile(dir_.path() / "dst" / "x" / "keep", "K");
  show(host_.left, dir_.path() / "src");
  show(host_.right, dir_.path() / "dst");
  host_.errors.clear();
  seen_.clear();
  focus(host_.left, "x");
  accept();
  run(ops_.copySelectedTask());
  accept();
  run(ops_.renameOrMoveSelectedTask());
  // A bare name stays in the source directory, so this runs into `src/y` and not into the other
  // pane.
  accept(QStringLiteral("y"));
  run(ops_.renameOrMoveSelectedTask());
  const std::string dstX = (dir_.path() / "dst" / "x").string();
  const std::string srcY = (dir_.path() / "src" / "y").string();
  EXPECT_EQ(host_.errors, (std::vector<std::string>{
                              "Copy failed: Cannot replace the directory " + dstX + " with a file",
                              "Rename/Move failed: Cannot replace the directory " + dstX + " with a file",
                              "Rename/Move failed: Cannot replace the directory " + srcY + " with a file"}));
  EXPECT_EQ(seen_.size(), 3u);  // the three destination dialogs, no question
  EXPECT_EQ(slurpFile(dir_.path() / "dst" / "x" / "keep"), "K");
  EXPECT_EQ(slurpFile(dir_.path() / "src" / "y" / "keep"), "K");
  EXPECT_EQ(slurpFile(dir_.path() / "src" / "x"), "file");
}

// A directory replaces a directory whole (never merged into it, never moved inside it).
TEST_F(OfmOperationsTest, DirectoryReplacesDirectoryWhole) {
  putFile(dir_.path() / "src" / "d" / "new", "N");
  putFile(dir_.path() / "dst" / "d" / "old", "O");
  show(host_.left, dir_.path() / "src");
  show(host_.right, dir_.path() / "dst");
  focus(host_.left, "d");
  // The first answer takes the default `dst/d`; the second confirms the replacement.
  accept();
  accept();  // Replace
  run(ops_.renameOrMoveSelectedTask());
  EXPECT_TRUE(host_.errors.empty()) << host_.errors.front();
  EXPECT_EQ(slurpFile(dir_.path() / "dst" / "d" / "new"), "N");
  // `old` would still be here after a merge, and `dst/d/d` would exist if the source had been
  // moved inside the existing directory.
  EXPECT_FALSE(fs::exists(dir_.path() / "dst" / "d" / "old"));
  EXPECT_FALSE(fs::exists(dir_.path() / "dst" / "d" / "d"));
  EXPECT_FALSE(fs::exists(dir_.path() / "src" / "d"));
}

// Renaming: "." and ".." are refused; a bare name renames within the source
// directory; "Rename In-Place" puts the current name into the field.
TEST_F(OfmOperationsTest, RenameAnswers) {
  putFile(dir_.path() / "src" / "a.txt", "A");
  fs::create_directories(dir_.path() / "dst");
  show(host_.left, dir_.path() / "src");
  show(host_.right, dir_.path() / "dst");
  // The name checked is the last segment of the answer. For "../.." that is "..", so the second
  // and third errors read the same.
  for (const char* bad : {".", "..", "../.."}) {
    focus(host_.left, "a.txt");
    accept(QString::fromUtf8(bad));
    run(ops_.renameOrMoveSelectedTask());
  }
  EXPECT_EQ(host_.errors, (std::vector<std::string>{"Rename/Move failed: \".\" is not a valid name",
                                                    "Rename/Move failed: \"..\" is not a valid name",
                                                    "Rename/Move failed: \"..\" is not a valid name"}));
  EXPECT_EQ(slurpFile(dir_.path() / "src" / "a.txt"), "A");
  // Only `src` and `dst` are there, so none of the refused answers moved the file up a level.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);

  // The dialog, then "Rename In-Place" clicked and the name edited.
  host_.errors.clear();
  seen_.clear();
  focus(host_.left, "a.txt");
  // answer() cannot be used here: the button has to be clicked between two readings of the field,
  // before the final name is typed.
  host_.script().enqueue([this](QDialog& dialog) {
    auto* field = qobject_cast<OfmTextFieldDialog*>(&dialog);
    SeenDialog seen;
    seen.title = dialog.windowTitle();
    seen.buttons = buttonTexts(dialog);
    seen.fieldText = field->text();
    // Replaces the field's content with the bare current name but does not close the dialog. Text
    // goes from the full path in `dst` to "a.txt", and the typed "b.txt" then renames within
    // `src`.
    field->extraButton()->click();
    seen.text = field->text();
    seen_.push_back(seen);
    field->setText(QStringLiteral("b.txt"));
    return int(QDialog::Accepted);
  });
  run(ops_.renameOrMoveSelectedTask());
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].title, QStringLiteral("Rename / Move \"a.txt\""));
  EXPECT_EQ(seen_[0].buttons, (std::vector<QString>{"Cancel", "Rename In-Place", "RenMov (F6)"}));
  EXPECT_EQ(seen_[0].fieldText.toStdString(), (dir_.path() / "dst" / "a.txt").string());
  EXPECT_EQ(seen_[0].text, QStringLiteral("a.txt"));
  EXPECT_EQ(slurpFile(dir_.path() / "src" / "b.txt"), "A");
  EXPECT_FALSE(fs::exists(dir_.path() / "src" / "a.txt"));
  EXPECT_EQ(host_.flashes, std::vector<std::string>{"Moved/renamed \"a.txt\""});
  // A move announces itself once for the whole run, unlike a copy, which adds a message for each
  // entry.
  EXPECT_EQ(host_.busyHistory, std::vector<std::string>{"Moving..."});
  EXPECT_EQ(host_.refreshes[&host_.left], 1);
  EXPECT_EQ(host_.refreshes[&host_.right], 1);
}

// Several targets: one after the other in display order, progress per entry,
// tags cleared, both panes refreshed.
TEST_F(OfmOperationsTest, CopiesSeveralTargets) {
  putFile(dir_.path() / "src" / "b.txt", "B");
  putFile(dir_.path() / "src" / "a.txt", "A");
  putFile(dir_.path() / "src" / "d" / "x", "X");
  fs::create_directories(dir_.path() / "dst");
  show(host_.left, dir_.path() / "src");
  show(host_.right, dir_.path() / "dst");
  // Tagged in the order b, a, d, which is not the order of work. The busy messages below show d,
  // a.txt, b.txt: the directory first, then the files by name.
  tag(host_.left, dir_.path() / "src" / "b.txt");
  tag(host_.left, dir_.path() / "src" / "a.txt");
  tag(host_.left, dir_.path() / "src" / "d");
  // `into` does not exist yet. With several targets the answer is the directory to copy into, and
  // the copy creates it.
  accept(QStringLiteral("into"));  // relative to the destination pane
  run(ops_.copySelectedTask());
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].title, QStringLiteral("Copy 3 items"));
  EXPECT_EQ(seen_[0].fieldText.toStdString(), (dir_.path() / "dst").string());
  EXPECT_EQ(seen_[0].buttons, (std::vector<QString>{"Cancel", "Copy (F5)"}));
  EXPECT_EQ(slurpFile(dir_.path() / "dst" / "into" / "a.txt"), "A");
  EXPECT_EQ(slurpFile(dir_.path() / "dst" / "into" / "b.txt"), "B");
  EXPECT_EQ(slurpFile(dir_.path() / "dst" / "into" / "d" / "x"), "X");
  const std::string src = (dir_.path() / "src").string();
  // One general message, then one per entry: three targets give four messages.
  EXPECT_EQ(host_.busyHistory,
            (std::vector<std::string>{"Copying...", "Copying " + src + "/d...",
                                      "Copying " + src + "/a.txt...", "Copying " + src + "/b.txt..."}));
  EXPECT_FALSE(host_.busy);
  EXPECT_EQ(host_.flashes, std::vector<std::string>{"Copied 3 items"});
  EXPECT_TRUE(host_.left.selectedPaths.empty());
  EXPECT_EQ(host_.refreshes[&host_.left], 1);
  EXPECT_EQ(host_.refreshes[&host_.right], 1);
}

// One target: the answer's last segment is the new name, its parent the directory.
TEST_F(OfmOperationsTest, CopyOneTargetUnderANewName) {
  putFile(dir_.path() / "src" / "a.txt", "A");
  fs::create_directories(dir_.path() / "dst");
  show(host_.left, dir_.path() / "src");
  show(host_.right, dir_.path() / "dst");
  focus(host_.left, "a.txt");
  // Neither `x` nor the new name exists. `x` is created as the parent, and "new.txt" replaces the
  // old name, while the title and the final message still speak of "a.txt".
  accept(QString::fromStdString((dir_.path() / "x" / "new.txt").string()));
  run(ops_.copySelectedTask());
  EXPECT_EQ(slurpFile(dir_.path() / "x" / "new.txt"), "A");
  EXPECT_EQ(seen_.at(0).title, QStringLiteral("Copy \"a.txt\""));
  EXPECT_EQ(host_.flashes, std::vector<std::string>{"Copied \"a.txt\""});
  // Cancelled or empty: nothing.
  answer(QDialog::Rejected);
  // The refresh after the first copy put the cursor back on "a.txt" by name, so the two attempts
  // from here do have a target. It is the answers that stop them.
  run(ops_.copySelectedTask());
  // An answer of blanks alone counts as empty and ends the copy like a cancel.
  accept(QStringLiteral("   "));
  run(ops_.copySelectedTask());
  EXPECT_EQ(host_.flashes.size(), 1u);
  // Both messages are from the successful copy, the general one and the one for its single entry.
  // The two abandoned attempts added none.
  EXPECT_EQ(host_.busyHistory.size(), 2u);
}

/// The local disk as another endpoint whose reads of a chosen file fail.
class FailingSide : public trel::LocalFileSystemBackend {
 public:
  explicit FailingSide(std::string failing)
      : LocalFileSystemBackend("Failing"), failing_(std::move(failing)) {}
  // Makes the pane count as another endpoint although its files are on the same disk, so the copy
  // fetches the content through readFile below.
  bool isLocal() const override { return false; }
  // Not a coroutine itself, having no co_await or co_return. The exception therefore leaves at the
  // call and not when the result is awaited. The path must match the chosen one exactly.
  asio::awaitable<trel::Bytes> readFile(std::string path) override {
    if (path == failing_) throw trel::FsException("Permission denied: " + path);
    return LocalFileSystemBackend::readFile(std::move(path));
  }

 private:
  std::string failing_;
};

// A copy that fails half-way: what was copied stays, the failing file is not
// there at all, the tags stay and no pane is reloaded.
TEST_F(OfmOperationsTest, CopyFailingHalfWay) {
  putFile(dir_.path() / "src" / "a.txt", "A");
  putFile(dir_.path() / "src" / "b.txt", "B");
  putFile(dir_.path() / "src" / "c.txt", "C");
  fs::create_directories(dir_.path() / "dst");
  host_.left =
      OfmPaneState(std::make_shared<FailingSide>((dir_.path() / "src" / "b.txt").string()), "failing");
  show(host_.left, dir_.path() / "src");
  show(host_.right, dir_.path() / "dst");
  // Worked through by name: `a.txt` is copied, `b.txt` throws, and `c.txt` is never reached.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) tag(host_.left, dir_.path() / "src" / name);
  // Drops the two loads made by show(), so an empty map afterwards means that the operation
  // reloaded nothing.
  host_.loads.clear();
  accept();
  run(ops_.copySelectedTask());
  EXPECT_EQ(host_.errors, std::vector<std::string>{"Copy failed: Permission denied: " +
                                                   (dir_.path() / "src" / "b.txt").string()});
  EXPECT_EQ(slurpFile(dir_.path() / "dst" / "a.txt"), "A");
  // The single entry is `a.txt`: there is no empty or partial `b.txt`, and no `c.txt`.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "dst"), fs::directory_iterator()), 1);
  // With all three tags kept, the user can start the same copy again without choosing anew.
  EXPECT_EQ(host_.left.selectedPaths.size(), 3u);
  EXPECT_TRUE(host_.loads.empty());
  EXPECT_FALSE(host_.busy);
  EXPECT_TRUE(host_.flashes.empty());
}

// Make directory: the source pane is reloaded with the cursor on it, the other
// pane not even when it shows the same directory.
TEST_F(OfmOperationsTest, MakeDirectory) {
  fs::create_directories(dir_.path() / "src");
  putFile(dir_.path() / "src" / "file", "F");
  show(host_.left, dir_.path() / "src");
  show(host_.right, dir_.path() / "src");
  host_.loads.clear();
  // The blanks around the name are cut off: the directory and the message both read "new-dir".
  accept(QStringLiteral("  new-dir  "));
  run(ops_.makeDirectoryTask());
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].title, QStringLiteral("Create Directory (F7)"));
  EXPECT_EQ(seen_[0].fieldText, QString());
  EXPECT_EQ(seen_[0].buttons, (std::vector<QString>{"Cancel", "Create"}));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "src" / "new-dir"));
  EXPECT_EQ(host_.flashes, std::vector<std::string>{"Created directory \"new-dir\""});
  EXPECT_EQ(host_.loads[&host_.left], 1);
  // Uses count() because operator[] would insert a zero for a pane that was never loaded.
  EXPECT_EQ(host_.loads.count(&host_.right), 0u);
  EXPECT_EQ(host_.left.focusedEntry()->name, "new-dir");
  // Making a directory shows no busy message at all.
  EXPECT_TRUE(host_.busyHistory.empty());

  // `file` is a regular file and so cannot hold a subdirectory; the backend has to refuse.
  accept(QStringLiteral("file/sub"));
  run(ops_.makeDirectoryTask());
  ASSERT_EQ(host_.errors.size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the message is left open because it
  // comes from the backend.
  EXPECT_EQ(host_.errors[0].rfind("MkDir failed: ", 0), 0u) << host_.errors[0];
}

// A name in use, by a directory or by a file, is a failure that says so, not
// "Created directory"; what is there is left as it was.
TEST_F(OfmOperationsTest, MakeDirectoryOnATakenNameFails) {
  const fs::path src = dir_.path() / "src";
  putFile(src / "taken-dir" / "inside", "I");
  putFile(src / "taken-file", "F");
  show(host_.left, src);
  struct Case {
    std::string answer;
    std::string error;
  };
  // The last case gives the first one's directory as an absolute path. It must lead to the same
  // error as the bare name.
  const Case cases[] = {
      {"taken-dir", "MkDir failed: Directory already exists: " + (src / "taken-dir").string()},
      {"taken-file", "MkDir failed: A file of that name already exists: " + (src / "taken-file").string()},
      {(src / "taken-dir").string(),
       "MkDir failed: Directory already exists: " + (src / "taken-dir").string()},
  };
  for (const Case& c : cases) {
    host_.flashes.clear();
    host_.errors.clear();
    host_.loads.clear();
    accept(QString::fromStdString(c.answer));
    run(ops_.makeDirectoryTask());
    EXPECT_TRUE(host_.flashes.empty()) << c.answer;
    EXPECT_EQ(host_.errors, std::vector<std::string>{c.error}) << c.answer;
    // A failure must not reload the pane, so the listing and the cursor stay as the user left
    // them.
    EXPECT_TRUE(host_.loads.empty()) << c.answer;
  }
  EXPECT_EQ(slurpFile(src / "taken-dir" / "inside"), "I");
  EXPECT_EQ(slurpFile(src / "taken-file"), "F");
}

// A link to a directory is listed as a directory; deleting it removes the link
// alone, and the question says so rather than warning of a recursive delete.
TEST_F(OfmOperationsTest, DeletingALinkToADirectoryKeepsWhatItPointsTo) {
  putFile(dir_.path() / "real" / "keep.txt", "K");
  putFile(dir_.path() / "gone" / "x", "X");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  show(host_.left, dir_.path());
  show(host_.right, dir_.path());
  focus(host_.left, "link");
  // The entry carries both flags. Going by isDirectory alone would treat the link as a tree to be
  // deleted recursively.
  ASSERT_TRUE(host_.left.focusedEntry()->isDirectory);
  ASSERT_TRUE(host_.left.focusedEntry()->isLink);
  accept();
  run(ops_.deleteSelectedTask());
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].text.toStdString(),
            (dir_.path() / "link").string() +
                "\n\nOnly the link is removed, not the directory it points to. This cannot be undone.");
  // symlink_status looks at the link itself. Plain exists() follows it and would also report false
  // for a link that is still there but points nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "link")));
  EXPECT_EQ(slurpFile(dir_.path() / "real" / "keep.txt"), "K");
  EXPECT_TRUE(host_.errors.empty());

  // With a real directory among the targets both are said, and each gets its due.
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  // The link was created anew behind the pane's back, so the pane is listed again before its
  // entries are tagged.
  show(host_.left, dir_.path());
  tag(host_.left, dir_.path() / "link");
  tag(host_.left, dir_.path() / "gone");
  accept();
  run(ops_.deleteSelectedTask());
  ASSERT_EQ(seen_.size(), 2u);
  // With several targets the text gives their number and the endpoint's label where a single
  // target has its path. Both warnings are then joined into one paragraph.
  EXPECT_EQ(seen_[1].text.toStdString(),
            "2 selected items on " + local_->label() +
                "\n\nDirectories will be deleted recursively. Links are removed, not the directories they "
                "point to. This cannot be undone.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "link")));
  EXPECT_FALSE(fs::exists(dir_.path() / "gone"));
  EXPECT_EQ(slurpFile(dir_.path() / "real" / "keep.txt"), "K");
}

// Delete: the question says what goes and how; both panes are reloaded when
// they show the same directory of the same endpoint.
TEST_F(OfmOperationsTest, DeleteAsksAndDeletes) {
  putFile(dir_.path() / "d" / "sub" / "x", "X");
  putFile(dir_.path() / "f.txt", "F");
  show(host_.left, dir_.path());
  show(host_.right, dir_.path());
  tag(host_.left, dir_.path() / "d");
  // Refused first. The tag on `d` survives this, so the second attempt deletes `d` without tagging
  // it again.
  answer(QDialog::Rejected);
  run(ops_.deleteSelectedTask());
  EXPECT_TRUE(fs::exists(dir_.path() / "d" / "sub" / "x"));
  accept();
  run(ops_.deleteSelectedTask());
  EXPECT_FALSE(fs::exists(dir_.path() / "d"));
  // The finished delete reloaded the pane, which dropped the tags. From here on the focused entry
  // is the target.
  focus(host_.left, "f.txt");
  accept();
  run(ops_.deleteSelectedTask());
  EXPECT_FALSE(fs::exists(dir_.path() / "f.txt"));
  // One refused dialog and two accepted ones; the checks below therefore begin at index 1.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[1].title, QStringLiteral("Delete \"d\"?"));
  EXPECT_EQ(
      seen_[1].text.toStdString(),
      (dir_.path() / "d").string() + "\n\nDirectories will be deleted recursively. This cannot be undone.");
  EXPECT_EQ(seen_[1].buttons, (std::vector<QString>{"Cancel", "Delete (F8)"}));
  EXPECT_EQ(seen_[2].text.toStdString(), (dir_.path() / "f.txt").string() + "\n\nThis cannot be undone.");
  EXPECT_EQ(host_.flashes, (std::vector<std::string>{"Deleted \"d\"", "Deleted \"f.txt\""}));
  EXPECT_EQ(host_.busyHistory, (std::vector<std::string>{"Deleting...", "Deleting..."}));
  // One refresh for each delete that was carried out; the refused one caused none.
  EXPECT_EQ(host_.refreshes[&host_.left], 2);
  EXPECT_EQ(host_.refreshes[&host_.right], 2);

  // The other pane elsewhere is left alone.
  putFile(dir_.path() / "g.txt", "G");
  fs::create_directories(dir_.path() / "other");
  show(host_.left, dir_.path());
  show(host_.right, dir_.path() / "other");
  focus(host_.left, "g.txt");
  accept();
  run(ops_.deleteSelectedTask());
  // Unchanged from before: the right pane shows `other`, which this delete did not touch.
  EXPECT_EQ(host_.refreshes[&host_.right], 2);
}

// The view going away while a dialog is open ends the operation without effect.
TEST_F(OfmOperationsTest, GoneViewEndsOperations) {
  putFile(dir_.path() / "a.txt", "A");
  fs::create_directories(dir_.path() / "dst");
  show(host_.left, dir_.path());
  show(host_.right, dir_.path() / "dst");
  focus(host_.left, "a.txt");
  // The view disappears while the dialog is open, and the answer is still Accepted. The operation
  // has to notice the lost view after the dialog returns and not act on the answer.
  host_.script().enqueue([this](QDialog&) {
    host_.unmount();
    return int(QDialog::Accepted);
  });
  run(ops_.deleteSelectedTask());
  EXPECT_TRUE(fs::exists(dir_.path() / "a.txt"));
  EXPECT_TRUE(host_.busyHistory.empty());
  EXPECT_TRUE(host_.flashes.empty());
}

/// A cross-side backend whose file reads wait until the test lets them go.
class GatedSide : public trel::LocalFileSystemBackend {
 public:
  explicit GatedSide(asio::any_io_executor ex) : LocalFileSystemBackend("Gated"), gate_(ex) {
    // The timer never runs out by itself, so a read stays suspended until open() cancels the wait.
    gate_.expires_at(asio::steady_timer::time_point::max());
  }
  bool isLocal() const override { return false; }
  asio::awaitable<trel::Bytes> readFile(std::string path) override {
    // Tells the test that a read has arrived at the gate. open() wakes only waits that have
    // already begun, so the test must see this count before calling it.
    ++waiting;
    std::error_code ignored;
    // Cancelling ends the wait with an error code. redirect_error stores it in `ignored`; without
    // that the co_await would throw and the read would fail.
    co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    asio::awaitable<trel::Bytes> read = LocalFileSystemBackend::readFile(std::move(path));
    trel::Bytes bytes = co_await std::move(read);
    co_return bytes;
  }
  void open() { gate_.cancel(); }

  int waiting = 0;

 private:
  asio::steady_timer gate_;
};

// Switching the active pane during a copy changes neither its source nor its
// destination: the panes it refreshes are the ones it took.
TEST_F(OfmOperationsTest, PaneSwitchDuringCopyKeepsItsPanes) {
  putFile(dir_.path() / "src" / "a.txt", "A");
  fs::create_directories(dir_.path() / "dst");
  auto gated = std::make_shared<GatedSide>(ui_);
  host_.left = OfmPaneState(gated, "gated");
  show(host_.left, dir_.path() / "src");
  show(host_.right, dir_.path() / "dst");
  focus(host_.left, "a.txt");
  accept();
  // The copy is spawned and not given to run(), which would not return while the gate is closed.
  // `finished` is captured by reference, so the test waits for it before it ends.
  bool finished = false;
  asio::co_spawn(ui_, ops_.copySelectedTask(), [&](std::exception_ptr) { finished = true; });
  // From here the copy is known to be suspended inside its read, with its panes already chosen.
  ASSERT_TRUE(waitUntil([&] { return gated->waiting == 1; }));
  // activePane() now returns the right pane and otherPane() the left one. An operation that asked
  // again after the read would mix up source and destination.
  host_.active = 1;  // Tab
  gated->open();
  ASSERT_TRUE(waitUntil([&] { return finished; }));
  EXPECT_EQ(slurpFile(dir_.path() / "dst" / "a.txt"), "A");
  EXPECT_EQ(host_.right.path, (dir_.path() / "dst").string());
  EXPECT_EQ(host_.refreshes[&host_.left], 1);
  EXPECT_EQ(host_.refreshes[&host_.right], 1);
  EXPECT_EQ(host_.flashes, std::vector<std::string>{"Copied \"a.txt\""});
}

// Terminal and close go to the page.
TEST_F(OfmOperationsTest, TerminalAndClose) {
  show(host_.left, dir_.path());
  host_.right = OfmPaneState(local_, "web");
  // Set directly without a listing: opening a terminal needs only the pane's alias and path, so
  // "/srv" does not have to exist.
  host_.right.path = "/srv";
  // The left pane has no alias and another path, so the values recorded below can only come from
  // the active pane.
  host_.active = 1;
  ops_.openTerminalHere();
  ops_.close();
  ASSERT_EQ(host_.terminals.size(), 1u);
  EXPECT_EQ(host_.terminals[0].first, std::optional<std::string>("web"));
  EXPECT_EQ(host_.terminals[0].second, "/srv");
  EXPECT_TRUE(host_.closed);
}

// View and edit: the size limits, the large-file question, the read limit, the
// baseline stat'ed just before reading, the binary notice and failures.
class OfmOpenTest : public OfmOperationsTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the pane states that show() fills below.
    OfmOperationsTest::SetUp();
    putFile(dir_.path() / "text.txt", "hello\n");
    // The length is given because the data begins with a zero byte; without it the string would be
    // empty.
    putFile(dir_.path() / "blob.bin", std::string("\x00\x01\x02\xff", 4));
    fs::create_directories(dir_.path() / "sub");
    show(host_.left, dir_.path());
  }
  /// A text file of `size` bytes.
  void sized(const char* name, std::size_t size) {
    const std::string line = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\n";
    std::string text;
    text.reserve(size);
    while (text.size() < size) text += line;
    // The loop works in whole lines of 73 bytes and overshoots. For 5,242,880 bytes it stops at
    // 71,821 lines, or 5,242,933 bytes, and this cuts the last 53 off to hit the size exactly.
    text.resize(size);
    putFile(dir_.path() / name, text);
  }
  void open(const char* name, bool viewOnly) {
    focus(host_.left, name);
    run(ops_.openFileInEditorTask(host_.left, std::nullopt, viewOnly));
  }
};

TEST_F(OfmOpenTest, SizeLimits) {
  // Sizes chosen around two limits. 5,242,880 bytes (5 x 1024 x 1024) open without a question and
  // one byte more asks. At 26,214,400 the full file is still on offer; at 31,457,280 only the
  // preview is.
  sized("exact-5m", 5'242'880);
  sized("over-5m", 5'242'881);
  sized("10m", 10'485'760);
  sized("exact-25m", 26'214'400);
  sized("30m", 31'457'280);
  // SetUp listed the directory before these files existed, so focus() could not find them yet.
  show(host_.left, dir_.path());
  struct Case {
    const char* name;
    bool viewOnly;
    std::optional<int> dialogAnswer;  // none: no dialog expected
    std::vector<QString> buttons;
    bool opened, readOnly, truncated;
    std::size_t bytes;
  };
  const std::vector<QString> all = {"Cancel", "Open Full File", "Open First 5 MB (Read-Only)"};
  const std::vector<QString> previewOnly = {"Cancel", "Open First 5 MB (Read-Only)"};
  // The "10m" file shows each way out: opened in full it is read-only just because it is being
  // viewed; as a preview it is read-only and truncated even when editing was asked for, with
  // 5,242,880 bytes held; when cancelled, no session is made.
  const std::vector<Case> cases = {
      {"exact-5m", false, std::nullopt, {}, true, false, false, 5'242'880},
      {"over-5m", false, OfmLargeFileDialog::kFull, all, true, false, false, 5'242'881},
      {"10m", true, OfmLargeFileDialog::kFull, all, true, true, false, 10'485'760},
      {"10m", false, OfmLargeFileDialog::kPreview, all, true, true, true, 5'242'880},
      {"10m", false, QDialog::Rejected, all, false, false, false, 0},
      // Exactly the read limit is the whole file, not a truncated one.
      {"exact-25m", false, OfmLargeFileDialog::kFull, all, true, false, false, 26'214'400},
      {"30m", false, OfmLargeFileDialog::kPreview, previewOnly, true, true, true, 5'242'880},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.viewOnly ? " view" : " edit"));
    seen_.clear();
    host_.sessions.clear();
    host_.busyHistory.clear();
    // Queued only where a dialog is expected. The number of seen dialogs is checked as well, so a
    // missing question is noticed.
    if (c.dialogAnswer) answer(*c.dialogAnswer);
    open(c.name, c.viewOnly);
    ASSERT_EQ(seen_.size(), c.dialogAnswer ? 1u : 0u);
    if (c.dialogAnswer) {
      EXPECT_EQ(seen_[0].buttons, c.buttons);
      EXPECT_TRUE(seen_[0].title.startsWith(QStringLiteral("Large File Warning (")));
    }
    ASSERT_EQ(host_.sessions.size(), c.opened ? 1u : 0u);
    // After a cancel there is no session to look at, and sessions[0] would not exist.
    if (!c.opened) continue;
    const FileEditorSession& session = *host_.sessions[0];
    EXPECT_EQ(session.readOnly(), c.readOnly);
    EXPECT_EQ(session.truncated(), c.truncated);
    EXPECT_EQ(session.bytes().size(), c.bytes);
    EXPECT_EQ(host_.busyHistory,
              std::vector<std::string>{(c.viewOnly ? "Reading " : "Loading ") + std::string(c.name) + "..."});
    EXPECT_FALSE(host_.busy);
  }
  EXPECT_TRUE(host_.errors.empty()) << host_.errors.front();
}

TEST_F(OfmOpenTest, BaselineBinaryAndFailures) {
  // Changed after the listing: the session's entry is the file as read.
  focus(host_.left, "text.txt");
  // A copy of the entry as listed, with the 6 bytes of "hello\n". The file then grows to 14 bytes
  // without the pane being listed again, so a session that took over the listed entry would still
  // say 6.
  const FsEntry listed = *host_.left.focusedEntry();
  putFile(dir_.path() / "text.txt", "hello, longer\n");
  run(ops_.openFileInEditorTask(host_.left, std::nullopt, false));
  ASSERT_EQ(host_.sessions.size(), 1u);
  EXPECT_EQ(host_.sessions[0]->entry().size, 14);
  EXPECT_NE(host_.sessions[0]->entry().size, listed.size);
  EXPECT_EQ(host_.sessions[0]->entry().path, listed.path);
  EXPECT_FALSE(host_.sessions[0]->readOnly());

  // Binary: the notice only when editing.
  open("blob.bin", true);
  open("blob.bin", false);
  EXPECT_EQ(host_.flashes, std::vector<std::string>{"blob.bin is binary — opened in Hex Inspector"});
  // The text file, then `blob.bin` viewed, then `blob.bin` edited. Both binary opens make a
  // session, but only the edit gives the notice.
  ASSERT_EQ(host_.sessions.size(), 3u);
  EXPECT_TRUE(host_.sessions[2]->isBinary());

  // A directory, "..", and a file gone since the listing.
  open("sub", true);
  open("..", false);
  // Removed without a new listing: the pane still shows the entry, so the cursor can be put on it
  // and the failure comes from the read.
  fs::remove(dir_.path() / "text.txt");
  open("text.txt", true);
  // Viewing `sub` and editing ".." give the message of their own mode; neither is an error. The
  // missing file, in contrast, is reported as an error and adds no message here.
  EXPECT_EQ(host_.flashes,
            (std::vector<std::string>{"blob.bin is binary — opened in Hex Inspector",
                                      "Select a file to view (F3).", "Select a text file to edit (F4)."}));
  EXPECT_EQ(host_.errors, std::vector<std::string>{"Failed to view text.txt: File not found: " +
                                                   (dir_.path() / "text.txt").string()});
  EXPECT_EQ(host_.sessions.size(), 3u);
  EXPECT_FALSE(host_.busy);

  // After a save the pane is refreshed.
  ASSERT_TRUE(host_.savedCallbacks[0]);
  host_.refreshes.clear();
  // Only starts the refresh; the listing goes on after the call returns.
  host_.savedCallbacks[0]();
  // The count goes up as the refresh begins, so it is not enough on its own. Waiting for
  // pendingLoads as well keeps the host and its panes alive until the load has finished.
  ASSERT_TRUE(waitUntil([&] { return host_.refreshes[&host_.left] == 1 && host_.pendingLoads == 0; }));
}

// Across to a real host and back: the left pane on the local disk, the right on sshd.
class OfmOperationsSshTest : public OfmOperationsTest {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, with no server, directory or client set. TearDown still runs,
    // which is why it checks each before use.
    if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
    OfmOperationsTest::SetUp();
    server_.emplace();
    // The process id keeps runs at the same time apart. Anything left under the same name by an
    // earlier process is removed first.
    remoteDir_ = server_->account().home / ("ofm-ops-" + std::to_string(::getpid()));
    fs::remove_all(remoteDir_);
    fs::create_directories(remoteDir_);
    testing_util::giveToAccount(server_->account(), remoteDir_);
    // Needs the running server; the backend in turn is built on this client.
    client_ = testing_util::loginWithPassword(ui_, *server_);
    remote_ = std::make_shared<trel::SshFileSystemBackend>(client_, "test-host");
    host_.right = OfmPaneState(remote_, "test-host");
  }
  void TearDown() override {
    // Closed while the server is still up, since `server_` is destroyed only after TearDown.
    if (client_) client_->close();
    if (!remoteDir_.empty()) fs::remove_all(remoteDir_);
  }

  std::optional<trel::testing::SshdServer> server_;
  fs::path remoteDir_;
  std::shared_ptr<trel::SSHClient> client_;
  std::shared_ptr<trel::SshFileSystemBackend> remote_;
};

TEST_F(OfmOperationsSshTest, CopyAndMoveBothWays) {
  putFile(dir_.path() / "l" / "a.txt", "local A");
  putFile(dir_.path() / "l" / "tree" / "t", "T");
  putFile(remoteDir_ / "r" / "b.txt", "remote B");
  // Repeated because `r` and its file were created after SetUp handed over the directory.
  testing_util::giveToAccount(server_->account(), remoteDir_);
  show(host_.left, dir_.path() / "l");
  show(host_.right, remoteDir_ / "r");

  // Local to remote: a copy, then a move of a directory.
  focus(host_.left, "a.txt");
  accept();
  run(ops_.copySelectedTask());
  EXPECT_EQ(slurpFile(remoteDir_ / "r" / "a.txt"), "local A");
  focus(host_.left, "tree");
  accept();
  run(ops_.renameOrMoveSelectedTask());
  EXPECT_EQ(slurpFile(remoteDir_ / "r" / "tree" / "t"), "T");
  // A move between endpoints has to remove the source tree itself after the transfer.
  EXPECT_FALSE(fs::exists(dir_.path() / "l" / "tree"));

  // Remote to local.
  host_.active = 1;
  focus(host_.right, "b.txt");
  accept();
  run(ops_.copySelectedTask());
  EXPECT_EQ(slurpFile(dir_.path() / "l" / "b.txt"), "remote B");
  // `tree` arrived here by the move above. The refresh that followed put it into this pane's
  // listing, so it can be focused without another show().
  focus(host_.right, "tree");
  accept();
  run(ops_.renameOrMoveSelectedTask());
  EXPECT_EQ(slurpFile(dir_.path() / "l" / "tree" / "t"), "T");
  EXPECT_FALSE(fs::exists(remoteDir_ / "r" / "tree"));
  EXPECT_TRUE(host_.errors.empty()) << host_.errors.front();
  EXPECT_EQ(host_.flashes, (std::vector<std::string>{"Copied \"a.txt\"", "Moved/renamed \"tree\"",
                                                     "Copied \"b.txt\"", "Moved/renamed \"tree\""}));

  // The same name on the other endpoint is no copy onto itself, but a replace.
  focus(host_.right, "a.txt");
  // The local file still holds "local A", the same as the remote one. Other content is written
  // first, so that a replacement that did not happen would show.
  putFile(dir_.path() / "l" / "a.txt", "older local A");
  show(host_.left, dir_.path() / "l");
  accept();
  // The second answer, for the question about replacing. That this question appears at all shows
  // that equal names on two endpoints are not taken for the same file.
  answer(QDialog::Accepted);
  run(ops_.copySelectedTask());
  EXPECT_EQ(slurpFile(dir_.path() / "l" / "a.txt"), "local A");
  EXPECT_EQ(seen_.back().title, QStringLiteral("Replace \"a.txt\"?"));
  EXPECT_EQ(seen_.back().text.toStdString(), "This already exists on Local:\n" +
                                                 (dir_.path() / "l" / "a.txt").string() +
                                                 "\n\nIt will be replaced. This cannot be undone.");
}

// On the host: rename in place with a bare name even though the other pane is
// local; a path moves to the other endpoint; both panes on one remote
// directory refuse a copy onto itself; delete and make directory work there.
TEST_F(OfmOperationsSshTest, OperationsOnTheHost) {
  putFile(remoteDir_ / "r" / "a.txt", "A");
  testing_util::giveToAccount(server_->account(), remoteDir_);
  fs::create_directories(dir_.path() / "l");
  show(host_.left, dir_.path() / "l");
  show(host_.right, remoteDir_ / "r");
  host_.active = 1;
  focus(host_.right, "a.txt");
  // A bare name means the source directory, here the one on the host. The check on the local side
  // proves that it was not resolved against the other pane.
  accept(QStringLiteral("b.txt"));
  run(ops_.renameOrMoveSelectedTask());
  EXPECT_EQ(slurpFile(remoteDir_ / "r" / "b.txt"), "A");
  EXPECT_FALSE(fs::exists(dir_.path() / "l" / "b.txt"));

  focus(host_.right, "b.txt");
  // An absolute path is taken on the other pane's endpoint, so this moves the file from the host
  // to the local disk.
  accept(QString::fromStdString((dir_.path() / "l" / "c.txt").string()));
  run(ops_.renameOrMoveSelectedTask());
  EXPECT_EQ(slurpFile(dir_.path() / "l" / "c.txt"), "A");
  EXPECT_FALSE(fs::exists(remoteDir_ / "r" / "b.txt"));

  putFile(remoteDir_ / "r" / "d.txt", "D");
  testing_util::giveToAccount(server_->account(), remoteDir_);
  // Both panes now share the remote backend and show one directory, so the accepted default is the
  // file's own path.
  host_.left = OfmPaneState(remote_, "test-host");
  show(host_.left, remoteDir_ / "r");
  show(host_.right, remoteDir_ / "r");
  focus(host_.right, "d.txt");
  accept();
  run(ops_.copySelectedTask());
  EXPECT_EQ(host_.errors, std::vector<std::string>{"Copy failed: Cannot copy \"d.txt\" onto itself"});

  accept(QStringLiteral("made"));
  run(ops_.makeDirectoryTask());
  EXPECT_TRUE(fs::is_directory(remoteDir_ / "r" / "made"));
  // The reload after creating the directory put the cursor on it, on the host just as on the local
  // disk.
  EXPECT_EQ(host_.right.focusedEntry()->name, "made");

  show(host_.right, remoteDir_ / "r");
  tag(host_.right, remoteDir_ / "r" / "made");
  tag(host_.right, remoteDir_ / "r" / "d.txt");
  accept();
  run(ops_.deleteSelectedTask());
  EXPECT_FALSE(fs::exists(remoteDir_ / "r" / "made"));
  EXPECT_FALSE(fs::exists(remoteDir_ / "r" / "d.txt"));
  EXPECT_EQ(seen_.back().title, QStringLiteral("Delete 2 items?"));
  // One question for both targets, naming the host's label. The recursive warning is there because
  // `made` is a directory.
  EXPECT_EQ(seen_.back().text,
            QStringLiteral(
                "2 selected items on test-host\n\nDirectories will be deleted recursively. This cannot be "
                "undone."));
  EXPECT_EQ(host_.flashes.back(), "Deleted 2 items");
  // Just the refused copy from above; renaming, moving, creating and deleting on the host reported
  // nothing.
  EXPECT_EQ(host_.errors.size(), 1u);
}

}  // namespace
}  // namespace ternova

namespace ternova {
namespace {

// The dialogs as drawn, for a look (names from hosts shown literally).
TEST(OfmDialogs, Pictures) {
  // Creates the whole path if needed, since save() does not create directories and would return
  // false.
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  OfmTextFieldDialog::Options options;
  // The tags are part of the name. In the picture they must appear as typed characters and not as
  // bold text; that is judged by eye, the test itself only checks that the images are written.
  options.title = QStringLiteral("Rename / Move \"<b>a.txt</b>\"");
  options.subtitle = QStringLiteral("Enter a new filename (renames in place) or a full path on web.");
  options.fieldLabel = QStringLiteral("New Name or Destination Path");
  options.initialText = QStringLiteral("/srv/www/<b>a.txt</b>");
  options.primaryText = QStringLiteral("RenMov (F6)");
  options.extraText = QStringLiteral("Rename In-Place");
  options.extraFillText = QStringLiteral("<b>a.txt</b>");
  OfmTextFieldDialog text(options);
  // The dialog is never shown, so it is sized to its contents here before grab() draws it.
  text.adjustSize();
  EXPECT_TRUE(text.grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/ofm_rename_dialog.png")));
  // This size lies between the two limits, where SizeLimits expects both the full and the preview
  // button, so the picture includes both.
  OfmLargeFileDialog large(QStringLiteral("big.log"), 10'485'760);
  large.adjustSize();
  EXPECT_TRUE(large.grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/ofm_large_file_dialog.png")));
  OfmConfirmDialog confirm(
      QStringLiteral("Delete \"d\"?"),
      QStringLiteral("/home/u/d\n\nDirectories will be deleted recursively. This cannot be undone."),
      QStringLiteral("Delete (F8)"), QStyle::SP_TrashIcon);
  confirm.adjustSize();
  EXPECT_TRUE(confirm.grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/ofm_delete_dialog.png")));
}

}  // namespace
}  // namespace ternova
