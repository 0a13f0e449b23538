/*
 * Turns a directory listing into the rows a pane shows and moves the cursor and tags over them. A
 * listing enters through applyListing, which stores it with lower-cased name keys; visibleEntries
 * then filters, sorts and caches it on demand. The cache's settings are public fields, compared
 * with saved copies at each call, so they may be assigned directly. The cursor is a row number in
 * the cached list, so commands that change its inputs clamp it afterwards, while tags are paths
 * and survive sorting and filtering. References into the list hold only until the next rebuild.
 */
#include "core/ofm_pane.h"
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <numeric>

namespace ternova {

namespace {

// Made once on first use and kept from then on. newlocale gives null on failure, and ofmLowerCase
// then folds ASCII only.
locale_t utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Length of the UTF-8 sequence at `text[i]` and its code point; 0 when the
// bytes there are not a well-formed sequence.
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& codePoint) {
  // The index must lie inside the text. For the bytes E2 82 AC the value starts at 2, becomes 2 *
  // 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC, and the result is 3.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t value = 0;
  // C0 and C1 could only start overlong forms, and leads above F4 only values beyond U+10FFFF.
  // ASCII bytes also end in the 0 branch, so the caller handles them first.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence that is cut
  // off.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values that are too large; E0 80 80 would otherwise
  // decode to 0. Two-byte forms need no length test, since a lead of C2 or more gives at least
  // 0x80.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  codePoint = value;
  return length;
}

// The reverse of decodeUtf8. It checks nothing, so the value must be a valid code point.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string ofmLowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = utf8Locale();
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t codePoint = 0;
    const std::size_t length = decodeUtf8(text, i, codePoint);
    // A malformed byte is copied alone and decoding resumes at the next one, so names that are not
    // UTF-8 still get a key.
    if (length == 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (locale != static_cast<locale_t>(nullptr)) {
      codePoint = static_cast<char32_t>(towlower_l(static_cast<wint_t>(codePoint), locale));
    }
    appendUtf8(out, codePoint);
    // Advances by the length read, not the length written, because the lower-case form may take a
    // different number of bytes.
    i += length;
  }
  return out;
}

// Units are powers of 1024, so 1536 gives "1.5 K". The G test comes before the M branch, which
// takes what is left in between.
std::string ofmFormatSize(std::int64_t bytes) {
  char text[64];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  } else if (bytes < 1048576) {
    std::snprintf(text, sizeof text, "%.1f K", static_cast<double>(bytes) / 1024.0);
  } else if (bytes >= 1073741824) {
    std::snprintf(text, sizeof text, "%.2f G", static_cast<double>(bytes) / 1073741824.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f M", static_cast<double>(bytes) / 1048576.0);
  }
  return text;
}

std::string ofmFormatDate(trel::FsEntry::Time time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  if (millis == 0) return {};
  // Rounds down before 1970 too, where the division rounds toward zero: -1500 ms gives -1 - 1 = -2
  // s.
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min);
  return text;
}

void OfmPaneState::setEntries(std::vector<trel::FsEntry> entries) {
  entries_ = std::move(entries);
  keys_.clear();
  keys_.reserve(entries_.size());
  // keys_[i] belongs to entries_[i], and rebuild relies on that, so the two must change together.
  // Folding here spares the sort from doing it in each comparison.
  for (const trel::FsEntry& entry : entries_) keys_.push_back(Key{ofmLowerCase(entry.name)});
  ++entriesVersion_;
}

