// The tab strip (arrows, wheel, scrolling a tab into view, the all-tabs menu,
// headers and their buttons), the tab indicators and the notice banner. Tabs
// here have no terminal; the objects a tab only checks for presence (client,
// attached session, panes) are stand-ins that are never used.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidgetAction>
#include <cstddef>

#include "page/console_tab.h"
#include "page/tab_indicator.h"
#include "page/tab_notice.h"
#include "page/tab_strip.h"
#include "qt_test_util.h"

namespace ternova {
namespace {

using testing_util::waitUntil;
namespace colors = indicator_colors;
using Tabs = std::vector<std::shared_ptr<ConsoleTab>>;

/// A non-null pointer for a field the code under test only checks for presence:
/// it owns nothing and is never dereferenced.
template <typename T>
std::shared_ptr<T> standIn() {
  // One static byte for each T, aligned for the strictest fundamental type so that the cast
  // pointer is normally aligned for T as well. No T is ever constructed in it.
  alignas(std::max_align_t) static std::byte storage[1];
  // The aliasing constructor shares ownership with an empty pointer: get() is non-null, so a
  // presence check succeeds, yet there is no deleter and nothing is destroyed when the last copy
  // goes.
  return std::shared_ptr<T>(std::shared_ptr<void>(), reinterpret_cast<T*>(storage));
}

/// A document with the states a header shows.
class FakeDocument : public EditorDocument {
 public:
  FakeDocument(bool dirty, bool binary, bool readOnly)
      : dirty_(dirty), binary_(binary), readOnly_(readOnly) {}
  bool isDirty() const override { return dirty_; }
  bool isBinary() const override { return binary_; }
  bool readOnly() const override { return readOnly_; }
  std::optional<std::string> sshAlias() const override { return std::nullopt; }
  QString fileName() const override { return QStringLiteral("main.cpp"); }
  // Finishes at once without touching the flags, so a dirty document stays dirty.
  asio::awaitable<void> save() override { co_return; }
  void dispose() override {}

 private:
  bool dirty_, binary_, readOnly_;
};

// The null argument is the terminal these tabs do without. Code that writes to a tab's terminal
// must not be run on them.
std::shared_ptr<ConsoleTab> makeTab(const QString& id, ConsoleTabType type, const QString& title,
                                    const QString& status = QStringLiteral("Ready"),
                                    ConsoleTabOptions options = {}) {
  return std::make_shared<ConsoleTab>(id, status, nullptr, title, type, std::move(options));
}

std::shared_ptr<ConsoleTab> debugTab() {
  return makeTab(kDebugTabId, ConsoleTabType::debug, QStringLiteral("Debug Console"));
}

std::shared_ptr<ConsoleTab> editorTab(const QString& id, bool dirty, bool binary = false,
                                      bool readOnly = false) {
  ConsoleTabOptions options;
  // The dirty, binary and read-only states live in the document, not in the tab, so the title
  // below is given without a dirty mark and the header has to add it.
  options.fileEditorSession = std::make_shared<FakeDocument>(dirty, binary, readOnly);
  options.hostTarget = QStringLiteral("/home/dev/project/src/main.cpp");
  return makeTab(id, ConsoleTabType::fileEditor, QStringLiteral("main.cpp"), QStringLiteral("Saved"),
                 options);
}

/// A session that looks attached: a client and an attached session.
void attach(ConsoleTab& tab) {
  tab.sshClient = standIn<trel::SSHClient>();
  tab.muxConnection = standIn<trel::MuxConnection>();
}

/// The debug console and `sessions` session tabs with titles of different lengths.
Tabs manyTabs(int sessions) {
  // The debug console takes index 0, so session number i sits at tabs[i] and manyTabs(3) makes
  // four tabs.
  Tabs tabs{debugTab()};
  for (int i = 1; i <= sessions; ++i) {
    ConsoleTabOptions options;
    options.hostTarget = QStringLiteral("deploy@host-%1.example.net:22").arg(i);
    tabs.push_back(makeTab(QStringLiteral("session_1700000000000_%1").arg(i), ConsoleTabType::session,
                           QStringLiteral("server-%1%2").arg(i).arg(QString(i % 3 * 4, QChar('x'))),
                           QStringLiteral("Connected"), options));
  }
  return tabs;
}

QString stripOutputPath(const QString& name) {
  // Creates missing parent folders too and is content when the folder already exists.
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  return QStringLiteral(TERNOVA_SCREENSHOT_DIR "/") + name;
}

// Tests give the strip its tabs through show(), which returns once the geometry has settled; only
// then do offsets, extents and header positions mean anything. A test that calls setTabs()
// directly has to do its own waiting.
class TabStripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Narrow enough for eight sessions to overflow the row, which the scrolling tests depend on
    // and assert before they start.
    strip.resize(520, TabStrip::kArrowHeight);
    strip.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
  }

  /// Shows `tabs` and waits until the row has been laid out.
  void show(const Tabs& tabs, int active = 0) {
    strip.setTabs(tabs, active);
    // A failed ASSERT returns from this helper only; the test body goes on with the layout it has.
    ASSERT_TRUE(waitUntil([&] { return isLaidOut(tabs); }));
  }

  bool isLaidOut(const Tabs& tabs) const {
    const int right = rowWidth();
    for (const auto& tab : tabs) {
      QWidget* header = strip.tabHeader(tab->id);
      // A header that is absent, narrower than its minimum or reaching past the row has not had
      // its turn in the layout yet.
      if (header == nullptr || header->width() < TabHeader::kMinWidth || header->geometry().right() > right) {
        return false;
      }
    }
    // The scroll range has to catch up with the row as well: a row of 900 in a viewport of 500
    // must give 400, and a row that fits must give 0.
    return tabs.empty() || strip.maxScrollExtent() == std::max(0, right - viewport()->width());
  }

