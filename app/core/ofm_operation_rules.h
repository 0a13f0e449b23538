// The decisions of the file manager's operations that need no widget: where a
// typed answer sends each entry, what is refused before anything is touched,
// when an existing destination may be replaced, and the texts of the dialogs
// and messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/file_system_backend.h"

namespace ternova {

/// One entry of a copy or move and where it goes.
struct OfmTransferItem {
  trel::FsEntry entry;
  std::string destinationDirectory;
  /// The name at the destination; none keeps the entry's own name.
  std::optional<std::string> dstName;

  /// The full destination path.
  std::string targetPath() const;
};

/// The last non-empty segment of `text` split at "/"; none when there is none.
std::optional<std::string> ofmLastSegment(std::string_view text);

/// Where a copy or move answer sends `targets`. One target: the answer names
/// the new path (its last segment the new name; "/" alone keeps the name);
/// more: the answer names the directory they go into under their own names. A
/// relative answer is taken relative to `destinationPanePath`.
std::vector<OfmTransferItem> ofmTransferItems(const std::vector<trel::FsEntry>& targets,
                                              std::string_view answer, std::string_view destinationPanePath);

/// Whether a rename-or-move answer for one target renames it in place (a bare
/// name, without "/").
bool ofmIsRenameInPlace(std::string_view answer);

/// Why the item may not go where it is sent, before looking at the
/// destination: an invalid name ("." or ".."), or, on one endpoint, the entry
/// onto itself or a directory into itself. `verb` is "copy" or "move".
std::optional<std::string> ofmTransferRefusal(const OfmTransferItem& item, bool sameEndpoint,
                                              std::string_view verb);

/// What to do about an entry already at the destination.
enum class OfmReplace {
  /// Ask, then replace.
  ask,
  /// Refuse with the reason given.
  refuse,
};

struct OfmReplaceDecision {
  OfmReplace action = OfmReplace::ask;
  std::string reason;
  /// The existing entry goes first (a directory or a link is replaced whole,
  /// never written into); a plain file is replaced by the transfer itself.
  bool deleteFirst = false;
};

/// Decides about `existing`, found at the destination of `source`. A file never
/// replaces a directory (nor a link to one); nothing replaces what holds the
/// source on the same endpoint, nor what may be the source itself on a file
/// system that ignores case (a directory or link named like it but for case).
OfmReplaceDecision ofmReplaceDecision(const trel::FsEntry& source, const trel::FsEntry& existing,
                                      std::string_view targetPath, bool sameEndpoint);

/// How a file of `size` bytes is opened for viewing or editing.
enum class OfmOpenPlan {
  /// At most the preview size: opened whole without asking.
  direct,
  /// Larger: ask, offering the full file or a preview.
  askFullOrPreview,
  /// Larger than a full open may read: ask, offering only a preview.
  askPreviewOnly,
};
OfmOpenPlan ofmOpenPlan(std::int64_t size);

// Texts.

/// `name` quoted when one target, else "<count> items".
std::string ofmItemsText(const std::vector<trel::FsEntry>& targets);
/// Title and text of the question before replacing existing entries.
std::string ofmReplaceTitle(const std::vector<std::string>& paths);
std::string ofmReplaceText(const std::vector<std::string>& paths, std::string_view label);
/// Title and text of the large-file dialog.
std::string ofmLargeFileTitle(std::int64_t size);
std::string ofmLargeFileText(std::string_view name, std::int64_t size);
/// Why a directory cannot be made at `path`, where `existing` already is.
std::string ofmMakeDirectoryTakenText(const trel::FsEntry& existing, std::string_view path);
/// Title and text of the delete confirmation.
std::string ofmDeleteTitle(const std::vector<trel::FsEntry>& targets);
std::string ofmDeleteText(const std::vector<trel::FsEntry>& targets, std::string_view label);

}  // namespace ternova