void OfmPaneState::rebuild() const {
  // Folded like the keys, so " Doc" finds "mydocs". A filter of blanks alone leaves nothing out.
  const std::string filter = ofmLowerCase(trel::trimAsciiSpace(filterText));
  // Indices are sorted instead of entries, so entries_ stays matched with keys_.
  std::vector<std::size_t> order;
  order.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const trel::FsEntry& entry = entries_[i];
    if (!showHidden && entry.isHidden()) continue;
    if (!filter.empty() && keys_[i].lowerName.find(filter) == std::string::npos) continue;
    order.push_back(i);
  }
  const OfmSortField field = sortField;
  const bool ascending = sortAscending;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const trel::FsEntry& x = entries_[a];
    const trel::FsEntry& y = entries_[b];
    // Decided before the direction is applied, so directories lead in descending order too.
    if (x.isDirectory != y.isDirectory) return x.isDirectory;
    int result = 0;
    switch (field) {
      case OfmSortField::name:
        break;
      case OfmSortField::size:
        result = x.size < y.size ? -1 : (x.size > y.size ? 1 : 0);
        break;
      case OfmSortField::modified:
        result = x.modified < y.modified ? -1 : (x.modified > y.modified ? 1 : 0);
        break;
    }
    // Equal sizes or times fall back to the name. Names that differ only in case compare equal,
    // and std::sort promises no order between them.
    if (result == 0) result = keys_[a].lowerName.compare(keys_[b].lowerName);
    // Both directions give false for equal entries. Negating the ascending result instead would
    // put each before the other, which std::sort does not allow.
    return ascending ? result < 0 : result > 0;
  });

  visible_.clear();
  visible_.reserve(order.size() + 1);
  // Added after filtering and sorting, so neither can remove or move this row.
  if (path != "/") {
    trel::FsEntry parent;
    parent.name = "..";
    parent.path = trel::FileSystemBackend::parentPath(path);
    parent.isDirectory = true;
    visible_.push_back(std::move(parent));
  }
  for (std::size_t i : order) visible_.push_back(entries_[i]);

  // Whatever visibleEntries compares must be saved here; a new setting that affects the rows needs
  // both places.
  cacheValid_ = true;
  cachedVersion_ = entriesVersion_;
  cachedPath_ = path;
  cachedShowHidden_ = showHidden;
  cachedSortField_ = sortField;
  cachedSortAscending_ = sortAscending;
  cachedFilter_ = filterText;
  ++visibleGeneration_;
}

// Although const, this may rewrite the cached list, so a reference or a pointer from focusedEntry
// must not be kept across a change of the fields.
const std::vector<trel::FsEntry>& OfmPaneState::visibleEntries() const {
  if (!cacheValid_ || cachedVersion_ != entriesVersion_ || cachedPath_ != path ||
      cachedShowHidden_ != showHidden || cachedSortField_ != sortField ||
      cachedSortAscending_ != sortAscending || cachedFilter_ != filterText) {
    rebuild();
  }
  return visible_;
}

const trel::FsEntry* OfmPaneState::focusedEntry() const {
  const auto& visible = visibleEntries();
  if (visible.empty()) return nullptr;
  // Clamps a copy: the cursor field may be out of range after a direct change, and this method
  // leaves it so.
  const int index = std::clamp(cursor, 0, static_cast<int>(visible.size()) - 1);
  return &visible[static_cast<std::size_t>(index)];
}

std::vector<trel::FsEntry> OfmPaneState::targetEntries() const {
  std::vector<trel::FsEntry> targets;
  // The focused entry stands in only when there are no tags at all. If all tagged entries are
  // hidden or filtered out, the result is empty, so an operation does not fall on an entry that
  // was never tagged.
  if (selectedPaths.empty()) {
    const trel::FsEntry* focused = focusedEntry();
    if (focused != nullptr && focused->name != "..") targets.push_back(*focused);
    return targets;
  }
  for (const trel::FsEntry& entry : visibleEntries()) {
    if (entry.name == "..") continue;
    if (selectedPaths.count(entry.path) != 0) targets.push_back(entry);
  }
  return targets;
}

void OfmPaneState::clampCursor() {
  const auto count = static_cast<int>(visibleEntries().size());
  cursor = count == 0 ? 0 : std::clamp(cursor, 0, count - 1);
}

int OfmPaneState::itemCount() const {
  const auto& visible = visibleEntries();
  int count = static_cast<int>(visible.size());
  if (!visible.empty() && visible.front().name == ".." && path != "/") --count;
  return count;
}

bool OfmPaneState::moveCursor(int delta) {
  const auto count = static_cast<int>(visibleEntries().size());
  if (count == 0) return false;
  // Added in long long because the sum could overflow an int. At row 3 a delta of -10 gives -7,
  // which becomes 0.
  const long long moved = static_cast<long long>(cursor) + delta;
  cursor = static_cast<int>(std::clamp<long long>(moved, 0, count - 1));
  return true;
}

