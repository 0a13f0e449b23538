// The panes of the two-pane file manager without widgets: the visible list,
// cursor and tags, the texts of rows, footers and headers, the keyboard map,
// and loading on a scripted backend (stale loads, switches, typed paths).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/ofm_scripted_backend.h"
#include "core/ofm_pane.h"
#include "core/ofm_pane_loader.h"
#include "core/ofm_pane_texts.h"

namespace ternova {
namespace {

using testing_ofm::at;
using testing_ofm::dirIn;
using testing_ofm::fileIn;
using testing_ofm::ScriptedBackend;
using trel::FsEntry;
using trel::FsException;

// Names in the order the pane shows them, with ".." included when there is a parent row.
std::vector<std::string> names(const OfmPaneState& pane) {
  std::vector<std::string> result;
  for (const FsEntry& entry : pane.visibleEntries()) result.push_back(entry.name);
  return result;
}

// Overload for plain lists, such as the result of targetEntries().
std::vector<std::string> names(const std::vector<FsEntry>& entries) {
  std::vector<std::string> result;
  for (const FsEntry& entry : entries) result.push_back(entry.name);
  return result;
}

// ---------------------------------------------------------------------------
// The visible list.

struct VisibleCase {
  const char* what;
  // Decides about the parent row: "/" has none.
  std::string path;
  bool showHidden;
  OfmSortField field;
  bool ascending;
  std::string filter;
  // Names from top to bottom, so both the order and the selection of entries are checked.
  std::vector<std::string> expected;
};

// Runs one listing through different view settings. Directories stay in front whatever the field
// or direction, and ".." stays above them.
TEST(OfmPaneTest, VisibleEntriesFilterHideSortAndParentRow) {
  const std::string dir = "/home/user";
  // Two files share the size 100, so sorting by size has a tie to break. Modification times run in
  // another order than names and sizes, which tells the sort fields apart.
  const std::vector<FsEntry> listing = {
      fileIn(dir, "readme.md", 300, 30),
      fileIn(dir, "ThreadReader", 100, 10),
      dirIn(dir, "src", 50),
      fileIn(dir, ".bashrc", 200, 20),
      dirIn(dir, "Docs", 40),
      dirIn(dir, ".cache", 60),
      fileIn(dir, "zeta.txt", 100, 5),
  };
  // Names are compared without regard to case: readme.md comes before ThreadReader, although "T"
  // sorts before "r" by character code. A tie follows the direction of the sort, so with size
  // descending zeta.txt precedes ThreadReader. The filter text is trimmed first and may match
  // inside a name, as "READ" does in ThreadReader.
  const std::vector<VisibleCase> cases = {
      {"name ascending, directories first, '..' in front",
       dir,
       false,
       OfmSortField::name,
       true,
       "",
       {"..", "Docs", "src", "readme.md", "ThreadReader", "zeta.txt"}},
      {"hidden shown",
       dir,
       true,
       OfmSortField::name,
       true,
       "",
       {"..", ".cache", "Docs", "src", ".bashrc", "readme.md", "ThreadReader", "zeta.txt"}},
      {"name descending keeps directories first",
       dir,
       false,
       OfmSortField::name,
       false,
       "",
       {"..", "src", "Docs", "zeta.txt", "ThreadReader", "readme.md"}},
      {"size descending: directories first, among them by name descending",
       dir,
       false,
       OfmSortField::size,
       false,
       "",
       {"..", "src", "Docs", "readme.md", "zeta.txt", "ThreadReader"}},
      {"size ascending, ties by name",
       dir,
       false,
       OfmSortField::size,
       true,
       "",
       {"..", "Docs", "src", "ThreadReader", "zeta.txt", "readme.md"}},
      {"modified ascending",
       dir,
       true,
       OfmSortField::modified,
       true,
       "",
       {"..", "Docs", "src", ".cache", "zeta.txt", "ThreadReader", ".bashrc", "readme.md"}},
      {"filter ignores case and blanks; '..' is never filtered",
       dir,
       false,
       OfmSortField::name,
       true,
       "  READ ",
       {"..", "readme.md", "ThreadReader"}},
      {"filter matching nothing leaves '..'", dir, false, OfmSortField::name, true, "nothing", {".."}},
      {"no '..' at the root",
       "/",
       false,
       OfmSortField::name,
       true,
       "",
       {"Docs", "src", "readme.md", "ThreadReader", "zeta.txt"}},
  };
  for (const VisibleCase& c : cases) {
    SCOPED_TRACE(c.what);
    OfmPaneState pane;
    pane.path = c.path;
    // Entries go in before the view settings, so the pane has to work out its list from the fields
    // as they stand when it is asked.
    pane.setEntries(listing);
    pane.showHidden = c.showHidden;
    pane.sortField = c.field;
    pane.sortAscending = c.ascending;
    pane.filterText = c.filter;
    EXPECT_EQ(names(pane), c.expected);
  }
}

// The parent row is made up by the pane and is not part of the listing, so it appears even for an
// empty directory.
TEST(OfmPaneTest, ParentRowAndRebuiltListFollowChanges) {
  OfmPaneState pane;
  pane.path = "/home/user/empty";
  pane.setEntries({});
  ASSERT_EQ(names(pane), std::vector<std::string>{".."});
  // Refers into the pane's list, so it is read before the changes further down rebuild that list.
  const FsEntry& parent = pane.visibleEntries().front();
  EXPECT_EQ(parent.path, "/home/user");
  EXPECT_TRUE(parent.isDirectory);
  EXPECT_EQ(parent.size, 0);
  EXPECT_EQ(parent.modified, FsEntry::Time{});
  // The parent row does not count as an item.
  EXPECT_EQ(pane.itemCount(), 0);

  // The cached list follows every field it depends on.
  const auto generation = pane.visibleGeneration();
  // Asking again without a change must give the same number, otherwise a view comparing
  // generations would rebuild its rows for nothing.
  EXPECT_EQ(pane.visibleGeneration(), generation);
  pane.setEntries({fileIn(pane.path, "a")});
  EXPECT_EQ(names(pane), (std::vector<std::string>{"..", "a"}));
  // Path and filter are plain fields written directly here, with no call that tells the pane about
  // it. The next read has to notice the change by itself.
  pane.path = "/";
  EXPECT_EQ(names(pane), (std::vector<std::string>{"a"}));
  pane.filterText = "b";
  EXPECT_TRUE(names(pane).empty());
  EXPECT_GT(pane.visibleGeneration(), generation);
}

// One pane is taken through a series of steps, and later checks rely on the tags, filter and
// cursor that earlier ones left behind.
TEST(OfmPaneTest, CursorTagsAndTargets) {
  const std::string dir = "/d";
  OfmPaneState pane;
  pane.path = dir;
  pane.setEntries({fileIn(dir, "a.txt", 10), fileIn(dir, "b.txt", 20), fileIn(dir, "c.log", 40)});
  // Rows: "..", a.txt, b.txt, c.log.

  // Tagging ".." only moves the cursor.
  pane.cursor = 0;
  // Returns true although nothing was tagged: the key counts as handled because the cursor could
  // act on a row.
  EXPECT_TRUE(pane.toggleSelectAndAdvance());
  EXPECT_TRUE(pane.selectedPaths.empty());
  EXPECT_EQ(pane.cursor, 1);
  // Tagging the last row keeps the cursor on it.
  pane.cursor = 3;
  pane.toggleSelectAndAdvance();
  EXPECT_EQ(pane.cursor, 3);
  EXPECT_TRUE(pane.isTagged("/d/c.log"));

  // Nothing tagged: the focused entry is the target, never "..".
  pane.clearSelection();
  pane.cursor = 0;
  // The cursor is on "..", which must not become the target of a copy or delete.
  EXPECT_TRUE(pane.targetEntries().empty());
  pane.cursor = 2;
  EXPECT_EQ(names(pane.targetEntries()), std::vector<std::string>{"b.txt"});

  // Three tagged, one filtered out: two targets, three selected, two sizes summed.
  pane.selectAll();
  EXPECT_EQ(pane.selectedPaths.size(), 3U);
  pane.filterText = "txt";
  // Writing filterText directly leaves the cursor alone, so it is clamped by hand. Three rows
  // remain and the cursor stays at 2, on b.txt.
  pane.clampCursor();
  EXPECT_EQ(names(pane.targetEntries()), (std::vector<std::string>{"a.txt", "b.txt"}));
  // The count takes in c.log, which is tagged but filtered out, while the sum covers the visible
  // 10 and 20 bytes.
  EXPECT_EQ(ofmFooterLine(pane).text, "3 selected (30 B)");
  EXPECT_TRUE(ofmFooterLine(pane).selection);
  EXPECT_EQ(ofmItemsText(pane), "2 items");

  // Inverting flips visible tags only; hidden tags stay.
  pane.invertSelection();
  // a.txt and b.txt were tagged and visible, so they lose their tags. c.log is out of sight and
  // keeps its own.
  EXPECT_EQ(pane.selectedPaths, std::set<std::string>{"/d/c.log"});
  // A tag exists but is not visible, so there is no target. The focused b.txt does not step in,
  // because that happens only when nothing is tagged.
  EXPECT_TRUE(pane.targetEntries().empty());

  // Cursor moves are clamped; the cursor is clamped when the list shrinks.
  pane.filterText.clear();
  pane.cursor = 1;
  // 1 - 15 would be -14 and stops at 0. The move by 15 back down stops at 3, the last of four
  // rows.
  pane.moveCursor(-15);
  EXPECT_EQ(pane.cursor, 0);
  pane.moveCursor(15);
  EXPECT_EQ(pane.cursor, 3);
  // Unlike writing the field, setFilter() also clamps: from row 3 the cursor comes to row 1, as
  // only ".." and a.txt remain.
  pane.setFilter("a.txt");
  EXPECT_EQ(pane.cursor, 1);
  EXPECT_EQ(pane.focusedEntry()->name, "a.txt");

  // End in an empty pane leaves the cursor at 0.
  OfmPaneState empty;
  // This pane has no rows, not even "..", so the last index would be -1 if it were not held at 0.
  empty.cursorToEnd();
  EXPECT_EQ(empty.cursor, 0);
  // False tells the caller that nothing could be moved. Likewise focusedEntry() gives null here,
  // so callers have to check it.
  EXPECT_FALSE(empty.moveCursor(1));
  EXPECT_FALSE(empty.toggleSelectAndAdvance());
  EXPECT_EQ(empty.focusedEntry(), nullptr);
  EXPECT_EQ(ofmFooterLine(empty).text, "0 items");
}

// The steps build on each other in one pane. A click on a new column sorts ascending, a second
// click on the same column flips the direction, and the arrow moves with the sorted column.
TEST(OfmPaneTest, SortClicksFlipThenReset) {
  OfmPaneState pane;
  struct Step {
    OfmColumn column;
    OfmSortField field;
    bool ascending;
    std::string sizeTitle;
    std::string nameTitle;
  };
  const std::vector<Step> steps = {
      {OfmColumn::size, OfmSortField::size, true, "Size \u25B2", "Name"},
      {OfmColumn::size, OfmSortField::size, false, "Size \u25BC", "Name"},
      {OfmColumn::name, OfmSortField::name, true, "Size", "Name \u25B2"},
      {OfmColumn::perms, OfmSortField::name, true, "Size", "Name \u25B2"},
  };
  EXPECT_EQ(ofmColumnTitle(pane, OfmColumn::name), "Name \u25B2");
  for (const Step& step : steps) {
    // The permissions column has no sort field, so its step does nothing and the previous sort by
    // name must remain.
    if (auto field = ofmColumnSortField(step.column)) pane.sortBy(*field);
    EXPECT_EQ(pane.sortField, step.field);
    EXPECT_EQ(pane.sortAscending, step.ascending);
    EXPECT_EQ(ofmColumnTitle(pane, OfmColumn::size), step.sizeTitle);
    EXPECT_EQ(ofmColumnTitle(pane, OfmColumn::name), step.nameTitle);
    EXPECT_EQ(ofmColumnTitle(pane, OfmColumn::perms), "Perms");
  }
}

// ---------------------------------------------------------------------------
// Texts.

TEST(OfmPaneTest, SizeAndDateFormats) {
  // The unit is chosen by the byte count before rounding. 1,048,575 is still below one M, and
  // divided by 1024 it rounds to "1024.0 K". K and M have one decimal, G has two, and a negative
  // size is printed as plain bytes.
  const std::vector<std::pair<std::int64_t, std::string>> sizes = {
      {-1, "-1 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 K"},
      {1536, "1.5 K"},
      {1048575, "1024.0 K"},
      {1048576, "1.0 M"},
      {5242880, "5.0 M"},
      {1073741823, "1024.0 M"},
      {1073741824, "1.00 G"},
      {3221225472, "3.00 G"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(ofmFormatSize(bytes), text) << bytes;

  // The pointer from getenv() may become invalid with the setenv() below, so the value is copied.
  // Afterwards the pointer only tells whether the variable was set.
  const char* oldTz = getenv("TZ");
  const std::string saved = oldTz != nullptr ? oldTz : "";
  // Dates are shown in local time, so the zone is fixed to make the expected texts hold on any
  // machine.
  setenv("TZ", "UTC", 1);
  // Makes the C library read the changed variable. The same call is needed after it is restored.
  tzset();
  // The default time stands for an unknown date and gives no text, whereas 59 seconds later is a
  // real date with its seconds cut off.
  EXPECT_EQ(ofmFormatDate(FsEntry::Time{}), "");
  EXPECT_EQ(ofmFormatDate(at(1709802300)), "2024-03-07 09:05");
  EXPECT_EQ(ofmFormatDate(at(59)), "1970-01-01 00:00");
  // An unset variable and an empty one mean different things, so the old state is restored
  // exactly. Later tests in the same process would otherwise run in UTC.
  if (oldTz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Covers one entry for each kind of icon, then the footer and hidden-file texts built from the
// same entries.
TEST(OfmPaneTest, RowTextsAndColours) {
  FsEntry parent = dirIn("/", "..");
  FsEntry dir = dirIn("/d", "src");
  FsEntry link = fileIn("/d", "latest", 10);
  link.isLink = true;
  link.linkTarget = "v1.2";
  FsEntry script = fileIn("/d", "run.sh", 2048, 1000, 0755);
  FsEntry dotfile = fileIn("/d", ".profile", 5);
  FsEntry plain = fileIn("/d", "notes.txt", 5);
  // Clears the date so that its text can be checked as empty further down.
  plain.modified = FsEntry::Time{};

  struct RowCase {
    // Points to the local entries above, which therefore have to outlive the table.
    const FsEntry* entry;
    bool tagged;
    OfmEntryIcon icon;
    std::uint32_t colour;
    std::string name;
    std::string size;
  };
  // A tag changes the colour of src but not its icon, name or size text. Directories get a slash
  // and links show their target. The dotfile has the ordinary file icon and differs by colour
  // alone.
  const std::vector<RowCase> cases = {
      {&parent, false, OfmEntryIcon::parent, 0x74C7EC, "..", "UP-DIR"},
      {&dir, false, OfmEntryIcon::directory, 0x74C7EC, "src/", "<DIR>"},
      {&dir, true, OfmEntryIcon::directory, 0xF9E2AF, "src/", "<DIR>"},
      {&link, false, OfmEntryIcon::link, 0xCBA6F7, "latest -> v1.2", "10 B"},
      {&script, false, OfmEntryIcon::executable, 0x81C784, "run.sh", "2.0 K"},
      {&dotfile, false, OfmEntryIcon::file, 0x9399B2, ".profile", "5 B"},
      {&plain, false, OfmEntryIcon::file, 0xCDD6F4, "notes.txt", "5 B"},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ofmEntryIcon(*c.entry), c.icon);
    EXPECT_EQ(ofmEntryColour(*c.entry, c.tagged), c.colour);
    EXPECT_EQ(ofmEntryNameText(*c.entry), c.name);
    EXPECT_EQ(ofmEntrySizeText(*c.entry), c.size);
  }
  EXPECT_EQ(ofmEntryDateText(parent), "");
  EXPECT_EQ(ofmEntryPermsText(parent), "");
  EXPECT_EQ(ofmEntryDateText(plain), "");
  // Mode 0755 in octal: 7 reads as rwx, and 5 as r-x for both group and others.
  EXPECT_EQ(ofmEntryPermsText(script), "rwxr-xr-x");

  // Footer without tags.
  OfmPaneState pane;
  pane.path = "/d";
  pane.setEntries({dir, script});
  // The first number is the cursor row: "..", then src, then run.sh. A directory's footer leaves
  // out the size.
  const std::vector<std::pair<int, std::string>> footers = {
      {0, "Parent directory"},
      {1, "src/  \u2022  rwxr-xr-x"},
      {2, "run.sh  \u2022  2.0 K  \u2022  rwxr-xr-x"},
  };
  for (const auto& [cursor, text] : footers) {
    pane.cursor = cursor;
    EXPECT_EQ(ofmFooterLine(pane).text, text);
    EXPECT_FALSE(ofmFooterLine(pane).selection);
  }
  EXPECT_EQ(ofmItemsText(pane), "2 items");
  EXPECT_EQ(ofmHiddenButtonTooltip(pane), "Show hidden dotfiles (Ctrl+.)");
  pane.toggleHidden();
  EXPECT_EQ(ofmHiddenButtonTooltip(pane), "Showing hidden files (Ctrl+.)");
  // Index 2 is the "hidden" entry of the quick menu, whose label follows the state that was just
  // toggled.
  EXPECT_EQ(ofmQuickMenuOptions(pane)[2].label, "Hide Dotfiles");
}

// Pins counts and positions, so adding or moving a help row, menu option or function key means
// updating the numbers here.
TEST(OfmPaneTest, HelpMenuAndFunctionKeyTexts) {
  // Asserted first because the rows are then read by index, up to 18.
  ASSERT_EQ(ofmHelpRows().size(), 19U);
  EXPECT_EQ(ofmHelpRows()[8].keys, "Ctrl+R");
  EXPECT_EQ(ofmHelpRows()[16].keys, "F8 / Ctrl+Backspace");
  EXPECT_EQ(ofmHelpRows()[18].description, "Close File Manager tab");
  OfmPaneState pane;
  std::vector<std::string> values;
  for (const OfmMenuOption& option : ofmQuickMenuOptions(pane)) values.push_back(option.value);
  // The order matters beyond looks: other checks read the option at index 2 and expect "hidden"
  // there.
  EXPECT_EQ(values, (std::vector<std::string>{"swap", "sync", "hidden", "select_all", "invert", "clear",
                                              "refresh_both"}));
  EXPECT_EQ(ofmQuickMenuOptions(pane)[2].label, "Show Hidden Dotfiles");
  ASSERT_EQ(ofmFunctionKeys().size(), 10U);
  // The labels are C strings, so their contents are compared. A plain EXPECT_EQ would compare
  // addresses.
  EXPECT_STREQ(ofmFunctionKeys()[5].label, "RenMov");
  EXPECT_STREQ(ofmFunctionKeys()[9].number, "10");
}

// ---------------------------------------------------------------------------
// Keys.

TEST(OfmPaneTest, KeyMapInOrder) {
  // Five panes, four of them differing from the plain one in a single condition, so a different
  // action for the same key can be traced to that condition.
  OfmPaneState plain;
  OfmPaneState tagged;
  tagged.selectedPaths.insert("/x");
  OfmPaneState filtered;
  filtered.filterText = "x";
  OfmPaneState filterOpen;
  filterOpen.filterVisible = true;
  OfmPaneState editing;
  editing.editingPath = true;

  struct KeyCase {
    const char* what;
    const OfmPaneState* pane;
    OfmKey key;
    bool cmd;
    OfmKeyAction action;
  };
  // An open filter or path field comes first and leaves the pane's keys without effect, apart from
  // Escape. Otherwise some keys ignore Cmd, like Up and F10, some need it, like R, and Backspace
  // changes its meaning with it. Escape reports none when there is nothing to clear, so the key
  // can be used elsewhere.
  const std::vector<KeyCase> cases = {
      {"Tab switches", &plain, OfmKey::tab, false, OfmKeyAction::switchPane},
      {"Cmd+Up moves like Up", &plain, OfmKey::up, true, OfmKeyAction::cursorUp},
      {"PgDn", &plain, OfmKey::pageDown, false, OfmKeyAction::pageDown},
      {"Enter", &plain, OfmKey::enter, false, OfmKeyAction::activate},
      {"Cmd+Backspace deletes", &plain, OfmKey::backspace, true, OfmKeyAction::deleteTargets},
      {"Backspace goes up", &plain, OfmKey::backspace, false, OfmKeyAction::goUp},
      {"Insert tags", &plain, OfmKey::insert, false, OfmKeyAction::toggleSelect},
      {"Escape with nothing to clear is not handled", &plain, OfmKey::escape, false, OfmKeyAction::none},
      {"Escape clears tags", &tagged, OfmKey::escape, false, OfmKeyAction::clearTagsAndFilter},
      {"Escape clears a filter", &filtered, OfmKey::escape, false, OfmKeyAction::clearTagsAndFilter},
      {"F5 copies", &plain, OfmKey::f5, false, OfmKeyAction::copy},
      {"F10 closes", &plain, OfmKey::f10, true, OfmKeyAction::close},
      {"R alone is not handled", &plain, OfmKey::r, false, OfmKeyAction::none},
      {"Cmd+R refreshes", &plain, OfmKey::r, true, OfmKeyAction::refresh},
      {"Cmd+. toggles hidden", &plain, OfmKey::period, true, OfmKeyAction::toggleHidden},
      {"Cmd+A", &plain, OfmKey::a, true, OfmKeyAction::selectAll},
      {"Cmd+N", &plain, OfmKey::n, true, OfmKeyAction::makeDirectory},
      {"Cmd+F", &plain, OfmKey::f, true, OfmKeyAction::showFilter},
      {"/ opens the filter", &plain, OfmKey::slash, false, OfmKeyAction::showFilter},
      {"Cmd+/ is not handled", &plain, OfmKey::slash, true, OfmKeyAction::none},
      {"other keys", &plain, OfmKey::other, false, OfmKeyAction::none},
      {"filter open: arrows do nothing", &filterOpen, OfmKey::down, false, OfmKeyAction::none},
      {"filter open: F-keys do nothing", &filterOpen, OfmKey::f8, false, OfmKeyAction::none},
      {"filter open: Escape closes", &filterOpen, OfmKey::escape, false, OfmKeyAction::closeFields},
      {"path field open: Tab does nothing", &editing, OfmKey::tab, false, OfmKeyAction::none},
      {"path field open: Escape closes", &editing, OfmKey::escape, false, OfmKeyAction::closeFields},
  };
  for (const KeyCase& c : cases) EXPECT_EQ(ofmKeyAction(c.key, c.cmd, *c.pane), c.action) << c.what;

  // A copy, so the pane used by the key table stays as it was.
  OfmPaneState pane = filterOpen;
  pane.filterText = "abc";
  pane.closeFields();
  EXPECT_FALSE(pane.filterVisible);
  // Closing drops the text along with the field, otherwise the list would stay filtered with no
  // field on screen to show why.
  EXPECT_TRUE(pane.filterText.empty());
}

// ---------------------------------------------------------------------------
// Paths.

TEST(OfmPaneTest, TypedPathsArePlanned) {
  // With home set, rest is relative to the home directory, which only the backend can supply.
  // Without it, rest is a complete path.
  struct PathCase {
    std::string typed;
    std::optional<std::string> base;
    bool home;
    std::string rest;
  };
  // Blank input means home even when a base is given. A relative path is joined to the base and
  // resolved, so "../etc" in "/srv/data" gives "/srv/etc", and without a base it is taken from
  // home. The tilde is special only alone or before a slash, so "~user" is an ordinary name.
  const std::vector<PathCase> cases = {
      {"", std::nullopt, true, ""},
      {"  ", std::string("/srv"), true, ""},
      {"~", std::nullopt, true, ""},
      {" ~/projects ", std::nullopt, true, "projects"},
      {"/var/log/", std::string("/srv"), false, "/var/log"},
      {"sub/dir", std::string("/srv/data"), false, "/srv/data/sub/dir"},
      {"../etc", std::string("/srv/data"), false, "/srv/etc"},
      {"projects", std::nullopt, true, "projects"},
      {"~user", std::string("/srv"), false, "/srv/~user"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.typed);
    const OfmPathPlan plan = ofmPlanPath(c.typed, c.base);
    EXPECT_EQ(plan.home, c.home);
    EXPECT_EQ(plan.rest, c.rest);
  }
  OfmPaneState pane;
  pane.path = "/home/user/src";
  // The pair is the directory to load and the name to put the cursor on afterwards. At the root
  // there is no pair.
  EXPECT_EQ(pane.upTarget(), std::make_pair(std::string("/home/user"), std::string("src")));
  pane.path = "/";
  EXPECT_FALSE(pane.upTarget());
}

// ---------------------------------------------------------------------------
// Loading on a scripted backend.

class OfmPaneLoadTest : public ::testing::Test {
 protected:
  // Sets up two backends with small directory trees, home being "/home/user" on the local one and
  // "/root" on the remote one. Both run on the fixture's io_context, so a test decides when work
  // proceeds.
  OfmPaneLoadTest() {
    local = std::make_shared<ScriptedBackend>(io.get_executor(), "Local");
    remote = std::make_shared<ScriptedBackend>(io.get_executor(), "web");
    local->directories["/home/user"] = {dirIn("/home/user", "src"), dirIn("/home/user", "projects"),
                                        fileIn("/home/user", "a.txt")};
    local->directories["/home/user/src"] = {fileIn("/home/user/src", "main.cpp")};
    local->directories["/home/user/projects"] = {dirIn("/home/user/projects", "ternova")};
    local->directories["/home"] = {dirIn("/home", "user"), dirIn("/home", "guest")};
    remote->home = "/root";
    remote->directories["/root"] = {fileIn("/root", "remote.log")};
    remote->directories["/srv"] = {dirIn("/srv", "www")};
    // Reads the member at the time of the call, so a test can make the view go away in the middle
    // of a load.
    hooks.mounted = [this] { return mounted; };
    hooks.changed = [this] { ++changes; };
    hooks.listed = [this](OfmPaneState&) { ++listings; };
  }

  // Queues the coroutine, and nothing of it runs until settle(). The pane handed to the task has
  // to live at least that long. Errors that escape a task are counted instead of ending the test.
  void start(asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), [this](std::exception_ptr error) { failures += error ? 1 : 0; });
  }
  // Runs everything that can run now.
  void settle() {
    // A context that ran out of work stays stopped, and poll() would return at once without
    // restart(). As poll() does not wait, a load held at a gate simply stays pending and the test
    // goes on.
    io.restart();
    io.poll();
  }

  // Declared before the backends, so it is destroyed after them and their executors stay valid
  // until then.
  asio::io_context io;
  std::shared_ptr<ScriptedBackend> local;
  std::shared_ptr<ScriptedBackend> remote;
  OfmLoadHooks hooks;
  bool mounted = true;
  int changes = 0;
  int listings = 0;
  // Exceptions that left a coroutine. Zero means load errors ended up in the pane instead.
  int failures = 0;
};

// Starts a fresh pane per case with no base directory, so "~" and an empty path both have to ask
// the backend for home.
TEST_F(OfmPaneLoadTest, InitialPathsExpandOnTheirEndpoint) {
  struct InitCase {
    std::string initial;
    std::string path;
  };
  const std::vector<InitCase> cases = {
      {"", "/home/user"}, {"~", "/home/user"}, {"~/projects", "/home/user/projects"}, {"/home", "/home"}};
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.initial);
    OfmPaneState pane(local, std::nullopt);
    start(ofmInitPane(pane, c.initial, false, std::nullopt, hooks));
    settle();
    EXPECT_EQ(pane.path, c.path);
    EXPECT_FALSE(pane.loading);
    EXPECT_FALSE(pane.error);
  }
  // Without notify, only the end of the load repaints.
  OfmPaneState pane(local, std::nullopt);
  // The cases above have already raised the counter.
  changes = 0;
  start(ofmInitPane(pane, "", false, std::nullopt, hooks));
  settle();
  // Exactly one repaint: none at the start with notify off, and one when the listing has arrived.
  EXPECT_EQ(changes, 1);

