/*
 * Works out what a typed copy or move answer means and words the dialogs around such operations.
 * The answer first becomes transfer items; ofmTransferRefusal can then reject an item from its
 * paths alone, and ofmReplaceDecision judges an entry found at the item's target path. The
 * functions keep no state and take the existing entry as an argument instead of looking it up, so
 * a decision is only as fresh as the entries passed in. The text functions use the same size
 * limits and the same directory and link flags as the decisions.
 */
#include "core/ofm_operation_rules.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/ofm_pane.h"

namespace ternova {

using trel::FileSystemBackend;
using trel::FsEntry;

namespace {

// 5 * 1024 * 1024 bytes. ofmLargeFileText spells this limit and the next one as 5 MB and 25 MB in
// its literals, so they must change together.
constexpr std::int64_t kPreviewBytes = 5'242'880;
constexpr std::int64_t kFullOpenBytes = 26'214'400;
/// The most paths a replace question lists by name.
constexpr std::size_t kListedPaths = 10;

// Adds the marks without escaping quotes already in the text, so the result is for messages, not
// for parsing.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// Both names stand for a directory that is already there, so neither can name a new entry.
bool isDotName(std::string_view name) {
  return name == "." || name == "..";
}

// Folds A to Z only; the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

/// A name or path as bytes from a file system, for showing.
std::string showable(std::string_view text) {
  // The decoding is lossy, so the result can differ from the bytes on disk and must not be used as
  // a path again.
  return trel::decodeUtf8Lossy(trel::asBytes(text));
}

}  // namespace

std::string OfmTransferItem::targetPath() const {
  // An empty name counts as no name. ofmTransferRefusal makes the same choice, so the name checked
  // there is the one used here.
  return FileSystemBackend::joinPath(destinationDirectory,
                                     dstName && !dstName->empty() ? *dstName : entry.name);
}

// Walks the segments from the left and keeps the latest one that is not empty. For "a/b/" it takes
// "a", then "b", then meets the empty piece after the last slash and returns "b".
std::optional<std::string> ofmLastSegment(std::string_view text) {
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) last = std::string(text.substr(start, end - start));
    start = end + 1;
  }
  return last;
}

std::vector<OfmTransferItem> ofmTransferItems(const std::vector<FsEntry>& targets, std::string_view answer,
                                              std::string_view destinationPanePath) {
  std::vector<OfmTransferItem> items;
  // With one target the last segment is a new name: the answer "sub/new.txt" in "/home" gives the
  // directory "/home/sub" and the name "new.txt". Whether that path is already a directory plays
  // no part here.
  if (targets.size() == 1) {
    OfmTransferItem item;
    item.entry = targets.front();
    item.dstName = ofmLastSegment(answer);
    if (item.dstName && isDotName(*item.dstName)) {
      // Kept as typed: refused before anything is touched (see ofmTransferRefusal).
      item.destinationDirectory = FileSystemBackend::normalizePath(std::string(destinationPanePath));
      return {item};
    }
    const std::string full = FileSystemBackend::joinPath(destinationPanePath, answer);
    // "/" alone names no new name: the entry goes there under its own.
    item.destinationDirectory = item.dstName ? FileSystemBackend::parentPath(full) : full;
    items.push_back(std::move(item));
    return items;
  }
  // With several targets the whole answer is a directory, and dstName stays unset. An empty list
  // gives no items.
  const std::string directory = FileSystemBackend::joinPath(destinationPanePath, answer);
  for (const FsEntry& entry : targets) {
    OfmTransferItem item;
    item.entry = entry;
    item.destinationDirectory = directory;
    items.push_back(std::move(item));
  }
  return items;
}

// A slash anywhere counts, so "new/" is not a bare name although it holds a single segment.
bool ofmIsRenameInPlace(std::string_view answer) {
  return answer.find('/') == std::string_view::npos;
}

std::optional<std::string> ofmTransferRefusal(const OfmTransferItem& item, bool sameEndpoint,
                                              std::string_view verb) {
  const std::string name = item.dstName && !item.dstName->empty() ? *item.dstName : item.entry.name;
  if (isDotName(name) || name.find('/') != std::string::npos)
    return quoted(showable(name)) + " is not a valid name";
  // Equal paths on two endpoints are different files, so the tests below make sense only within
  // one.
  if (!sameEndpoint) return std::nullopt;
  const std::string target = item.targetPath();
  const std::string source = FileSystemBackend::normalizePath(item.entry.path);
  if (target == source) {
    return "Cannot " + std::string(verb) + " " + quoted(item.entry.displayName()) + " onto itself";
  }
  // Without this test, copying "/a" to "/a/b" would write into the tree being read. A link is
  // exempt, since it is treated as an entry of its own and not as the directory it points to.
  if (item.entry.isDirectory && !item.entry.isLink && FileSystemBackend::isSameOrInside(source, target)) {
    return "Cannot " + std::string(verb) + " a directory into itself: " + showable(item.entry.path);
  }
  return std::nullopt;
}