void OfmPaneState::cursorToEnd() {
  const auto count = static_cast<int>(visibleEntries().size());
  if (count > 0) cursor = count - 1;
}

bool OfmPaneState::toggleSelectAndAdvance() {
  const auto count = static_cast<int>(visibleEntries().size());
  if (count == 0) return false;
  cursor = std::clamp(cursor, 0, count - 1);
  // On the ".." row this tags nothing, yet the cursor still moves down.
  toggleTagAt(cursor);
  if (cursor < count - 1) ++cursor;
  return true;
}

void OfmPaneState::toggleTagAt(int row) {
  const auto& visible = visibleEntries();
  if (row < 0 || row >= static_cast<int>(visible.size())) return;
  const trel::FsEntry& entry = visible[static_cast<std::size_t>(row)];
  if (entry.name == "..") return;
  // erase returns 0 when the path was not tagged, and only then is it added.
  if (selectedPaths.erase(entry.path) == 0) selectedPaths.insert(entry.path);
}

void OfmPaneState::selectAll() {
  // Adds to the existing tags; those of entries not visible now stay.
  for (const trel::FsEntry& entry : visibleEntries()) {
    if (entry.name != "..") selectedPaths.insert(entry.path);
  }
}

void OfmPaneState::invertSelection() {
  // Tags are not an input of the cached list, so changing them inside the loop causes no rebuild.
  for (const trel::FsEntry& entry : visibleEntries()) {
    if (entry.name == "..") continue;
    if (selectedPaths.erase(entry.path) == 0) selectedPaths.insert(entry.path);
  }
}

void OfmPaneState::toggleHidden() {
  showHidden = !showHidden;
  // The cursor keeps its row number, not its entry, so it may now stand on a different one.
  clampCursor();
}

void OfmPaneState::sortBy(OfmSortField field) {
  if (sortField == field) {
    sortAscending = !sortAscending;
  } else {
    sortField = field;
    sortAscending = true;
  }
  clampCursor();
}

void OfmPaneState::closeFields() {
  editingPath = false;
  filterVisible = false;
  filterText.clear();
  clampCursor();
}

void OfmPaneState::toggleFilterBar() {
  filterVisible = !filterVisible;
  if (!filterVisible) {
    filterText.clear();
    clampCursor();
  }
}

void OfmPaneState::setFilter(std::string text) {
  filterText = std::move(text);
  clampCursor();
}

// Does not check for an outdated load itself, so isCurrentLoad has to be asked first. Filter, sort
// order and hidden setting carry over to the new directory.
void OfmPaneState::applyListing(std::string listedPath, std::vector<trel::FsEntry> listing,
                                const std::optional<std::string>& focusEntryName) {
  path = std::move(listedPath);
  setEntries(std::move(listing));
  selectedPaths.clear();
  loading = false;
  error.reset();
  editingPath = false;
  cursor = 0;
  // Needs the new path and entries in place, since the rows are built from them. A name that is
  // hidden or filtered out is not found, and the cursor stays at row 0.
  if (focusEntryName) {
    const auto& visible = visibleEntries();
    for (std::size_t i = 0; i < visible.size(); ++i) {
      if (visible[i].name == *focusEntryName) {
        cursor = static_cast<int>(i);
        break;
      }
    }
  }
  clampCursor();
}

// The message stays until applyListing resets it.
void OfmPaneState::applyLoadError(std::string message) {
  loading = false;
  error = std::move(message);
}

std::optional<std::pair<std::string, std::string>> OfmPaneState::upTarget() const {
  if (path == "/") return std::nullopt;
  // The name is taken without trailing slashes, so "/srv/data/" gives "data". Passed to
  // applyListing as focusEntryName, it puts the cursor on the directory just left.
  std::string_view rest = path;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  std::string name(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  return std::make_pair(trel::FileSystemBackend::parentPath(path), std::move(name));
}

}  // namespace ternova
