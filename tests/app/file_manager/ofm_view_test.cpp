// The two-pane file manager as a widget (Qt offscreen): keys, the mouse, the
// endpoint menu, the quick menu and dialogs drive the panes; stale loads are
// dropped; screenshots of the main states.
#include "file_manager/orthodox_file_manager_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>
#include <string>
#include <vector>

#include "app/ofm_scripted_backend.h"
#include "app/qt_test_util.h"
#include "bridge/dialog_service.h"
#include "file_manager/ofm_pane_widgets.h"
#include "ternova_app.h"

namespace ternova {
namespace {

using testing_ofm::dirIn;
using testing_ofm::fileIn;
using testing_ofm::ScriptedBackend;
using testing_util::waitUntil;

// Counts the keys that reach it because the view did not handle them.
class KeyRecorder : public QObject {
 public:
  int escapes = 0;
  // Returns false so the event goes on to its target after it is counted. Qt offers an ignored key
  // press to the parent widget, so a recorder on the window sees just the keys that the focused
  // child let through.
  bool eventFilter(QObject*, QEvent* event) override {
    // Key releases are skipped, because one simulated click sends both a press and a release and
    // would otherwise be able to count twice.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
      ++escapes;
    return false;
  }
};

// The directory is created on demand and the result of mkpath is not checked here. If it could not
// be made, save() returns false and the caller's EXPECT_TRUE reports it. The macro must be a
// string literal, as it is joined to "/" at compile time.
QString viewScreenshotPath(const char* name) {
  QDir().mkpath(QStringLiteral(TERNOVA_SCREENSHOT_DIR));
  return QStringLiteral(TERNOVA_SCREENSHOT_DIR "/") + QString::fromUtf8(name);
}

// Gives the names in display order after hiding, filtering and sorting. The ".." row is included,
// so an index in this list is also a table row and a cursor value.
std::vector<std::string> visiblePaneNames(const OfmPaneState& pane) {
  std::vector<std::string> names;
  for (const trel::FsEntry& entry : pane.visibleEntries()) names.push_back(entry.name);
  return names;
}

class OfmViewTest : public ::testing::Test {
 protected:
  // Scripts both file systems before a view exists. The entries are picked for the checks below:
  // names in mixed case, a dotfile that is hidden at first, four distinct sizes among the visible
  // files, and two directories that can be opened. Changing one shifts the row numbers and the
  // totals that the tests spell out.
  OfmViewTest() {
    local = std::make_shared<ScriptedBackend>(app.uiExecutor(), "Local");
    remote = std::make_shared<ScriptedBackend>(app.uiExecutor(), "web");
    const std::string home = "/home/user";
    local->directories[home] = {
        dirIn(home, "src"),
        dirIn(home, "projects"),
        fileIn(home, "readme.md", 1200, 1700000000),
        fileIn(home, "ThreadReader", 64, 1700000100),
        fileIn(home, "build.sh", 2048000, 1700000200, 0755),
        fileIn(home, ".bashrc", 300, 1600000000),
        fileIn(home, "zeta.txt", 10, 1700000300),
    };
    local->directories["/home/user/projects"] = {fileIn("/home/user/projects", "plan.txt", 5)};
    local->directories["/home/user/src"] = {fileIn("/home/user/src", "main.cpp", 5)};
    local->directories["/home"] = {dirIn("/home", "user")};
    remote->home = "/root";
    remote->directories["/root"] = {fileIn("/root", "remote.log", 77)};
  }

  // The window goes first and takes the view with it, then the outstanding work is finished. This
  // body runs before any member is destroyed, so that work still finds the backends, the dialog
  // service and the log vector alive.
  ~OfmViewTest() override {
    window.reset();
    app.finishBackgroundTasks();
  }

