/*
 * Turns pane and entry state into display strings, colours, icons and key commands. The functions
 * read the state they are given and change none of it; acting on the result is left to the caller.
 * Several depend on the order of their tests, since one entry can be a link, a directory and
 * executable at once. Fixed tables are built once and returned by reference, while texts that
 * depend on the pane are built per call.
 */
#include "core/ofm_pane_texts.h"

#include <numeric>

#include "core/shortcut_names.h"

namespace ternova {

bool ofmIsExecutable(const trel::FsEntry& entry) {
  // 0111 masks the execute bits of owner, group and others, so one of them is enough: 0755 passes,
  // 0644 does not.
  return (entry.mode & 0111U) != 0;
}

// The directory test precedes the executable one because directories normally carry execute bits
// too. An entry that is both directory and link gets the directory icon, though ofmEntryColour
// gives it the link colour.
OfmEntryIcon ofmEntryIcon(const trel::FsEntry& entry) {
  if (entry.name == "..") return OfmEntryIcon::parent;
  if (entry.isDirectory) return OfmEntryIcon::directory;
  if (entry.isLink) return OfmEntryIcon::link;
  if (ofmIsExecutable(entry)) return OfmEntryIcon::executable;
  return OfmEntryIcon::file;
}

// The first match wins, so a tag hides every other distinction. The hidden colour is reached just
// by entries that are not links, directories or executables.
std::uint32_t ofmEntryColour(const trel::FsEntry& entry, bool tagged) {
  if (tagged) return 0xF9E2AF;
  if (entry.isLink) return 0xCBA6F7;
  if (entry.isDirectory) return 0x74C7EC;
  if (ofmIsExecutable(entry)) return 0x81C784;
  if (entry.isHidden()) return 0x9399B2;
  return 0xCDD6F4;
}

std::string ofmEntryNameText(const trel::FsEntry& entry) {
  if (entry.name == "..") return entry.name;
  std::string name = entry.displayName();
  // A link flagged as a directory ends here with a slash, so its target is not shown.
  if (entry.isDirectory) return name + "/";
  if (entry.isLink && entry.linkTarget) return name + " -> " + *entry.linkTarget;
  return name;
}

std::string ofmEntrySizeText(const trel::FsEntry& entry) {
  if (entry.name == "..") return "UP-DIR";
  if (entry.isDirectory) return "<DIR>";
  return ofmFormatSize(entry.size);
}

std::string ofmEntryDateText(const trel::FsEntry& entry) {
  if (entry.name == "..") return {};
  return ofmFormatDate(entry.modified);
}

std::string ofmEntryPermsText(const trel::FsEntry& entry) {
  if (entry.name == "..") return {};
  return entry.modeString();
}

OfmFooterLine ofmFooterLine(const OfmPaneState& pane) {
  // Tags take precedence over the focused entry; the focus line appears once nothing is tagged.
  if (!pane.selectedPaths.empty()) {
    std::int64_t total = 0;
    for (const trel::FsEntry& entry : pane.visibleEntries()) {
      if (entry.name != ".." && pane.isTagged(entry.path)) total += entry.size;
    }
    return {std::to_string(pane.selectedPaths.size()) + " selected (" + ofmFormatSize(total) + ")", true};
  }
  const trel::FsEntry* focused = pane.focusedEntry();
  // A null focus is the empty case, and it must be handled before the name is read below.
  if (focused == nullptr) return {"0 items", false};
  if (focused->name == "..") return {"Parent directory", false};
  if (focused->isDirectory) return {focused->displayName() + "/  \u2022  " + focused->modeString(), false};
  return {focused->displayName() + "  \u2022  " + ofmFormatSize(focused->size) + "  \u2022  " +
              focused->modeString(),
          false};
}

std::string ofmItemsText(const OfmPaneState& pane) {
  return std::to_string(pane.itemCount()) + " items";
}

std::optional<OfmSortField> ofmColumnSortField(OfmColumn column) {
  switch (column) {
    case OfmColumn::name:
      return OfmSortField::name;
    case OfmColumn::size:
      return OfmSortField::size;
    case OfmColumn::modified:
      return OfmSortField::modified;
    // Permissions have no sort field, so their column falls through to nullopt and its title gets
    // no arrow.
    case OfmColumn::perms:
      break;
  }
  return std::nullopt;
}

std::string ofmColumnTitle(const OfmPaneState& pane, OfmColumn column) {
  std::string title;
  switch (column) {
    case OfmColumn::name:
      title = "Name";
      break;
    case OfmColumn::size:
      title = "Size";
      break;
    case OfmColumn::modified:
      title = "Modified";
      break;
    case OfmColumn::perms:
      title = "Perms";
      break;
  }
  const auto field = ofmColumnSortField(column);
  // Sorting by size in descending order gives "Size ▼", while the other titles stay bare.
  if (field && *field == pane.sortField) title += pane.sortAscending ? " \u25B2" : " \u25BC";
  return title;
}

// Trimming narrows the view without copying; the plan then owns its strings, so it may outlive
// `typed`. For example " ~/docs " becomes {true, "docs"}, and "~/" becomes {true, ""}, the home
// directory itself. Only a bare "~" or a leading "~/" is special: "~bob" is handled as a relative
// name.
OfmPathPlan ofmPlanPath(std::string_view typed, const std::optional<std::string>& base) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!typed.empty() && blank(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && blank(typed.back())) typed.remove_suffix(1);
  if (typed.empty() || typed == "~") return {true, {}};
  if (typed.starts_with("~/")) return {true, std::string(typed.substr(2))};
  // Tested before `base`, so an absolute path ignores the pane's directory.
  if (typed.starts_with("/")) return {false, trel::FileSystemBackend::normalizePath(typed)};
  if (base) return {false, trel::FileSystemBackend::joinPath(*base, typed)};
  return {true, std::string(typed)};
}