  QWidget* viewport() const { return strip.findChild<QScrollArea*>()->viewport(); }
  int rowWidth() const { return strip.findChild<QScrollArea*>()->widget()->width(); }

  /// Where the header of `id` lies in the visible part of the row.
  QRect visibleRect(const QString& id) const {
    // A header at x 300 in a row scrolled by 120 is seen at 180. A negative left edge means it is
    // partly cut off.
    return strip.tabHeader(id)->geometry().translated(-strip.scrollOffset(), 0);
  }

  void wheel(QPoint angleDelta, QPoint pixelDelta = {}) {
    const QPointF at(10, 10);
    // The event takes the pixel delta before the angle delta, the reverse of this helper's own
    // parameters.
    QWheelEvent event(at, viewport()->mapToGlobal(at.toPoint()), pixelDelta, angleDelta, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // Sent directly rather than posted, so the strip has handled it when wheel() returns and the
    // offset can be read at once.
    QApplication::sendEvent(viewport(), &event);
  }

  static TabHeader* header(const TabStrip& strip, const QString& id) {
    // Unchecked, but a null result for an unknown id stays null.
    return static_cast<TabHeader*>(strip.tabHeader(id));
  }

  TabStrip strip;
};

TEST_F(TabStripTest, ArrowsOnlyWithMoreThanTwoTabs) {
  struct Case {
    int tabs;
    bool arrows;
  };
  // The second case of two tabs follows one of three, so it checks that the arrows go away again
  // and not only that they start out hidden.
  for (Case c : {Case{1, false}, Case{2, false}, Case{3, true}, Case{2, false}}) {
    SCOPED_TRACE(c.tabs);
    show(manyTabs(c.tabs - 1));
    // Asks for the button's own hidden flag, which isVisible() would mix with whether its parents
    // are on screen.
    EXPECT_EQ(!strip.leftArrow()->isHidden(), c.arrows);
    EXPECT_EQ(!strip.rightArrow()->isHidden(), c.arrows);
  }
  EXPECT_EQ(strip.leftArrow()->size(), QSize(TabStrip::kArrowWidth, TabStrip::kArrowHeight));
  EXPECT_EQ(strip.rightArrow()->size(), QSize(TabStrip::kArrowWidth, TabStrip::kArrowHeight));
}

TEST_F(TabStripTest, ArrowPressesStepAndStopAtEitherEnd) {
  show(manyTabs(8));
  const int max = strip.maxScrollExtent();
  // Leaves room for the two full steps below without reaching the end, where they would be cut
  // short.
  ASSERT_GT(max, 3 * TabStrip::kArrowStep);
  QTest::mouseClick(strip.rightArrow(), Qt::LeftButton);
  EXPECT_EQ(strip.scrollOffset(), TabStrip::kArrowStep);
  QTest::mouseClick(strip.rightArrow(), Qt::LeftButton);
  EXPECT_EQ(strip.scrollOffset(), 2 * TabStrip::kArrowStep);
  QTest::mouseClick(strip.leftArrow(), Qt::LeftButton);
  EXPECT_EQ(strip.scrollOffset(), TabStrip::kArrowStep);

  // scrollTabs() moves by a distance, not to a position, so the present offset is subtracted to
  // land 50 before the end. The next press then has less than a full step left and must stop at
  // `max`.
  strip.scrollTabs(max - 50 - strip.scrollOffset());
  ASSERT_EQ(strip.scrollOffset(), max - 50);
  QTest::mouseClick(strip.rightArrow(), Qt::LeftButton);
  EXPECT_EQ(strip.scrollOffset(), max);
  QTest::mouseClick(strip.rightArrow(), Qt::LeftButton);
  EXPECT_EQ(strip.scrollOffset(), max);

  // From `max`, moving by 50 - max leaves an offset of 50, the mirror image of the case above.
  strip.scrollTabs(50 - max);
  ASSERT_EQ(strip.scrollOffset(), 50);
  QTest::mouseClick(strip.leftArrow(), Qt::LeftButton);
  EXPECT_EQ(strip.scrollOffset(), 0);
  QTest::mouseClick(strip.leftArrow(), Qt::LeftButton);
  EXPECT_EQ(strip.scrollOffset(), 0);
}

TEST_F(TabStripTest, WheelScrollsByItsDeltaAndClamps) {
  show(manyTabs(8));
  const int max = strip.maxScrollExtent();
  // The largest offset the middle cases reach is 215, so with this much room only the rows meant
  // to clamp do so.
  ASSERT_GT(max, 400);
  struct Case {
    const char* name;
    QPoint angle;
    QPoint pixel;
    int expected;  // offset afterwards
  };
  // The rows build on each other, each starting at the offset the last one left: 0 + 120 = 120, +
  // 30 = 150, - 120 = 30, then - 40 stops at 0. Sideways it goes on with + 200 = 200, + 15 = 215
  // and - 90 = 125. Moving or adding a row changes the expected values after it.
  const Case cases[] = {
      {"down by one notch", {0, -120}, {}, 120},
      {"pixels win over the angle", {0, -120}, {0, -30}, 150},
      {"up", {0, 120}, {}, 30},
      {"vertical wins over horizontal", {-200, 40}, {}, 0},
      {"horizontal only, towards later tabs", {-200, 0}, {}, 200},
      {"horizontal pixels only", {-120, 0}, {-15, 0}, 215},
      {"horizontal, back", {90, 0}, {}, 125},
      {"past the start", {0, 1000}, {}, 0},
      {"past the end", {0, -100000}, {}, max},
      {"further past the end", {-500, 0}, {}, max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wheel(c.angle, c.pixel);
    EXPECT_EQ(strip.scrollOffset(), c.expected);
  }
}

TEST_F(TabStripTest, ScrollToTabBringsHeaderIntoView) {
  Tabs tabs = manyTabs(8);
  show(tabs);
  // Measured while the debug console is active and its clear button takes up space; it no longer
  // holds once another tab is active.
  const int width = viewport()->width();

  // Far right: its trailing edge at the strip's trailing edge.
  strip.scrollToTab(7);
  // The scroll may come after scrollToTab() returns, so the test waits for the offset instead of
  // reading it straight away.
  ASSERT_TRUE(waitUntil([&] { return strip.scrollOffset() > 0; }));
  // QRect::right() is the last pixel inside the rectangle, one less than left plus width, hence
  // the added 1.
  EXPECT_EQ(visibleRect(tabs[7]->id).right() + 1, width);

  // Already in view: nothing moves.
  const int before = strip.scrollOffset();
  strip.scrollToTab(6);
  // Neither 99 nor -1 is the index of a tab; such requests must leave the row where it is.
  strip.scrollToTab(99);
  strip.scrollToTab(-1);
  // Gives a scroll that was merely queued the chance to happen; otherwise the comparison could
  // pass before it took effect.
  QCoreApplication::processEvents();
  EXPECT_EQ(strip.scrollOffset(), before);

  // Back left: its leading edge at the strip's leading edge.
  strip.scrollToTab(1);
  ASSERT_TRUE(waitUntil([&] { return strip.scrollOffset() != before; }));
  EXPECT_EQ(visibleRect(tabs[1]->id).left(), 0);
  EXPECT_EQ(strip.scrollOffset(), strip.tabHeader(tabs[1]->id)->x());

  // The first tab: back to the start.
  strip.scrollToTab(0);
  ASSERT_TRUE(waitUntil([&] { return strip.scrollOffset() == 0; }));

  // A tab added just now is scrolled to once it has been laid out.
  tabs.push_back(makeTab("local_1700000000000_9", ConsoleTabType::local, "a freshly opened local terminal"));
  // Set without show() on purpose: the new header has no geometry yet when the next line asks to
  // scroll to it. With nine tabs before it, the new one has index 9.
  strip.setTabs(tabs, 9);
  strip.scrollToTab(9);
  ASSERT_TRUE(waitUntil([&] { return strip.scrollOffset() > 0; }));
  const QRect fresh = visibleRect(tabs[9]->id);
  EXPECT_GE(fresh.left(), 0);
  // Wider now: the clear button has gone with the debug console's turn.
  EXPECT_EQ(fresh.right() + 1, viewport()->width());
}

TEST_F(TabStripTest, ScrollToTabWaitsUntilTheStripIsShown) {
  strip.hide();
  strip.setTabs(manyTabs(8), 8);
  strip.scrollToTab(8);
  // Lets queued work run, so the zero offset shows that the scroll is really held back while the
  // strip is hidden.
  QCoreApplication::processEvents();
  EXPECT_EQ(strip.scrollOffset(), 0);
}

TEST_F(TabStripTest, HeadersAreKeptPerTabId) {
  Tabs tabs = manyTabs(3);
  show(tabs);
  // A QPointer turns null when its widget is destroyed, so the test can watch the closed tab's
  // header go without holding a dangling pointer.
  QPointer<QWidget> first = strip.tabHeader(tabs[1]->id);
  QPointer<QWidget> second = strip.tabHeader(tabs[2]->id);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(strip.tabHeader("nonexistent"), nullptr);

  // The first session closes, another opens; the second one moves left.
  Tabs after{tabs[0], tabs[2], tabs[3], makeTab("fm_1700000000000_4", ConsoleTabType::fileManager, "Files")};
  show(after, 1);
  EXPECT_EQ(strip.tabHeader(tabs[1]->id), nullptr);
  // The very same widget must serve the tab at its new place. A rebuilt header would lose whatever
  // state it held, such as a running indicator.
  EXPECT_EQ(strip.tabHeader(tabs[2]->id), second.data());
  // The header leaves the lookup immediately but may be deleted later, so its destruction is
  // waited for.
  ASSERT_TRUE(waitUntil([&] { return first.isNull(); }));
  int lastX = -1;
  for (const auto& tab : after) {
    QWidget* h = strip.tabHeader(tab->id);
    ASSERT_NE(h, nullptr);
    // Strictly growing positions prove that the row follows the new list's order, even though two
    // of its headers were kept from the old one. Starting from -1 lets the first header sit at 0.
    EXPECT_GT(h->x(), lastX) << tab->id.toStdString();
    lastX = h->x();
  }
  EXPECT_TRUE(header(strip, tabs[2]->id)->isActive());
  EXPECT_FALSE(header(strip, tabs[3]->id)->isActive());
}

TEST_F(TabStripTest, AllTabsMenuListsEveryTabAndSelectsOne) {
  Tabs tabs = manyTabs(3);
  // Takes the host away from one tab, so the loop below meets both an entry with a host line and
  // one without.
  tabs[2]->hostTarget.reset();
  show(tabs, 1);
  EXPECT_EQ(strip.menuButton()->toolTip().toStdString(), "All Open Tabs (4)");

  // The caller owns the menu, which describes the tabs as they were when it was built.
  std::unique_ptr<QMenu> menu = strip.buildAllTabsMenu();
  EXPECT_EQ(menu->minimumWidth(), 220);
  EXPECT_EQ(menu->maximumWidth(), 300);
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 4);
  // popup() returns at once, where exec() would block the test until the menu closed.
  menu->popup(QPoint(0, 0));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The entries are drawn by widgets of their own, and the test finds their parts by the object
    // names "title", "check" and "host"; renaming one of these makes the lookups return null.
    auto* action = qobject_cast<QWidgetAction*>(actions[i]);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), tabs[i]->title);
    EXPECT_EQ(action->isChecked(), i == 1);
    QWidget* entry = action->defaultWidget();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->height(), TabStrip::kMenuEntryHeight);
    EXPECT_EQ(entry->findChild<QWidget*>("title")->accessibleName(), tabs[i]->title);
    EXPECT_EQ(!entry->findChild<QWidget*>("check")->isHidden(), i == 1);
    QWidget* host = entry->findChild<QWidget*>("host");
    if (tabs[i]->hostTarget) {
      ASSERT_NE(host, nullptr);
      EXPECT_EQ(host->accessibleName(), *tabs[i]->hostTarget);
    } else {
      EXPECT_EQ(host, nullptr);
    }
  }
  EXPECT_GE(menu->width(), 220);
  EXPECT_LE(menu->width(), 300);

  QSignalSpy selected(&strip, &TabStrip::tabSelected);
  // Clicks the entry's widget instead of triggering the action, so the path from a real click to
  // tabSelected is covered, including the closing of the menu.
  QTest::mouseClick(qobject_cast<QWidgetAction*>(actions[3])->defaultWidget(), Qt::LeftButton);
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected[0][0].toString(), tabs[3]->id);
  EXPECT_TRUE(waitUntil([&] { return !menu->isVisible(); }));
}