  // Kept out of the constructor so that a test can alter the scripted directories first, and
  // because ASSERT macros need a function returning void. A failed ASSERT here leaves only this
  // function, not the test that called it.
  void build(bool withShortcut = false) {
    window = std::make_unique<QWidget>();
    window->resize(1100, 620);
    auto* layout = new QVBoxLayout(window.get());
    before = new QLineEdit(window.get());
    layout->addWidget(before);
    OfmViewConfig config;
    // Both panes share one backend object, so a listing made by either pane raises the same
    // counter that listings() reports.
    config.left = OfmPaneEndpoint{local, std::nullopt, ""};
    config.right = OfmPaneEndpoint{local, std::nullopt, "~"};
    config.sshAliases = {"web"};
    // The alias is taken by value, so the coroutine frame holds its own copy. The lambda's
    // captured this must stay valid while a call is pending, which the order in the destructor
    // provides. Any alias yields the remote backend and no alias yields the local one.
    config.resolveEndpoint =
        [this](std::optional<std::string> alias) -> asio::awaitable<std::optional<OfmPaneEndpoint>> {
      OfmPaneEndpoint endpoint;
      endpoint.backend = alias ? std::shared_ptr<trel::FileSystemBackend>(remote)
                               : std::shared_ptr<trel::FileSystemBackend>(local);
      endpoint.sshAlias = alias;
      co_return endpoint;
    };
    config.onLog = [this](const std::string& line) { logLines.push_back(line); };
    config.onClose = [this] { ++closes; };
    // The window is the parent and owns the view, as it owns the two neighbour widgets. The raw
    // pointers in the fixture dangle once the window is reset.
    view = new OrthodoxFileManagerView(std::move(config), app.uiExecutor(), dialogs, window.get());
    layout->addWidget(view, 1);
    after = new QPushButton(QStringLiteral("Other"), window.get());
    layout->addWidget(after);
    if (withShortcut) {
      // A QShortcut covers its whole window by default, so this one competes with the view for
      // Ctrl+R even while the view has the focus.
      auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+R")), window.get());
      QObject::connect(shortcut, &QShortcut::activated, [this] { ++shortcutHits; });
    }
    window->show();
    // Without an active window QApplication::focusWidget() can be null, and key() sends its events
    // there.
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Both first loads must end before a test starts. Tests compare listing counts, and a late
    // first load would be mistaken for a reload.
    ASSERT_TRUE(waitUntil([this] { return !view->leftPane().loading && !view->rightPane().loading; }));
    view->setFocus();
    ASSERT_TRUE(waitUntil([this] { return QApplication::focusWidget() == view; }));
  }

  // Sends the key to whichever widget has the focus now, so after a filter or path field opens the
  // same call reaches that field. Some widget must have the focus.
  void key(int keyCode, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(keyCode), modifiers);
  }

  // Clicks the middle of a column title in viewport coordinates: a section that starts at 200 and
  // is 80 wide is hit at x = 240. The event goes to the viewport because a header is a scroll area
  // and takes its mouse input there.
  void clickHeader(int side, int section) {
    QHeaderView* header = view->table(side)->horizontalHeader();
    const QPoint point(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                       header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, point);
  }

  // A point 40 px from the left edge and 10 px below the top of the row, in the table's viewport
  // coordinates. The row must be scrolled into view for a click there to hit it. Row 0 is "..".
  QPoint rowPoint(int side, int row) {
    QTableView* table = view->table(side);
    return QPoint(40, table->rowViewportPosition(row) + 10);
  }