OfmKeyAction ofmKeyAction(OfmKey key, bool cmd, const OfmPaneState& active) {
  // While a field is open, keys such as Backspace, Space or "/" must give no command, or typing
  // would move the pane or change its tags.
  if (active.editingPath || active.filterVisible) {
    return key == OfmKey::escape ? OfmKeyAction::closeFields : OfmKeyAction::none;
  }
  switch (key) {
    case OfmKey::tab:
      return OfmKeyAction::switchPane;
    case OfmKey::up:
      return OfmKeyAction::cursorUp;
    case OfmKey::down:
      return OfmKeyAction::cursorDown;
    case OfmKey::pageUp:
      return OfmKeyAction::pageUp;
    case OfmKey::pageDown:
      return OfmKeyAction::pageDown;
    case OfmKey::home:
      return OfmKeyAction::cursorHome;
    case OfmKey::end:
      return OfmKeyAction::cursorEnd;
    case OfmKey::enter:
      return OfmKeyAction::activate;
    case OfmKey::backspace:
      // With `cmd` this deletes, the same action as F8; without it the pane goes to the parent.
      return cmd ? OfmKeyAction::deleteTargets : OfmKeyAction::goUp;
    case OfmKey::space:
    case OfmKey::insert:
      return OfmKeyAction::toggleSelect;
    case OfmKey::escape:
      // Escape yields a command only if there is a tag or filter text to clear.
      if (!active.selectedPaths.empty() || !active.filterText.empty())
        return OfmKeyAction::clearTagsAndFilter;
      return OfmKeyAction::none;
    case OfmKey::f1:
      return OfmKeyAction::help;
    case OfmKey::f2:
      return OfmKeyAction::menu;
    case OfmKey::f3:
      return OfmKeyAction::view;
    case OfmKey::f4:
      return OfmKeyAction::edit;
    case OfmKey::f5:
      return OfmKeyAction::copy;
    case OfmKey::f6:
      return OfmKeyAction::renameOrMove;
    case OfmKey::f7:
      return OfmKeyAction::makeDirectory;
    case OfmKey::f8:
      return OfmKeyAction::deleteTargets;
    case OfmKey::f9:
      return OfmKeyAction::terminal;
    case OfmKey::f10:
      return OfmKeyAction::close;
    // The letter and period keys need `cmd`; pressed alone they give no action.
    case OfmKey::r:
      return cmd ? OfmKeyAction::refresh : OfmKeyAction::none;
    case OfmKey::period:
      return cmd ? OfmKeyAction::toggleHidden : OfmKeyAction::none;
    case OfmKey::a:
      return cmd ? OfmKeyAction::selectAll : OfmKeyAction::none;
    case OfmKey::n:
      return cmd ? OfmKeyAction::makeDirectory : OfmKeyAction::none;
    case OfmKey::f:
      return cmd ? OfmKeyAction::showFilter : OfmKeyAction::none;
    case OfmKey::slash:
      // The modifier works the other way round here: a plain slash opens the filter, as `cmd` with
      // F does.
      return cmd ? OfmKeyAction::none : OfmKeyAction::showFilter;
    case OfmKey::other:
      break;
  }
  return OfmKeyAction::none;
}