TEST_F(TabStripTest, HeaderPressSelectsAndCloseButtonAsksToClose) {
  Tabs tabs = manyTabs(2);
  show(tabs);
  QSignalSpy selected(&strip, &TabStrip::tabSelected);
  QSignalSpy closeRequested(&strip, &TabStrip::tabCloseRequested);

  EXPECT_EQ(header(strip, kDebugTabId)->closeButton(), nullptr);
  for (auto* button : header(strip, kDebugTabId)->findChildren<QToolButton*>())
    EXPECT_FALSE(button->isVisible());
  TabHeader* session = header(strip, tabs[2]->id);
  ASSERT_NE(session->closeButton(), nullptr);
  EXPECT_EQ(session->closeButton()->text().toStdString(), "×");

  struct Press {
    Qt::MouseButton button;
    bool selects;
  };
  for (Press p : {Press{Qt::LeftButton, true}, Press{Qt::NoButton, true}, Press{Qt::RightButton, false},
                  Press{Qt::MiddleButton, false}}) {
    SCOPED_TRACE(p.button);
    selected.clear();
    // Only a press is sent, with no release after it, so a selection here proves that the header
    // reacts to the press itself.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(20, 20), session->mapToGlobal(QPoint(20, 20)),
                      p.button, p.button, Qt::NoModifier);
    QApplication::sendEvent(session, &press);
    // An ASSERT, because the signal's argument is read next and the list must not be empty then.
    ASSERT_EQ(selected.size(), p.selects ? 1 : 0);
    if (p.selects) {
      EXPECT_EQ(selected[0][0].toString(), tabs[2]->id);
    }
  }

  selected.clear();
  QTest::mouseClick(session->closeButton(), Qt::LeftButton);
  ASSERT_EQ(closeRequested.size(), 1);
  EXPECT_EQ(closeRequested[0][0].toString(), tabs[2]->id);
  // The close button has to keep its click to itself; if the press also reached the header,
  // closing a tab would first select it.
  EXPECT_TRUE(selected.isEmpty());

  // The page closes the tab from within the click: the header goes away safely.
  QObject::connect(&strip, &TabStrip::tabCloseRequested, &strip, [&](const QString& id) {
    // Runs inside the close button's own click, so the strip drops the header while one of its
    // children is still handling the mouse event. Deleting it on the spot would pull the button
    // out from under that handler.
    Tabs rest;
    for (const auto& tab : tabs) {
      if (tab->id != id) rest.push_back(tab);
    }
    strip.setTabs(rest, 0);
  });
  QPointer<TabHeader> closing = header(strip, tabs[1]->id);
  QTest::mouseClick(closing->closeButton(), Qt::LeftButton);
  // The lookup forgets the tab by the time the click returns, while the wait below allows the
  // widget itself to be deleted later.
  EXPECT_EQ(strip.tabHeader(tabs[1]->id), nullptr);
  EXPECT_TRUE(waitUntil([&] { return closing.isNull(); }));
}