  // Declared first so that it is destroyed last: the backends hold its executor.
  TernovaApp app;
  ScriptedDialogService dialogs;
  std::shared_ptr<ScriptedBackend> local;
  std::shared_ptr<ScriptedBackend> remote;
  std::unique_ptr<QWidget> window;
  QLineEdit* before = nullptr;
  QPushButton* after = nullptr;
  OrthodoxFileManagerView* view = nullptr;
  std::vector<std::string> logLines;
  int closes = 0;
  int shortcutHits = 0;
};

TEST_F(OfmViewTest, KeysDriveTheActivePane) {
  build();
  OfmPaneState& left = view->leftPane();
  EXPECT_EQ(left.path, "/home/user");
  EXPECT_EQ(view->rightPane().path, "/home/user");
  // Directories come before files, and names are ordered without regard to case; in byte order
  // "ThreadReader" would precede "build.sh".
  EXPECT_EQ(visiblePaneNames(left), (std::vector<std::string>{"..", "projects", "src", "build.sh",
                                                              "readme.md", "ThreadReader", "zeta.txt"}));

  key(Qt::Key_Down);
  key(Qt::Key_Down);
  key(Qt::Key_Down);
  EXPECT_EQ(left.cursor, 3);
  // Space and Insert both tag the row and step down: row 3 (build.sh) is tagged and the cursor
  // moves to 4, then row 4 (readme.md) and it moves to 5.
  key(Qt::Key_Space);
  key(Qt::Key_Insert);
  EXPECT_EQ(left.cursor, 5);
  EXPECT_EQ(left.selectedPaths, (std::set<std::string>{"/home/user/build.sh", "/home/user/readme.md"}));
  // 2048000 + 1200 = 2049200 bytes, which is 1.95 times 1048576 and rounds to 2.0 M. The item
  // count below leaves out "..", so seven rows make six items.
  EXPECT_EQ(view->footerText(0).toStdString(), "2 selected (2.0 M)");
  EXPECT_EQ(view->itemsText(0), QStringLiteral("6 items"));
  key(Qt::Key_Up);
  EXPECT_EQ(left.cursor, 4);
  key(Qt::Key_End);
  EXPECT_EQ(left.cursor, 6);
  key(Qt::Key_Home);
  EXPECT_EQ(left.cursor, 0);
  // All seven rows fit within one page, so a page down from row 0 stops at the last row, 6.
  key(Qt::Key_PageDown);
  EXPECT_EQ(left.cursor, 6);
  EXPECT_TRUE(view->grab().save(viewScreenshotPath("ofm_tags_and_cursor.png")));

  // Escape clears the tags; a second Escape is not the view's and goes on.
  KeyRecorder recorder;
  // The filter sits on the window, not on the view, because only a key that the view ignores
  // travels up to its parent.
  window->installEventFilter(&recorder);
  key(Qt::Key_Escape);
  EXPECT_TRUE(left.selectedPaths.empty());
  EXPECT_EQ(recorder.escapes, 0);
  key(Qt::Key_Escape);
  EXPECT_EQ(recorder.escapes, 1);
  window->removeEventFilter(&recorder);

  // Cmd+. shows dotfiles; Backspace goes up with the cursor on the directory left.
  key(Qt::Key_Period, Qt::ControlModifier);
  EXPECT_TRUE(left.showHidden);
  // Row 3 is the first row after "..", "projects" and "src", and the dot sorts before the letters.
  EXPECT_EQ(visiblePaneNames(left)[3], ".bashrc");
  key(Qt::Key_Backspace);
  // Loads are asynchronous, so the wait asks for the new path as well as for the end of loading;
  // the loading flag alone does not tell which directory is shown.
  ASSERT_TRUE(waitUntil([&] { return left.path == "/home" && !left.loading; }));
  EXPECT_EQ(left.focusedEntry()->name, "user");
  key(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return left.path == "/home/user" && !left.loading; }));
  EXPECT_EQ(left.cursor, 0);

  // F10 closes through the page; F1 asks the help dialog.
  key(Qt::Key_F10);
  EXPECT_EQ(closes, 1);
  key(Qt::Key_F1);
  ASSERT_TRUE(waitUntil([&] { return !dialogs.askedTitles().empty(); }));
  EXPECT_EQ(dialogs.askedTitles().back(), QStringLiteral("Orthodox File Manager Shortcuts"));
}

