// One pane of the two-pane file manager, without any widget: the directory it
// shows on one endpoint, its cursor, tags, sort order, filter and the texts the
// pane shows about them. The view owns two of these and paints from them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/file_system_backend.h"

namespace ternova {

/// The key a pane sorts by.
enum class OfmSortField { name, size, modified };

/// What one pane shows: the file access of one endpoint and where to start.
struct OfmPaneEndpoint {
  std::shared_ptr<trel::FileSystemBackend> backend;
  /// The SSH host alias; none is the local disk. Equal aliases (both none
  /// included) are the same endpoint.
  std::optional<std::string> sshAlias;
  /// The directory to open first: empty is the home directory; "~" and "~/..."
  /// are expanded.
  std::string initialPath;
};

/// The state of one pane. Fields are plain; the visible list is rebuilt
/// lazily whenever the listing, path, hidden setting, sort or filter differ
/// from what it was last built from.
class OfmPaneState {
 public:
  OfmPaneState() = default;
  OfmPaneState(std::shared_ptr<trel::FileSystemBackend> backend, std::optional<std::string> sshAlias)
      : backend(std::move(backend)), sshAlias(std::move(sshAlias)) {}

  std::shared_ptr<trel::FileSystemBackend> backend;
  std::optional<std::string> sshAlias;
  /// The directory shown (absolute).
  std::string path = "/";
  /// Index of the focused row within visibleEntries().
  int cursor = 0;
  /// Paths of the tagged entries.
  std::set<std::string> selectedPaths;
  bool loading = false;
  /// Text of the last failed load; shown instead of the list.
  std::optional<std::string> error;
  bool showHidden = false;
  OfmSortField sortField = OfmSortField::name;
  bool sortAscending = true;
  std::string filterText;
  bool editingPath = false;
  bool filterVisible = false;

  /// The directory as last listed, unfiltered and unsorted.
  const std::vector<trel::FsEntry>& entries() const noexcept { return entries_; }
  /// Replaces the listing (and makes its sort keys once).
  void setEntries(std::vector<trel::FsEntry> entries);

  /// Starts a load of this pane and gives its number; only the newest load's
  /// result may be applied (see isCurrentLoad).
  std::uint64_t beginLoad() noexcept { return ++loadNumber_; }
  bool isCurrentLoad(std::uint64_t number) const noexcept { return number == loadNumber_; }
  std::uint64_t loadNumber() const noexcept { return loadNumber_; }

  /// The entries as shown: hidden and filtered ones left out, directories
  /// first, sorted, with a ".." row in front unless the path is "/".
  const std::vector<trel::FsEntry>& visibleEntries() const;
  /// The entry at the (clamped) cursor; none when nothing is visible.
  const trel::FsEntry* focusedEntry() const;
  /// What an operation acts on: the tagged visible entries in visible order,
  /// or the focused entry when nothing is tagged; never "..".
  std::vector<trel::FsEntry> targetEntries() const;
  /// Keeps the cursor within the visible list (0 when it is empty).
  void clampCursor();

  /// Number of visible entries other than "..".
  int itemCount() const;
  /// Whether the entry at `entryPath` is tagged.
  bool isTagged(const std::string& entryPath) const { return selectedPaths.count(entryPath) != 0; }
  /// Counts up whenever the visible list is rebuilt (its rows or their order changed).
  std::uint64_t visibleGeneration() const {
    visibleEntries();
    return visibleGeneration_;
  }

  // Pane commands that need no I/O.

  /// Moves the cursor by `delta` rows, clamped; false when nothing is visible.
  bool moveCursor(int delta);
  /// Cursor on the first row.
  void cursorToStart() { cursor = 0; }
  /// Cursor on the last row (when there is one).
  void cursorToEnd();
  /// Tags or untags the focused entry (never "..") and moves down one row;
  /// false when nothing is visible.
  bool toggleSelectAndAdvance();
  /// Tags every visible entry except "..".
  void selectAll();
  /// Flips the tag of every visible entry except ".."; tags of entries not
  /// visible stay.
  void invertSelection();
  void clearSelection() { selectedPaths.clear(); }
  /// Toggles the tag of the entry at `row` (never ".."), cursor unchanged.
  void toggleTagAt(int row);
  void toggleHidden();
  /// A click on a sortable column: flips the direction of the current field,
  /// or sorts ascending by a new one.
  void sortBy(OfmSortField field);
  /// Closes the path field and the filter bar and drops the filter.
  void closeFields();
  /// Shows or hides the filter bar; hiding it drops the filter.
  void toggleFilterBar();
  /// Sets the filter text (the filter bar's field changed).
  void setFilter(std::string text);

  /// A successful listing of `listedPath`: it replaces the pane's directory,
  /// empties the selection and puts the cursor on `focusEntryName` (row 0
  /// when it is not there).
  void applyListing(std::string listedPath, std::vector<trel::FsEntry> listing,
                    const std::optional<std::string>& focusEntryName);
  /// A failed load: the error shows; path, entries, cursor and tags stay.
  void applyLoadError(std::string message);
  /// Where going up leads: the parent directory and the name of the directory
  /// left; none at "/".
  std::optional<std::pair<std::string, std::string>> upTarget() const;

 private:
  struct Key {
    std::string lowerName;
  };

  void rebuild() const;

  std::vector<trel::FsEntry> entries_;
  std::vector<Key> keys_;
  std::uint64_t entriesVersion_ = 0;
  std::uint64_t loadNumber_ = 0;

  // What the cached list was built from.
  mutable bool cacheValid_ = false;
  mutable std::uint64_t cachedVersion_ = 0;
  mutable std::string cachedPath_;
  mutable bool cachedShowHidden_ = false;
  mutable OfmSortField cachedSortField_ = OfmSortField::name;
  mutable bool cachedSortAscending_ = true;
  mutable std::string cachedFilter_;
  mutable std::vector<trel::FsEntry> visible_;
  mutable std::uint64_t visibleGeneration_ = 0;
};

/// Whether two panes are on the same endpoint (equal aliases, both none included).
inline bool ofmSameEndpoint(const OfmPaneState& a, const OfmPaneState& b) {
  return a.sshAlias == b.sshAlias;
}

/// Lower-cases UTF-8 text (code points the C.UTF-8 locale knows; other bytes unchanged).
std::string ofmLowerCase(std::string_view text);

/// "1023 B", "1.0 K", "1.0 M", "1.00 G".
std::string ofmFormatSize(std::int64_t bytes);
/// "2024-03-07 09:05" in local time; empty for the Unix epoch.
std::string ofmFormatDate(trel::FsEntry::Time time);

}  // namespace ternova