  local->homeFails = true;
  OfmPaneState homeless(local, std::nullopt);
  // The home lookup fails before any listing starts. The loading flag must be cleared on this way
  // out too, or the pane would look busy for good.
  start(ofmInitPane(homeless, "~", true, std::nullopt, hooks));
  settle();
  EXPECT_EQ(homeless.error, "no home on Local");
  EXPECT_FALSE(homeless.loading);
  EXPECT_EQ(failures, 0);
}

TEST_F(OfmPaneLoadTest, TypedRelativePathIsTakenWithinThePane) {
  OfmPaneState pane(local, std::nullopt);
  pane.path = "/home/user";
  // The pane's own path is passed as the base, so "projects" becomes "/home/user/projects", and
  // ".." leads back from there.
  start(ofmInitPane(pane, "projects", true, pane.path, hooks));
  settle();
  EXPECT_EQ(pane.path, "/home/user/projects");
  // The backend is asked for the full path, so resolving the relative one is finished before the
  // listing begins.
  EXPECT_EQ(local->listed.back(), "/home/user/projects");
  start(ofmInitPane(pane, "..", true, pane.path, hooks));
  settle();
  EXPECT_EQ(pane.path, "/home/user");
}

// Follows one pane through loads, refreshes and a failure. Each step starts from the path, cursor
// and tags of the one before.
TEST_F(OfmPaneLoadTest, LoadsPlaceTheCursorAndKeepThePathOnFailure) {
  OfmPaneState pane(local, std::nullopt);
  start(ofmLoadDirectory(pane, "/home/user", std::nullopt, true, hooks));
  settle();
  EXPECT_EQ(names(pane), (std::vector<std::string>{"..", "projects", "src", "a.txt"}));
  EXPECT_EQ(listings, 1);

  // Going up from src lands on src.
  start(ofmLoadDirectory(pane, "/home/user/src", std::nullopt, true, hooks));
  settle();
  auto up = pane.upTarget();
  ASSERT_TRUE(up);
  // The second part of upTarget() is the name to focus, here "src".
  start(ofmLoadDirectory(pane, up->first, up->second, true, hooks));
  settle();
  EXPECT_EQ(pane.path, "/home/user");
  EXPECT_EQ(pane.focusedEntry()->name, "src");

  // Refresh keeps the cursor on the name, and clears the tags.
  pane.selectedPaths.insert("/home/user/a.txt");
  start(ofmRefreshPane(pane, hooks));
  settle();
  EXPECT_EQ(pane.focusedEntry()->name, "src");
  EXPECT_TRUE(pane.selectedPaths.empty());
  // ... and goes to row 0 when the name is gone.
  local->directories["/home/user"] = {fileIn("/home/user", "a.txt")};
  start(ofmRefreshPane(pane, hooks));
  settle();
  // The listing has changed and src is no longer in it, so there is no row to return to.
  EXPECT_EQ(pane.cursor, 0);

  // A failed load keeps path, entries, cursor and tags; a retry reloads the old path.
  pane.cursor = 1;
  pane.selectedPaths.insert("/home/user/a.txt");
  local->failing.insert("/etc/secret");
  start(ofmLoadDirectory(pane, "/etc/secret", std::nullopt, true, hooks));
  settle();
  EXPECT_EQ(pane.error, "Permission denied: /etc/secret");
  EXPECT_EQ(pane.path, "/home/user");
  EXPECT_EQ(pane.cursor, 1);
  EXPECT_EQ(pane.selectedPaths.size(), 1U);
  start(ofmRefreshPane(pane, hooks));
  settle();
  // Refresh uses the pane's path, which the failed load did not touch, so "/home/user" is listed
  // again and the error disappears.
  EXPECT_EQ(local->listed.back(), "/home/user");
  EXPECT_FALSE(pane.error);
}

TEST_F(OfmPaneLoadTest, OnlyTheNewestLoadApplies) {
  OfmPaneState pane(local, std::nullopt);
  // The gate holds this listing back until open(), which lets a later load overtake it.
  local->gate("/home/user/src");
  start(ofmLoadDirectory(pane, "/home/user/src", std::nullopt, true, hooks));
  // Lets the first load reach the gate before the second one starts, so that two loads really
  // overlap.
  settle();
  start(ofmLoadDirectory(pane, "/home", std::nullopt, true, hooks));
  settle();
  EXPECT_EQ(pane.path, "/home");
  local->open("/home/user/src");
  settle();
  EXPECT_EQ(pane.path, "/home") << "a slower, older listing must not replace the newer one";
  EXPECT_EQ(names(pane), (std::vector<std::string>{"..", "guest", "user"}));
  // The late result must not touch the loading flag either, which by now belongs to the newer
  // load.
  EXPECT_FALSE(pane.loading);
}

TEST_F(OfmPaneLoadTest, StaleListingOfTheOldEndpointIsDroppedAfterASwitch) {
  OfmPaneState pane(local, std::nullopt);
  // Shows the same local backend as the first pane, which is what decides about releasing it
  // below.
  OfmPaneState other(local, std::nullopt);
  local->gate("/home/user");
  start(ofmLoadDirectory(pane, "/home/user", std::nullopt, true, hooks));
  settle();
  // The captures live in the lambda object and not in the coroutine it starts, so it is kept in a
  // named variable until settle() has finished the switch.
  OfmResolveEndpoint resolve =
      [this](std::optional<std::string> alias) -> asio::awaitable<std::optional<OfmPaneEndpoint>> {
    // The third value is the directory to open on the new endpoint.
    OfmPaneEndpoint endpoint{remote, alias, "/srv"};
    co_return endpoint;
  };
  start(ofmSwitchEndpoint(pane, other, std::string("web"), resolve, hooks));
  settle();
  EXPECT_EQ(pane.path, "/srv");
  EXPECT_EQ(pane.sshAlias, "web");
  // Lets the old local listing finish after the pane has moved to the other backend. Its entries
  // belong to another machine's tree and must not show up under "/srv".
  local->open("/home/user");
  settle();
  EXPECT_EQ(pane.path, "/srv");
  EXPECT_EQ(names(pane), (std::vector<std::string>{"..", "www"}));
  EXPECT_EQ(pane.backend, remote);
  // The old backend is still the other pane's: not released.
  EXPECT_EQ(local->releases, 0);
  EXPECT_EQ(failures, 0);
}

// A backend may be released once neither pane shows it any more. Releasing it earlier would cut
// off the other pane, or this one when the switch leads back to the same backend.
TEST_F(OfmPaneLoadTest, SwitchingReleasesOnlyAnUnusedBackend) {
  struct SwitchCase {
    const char* what;
    bool otherUsesOld;
    std::optional<std::string> to;
    int releases;
  };
  const std::vector<SwitchCase> cases = {
      {"old SSH backend unused: released", false, std::nullopt, 1},
      {"old SSH backend shown in the other pane: kept", true, std::nullopt, 0},
      {"same backend again: kept", false, std::string("web"), 0},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The backend is shared by the cases, so its counter starts from zero in each.
    remote->releases = 0;
    OfmPaneState pane(remote, std::string("web"));
    pane.path = "/root";
    pane.setEntries({fileIn("/root", "remote.log")});
    pane.selectedPaths.insert("/root/remote.log");
    OfmPaneState other(c.otherUsesOld ? remote : local, std::nullopt);
    OfmResolveEndpoint resolve =
        [this](std::optional<std::string> alias) -> asio::awaitable<std::optional<OfmPaneEndpoint>> {
      // An alias leads to the remote backend and no alias to the local one. The path is empty, so
      // the pane has to open in the home directory of whichever was chosen.
      OfmPaneEndpoint endpoint{alias ? std::shared_ptr<trel::FileSystemBackend>(remote)
                                     : std::shared_ptr<trel::FileSystemBackend>(local),
                               alias, ""};
      co_return endpoint;
    };
    start(ofmSwitchEndpoint(pane, other, c.to, resolve, hooks));
    settle();
    EXPECT_EQ(remote->releases, c.releases);
    EXPECT_EQ(pane.sshAlias, c.to);
    EXPECT_EQ(pane.path, c.to ? "/root" : "/home/user");
    // Tags are paths on the old endpoint, where the same path could mean another file on the new
    // one.
    EXPECT_TRUE(pane.selectedPaths.empty());
  }
}

// The pane changes its backend only after the endpoint is resolved, so both ways of not getting
// one leave it usable.
TEST_F(OfmPaneLoadTest, SwitchToNothingOrAFailureKeepsThePane) {
  OfmPaneState pane(local, std::nullopt);
  pane.path = "/home/user";
  OfmPaneState other(local, std::nullopt);
  OfmResolveEndpoint none =
      [](std::optional<std::string>) -> asio::awaitable<std::optional<OfmPaneEndpoint>> {
    co_return std::nullopt;
  };
  // An unset endpoint ends the switch quietly: loading is cleared, and backend and path remain.
  start(ofmSwitchEndpoint(pane, other, std::string("web"), none, hooks));
  settle();
  EXPECT_FALSE(pane.loading);
  EXPECT_EQ(pane.backend, local);
  EXPECT_EQ(pane.path, "/home/user");

  OfmResolveEndpoint failing =
      [](std::optional<std::string>) -> asio::awaitable<std::optional<OfmPaneEndpoint>> {
    throw FsException("Bad state: no route to host");
    // The co_return makes this lambda a coroutine although it is not reached. Thus the exception
    // is raised while the switch awaits the result, not at the call itself.
    co_return std::nullopt;
  };
  start(ofmSwitchEndpoint(pane, other, std::string("web"), failing, hooks));
  settle();
  EXPECT_EQ(pane.error, "Bad state: no route to host");
  EXPECT_EQ(pane.backend, local);
  // The exception was caught inside the switch and turned into the pane's error text.
  EXPECT_EQ(failures, 0);
}

TEST_F(OfmPaneLoadTest, ResultsAfterTheViewWentAwayAreDropped) {
  OfmPaneState pane(local, std::nullopt);
  // A path that differs from the one being loaded, so an applied result would be noticed.
  pane.path = "/keep";
  local->gate("/home/user");
  start(ofmLoadDirectory(pane, "/home/user", std::nullopt, true, hooks));
  settle();
  mounted = false;
  // Taken after the load has started, since starting may repaint. From here on no repaint may
  // follow, because the view to be repainted is gone.
  const int before = changes;
  local->open("/home/user");
  settle();
  EXPECT_EQ(pane.path, "/keep");
  EXPECT_EQ(changes, before);
}

}  // namespace
}  // namespace ternova