// The modified column shows the whole date and time of every entry: in the
// tab area of the app's default 1280 px window, and in a narrower one. Also
// run with larger fonts (QT_FONT_DPI), where a fixed 122 px column cuts the time.
TEST_F(OfmViewTest, ModifiedColumnShowsTheTime) {
  build();
  // At 1048063 bytes the size is just under 1 MiB (1048576), and mode 0777 sets all nine
  // permission bits. The fixture already built its panes, so both need a refresh to see the entry.
  local->directories["/home/user"].push_back(fileIn("/home/user", "big.iso", 1048063, 1700000400, 0777));
  view->startRefreshPane(view->leftPane());
  view->startRefreshPane(view->rightPane());
  ASSERT_TRUE(
      waitUntil([this] { return view->leftPane().itemCount() == 7 && view->rightPane().itemCount() == 7; }));
  for (int width : {1280 - 370, 700}) {
    window->resize(width, 620);
    ASSERT_TRUE(waitUntil([&] { return window->width() == width; }));
    for (int side : {0, 1}) {
      QTableView* table = view->table(side);
      const auto* delegate = dynamic_cast<const OfmRowDelegate*>(table->itemDelegate());
      ASSERT_NE(delegate, nullptr);
      // At the default width every column is in view; a narrower pane may push
      // the last one out.
      if (width == 1280 - 370) {
        // The DPI is part of the file name, so runs with different font sizes keep separate
        // pictures.
        const std::string picture = "ofm_columns_" + std::to_string(view->logicalDpiY()) + "dpi.png";
        if (side == 0) {
          EXPECT_TRUE(view->grab().save(viewScreenshotPath(picture.c_str())));
        }
        // The right edge of the last column must not pass the viewport, otherwise the permissions
        // would be partly scrolled out.
        EXPECT_LE(table->columnViewportPosition(3) + table->columnWidth(3), table->viewport()->width())
            << "side " << side;
      }
      // Rows without a date are skipped below, so this counter keeps the test from passing when no
      // row has shown a date at all.
      int dated = 0;
      for (int row = 0; row < table->model()->rowCount(); ++row) {
        const QModelIndex date = table->model()->index(row, 2);
        const QString whole = date.data().toString();
        if (whole.isEmpty()) continue;
        ++dated;
        ASSERT_EQ(whole.size(), 16) << whole.toStdString();  // "2023-11-14 22:13"
        // Compares the text the delegate gives for the cell's actual rectangle with the full text
        // of the model, so a shortened date shows up as a difference.
        EXPECT_EQ(delegate->cellText(date, table->visualRect(date)), whole)
            << "at " << width << " px, column " << table->columnWidth(2) << " px";
        // The size and the permissions beside it stay whole too.
        for (int column : {1, 3}) {
          const QModelIndex index = table->model()->index(row, column);
          EXPECT_EQ(delegate->cellText(index, table->visualRect(index)), index.data().toString())
              << "column " << column << " at " << width << " px";
        }
      }
      EXPECT_GT(dated, 0);
    }
  }
}

// The shortcuts are named as the editor names them: by the Control key, the
// one that works here; no text of the view or its help speaks of "Cmd".
TEST_F(OfmViewTest, ShortcutTextsNameTheControlKey) {
  build();
  QStringList tips;
  // findChildren searches the whole tree below the view, so the tooltips of nested widgets in both
  // panes are gathered.
  for (QWidget* widget : view->findChildren<QWidget*>()) {
    if (!widget->toolTip().isEmpty()) tips << widget->toolTip();
  }
  QStringList help;
  // The reply is queued before F1 is pressed, so it is ready when the dialog is asked. It reads
  // the labels while the dialog exists and then dismisses it. The list is captured by reference
  // and must outlive the dialog, hence the wait below.
  dialogs.enqueue([&help](QDialog& dialog) {
    for (QLabel* label : dialog.findChildren<QLabel*>()) help << label->text();
    return int(QDialog::Rejected);
  });
  key(Qt::Key_F1);
  ASSERT_TRUE(waitUntil([&] { return !help.isEmpty(); }));
  for (const QString& text : tips + help)
    EXPECT_FALSE(text.contains(QStringLiteral("Cmd"))) << text.toStdString();
  // contains() on a string list compares whole strings, so a tooltip must match this text exactly.
  // The same holds for the key labels checked in the help below.
  EXPECT_TRUE(tips.contains(QStringLiteral("Refresh (Ctrl+R)"))) << tips.join(u'|').toStdString();
  EXPECT_TRUE(tips.contains(QStringLiteral("Show hidden dotfiles (Ctrl+.)")))
      << tips.join(u'|').toStdString();
  for (const char* keys :
       {"Ctrl+A / Esc", "/ or Ctrl+F", "Ctrl+. (dot)", "Ctrl+R", "F7 / Ctrl+N", "F8 / Ctrl+Backspace"}) {
    EXPECT_TRUE(help.contains(QString::fromUtf8(keys))) << keys;
  }
}