TEST_F(TabStripTest, ClearDebugLogsOnlyWhileTheDebugConsoleIsActive) {
  Tabs tabs = manyTabs(2);
  QSignalSpy cleared(&strip, &TabStrip::clearDebugLogsRequested);
  // Ends on 0 so that the clear button is showing again when it is clicked after the loop.
  for (int active : {0, 1, 2, 0}) {
    SCOPED_TRACE(active);
    show(tabs, active);
    EXPECT_EQ(!strip.clearDebugButton()->isHidden(), active == 0);
  }
  EXPECT_EQ(strip.clearDebugButton()->toolTip().toStdString(), "Clear Debug Logs");
  QTest::mouseClick(strip.clearDebugButton(), Qt::LeftButton);
  EXPECT_EQ(cleared.size(), 1);
}

TEST_F(TabStripTest, ConnectingSessionSpinsInItsHeaderAndShowsAnOrangeDotInTheMenu) {
  ConsoleTabOptions connecting;
  connecting.isConnecting = true;
  Tabs tabs{debugTab(), makeTab("session_1_1", ConsoleTabType::session, "db", "Connecting...", connecting)};
  show(tabs);
  TabIndicator* indicator = header(strip, "session_1_1")->indicator();
  // The expected glyph in the header is a spinner, while the menu entry built below shows a dot in
  // the same colour for the same tab.
  EXPECT_EQ(indicator->indicator(), (TabIndicatorSpec{Glyph::spinner, colors::kOrange}));
  EXPECT_TRUE(indicator->isAnimating());

  std::unique_ptr<QMenu> menu = strip.buildAllTabsMenu();
  auto* entry = qobject_cast<QWidgetAction*>(menu->actions().at(1))->defaultWidget();
  EXPECT_EQ(entry->findChild<TabIndicator*>("indicator")->indicator(),
            (TabIndicatorSpec{Glyph::dot, colors::kOrange}));

  // Only while it can be seen.
  strip.hide();
  // Checked without waiting: hiding the strip has to stop the animation during the hide() call
  // itself.
  EXPECT_FALSE(indicator->isAnimating());
  strip.show();
  EXPECT_TRUE(indicator->isAnimating());
  // Connected: the spinner stops and gives way to a green dot.
  tabs[1]->isConnecting = false;
  // The tab is changed in place and the strip learns of it only through the setTabs() call below.
  tabs[1]->status = "Connected";
  attach(*tabs[1]);
  strip.setTabs(tabs, 0);
  // Still reads the pointer taken before the change, which works because the header and its
  // indicator are kept for a tab whose id stays in the list.
  EXPECT_EQ(indicator->indicator(), (TabIndicatorSpec{Glyph::dot, colors::kDotGreen}));
  EXPECT_FALSE(indicator->isAnimating());
}