const std::vector<OfmHelpRow>& ofmHelpRows() {
  // Built on the first call, so the shortcut names are fixed from then on and the returned
  // reference stays valid. Row order matters: the ninth row, Refresh, is the last before the
  // divider, and the F-key rows start after it. A row inserted above would move that split.
  static const std::vector<OfmHelpRow> rows = {
      {"Tab", "Switch active pane (Left \u2194 Right)"},
      {"\u2191 / \u2193 / PgUp / PgDn", "Move cursor through files"},
      {"Enter / Double-click", "Open directory or view file"},
      {"Backspace", "Go to parent directory (..)"},
      {"Space / Insert", "Tag / untag item & advance"},
      {shortcutText("A") + " / Esc", "Select all / clear filter or selection"},
      {"/ or " + shortcutText("F"), "Quick-filter current pane"},
      {shortcutText(". (dot)"), "Toggle hidden dotfiles"},
      {shortcutText("R"), "Refresh active pane"},
      {"F1", "Show this help"},
      {"F2", "Quick menu (swap panes, sync path, select)"},
      {"F3", "View file (text or hex dump)"},
      {"F4", "Edit text file (local or remote)"},
      {"F5", "Copy selected \u2192 opposite pane"},
      {"F6", "Rename / Move selected \u2192 opposite pane"},
      {"F7 / " + shortcutText("N"), "Create new directory"},
      {"F8 / " + shortcutText("Backspace"), "Delete selected item(s)"},
      {"F9", "Open terminal at active pane"},
      {"F10", "Close File Manager tab"},
  };
  return rows;
}

// Built anew on each call because the dotfile label follows showHidden. The value strings stay the
// same whichever label is shown, so a choice can be recognised by its value.
std::vector<OfmMenuOption> ofmQuickMenuOptions(const OfmPaneState& active) {
  std::vector<OfmMenuOption> options;
  options.push_back({"Swap Left \u2194 Right Panes", "swap"});
  options.push_back({"Open Opposite Pane at Same Path (if same host)", "sync"});
  options.push_back({active.showHidden ? "Hide Dotfiles" : "Show Hidden Dotfiles", "hidden"});
  options.push_back({"Select All Items", "select_all"});
  options.push_back({"Invert Selection", "invert"});
  options.push_back({"Clear Selection", "clear"});
  options.push_back({"Refresh Both Panes", "refresh_both"});
  return options;
}

const std::vector<OfmFunctionKey>& ofmFunctionKeys() {
  static const std::vector<OfmFunctionKey> keys = {
      {"1", "Help"},   {"2", "Menu"},  {"3", "View"},   {"4", "Edit"}, {"5", "Copy"},
      {"6", "RenMov"}, {"7", "MkDir"}, {"8", "Delete"}, {"9", "Term"}, {"10", "Close"},
  };
  return keys;
}

std::string ofmRefreshButtonTooltip() {
  return "Refresh (" + shortcutText("R") + ")";
}

std::string ofmHiddenButtonTooltip(const OfmPaneState& pane) {
  const std::string key = " (" + shortcutText(".") + ")";
  // When hidden files are shown the text tells the current state; otherwise it names what the
  // button would do.
  return (pane.showHidden ? "Showing hidden files" : "Show hidden dotfiles") + key;
}

}  // namespace ternova