// The line edit above and the button below the view give Qt's own focus chain somewhere to go. If
// the view left Tab to Qt, the focus would move to one of them.
TEST_F(OfmViewTest, TabAndBacktabSwitchPanesAmongOtherFocusableWidgets) {
  build();
  ASSERT_EQ(view->activeIndex(), 0);
  key(Qt::Key_Tab);
  EXPECT_EQ(view->activeIndex(), 1);
  EXPECT_EQ(QApplication::focusWidget(), view) << "Tab must not move the focus out of the view";
  key(Qt::Key_Down);
  EXPECT_EQ(view->rightPane().cursor, 1);
  EXPECT_EQ(view->leftPane().cursor, 0);
  // Qt reports Shift+Tab as its own key, Key_Backtab, with the Shift modifier still set.
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(view->activeIndex(), 0);
  EXPECT_EQ(QApplication::focusWidget(), view);
  key(Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(view->activeIndex(), 1);
  EXPECT_EQ(QApplication::focusWidget(), view);
}

// Qt first offers a key to the focused widget as a ShortcutOverride event, and a widget that
// accepts it gets the key press in place of the shortcut. The listing count proves that the view
// acted on the key, and the hit counter that the shortcut did not.
TEST_F(OfmViewTest, WindowShortcutDoesNotStealTheViewsKeys) {
  build(true);
  const int listingsBefore = local->listings("/home/user");
  key(Qt::Key_R, Qt::ControlModifier);
  ASSERT_TRUE(
      waitUntil([&] { return local->listings("/home/user") > listingsBefore && !view->leftPane().loading; }));
  EXPECT_EQ(shortcutHits, 0);
  // Elsewhere in the window the shortcut still works.
  before->setFocus();
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == before; }));
  key(Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(shortcutHits, 1);
}

TEST_F(OfmViewTest, SlashAndTypingFilterUntilEscape) {
  build();
  OfmPaneState& left = view->leftPane();
  key(Qt::Key_Slash, Qt::ControlModifier);
  EXPECT_FALSE(left.filterVisible) << "Cmd+/ is not the filter key";
  key(Qt::Key_Slash);
  ASSERT_TRUE(left.filterVisible);
  EXPECT_TRUE(view->filterBar(0)->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), view->filterField(0));
  // Matching ignores case and looks anywhere in the name: "READ" finds readme.md and the middle of
  // ThreadReader. The ".." row stays whatever the filter says, and is again left out of the item
  // count.
  QTest::keyClicks(view->filterField(0), QStringLiteral("READ"));
  EXPECT_EQ(left.filterText, "READ");
  EXPECT_EQ(visiblePaneNames(left), (std::vector<std::string>{"..", "readme.md", "ThreadReader"}));
  EXPECT_EQ(view->itemsText(0), QStringLiteral("2 items"));
  EXPECT_TRUE(view->filterButton(0)->isChecked());
  EXPECT_TRUE(view->grab().save(viewScreenshotPath("ofm_filter_bar.png")));

  // While the bar is open only Escape is the view's.
  const int cursor = left.cursor;
  key(Qt::Key_Down);
  // F8 would ask a delete question if it reached the pane; no title in the dialog service shows
  // that it did not.
  key(Qt::Key_F8);
  EXPECT_EQ(left.cursor, cursor);
  EXPECT_TRUE(dialogs.askedTitles().empty());
  key(Qt::Key_Escape);
  EXPECT_FALSE(left.filterVisible);
  EXPECT_TRUE(left.filterText.empty());
  EXPECT_TRUE(view->filterField(0)->text().isEmpty());
  EXPECT_FALSE(view->filterBar(0)->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), view);
  EXPECT_EQ(visiblePaneNames(left).size(), 7U);
}