TEST_F(TabStripTest, HeaderTitle) {
  Tabs tabs{debugTab(), editorTab("file_1", true), editorTab("file_2", false),
            makeTab("session_1_3", ConsoleTabType::session,
                    "a rather long session title that cannot possibly fit into one header")};
  struct Case {
    int active;
    int index;
    std::string text;
    QColor color;
    bool bold;
  };
  // A dirty document's colour wins over both of the others, whether its tab is active or not; bold
  // type depends on the active tab alone. So "● main.cpp" keeps its yellow in both of its rows and
  // is bold only in the second.
  const QColor dirty(0xF9, 0xE2, 0xAF), activeText(0xCD, 0xD6, 0xF4), other(0xA6, 0xAD, 0xC8);
  const Case cases[] = {
      {0, 0, "Debug Console", activeText, true}, {0, 1, "● main.cpp", dirty, false},
      {1, 1, "● main.cpp", dirty, true},         {0, 2, "main.cpp", other, false},
      {2, 2, "main.cpp", activeText, true},      {2, 0, "Debug Console", other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "active " << c.active << ", tab " << c.index);
    // Shows the same tabs with another one active, so kept headers have to update their colour and
    // weight in both directions.
    show(tabs, c.active);
    TabHeader* h = header(strip, tabs[c.index]->id);
    EXPECT_EQ(h->titleText().toStdString(), c.text);
    EXPECT_EQ(h->titleColor(), c.color);
    EXPECT_EQ(h->titleFont().bold(), c.bold);
    EXPECT_DOUBLE_EQ(h->titleFont().pointSizeF(), 12.5);
    EXPECT_EQ(h->isActive(), c.index == c.active);
  }
  for (const auto& tab : tabs) {
    QWidget* h = strip.tabHeader(tab->id);
    EXPECT_GE(h->width(), TabHeader::kMinWidth);
    EXPECT_LE(h->width(), TabHeader::kMaxWidth);
  }
  // The long title would ask for more room than a header may take, so its width must be cut to
  // exactly the maximum.
  EXPECT_EQ(strip.tabHeader("session_1_3")->width(), TabHeader::kMaxWidth);
}

TEST_F(TabStripTest, HeaderToolTips) {
  ConsoleTabOptions withHost;
  withHost.hostTarget = "root@10.0.0.5:2222";
  Tabs tabs{debugTab(), makeTab("session_1_1", ConsoleTabType::session, "prod", "Connected", withHost),
            makeTab("local_1_2", ConsoleTabType::local, "<b>zsh</b> & co", "Detached")};
  show(tabs);
  struct Case {
    int index;
    std::string text;
  };
  // A missing host is written as "N/A" rather than left out, and the debug console has one fixed
  // line instead of the three.
  for (const Case& c : {Case{0, "Debug Console (System Diagnostics)"},
                        Case{1, "prod\nHost: root@10.0.0.5:2222\nStatus: Connected"},
                        Case{2, "<b>zsh</b> & co\nHost: N/A\nStatus: Detached"}}) {
    SCOPED_TRACE(c.index);
    TabHeader* h = header(strip, tabs[c.index]->id);
    EXPECT_EQ(h->toolTipText().toStdString(), c.text);
    // What Qt shows: escaped, line breaks kept.
    EXPECT_EQ(h->toolTip(), Qt::convertFromPlainText(h->toolTipText(), Qt::WhiteSpaceNoWrap));
  }
  // Without the escaping, Qt would take the title for rich text and show a bold "zsh" instead of
  // the characters the title contains.
  EXPECT_TRUE(header(strip, "local_1_2")->toolTip().contains("&lt;b&gt;zsh&lt;/b&gt; &amp; co"));

  // Shown after a short delay once the pointer rests on the header, hidden when it leaves.
  TabHeader* h = header(strip, "session_1_1");
  // Enter and leave are sent by hand, so the test does not depend on where the real pointer is.
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(h, &enter);
  ASSERT_TRUE(waitUntil([&] { return QToolTip::isVisible(); }, std::chrono::seconds(10)));
  // QToolTip holds the one tooltip of the whole application, so its text is compared to be sure
  // that it belongs to this header.
  EXPECT_EQ(QToolTip::text(), h->toolTip());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(h, &leave);
  EXPECT_TRUE(waitUntil([&] { return !QToolTip::isVisible(); }, std::chrono::seconds(10)));
}