OfmReplaceDecision ofmReplaceDecision(const FsEntry& source, const FsEntry& existing,
                                      std::string_view targetPath, bool sameEndpoint) {
  OfmReplaceDecision decision;
  // A link to a directory does not count as a directory on the source side, while the test on the
  // existing entry ignores isLink. A link is therefore refused over a directory and over a link to
  // one.
  const bool sourceIsDirectory = source.isDirectory && !source.isLink;
  if (existing.isDirectory && !sourceIsDirectory) {
    decision.action = OfmReplace::refuse;
    decision.reason = "Cannot replace the directory " + showable(targetPath) + " with a file";
    return decision;
  }
  // Replacing the target would take the source with it: moving "/a/b/b" into "/a" gives the target
  // "/a/b", which holds the source.
  if (sameEndpoint && FileSystemBackend::isSameOrInside(targetPath, source.path)) {
    decision.action = OfmReplace::refuse;
    decision.reason = "Cannot replace " + showable(targetPath) + ": it holds " + showable(source.path);
    return decision;
  }
  // Stays false only when both sides are plain files. An existing directory gets this far only if
  // the source is a directory too.
  decision.deleteFirst = sourceIsDirectory || source.isLink || existing.isDirectory || existing.isLink;
  // Where names ignore case, what is found there may be the source itself:
  // deleting it first would lose it.
  if (decision.deleteFirst && sameEndpoint &&
      asciiLower(FileSystemBackend::normalizePath(targetPath)) ==
          asciiLower(FileSystemBackend::normalizePath(source.path))) {
    decision.action = OfmReplace::refuse;
    // Cleared so that a refusal never carries an order to delete, as when the directory "/d/Docs"
    // is sent to "/d/docs".
    decision.deleteFirst = false;
    decision.reason = "Cannot replace " + showable(targetPath) + ": its name differs from " +
                      showable(source.path) + " only in case";
  }
  return decision;
}

// Each limit belongs to the smaller class: 5242880 bytes open directly, 5242881 ask with the full
// file on offer, and from 26214401 only the preview is offered.
OfmOpenPlan ofmOpenPlan(std::int64_t size) {
  if (size <= kPreviewBytes) return OfmOpenPlan::direct;
  if (size > kFullOpenBytes) return OfmOpenPlan::askPreviewOnly;
  return OfmOpenPlan::askFullOrPreview;
}

std::string ofmItemsText(const std::vector<FsEntry>& targets) {
  if (targets.size() == 1) return quoted(targets.front().displayName());
  return std::to_string(targets.size()) + " items";
}

std::string ofmReplaceTitle(const std::vector<std::string>& paths) {
  if (paths.size() == 1) return "Replace " + quoted(FileSystemBackend::baseName(paths.front())) + "?";
  return "Replace " + std::to_string(paths.size()) + " items?";
}

std::string ofmReplaceText(const std::vector<std::string>& paths, std::string_view label) {
  std::string text = paths.size() == 1 ? "This already exists on " : "These already exist on ";
  text += label;
  text += ':';
  // Keeps the dialog short: 12 paths give ten lines and then "… and 2 more", while exactly ten
  // give no such line.
  const std::size_t shown = std::min(paths.size(), kListedPaths);
  for (std::size_t i = 0; i < shown; ++i) {
    text += '\n';
    text += showable(paths[i]);
  }
  if (paths.size() > shown) text += "\n… and " + std::to_string(paths.size() - shown) + " more";
  text += paths.size() == 1 ? "\n\nIt will be replaced. This cannot be undone."
                            : "\n\nThey will be replaced. This cannot be undone.";
  return text;
}

std::string ofmLargeFileTitle(std::int64_t size) {
  return "Large File Warning (" + ofmFormatSize(size) + ")";
}

std::string ofmLargeFileText(std::string_view name, std::int64_t size) {
  std::string text = "\"" + std::string(name) + "\" is " + ofmFormatSize(size);
  // The same comparison as in ofmOpenPlan, so the text and the choices offered agree.
  if (size > kFullOpenBytes) {
    text += " (exceeds the 25 MB full-editor limit). You can open the first 5 MB in Read-Only preview mode.";
  } else {
    text += ". Opening files larger than 5 MB may take longer over SSH or in the editor.";
  }
  return text;
}

std::string ofmMakeDirectoryTakenText(const FsEntry& existing, std::string_view path) {
  return (existing.isDirectory ? "Directory already exists: " : "A file of that name already exists: ") +
         showable(path);
}

std::string ofmDeleteTitle(const std::vector<FsEntry>& targets) {
  if (targets.size() == 1) return "Delete " + quoted(targets.front().displayName()) + "?";
  return "Delete " + std::to_string(targets.size()) + " items?";
}

std::string ofmDeleteText(const std::vector<FsEntry>& targets, std::string_view label) {
  std::string text;
  // A single target shows its full path, since the title already has its name; the label appears
  // only with several.
  if (targets.size() == 1) {
    text = showable(targets.front().path);
  } else {
    text = std::to_string(targets.size()) + " selected items on " + std::string(label);
  }
  // A link to a directory is listed as a directory, but only the link goes:
  // what it points to is never touched.
  const bool anyDirectory = std::any_of(targets.begin(), targets.end(),
                                        [](const FsEntry& e) { return e.isDirectory && !e.isLink; });
  // Kept apart from anyDirectory because a mixed selection needs both sentences. A link to a plain
  // file sets neither.
  const bool anyDirectoryLink =
      std::any_of(targets.begin(), targets.end(), [](const FsEntry& e) { return e.isDirectory && e.isLink; });
  text += "\n\n";
  if (anyDirectory) text += "Directories will be deleted recursively. ";
  if (anyDirectoryLink) {
    text += targets.size() == 1 ? "Only the link is removed, not the directory it points to. "
                                : "Links are removed, not the directories they point to. ";
  }
  text += "This cannot be undone.";
  return text;
}

}  // namespace ternova