TEST_F(OfmViewTest, ColumnTitleClicksSort) {
  build();
  OfmPaneState& left = view->leftPane();
  QAbstractItemModel* model = view->table(0)->model();
  clickHeader(0, 1);
  EXPECT_EQ(left.sortField, OfmSortField::size);
  EXPECT_TRUE(left.sortAscending);
  EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Size \u25B2"));
  // Ascending by size the files are 10, 64, 1200 and 2048000 bytes. The directories stay on top in
  // both directions, so after the second click row 3 is build.sh while row 1 still reads <DIR>.
  EXPECT_EQ(visiblePaneNames(left), (std::vector<std::string>{"..", "projects", "src", "zeta.txt",
                                                              "ThreadReader", "readme.md", "build.sh"}));
  EXPECT_EQ(model->index(3, 0).data().toString(), QStringLiteral("zeta.txt"));
  clickHeader(0, 1);
  EXPECT_FALSE(left.sortAscending);
  EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Size \u25BC"));
  EXPECT_EQ(model->index(3, 0).data().toString(), QStringLiteral("build.sh"));
  EXPECT_EQ(model->index(1, 1).data().toString(), QStringLiteral("<DIR>"));
  // A click on another column starts ascending again, although the size column was left
  // descending.
  clickHeader(0, 0);
  EXPECT_EQ(left.sortField, OfmSortField::name);
  EXPECT_TRUE(left.sortAscending);
  // Column 3, the permissions, is no sort key: a click on it changes neither the field nor the
  // direction.
  clickHeader(0, 3);
  EXPECT_EQ(left.sortField, OfmSortField::name);
  EXPECT_TRUE(left.sortAscending);
}

TEST_F(OfmViewTest, MouseMovesTheCursorTagsAndOpens) {
  build();
  OfmPaneState& right = view->rightPane();
  QWidget* viewport = view->table(1)->viewport();
  // A plain click makes the pane active and moves the cursor but tags nothing; with Control the
  // click tags the row it hits.
  QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, rowPoint(1, 4));
  EXPECT_EQ(view->activeIndex(), 1);
  EXPECT_EQ(right.cursor, 4);
  EXPECT_TRUE(right.selectedPaths.empty());
  QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, rowPoint(1, 5));
  EXPECT_EQ(right.selectedPaths, std::set<std::string>{"/home/user/ThreadReader"});
  QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, rowPoint(1, 0));
  EXPECT_EQ(right.selectedPaths.size(), 1U) << "'..' is never tagged";
  QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, rowPoint(1, 2));
  ASSERT_TRUE(waitUntil([&] { return right.path == "/home/user/src" && !right.loading; }));
  EXPECT_EQ(QApplication::focusWidget(), view);
}

TEST_F(OfmViewTest, TypedRelativePathOpensWithinThePane) {
  build();
  OfmPaneState& left = view->leftPane();
  QTest::mouseClick(view->pathLabel(0), Qt::LeftButton);
  ASSERT_TRUE(left.editingPath);
  QLineEdit* field = view->pathField(0);
  EXPECT_EQ(QApplication::focusWidget(), field);
  // The whole path is selected when the field opens, so the typing below replaces it. The bare
  // name is then resolved against the pane's directory and gives /home/user/projects.
  EXPECT_EQ(field->selectedText(), QStringLiteral("/home/user"));
  key(Qt::Key_Down);
  EXPECT_EQ(left.cursor, 0) << "keys go to the path field while it is open";
  QTest::keyClicks(field, QStringLiteral("projects"));
  EXPECT_EQ(field->text(), QStringLiteral("projects"));
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_FALSE(left.editingPath);
  ASSERT_TRUE(waitUntil([&] { return left.path == "/home/user/projects" && !left.loading; }))
      << left.path << " " << left.error.value_or("");
  EXPECT_EQ(QApplication::focusWidget(), view);

  // Escape closes the field and leaves the path.
  QTest::mouseClick(view->pathLabel(0), Qt::LeftButton);
  QTest::keyClicks(view->pathField(0), QStringLiteral("/nowhere"));
  key(Qt::Key_Escape);
  EXPECT_FALSE(left.editingPath);
  EXPECT_EQ(left.path, "/home/user/projects");
}