TEST(TabIndicatorTest, GlyphAndColourByTypeAndState) {
  using Form = IndicatorForm;
  struct Case {
    const char* name;
    std::shared_ptr<ConsoleTab> tab;
    TabIndicatorSpec header;
    TabIndicatorSpec menu;
  };
  // The status text and the connecting flag are set separately, so the rows can make them
  // disagree. The header's spinner follows the flag and the menu's dot follows the text:
  // "Attaching..." with the flag set gives an orange spinner but a grey dot, and "Connecting..."
  // without it gives an orange dot in both.
  auto session = [](const QString& status, bool connecting, bool attached) {
    ConsoleTabOptions options;
    options.isConnecting = connecting;
    auto tab = makeTab("session_1_1", ConsoleTabType::session, "s", status, options);
    if (attached) attach(*tab);
    return tab;
  };
  auto fileManager = [](bool panes) {
    auto tab = makeTab("fm_1_1", ConsoleTabType::fileManager, "f");
    // Both panes are set or neither; the rows do not cover a file manager with a single one.
    if (panes) {
      tab->leftEndpoint = standIn<OfmPaneEndpoint>();
      tab->rightEndpoint = standIn<OfmPaneEndpoint>();
    }
    return tab;
  };
  auto local = [](bool attached) {
    auto tab = makeTab("local_1_1", ConsoleTabType::local, "l", attached ? "Running" : "Detached");
    if (attached) tab->muxConnection = standIn<trel::MuxConnection>();
    return tab;
  };
  // Has no document at all, so the header falls back to the plain code glyph, and only the menu's
  // grey dot tells that it is closed.
  auto closedEditor = makeTab("file_1", ConsoleTabType::fileEditor, "e", "Closed");
  const Case cases[] = {
      {"debug", debugTab(), {Glyph::bug, colors::kGreen}, {Glyph::bug, colors::kGreen}},
      {"editor", editorTab("file_1", false), {Glyph::code, colors::kGreen}, {Glyph::dot, colors::kDotGreen}},
      {"read-only editor",
       editorTab("file_1", false, false, true),
       {Glyph::document, colors::kCyan},
       {Glyph::dot, colors::kDotGreen}},
      {"binary editor",
       editorTab("file_1", false, true, true),
       {Glyph::chip, colors::kPurple},
       {Glyph::dot, colors::kDotGreen}},
      {"dirty editor",
       editorTab("file_1", true),
       {Glyph::code, colors::kAmber},
       {Glyph::dot, colors::kDotGreen}},
      {"dirty binary editor",
       editorTab("file_1", true, true),
       {Glyph::chip, colors::kAmber},
       {Glyph::dot, colors::kDotGreen}},
      {"closed editor", closedEditor, {Glyph::code, colors::kGreen}, {Glyph::dot, colors::kGrey}},
      {"file manager", fileManager(true), {Glyph::folders, colors::kCyan}, {Glyph::folders, colors::kCyan}},
      {"closed file manager",
       fileManager(false),
       {Glyph::folders, colors::kGrey},
       {Glyph::folders, colors::kGrey}},
      {"local", local(true), {Glyph::terminal, colors::kGreen}, {Glyph::terminal, colors::kGreen}},
      {"detached local", local(false), {Glyph::terminal, colors::kGrey}, {Glyph::terminal, colors::kGrey}},
      {"connecting session",
       session("Connecting...", true, false),
       {Glyph::spinner, colors::kOrange},
       {Glyph::dot, colors::kOrange}},
      {"connecting, other status",
       session("Attaching...", true, false),
       {Glyph::spinner, colors::kOrange},
       {Glyph::dot, colors::kGrey}},
      {"status connecting, no attempt",
       session("Connecting...", false, false),
       {Glyph::dot, colors::kOrange},
       {Glyph::dot, colors::kOrange}},
      {"connected session",
       session("Connected", false, true),
       {Glyph::dot, colors::kDotGreen},
       {Glyph::dot, colors::kDotGreen}},
      {"failed session",
       session("Auth Failed", false, false),
       {Glyph::dot, colors::kGrey},
       {Glyph::dot, colors::kGrey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the function that chooses glyph and colour directly, with no strip or widget involved,
    // so a failure here points at the choice and not at the painting.
    EXPECT_EQ(tabIndicator(*c.tab, Form::header), c.header);
    EXPECT_EQ(tabIndicator(*c.tab, Form::menu), c.menu);
  }
  // The rows above compare the constants with themselves and would pass with altered colours, so
  // four of them are pinned here to their values, written as alpha, red, green, blue.
  EXPECT_EQ(colors::kGreen.rgba(), 0xFF81C784u);
  EXPECT_EQ(colors::kAmber.rgba(), 0xFFF9E2AFu);
  EXPECT_EQ(colors::kPurple.rgba(), 0xFFCBA6F7u);
  EXPECT_EQ(colors::kCyan.rgba(), 0xFF00D2FFu);
}

TEST(TabIndicatorTest, PaintsItsGlyphInItsColour) {
  TabIndicator indicator;
  EXPECT_EQ(indicator.sizeHint(), QSize(14, 14));
  indicator.setIndicator({Glyph::dot, colors::kOrange});
  // grab() renders the widget without it being on screen. In the 14 by 14 picture (7, 7) lies in
  // the middle of the dot and (0, 0) in a corner that the round shape leaves free.
  const QImage picture = indicator.grab().toImage();
  EXPECT_EQ(picture.pixelColor(7, 7), colors::kOrange);
  EXPECT_NE(picture.pixelColor(0, 0), colors::kOrange);
}

std::shared_ptr<ConsoleTab> noticeTab(ConsoleTabType type, bool isError) {
  auto tab = makeTab("t", type, "t");
  // Carries markup on purpose: the banner has to show the tags as plain characters.
  tab->notice = "The session <b>web</b> could not be re-attached: the daemon was restarted.";
  tab->noticeIsError = isError;
  return tab;
}

TEST(TabNoticeTest, WarningAndErrorStyles) {
  struct Case {
    bool isError;
    QColor color;
    Glyph glyph;
  };
  for (Case c : {Case{false, QColor(0xF9, 0xE2, 0xAF), Glyph::warning},
                 Case{true, QColor(0xF3, 0x8B, 0xA8), Glyph::shieldCross}}) {
    SCOPED_TRACE(c.isError);
    TabNotice notice;
    notice.resize(600, 60);
    auto tab = noticeTab(ConsoleTabType::session, c.isError);
    notice.showFor(*tab);
    EXPECT_EQ(notice.objectName().toStdString(), "tab-notice");
    EXPECT_EQ(notice.isError(), c.isError);
    EXPECT_EQ(notice.color(), c.color);
    EXPECT_EQ(notice.glyph(), c.glyph);
    EXPECT_EQ(notice.text(), *tab->notice);
    // With automatic detection the label would take the tags for rich text and drop them from
    // view.
    EXPECT_EQ(notice.textLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(notice.textLabel()->wordWrap());
    EXPECT_EQ(notice.textLabel()->palette().color(QPalette::WindowText), c.color);
    // The frame in the notice's colour.
    const QImage picture = notice.grab().toImage();
    // Samples the middle of the left edge and of the top edge, away from the corners, where a
    // frame's colour may be blended.
    EXPECT_EQ(picture.pixelColor(0, picture.height() / 2), c.color);
    EXPECT_EQ(picture.pixelColor(picture.width() / 2, 0), c.color);
    EXPECT_EQ(notice.dismissButton()->toolTip().toStdString(), "Dismiss");
  }
}

TEST(TabNoticeTest, RestartButtonWhereThereIsASessionToRestart) {
  struct Case {
    const char* name;
    ConsoleTabType type;
    bool localSession;
    bool remoteName;
    bool remoteHost;
    bool shown;
    /// A remote session is restarted over its tab's SSH client.
    bool client;
  };
  // A local tab needs only its local session name, with or without a client. A session tab needs
  // the remote name, the remote host and the client together: taking any one away hides the
  // button, and a local name does not make up for them.
  const Case cases[] = {
      {"local with a session", ConsoleTabType::local, true, false, false, true, true},
      {"local with a session, no client", ConsoleTabType::local, true, false, false, true, false},
      {"local without", ConsoleTabType::local, false, false, false, false, true},
      {"local with remote fields only", ConsoleTabType::local, false, true, true, false, true},
      {"remote session", ConsoleTabType::session, false, true, true, true, true},
      {"remote session whose client is gone", ConsoleTabType::session, false, true, true, false, false},
      {"remote name only", ConsoleTabType::session, false, true, false, false, true},
      {"remote host only", ConsoleTabType::session, false, false, true, false, true},
      {"plain session with a local name", ConsoleTabType::session, true, false, false, false, true},
      {"file manager with both", ConsoleTabType::fileManager, false, true, true, true, true},
  };
  // One banner serves every row, so the button must also be hidden again after a row that showed
  // it.
  TabNotice notice;
  QSignalSpy restart(&notice, &TabNotice::restartRequested);
  QSignalSpy dismiss(&notice, &TabNotice::dismissRequested);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tab = noticeTab(c.type, false);
    if (c.localSession) tab->localSessionName = "main";
    if (c.remoteName) tab->remoteSessionName = "web";
    if (c.remoteHost) tab->remoteMuxHost = standIn<trel::RemoteMuxHost>();
    if (c.client) tab->sshClient = standIn<trel::SSHClient>();
    notice.showFor(*tab);
    // The banner is not on screen yet, so the button's own hidden flag is asked; isVisible() would
    // be false in every row.
    EXPECT_EQ(!notice.restartButton()->isHidden(), c.shown);
  }
  EXPECT_EQ(notice.restartButton()->text().toStdString(), "Restart session");
  // The button is clicked in the state the last row left, so that row has to be one that shows it.
  notice.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&notice));
  QTest::mouseClick(notice.restartButton(), Qt::LeftButton);
  QTest::mouseClick(notice.dismissButton(), Qt::LeftButton);
  EXPECT_EQ(restart.size(), 1);
  EXPECT_EQ(dismiss.size(), 1);
}

