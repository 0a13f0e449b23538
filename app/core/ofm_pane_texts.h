// What a file-manager pane shows about its entries, as text and colour, and
// how its keys map to commands; no widget involved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ofm_pane.h"

namespace ternova {

/// The icon of an entry row.
enum class OfmEntryIcon { parent, directory, link, executable, file };

OfmEntryIcon ofmEntryIcon(const trel::FsEntry& entry);
/// Colour of an entry's icon and name as 0xRRGGBB: tagged yellow, link mauve,
/// directory blue, executable green, dotfile grey, else the normal text colour.
std::uint32_t ofmEntryColour(const trel::FsEntry& entry, bool tagged);
/// "..", "dir/", "link -> target" or the name.
std::string ofmEntryNameText(const trel::FsEntry& entry);
/// "UP-DIR", "<DIR>" or the formatted size.
std::string ofmEntrySizeText(const trel::FsEntry& entry);
/// Empty for "..", else the formatted modification time.
std::string ofmEntryDateText(const trel::FsEntry& entry);
/// Empty for "..", else "rwxr-xr-x" and the like.
std::string ofmEntryPermsText(const trel::FsEntry& entry);
bool ofmIsExecutable(const trel::FsEntry& entry);

/// The left line of a pane's footer and whether it is the selection summary
/// (shown yellow and bold).
struct OfmFooterLine {
  std::string text;
  bool selection = false;
};
OfmFooterLine ofmFooterLine(const OfmPaneState& pane);
/// "<n> items": the visible entries other than "..".
std::string ofmItemsText(const OfmPaneState& pane);

/// A column of the pane's list.
enum class OfmColumn { name, size, modified, perms };
/// "Name", "Size ▲", "Modified ▼", "Perms".
std::string ofmColumnTitle(const OfmPaneState& pane, OfmColumn column);
/// The sort field a column title click selects; none for "Perms".
std::optional<OfmSortField> ofmColumnSortField(OfmColumn column);

/// Where a typed path leads: `home` true means relative to the home directory
/// (`rest` joined to it; empty `rest` is the home directory itself), else `rest`
/// is the absolute path.
struct OfmPathPlan {
  bool home = false;
  std::string rest;
};
/// Plans a typed or configured path: blanks around it dropped; empty, "~" and
/// "~/..." lead home; an absolute path is taken as it is; a relative one is
/// joined to `base` when given, else to the home directory.
OfmPathPlan ofmPlanPath(std::string_view typed, const std::optional<std::string>& base);

/// A key of the file manager's keyboard map.
enum class OfmKey {
  tab,
  up,
  down,
  pageUp,
  pageDown,
  home,
  end,
  enter,
  backspace,
  space,
  insert,
  escape,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  r,
  period,
  a,
  n,
  f,
  slash,
  other,
};

/// What a key does.
enum class OfmKeyAction {
  none,
  switchPane,
  cursorUp,
  cursorDown,
  pageUp,
  pageDown,
  cursorHome,
  cursorEnd,
  activate,
  deleteTargets,
  goUp,
  toggleSelect,
  clearTagsAndFilter,
  closeFields,
  help,
  menu,
  view,
  edit,
  copy,
  renameOrMove,
  makeDirectory,
  terminal,
  close,
  refresh,
  toggleHidden,
  selectAll,
  showFilter,
};

/// The first row of the keyboard map that matches; `cmd` is Control or Meta
/// held. While the active pane's path field or filter bar is open only
/// Escape acts.
OfmKeyAction ofmKeyAction(OfmKey key, bool cmd, const OfmPaneState& active);

/// A help dialog row: key text and description.
struct OfmHelpRow {
  std::string keys;
  std::string description;
};
/// The help dialog's rows, in order; a divider goes after the ninth.
const std::vector<OfmHelpRow>& ofmHelpRows();

/// A quick-menu entry: label and value.
struct OfmMenuOption {
  std::string label;
  std::string value;
};
/// The quick menu's entries for the active pane.
std::vector<OfmMenuOption> ofmQuickMenuOptions(const OfmPaneState& active);

/// A function-key bar cell: key number text and label.
struct OfmFunctionKey {
  const char* number;
  const char* label;
};
const std::vector<OfmFunctionKey>& ofmFunctionKeys();

/// The refresh button's tooltip.
std::string ofmRefreshButtonTooltip();
/// The hidden-files button's tooltip.
std::string ofmHiddenButtonTooltip(const OfmPaneState& pane);

}  // namespace ternova