TEST_F(OfmViewTest, FailedLoadShowsTheErrorAndRetryReloadsTheOldPath) {
  // Scripted before build(), though neither path is read until the loads are started by hand
  // below.
  local->directories["/home/user/empty"] = {};
  local->failing.insert("/root/secret");
  build();
  OfmPaneState& left = view->leftPane();
  view->startLoadDirectory(left, "/root/secret");
  ASSERT_TRUE(waitUntil([&] { return left.error.has_value(); }));
  EXPECT_EQ(view->listMessage(0), QStringLiteral("Permission denied: /root/secret"));
  // A failed load leaves the pane's path unchanged, which is why Retry lists /home/user again and
  // not the path that failed.
  EXPECT_EQ(left.path, "/home/user");
  const int before = local->listings("/home/user");
  QTest::mouseClick(view->retryButton(0), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return local->listings("/home/user") > before && !left.loading; }));
  EXPECT_FALSE(left.error);
  EXPECT_EQ(view->listMessage(0), QString());

  view->startLoadDirectory(left, "/home/user/empty");
  ASSERT_TRUE(waitUntil([&] { return left.path == "/home/user/empty" && !left.loading; }));
  // An empty directory still shows the ".." row, so there is a way back up and the cursor has a
  // row to stand on.
  EXPECT_EQ(visiblePaneNames(left), std::vector<std::string>{".."});
  EXPECT_EQ(view->itemsText(0), QStringLiteral("0 items"));
  EXPECT_EQ(view->footerText(0), QStringLiteral("Parent directory"));

  // The header buttons act on their own pane and make it active.
  QTest::mouseClick(view->hiddenButton(1), Qt::LeftButton);
  EXPECT_EQ(view->activeIndex(), 1);
  EXPECT_TRUE(view->rightPane().showHidden);
  EXPECT_EQ(view->hiddenButton(1)->toolTip(), QStringLiteral("Showing hidden files (Ctrl+.)"));
  QTest::mouseClick(view->filterButton(0), Qt::LeftButton);
  EXPECT_EQ(view->activeIndex(), 0);
  EXPECT_TRUE(left.filterVisible);
  QTest::mouseClick(view->filterButton(0), Qt::LeftButton);
  EXPECT_FALSE(left.filterVisible);
  EXPECT_EQ(view->endpointButton(0)->toolTip(), QStringLiteral("Switch pane endpoint (Local or SSH)"));
}