TEST(TabStripScreenshot, StripMenuAndNotices) {
  QWidget window;
  window.resize(900, 280);
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x11, 0x11, 0x1B));
  window.setPalette(dark);
  window.setAutoFillBackground(true);
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 12);
  column->setSpacing(10);
  auto* strip = new TabStrip;
  // Adding the strip to the layout makes it a child of `window`, which then deletes it; the same
  // goes for the second strip and the notices.
  column->addWidget(strip);

  ConsoleTabOptions connecting;
  connecting.isConnecting = true;
  connecting.hostTarget = "deploy@db.example.net:22";
  ConsoleTabOptions prod;
  prod.hostTarget = "root@10.0.0.5:2222";
  ConsoleTabOptions shell;
  shell.hostTarget = "/bin/zsh";
  shell.localSessionName = "main";
  Tabs tabs{debugTab(),
            makeTab("session_1_1", ConsoleTabType::session, "prod-web-01", "Connected", prod),
            makeTab("session_1_2", ConsoleTabType::session, "db-primary", "Connecting...", connecting),
            editorTab("file_1", true),
            makeTab("local_1_4", ConsoleTabType::local, "zsh — ~/src", "Running", shell),
            editorTab("file_2", false, false, true)};
  attach(*tabs[1]);
  tabs[4]->muxConnection = standIn<trel::MuxConnection>();
  tabs[5]->title = "nginx.conf";
  strip->setTabs(tabs, 1);
  // The same tabs with the debug console active, scrolled to the end.
  auto* debugStrip = new TabStrip;
  column->addWidget(debugStrip);
  // Both strips are given the same tab objects and differ only in the active index, so what one
  // draws must not depend on state kept by the other.
  debugStrip->setTabs(tabs, 0);

  auto* notices = new QVBoxLayout;
  notices->setContentsMargins(12, 0, 12, 0);
  notices->setSpacing(8);
  auto warning = noticeTab(ConsoleTabType::local, false);
  warning->localSessionName = "main";
  warning->notice = "The persistent session \"main\" was not found; a new one was started in its place.";
  auto* warningNotice = new TabNotice;
  warningNotice->showFor(*warning);
  notices->addWidget(warningNotice);
  auto error = noticeTab(ConsoleTabType::session, true);
  error->notice = "Host key of db.example.net changed. The connection was refused to protect you.";
  auto* errorNotice = new TabNotice;
  errorNotice->showFor(*error);
  notices->addWidget(errorNotice);
  column->addLayout(notices);
  column->addStretch(1);

  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // An exposed window does not mean that the headers have their final width, so the last one is
  // waited for before the picture is taken.
  ASSERT_TRUE(waitUntil([&] { return strip->tabHeader("file_2")->width() >= TabHeader::kMinWidth; }));
  // Scrolling before the range is known would be cut to 0 and leave this strip at its start.
  ASSERT_TRUE(waitUntil([&] { return debugStrip->maxScrollExtent() > 0; }));
  debugStrip->scrollTabs(debugStrip->maxScrollExtent());
  const QImage picture = window.grab().toImage();
  // The strip's background and the active header's underline.
  EXPECT_EQ(picture.pixelColor(strip->width() / 2, 2), QColor(0x18, 0x18, 0x25));
  QWidget* active = strip->tabHeader("session_1_1");
  // Translates the header's bottom row, height - 1, into the window's coordinates, because the
  // picture shows the whole window.
  const QPoint underline = active->mapTo(&window, QPoint(active->width() / 2, active->height() - 1));
  EXPECT_EQ(picture.pixelColor(underline), QColor(0x64, 0xB5, 0xF6));
  ASSERT_TRUE(picture.save(stripOutputPath("tab_strip.png")));

  std::unique_ptr<QMenu> menu = strip->buildAllTabsMenu();
  menu->popup(QPoint(0, 0));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
  ASSERT_TRUE(menu->grab().toImage().save(stripOutputPath("tab_menu.png")));
}

TEST(TabStripScreenshot, Glyphs) {
  // Every glyph at its size in the strip and three times larger, in its usual colour.
  const std::pair<Glyph, QColor> glyphs[] = {
      {Glyph::bug, colors::kGreen},        {Glyph::code, colors::kGreen},
      {Glyph::document, colors::kCyan},    {Glyph::chip, colors::kPurple},
      {Glyph::folders, colors::kCyan},     {Glyph::terminal, colors::kGreen},
      {Glyph::dot, colors::kDotGreen},     {Glyph::spinner, colors::kOrange},
      {Glyph::warning, colors::kAmber},    {Glyph::shieldCross, QColor(0xF3, 0x8B, 0xA8)},
      {Glyph::chevronLeft, colors::kGrey}, {Glyph::chevronRight, colors::kGrey},
      {Glyph::chevronDown, colors::kGrey}, {Glyph::check, QColor(0x64, 0xB5, 0xF6)},
      {Glyph::clearLog, colors::kGrey},    {Glyph::close, colors::kGrey},
  };
  // Wide enough for a 42 pixel glyph with 7 on either side; the 14 pixel one below is centred with
  // 21 on either side.
  const int cell = 56;
  // Sixteen glyphs make an image of 896 by 80. The extra 24 below the cell hold the small glyph,
  // which takes up rows 3 to 16 of them.
  QImage image(cell * int(std::size(glyphs)), cell + 24, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(0x18, 0x18, 0x25));
  QPainter painter(&image);
  for (int i = 0; i < int(std::size(glyphs)); ++i) {
    const auto& [glyph, colour] = glyphs[i];
    paintGlyph(painter, QRectF(i * cell + 7, 7, 42, 42), glyph, colour, 30);
    paintGlyph(painter, QRectF(i * cell + 21, cell + 3, 14, 14), glyph, colour, 30);
  }
  // Ends painting before the image is read and saved. The pixel checked next is the centre of the
  // large dot, the entry at index 6: x is 6 * 56 + 28 = 364 and y is 28, so moving the dot within
  // the list moves that point too.
  painter.end();
  // The dot fills its centre with its colour.
  EXPECT_EQ(image.pixelColor(6 * cell + 28, 28), colors::kDotGreen);
  ASSERT_TRUE(image.save(stripOutputPath("tab_glyphs.png")));
}

}  // namespace
}  // namespace ternova