TEST_F(OfmViewTest, StaleListingAfterASwitchIsDroppedAndOperationsUseTheNewHost) {
  build();
  OfmPaneState& left = view->leftPane();
  // A slow reload of the local directory is under way when the pane switches host.
  local->gate("/home/user");
  key(Qt::Key_R, Qt::ControlModifier);
  // build() accounts for two listings, one for each pane, so the third is the reload now held at
  // the gate. Switching before it has started would not test a stale result.
  ASSERT_TRUE(waitUntil([&] { return local->listings("/home/user") >= 3; }));
  QAction* web = nullptr;
  for (QAction* action : view->endpointMenu(0)->actions()) {
    if (action->text() == QStringLiteral("web")) web = action;
  }
  ASSERT_NE(web, nullptr);
  web->trigger();
  ASSERT_TRUE(waitUntil([&] { return left.path == "/root" && !left.loading; }));
  EXPECT_EQ(view->endpointButton(0)->text(), QStringLiteral("web"));
  local->open("/home/user");
  // The reload ends now; wait for the right pane's own reload of the same
  // directory to prove it went through.
  const int before = local->listings("/home/user");
  // A dropped result leaves no trace to wait for, so a second listing of the same directory marks
  // the point after which the left pane is checked.
  view->startRefreshPane(view->rightPane());
  ASSERT_TRUE(
      waitUntil([&] { return local->listings("/home/user") > before && !view->rightPane().loading; }));
  EXPECT_EQ(left.path, "/root");
  EXPECT_EQ(visiblePaneNames(left), (std::vector<std::string>{"..", "remote.log"}));
  // Compares the pointers: the pane must hold this very backend, since later operations go through
  // it.
  EXPECT_EQ(left.backend, remote);

  // F8 on the pane now asks about the remote file.
  key(Qt::Key_Down);
  key(Qt::Key_F8);
  ASSERT_TRUE(waitUntil([&] { return !dialogs.askedTitles().empty(); }));
  EXPECT_TRUE(dialogs.askedTitles().back().contains(QStringLiteral("remote.log")))
      << dialogs.askedTitles().back().toStdString();
}

TEST_F(OfmViewTest, QuickMenuSwapSyncAndHelpScreenshots) {
  build();
  // These references follow the pane objects, not the sides. After the swap, first is the right
  // pane and second the left one, and the checks below compare addresses to show it.
  OfmPaneState& first = view->leftPane();
  OfmPaneState& second = view->rightPane();
  key(Qt::Key_Down);
  key(Qt::Key_Space);  // a tag on the left pane travels with it

  // Help and the menu, photographed as they are asked.
  dialogs.enqueue([](QDialog& dialog) {
    dialog.adjustSize();
    dialog.grab().save(viewScreenshotPath("ofm_help.png"));
    return int(QDialog::Rejected);
  });
  key(Qt::Key_F1);
  dialogs.enqueue([](QDialog& dialog) {
    dialog.adjustSize();
    dialog.grab().save(viewScreenshotPath("ofm_quick_menu.png"));
    // The button is found by its object name and must exist, as the pointer is used unchecked. The
    // click sets the dialog's result, which is then handed back as the answer.
    dialog.findChild<QPushButton*>(QStringLiteral("ofmMenu_swap"))->click();
    return dialog.result();
  });
  key(Qt::Key_F2);
  ASSERT_TRUE(waitUntil([&] { return &view->rightPane() == &first; }));
  EXPECT_EQ(&view->leftPane(), &second);
  EXPECT_EQ(view->activeIndex(), 1) << "the same pane stays active on its new side";
  EXPECT_EQ(first.selectedPaths.size(), 1U);
  EXPECT_EQ(dialogs.askedTitles(), (std::vector<QString>{QStringLiteral("Orthodox File Manager Shortcuts"),
                                                         QStringLiteral("File Manager Menu (F2)")}));

  // "sync" across endpoints is refused with a logged error.
  view->switchEndpoint(second, std::string("web"));
  ASSERT_TRUE(waitUntil([&] { return second.path == "/root" && !second.loading; }));
  view->runMenuChoice("sync");
  EXPECT_EQ(logLines.back(), "[Error] [FileManager] Both panes must be on the same endpoint to sync path.");
  // The left pane still uses the remote backend here, so it must not have been released yet; the
  // count rises once that pane returns to the local endpoint.
  EXPECT_EQ(remote->releases, 0);
  view->switchEndpoint(second, std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return second.path == "/home/user" && !second.loading; }));
  EXPECT_EQ(remote->releases, 1) << "the SSH backend no pane uses any more is released";

  // One call feeds two outputs: the status text gets the bare message, and the log gets it with
  // the "[FileManager] " prefix.
  view->flash("Copied \"a\"");
  EXPECT_EQ(view->statusText(), QStringLiteral("Copied \"a\""));
  EXPECT_EQ(logLines.back(), "[FileManager] Copied \"a\"");
}

}  // namespace
}  // namespace ternova
