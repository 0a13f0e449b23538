/*
 * Runs the file manager's copy, rename or move, delete, make-directory, view and edit operations
 * as coroutines on the host's executor. Apart from view and edit, each reads the active pane and
 * asks its question in a dialog, then takes the active pane anew, does the backend work and
 * reports through the busy text, a flash or an error. The coroutines get a Context by value, and
 * after a wait they use the host only once mounted() has held. Copy and move check every item
 * before the first change: by rule, then by looking at the destination, then with one question for
 * everything to be replaced.
 */
#include "file_manager/ofm_operations.h"

#include <QStyle>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/utf8.h"
#include "core/ofm_operation_rules.h"
#include "core/ofm_pane.h"
#include "editor/file_editor_session.h"
#include "file_manager/ofm_dialogs.h"

namespace ternova {

using trel::FileSystemBackend;
using trel::FsEntry;

namespace {

/// What a running operation holds of its view: the host, valid only while
/// `alive` is set (checked after every wait).
struct Context {
  OfmOperationHost* host = nullptr;
  // A QPointer turns null by itself when its object is destroyed. It does not keep the view alive,
  // so `host` may dangle as soon as this is null.
  QPointer<QObject> alive;

  // The answer holds only until the next co_await: host and operations share the UI thread, so the
  // view can go away during a wait but not between two waits.
  bool mounted() const { return !alive.isNull(); }
};

/// A path or name as bytes from a file system, for showing.
std::string showable(const std::string& text) {
  // For display only: lossy decoding cannot be undone, so the result must not go back to a backend
  // as a path.
  return trel::decodeUtf8Lossy(trel::asBytes(text));
}

// Two panes sharing one backend object are on one endpoint without further checks; otherwise
// ofmSameEndpoint decides from the panes.
bool sameEndpoint(const OfmPaneState& a, const OfmPaneState& b) {
  return a.backend == b.backend || ofmSameEndpoint(a, b);
}

/// The text a field closed with, trimmed; none when closed without one or empty.
std::optional<std::string> trimmedAnswer(const std::optional<QString>& answer,
                                         const std::string& rawDefault) {
  // No value means the dialog was left without an answer; a field of blanks is treated the same
  // way below. Callers can therefore rely on a returned text being non-empty, unless it is an
  // empty default.
  if (!answer) return std::nullopt;
  const QString trimmed = answer->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  // Unchanged, it is the default itself, byte for byte (names need not be UTF-8).
  if (trimmed == QString::fromStdString(rawDefault).trimmed()) return rawDefault;
  // An edited text loses its outer blanks, so "  b.txt " becomes "b.txt". An untouched default has
  // already been returned above with its own blanks kept: " b.txt" stays " b.txt".
  return trimmed.toStdString();
}

/// What differs between copy and move.
struct TransferTexts {
  const char* verb;
  const char* busy;
  const char* progress;
  const char* failure;
};

// transfer() tells copy from move by comparing the `verb` pointer with the one held here, not the
// letters. Pass these constants or copies of them; a TransferTexts built elsewhere could be taken
// for a move.
constexpr TransferTexts kCopyTexts{"copy", "Copying...", "Copying ", "Copy failed: "};
constexpr TransferTexts kMoveTexts{"move", "Moving...", "Moving ", "Rename/Move failed: "};

/// An entry already at the destination, with what to do about it.
struct Existing {
  // The index into the item list given to findExisting. That list must keep its order until the
  // last clearTarget call, or the wrong target would be deleted.
  std::size_t item = 0;
  FsEntry entry;
  OfmReplaceDecision decision;
};

/// Looks at the destination of every item: the entries already there, or an
/// FsException for one that may not be replaced.
asio::awaitable<std::vector<Existing>> findExisting(FileSystemBackend& destination,
                                                    const std::vector<OfmTransferItem>& items,
                                                    bool onOneEndpoint) {
  std::vector<Existing> found;
  // The items are looked at one after another and nothing is changed here. If the third of three
  // is refused, the first two have not been touched either.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string target = items[i].targetPath();
    std::optional<FsEntry> there = co_await destination.stat(target);
    if (!there) continue;
    // Must come before `*there` is moved into the result below, because the decision is made from
    // that entry.
    OfmReplaceDecision decision = ofmReplaceDecision(items[i].entry, *there, target, onOneEndpoint);
    if (decision.action == OfmReplace::refuse) throw trel::FsException(decision.reason);
    Existing existing;
    existing.item = i;
    existing.entry = std::move(*there);
    existing.decision = std::move(decision);
    found.push_back(std::move(existing));
  }
  // Holds at most one record for each item, in item order; items whose target name is free have
  // none.
  co_return found;
}

/// Asks before replacing; true when there is nothing to replace or the answer is "Replace".
asio::awaitable<bool> confirmReplace(Context ctx, const std::vector<Existing>& existing,
                                     const std::vector<OfmTransferItem>& items, const std::string& label) {
  if (existing.empty()) co_return true;
  std::vector<std::string> paths;
  for (const Existing& e : existing) paths.push_back(items[e.item].targetPath());
  QString title = QString::fromStdString(ofmReplaceTitle(paths));
  QString text = QString::fromStdString(ofmReplaceText(paths, label));
  QString confirm = QStringLiteral("Replace");
  // The one question covers all the paths, so a "Cancel" stops the whole operation and not just
  // one item.
  bool yes = co_await askOfmConfirm(ctx.host->dialogs(), ctx.host->dialogParent(), title, text, confirm,
                                    QStyle::SP_MessageBoxWarning);
  // Both must hold, as the view may be destroyed while the question is open. Callers use the host
  // right after a true result without checking again.
  co_return yes&& ctx.mounted();
}

/// Removes what an item replaces whole (a directory, a link) just before it comes.
asio::awaitable<void> clearTarget(FileSystemBackend& destination, const std::vector<Existing>& existing,
                                  std::size_t item, const std::string& target) {
  for (const Existing& e : existing) {
    // Only the record of this very item counts. With a single record for item 2, the calls for
    // items 0 and 1 do nothing. A record without `deleteFirst` is left to the copy, move or rename
    // that follows.
    if (e.item != item || !e.decision.deleteFirst) continue;
    // A link is passed as a non-directory even when its entry is also marked as a directory, so
    // that the link is removed and not treated as the tree it points to.
    co_await destination.deleteEntry(target, e.entry.isDirectory && !e.entry.isLink);
  }
}

// The && of asio's awaitable operators runs both reloads side by side and completes when both have
// ended. An awaitable can only be moved and is awaited once, hence the std::move calls. The caller
// must have checked mounted() just before.
asio::awaitable<void> refreshBoth(OfmOperationHost* host, OfmPaneState* source, OfmPaneState* destination) {
  using namespace asio::experimental::awaitable_operators;
  asio::awaitable<void> first = host->refreshPane(*source);
  asio::awaitable<void> second = host->refreshPane(*destination);
  asio::awaitable<void> both = std::move(first) && std::move(second);
  co_await std::move(both);
}

/// The transfer of copy and of move (to another place), after the answer.
asio::awaitable<void> transfer(Context ctx, TransferTexts texts, OfmPaneState* source,
                               OfmPaneState* destination, std::vector<FsEntry> targets, std::string answer) {
  OfmOperationHost* host = ctx.host;
  const bool onOneEndpoint = sameEndpoint(*source, *destination);
  // Turns the typed answer into a directory and a name for each target; the destination pane's
  // path is read here, before the first wait.
  std::vector<OfmTransferItem> items = ofmTransferItems(targets, answer, destination->path);
  // These rules need no backend call. All items are tested before any work starts, so one refused
  // item means that none is transferred.
  for (const OfmTransferItem& item : items) {
    if (auto refusal = ofmTransferRefusal(item, onOneEndpoint, texts.verb)) {
      host->showError(texts.failure + *refusal);
      co_return;
    }
  }
  // The backends stay for the whole transfer, whatever the panes show meanwhile.
  std::shared_ptr<FileSystemBackend> from = source->backend;
  std::shared_ptr<FileSystemBackend> to = destination->backend;
  // Compares addresses: `texts` is a copy of one of the two constants and carries the same
  // pointer.
  const bool copying = texts.verb == kCopyTexts.verb;
  host->setBusyMessage(std::string(texts.busy));
  // The handler only stores the exception. It is reported after the try block, once mounted() has
  // shown that there is still a host to report to.
  std::exception_ptr failure;
  try {
    std::vector<Existing> existing = co_await findExisting(*to, items, onOneEndpoint);
    if (!existing.empty()) {
      if (!ctx.mounted()) co_return;
      // Cleared before the question, so that no "Copying..." stays in the status line while it is
      // open or after it is declined.
      host->setBusyMessage(std::nullopt);
      const std::string label = to->label();
      const bool replace = co_await confirmReplace(ctx, existing, items, label);
      // False also covers a view destroyed during the question, which is why the host may be used
      // again below without another check.
      if (!replace) co_return;
      host->setBusyMessage(std::string(texts.busy));
    }
    const std::string prefix = texts.progress;
    // The callback owns copies of the context and the prefix, and skips the host once the view is
    // gone. For a copy, the path "/srv/a.txt" shows as "Copying /srv/a.txt...".
    trel::FsProgress progress = [ctx, prefix](const std::string& path) {
      if (ctx.mounted()) ctx.host->setBusyMessage(prefix + showable(path) + "...");
    };
    // The loop itself does not ask for mounted(): it uses just the backends and local data, so a
    // started transfer goes on after the view has closed. An exception ends it without undoing
    // anything: if the second of three items fails, the first stays transferred and the third is
    // not begun.
    for (std::size_t i = 0; i < items.size(); ++i) {
      const OfmTransferItem& item = items[i];
      const std::string target = item.targetPath();
      // Done item by item, not for all in advance, so that after a failure the targets of later
      // items are still in place.
      co_await clearTarget(*to, existing, i, target);
      if (copying) {
        co_await trel::FsTransfer::copyEntry(*to, item.destinationDirectory, item.entry, progress, *from,
                                             item.dstName);
      } else {
        co_await trel::FsTransfer::moveEntry(*to, item.destinationDirectory, item.entry, progress, *from,
                                             item.dstName);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!ctx.mounted()) co_return;
  host->setBusyMessage(std::nullopt);
  if (failure) {
    host->showError(texts.failure + trel::describeError(failure));
    co_return;
  }
  // Reached only when every item has succeeded; after a failure the tags stay as they are.
  host->clearSelection(*source);
  // One target gives "a.txt" in quotes, three give "3 items". The move message below words the two
  // cases differently as well.
  const std::string what = targets.size() == 1 ? "\"" + targets.front().displayName() + "\""
                                               : std::to_string(targets.size()) + " items";
  if (copying) {
    host->flash("Copied " + what);
  } else {
    host->flash((targets.size() == 1 ? "Moved/renamed " : "Moved ") + what);
  }
  co_await refreshBoth(host, source, destination);
}

/// A rename within the source directory (a bare name answered for one target).
asio::awaitable<void> renameInPlace(Context ctx, OfmPaneState* source, OfmPaneState* destination,
                                    FsEntry entry, std::string name) {
  OfmOperationHost* host = ctx.host;
  // The rename is written as a transfer item whose destination is the source directory, so the
  // refusal and replace rules of transfer() apply to it too.
  OfmTransferItem item;
  item.entry = entry;
  item.destinationDirectory = source->path;
  item.dstName = name;
  // `true` because both names are on the source pane's own backend, whatever the other pane shows.
  if (auto refusal = ofmTransferRefusal(item, true, "rename")) {
    host->showError(kMoveTexts.failure + *refusal);
    co_return;
  }
  std::shared_ptr<FileSystemBackend> backend = source->backend;
  const std::string target = item.targetPath();
  host->setBusyMessage(std::string(kMoveTexts.busy));
  std::exception_ptr failure;
  try {
    // A list of one, as findExisting expects a list; its single item has index 0, which is the
    // index given to clearTarget below.
    std::vector<OfmTransferItem> items;
    items.push_back(item);
    std::vector<Existing> existing = co_await findExisting(*backend, items, true);
    if (!existing.empty()) {
      if (!ctx.mounted()) co_return;
      host->setBusyMessage(std::nullopt);
      const std::string label = backend->label();
      const bool replace = co_await confirmReplace(ctx, existing, items, label);
      if (!replace) co_return;
      host->setBusyMessage(std::string(kMoveTexts.busy));
    }
    co_await clearTarget(*backend, existing, 0, target);
    // Renames directly on the backend, without FsTransfer. It must follow clearTarget, which makes
    // room for it where the decision was to delete first.
    co_await backend->rename(entry.path, target);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!ctx.mounted()) co_return;
  host->setBusyMessage(std::nullopt);
  if (failure) {
    host->showError(kMoveTexts.failure + trel::describeError(failure));
    co_return;
  }
  host->clearSelection(*source);
  host->flash("Moved/renamed \"" + entry.displayName() + "\"");
  co_await refreshBoth(host, source, destination);
}

/// The panes an operation works on once its dialog has closed, and its targets:
/// those taken at the start unless another pane became the source meanwhile.
struct Panes {
  // Plain pointers are enough: the host promises that its panes stay the same objects for the
  // view's whole life. After a wait, check mounted() before following them.
  OfmPaneState* source;
  OfmPaneState* destination;
  std::vector<FsEntry> targets;
};

Panes fixPanes(OfmOperationHost* host, OfmPaneState* startSource, std::vector<FsEntry> targets) {
  Panes panes{&host->activePane(), &host->otherPane(), std::move(targets)};
  // Compares pane objects, not paths. If the source is still the same pane, the list from before
  // the dialog is kept even if its tags have changed since. If not, the new source's targets are
  // read, and they may be empty, so callers test for that.
  if (panes.source != startSource) panes.targets = panes.source->targetEntries();
  return panes;
}

// For the title "Rename / Move " with "Move ", one target gives Rename / Move "a.txt" and three
// give Move 3 items. The inner parentheses make a std::string first, since two plain C strings
// cannot be added.
std::string itemsTitle(const char* one, const char* more, const std::vector<FsEntry>& targets) {
  if (targets.size() == 1) return one + ("\"" + targets.front().displayName() + "\"");
  return more + std::to_string(targets.size()) + " items";
}

asio::awaitable<void> copySelectedImpl(Context ctx) {
  OfmOperationHost* host = ctx.host;
  OfmPaneState* startSource = &host->activePane();
  std::vector<FsEntry> targets = startSource->targetEntries();
  if (targets.empty()) {
    host->flash("No items selected to copy.");
    co_return;
  }
  OfmPaneState* startDestination = &host->otherPane();
  // With the other pane at "/srv", the single target "a.txt" suggests "/srv/a.txt", which can be
  // edited to copy under a new name. Several targets suggest just "/srv". These raw bytes are kept
  // beside the decoded text in the field, for trimmedAnswer to return.
  const std::string defaultText =
      targets.size() == 1 ? FileSystemBackend::joinPath(startDestination->path, targets.front().name)
                          : startDestination->path;
  OfmTextFieldDialog::Options options;
  options.title = QString::fromStdString(itemsTitle("Copy ", "Copy ", targets));
  options.subtitle = QString::fromStdString("From " + startSource->backend->label() + " → " +
                                            startDestination->backend->label());
  options.fieldLabel =
      targets.size() == 1 ? QStringLiteral("Destination Path") : QStringLiteral("Destination Directory");
  options.initialText = QString::fromStdString(showable(defaultText));
  options.primaryText = QStringLiteral("Copy (F5)");
  std::optional<QString> reply = co_await askOfmText(host->dialogs(), host->dialogParent(), options);
  if (!ctx.mounted()) co_return;
  std::optional<std::string> answer = trimmedAnswer(reply, defaultText);
  if (!answer) co_return;
  // `targets` is moved from here on; use `panes.targets` instead.
  Panes panes = fixPanes(host, startSource, std::move(targets));
  if (panes.targets.empty()) co_return;
  co_await transfer(ctx, kCopyTexts, panes.source, panes.destination, std::move(panes.targets), *answer);
}

asio::awaitable<void> renameOrMoveSelectedImpl(Context ctx) {
  OfmOperationHost* host = ctx.host;
  OfmPaneState* startSource = &host->activePane();
  std::vector<FsEntry> targets = startSource->targetEntries();
  if (targets.empty()) {
    host->flash("No items selected to rename or move.");
    co_return;
  }
  OfmPaneState* startDestination = &host->otherPane();
  const bool one = targets.size() == 1;
  const std::string defaultText =
      one ? FileSystemBackend::joinPath(startDestination->path, targets.front().name)
          : startDestination->path;
  OfmTextFieldDialog::Options options;
  options.title = QString::fromStdString(itemsTitle("Rename / Move ", "Move ", targets));
  if (one) {
    options.subtitle = QString::fromStdString("Enter a new filename (renames in place) or a full path on " +
                                              startDestination->backend->label() + ".");
    options.fieldLabel = QStringLiteral("New Name or Destination Path");
    options.extraText = QStringLiteral("Rename In-Place");
    // The display name goes into the field. If it comes back unchanged, the entry's real name
    // replaces it below, so the decoded text does not become the file's name.
    options.extraFillText = QString::fromStdString(targets.front().displayName());
  } else {
    options.subtitle = QString::fromStdString("Move from " + startSource->backend->label() + " → " +
                                              startDestination->backend->label());
    options.fieldLabel = QStringLiteral("Destination Directory");
  }
  options.initialText = QString::fromStdString(showable(defaultText));
  options.primaryText = QStringLiteral("RenMov (F6)");
  std::optional<QString> reply = co_await askOfmText(host->dialogs(), host->dialogParent(), options);
  if (!ctx.mounted()) co_return;
  std::optional<std::string> answer = trimmedAnswer(reply, defaultText);
  // The name as it is, when "Rename In-Place" put it there and it was kept.
  if (one && answer && reply && reply->trimmed() == options.extraFillText) answer = targets.front().name;
  if (!answer) co_return;
  Panes panes = fixPanes(host, startSource, std::move(targets));
  if (panes.targets.empty()) co_return;
  // Tests the fixed targets, not `one`, since the source pane may have changed during the dialog.
  // For one target, "b.txt" renames within the source directory, while "/srv/b.txt" is a transfer
  // to the other pane's endpoint. Several targets take the transfer in either case.
  if (panes.targets.size() == 1 && ofmIsRenameInPlace(*answer)) {
    co_await renameInPlace(ctx, panes.source, panes.destination, panes.targets.front(), *answer);
    co_return;
  }
  co_await transfer(ctx, kMoveTexts, panes.source, panes.destination, std::move(panes.targets), *answer);
}

asio::awaitable<void> makeDirectoryImpl(Context ctx) {
  OfmOperationHost* host = ctx.host;
  OfmTextFieldDialog::Options options;
  options.title = QStringLiteral("Create Directory (F7)");
  options.fieldLabel = QStringLiteral("Directory Name");
  options.helpText = QString::fromStdString("Inside " + showable(host->activePane().path));
  options.hint = QStringLiteral("new-folder");
  options.primaryText = QStringLiteral("Create");
  std::optional<QString> reply = co_await askOfmText(host->dialogs(), host->dialogParent(), options);
  if (!ctx.mounted()) co_return;
  // There is no suggested text here, so the default is empty and cannot match: trimmedAnswer
  // returns what was typed or nothing.
  std::optional<std::string> answer = trimmedAnswer(reply, std::string());
  if (!answer) co_return;
  OfmPaneState* source = &host->activePane();
  std::shared_ptr<FileSystemBackend> backend = source->backend;
  // With the pane at "/srv", "logs" becomes "/srv/logs", while an answer starting with "/" is
  // taken as it is. front() needs a non-empty answer, which trimmedAnswer has ensured.
  const std::string directory =
      answer->front() == '/' ? *answer : FileSystemBackend::joinPath(source->path, *answer);
  std::exception_ptr failure;
  try {
    // Creating is "mkdir -p": it would take a name already in use for done.
    if (std::optional<FsEntry> existing = co_await backend->stat(directory)) {
      throw trel::FsException(ofmMakeDirectoryTakenText(*existing, directory));
    }
    co_await backend->createDirectory(directory);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!ctx.mounted()) co_return;
  if (failure) {
    host->showError("MkDir failed: " + trel::describeError(failure));
    co_return;
  }
  host->flash("Created directory \"" + *answer + "\"");
  // Read after the waits, so the listing is of the directory the pane shows now. It is a copy, as
  // loading may change the pane's own path.
  const std::string path = source->path;
  std::optional<std::string> focus = *answer;
  co_await host->loadDirectory(*source, path, focus);
}

asio::awaitable<void> deleteSelectedImpl(Context ctx) {
  OfmOperationHost* host = ctx.host;
  OfmPaneState* startSource = &host->activePane();
  std::vector<FsEntry> targets = startSource->targetEntries();
  if (targets.empty()) {
    host->flash("No items selected to delete.");
    co_return;
  }
  QString title = QString::fromStdString(ofmDeleteTitle(targets));
  QString text = QString::fromStdString(ofmDeleteText(targets, startSource->backend->label()));
  QString confirm = QStringLiteral("Delete (F8)");
  bool yes = co_await askOfmConfirm(host->dialogs(), host->dialogParent(), title, text, confirm,
                                    QStyle::SP_TrashIcon);
  if (!yes || !ctx.mounted()) co_return;
  Panes panes = fixPanes(host, startSource, std::move(targets));
  if (panes.targets.empty()) co_return;
  std::shared_ptr<FileSystemBackend> backend = panes.source->backend;
  host->setBusyMessage(std::string("Deleting..."));
  std::exception_ptr failure;
  try {
    // Entries go one at a time and the first exception ends the loop: those before it are already
    // deleted, those after it are left alone.
    for (const FsEntry& entry : panes.targets) {
      // As in clearTarget, a link counts as a non-directory, so deleting it does not descend into
      // what it points to.
      co_await backend->deleteEntry(entry.path, entry.isDirectory && !entry.isLink);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!ctx.mounted()) co_return;
  host->setBusyMessage(std::nullopt);
  if (failure) {
    host->showError("Delete failed: " + trel::describeError(failure));
    co_return;
  }
  host->clearSelection(*panes.source);
  host->flash(panes.targets.size() == 1 ? "Deleted \"" + panes.targets.front().displayName() + "\""
                                        : "Deleted " + std::to_string(panes.targets.size()) + " items");
  co_await host->refreshPane(*panes.source);
  if (!ctx.mounted()) co_return;
  // The other pane needs a reload only when it shows the same directory on the same endpoint. This
  // runs after the first reload, with its own mounted() check between the two.
  if (panes.destination->sshAlias == panes.source->sshAlias &&
      panes.destination->path == panes.source->path) {
    co_await host->refreshPane(*panes.destination);
  }
}

asio::awaitable<void> openFileInEditorImpl(Context ctx, OfmPaneState* pane, std::optional<FsEntry> given,
                                           bool viewOnly) {
  OfmOperationHost* host = ctx.host;
  std::optional<FsEntry> chosen = std::move(given);
  if (!chosen) {
    // Copies the entry, because the pointer leads into the pane's list and a reload during a later
    // wait could replace that list.
    if (const FsEntry* focused = pane->focusedEntry()) chosen = *focused;
  }
  if (!chosen || chosen->isDirectory) {
    host->flash(viewOnly ? "Select a file to view (F3)." : "Select a text file to edit (F4).");
    co_return;
  }
  const FsEntry entry = *chosen;
  std::size_t limit = OfmOperations::kFullOpenBytes;
  bool preview = false;
  bool readOnly = viewOnly;
  // Only a `direct` plan skips the question. Answering `full` leaves the limit and the mode as set
  // above, while `preview` lowers the limit and makes even an edit read-only.
  if (ofmOpenPlan(entry.size) != OfmOpenPlan::direct) {
    QString name = QString::fromStdString(entry.displayName());
    OfmLargeFileAnswer answer =
        co_await askOfmLargeFile(host->dialogs(), host->dialogParent(), name, entry.size);
    if (!ctx.mounted() || answer == OfmLargeFileAnswer::cancel) co_return;
    if (answer == OfmLargeFileAnswer::preview) {
      limit = OfmOperations::kPreviewBytes;
      preview = true;
      readOnly = true;
    }
  }
  // Held locally from here on, so the stat, the read and the session use one backend even if the
  // pane moves to another.
  std::shared_ptr<FileSystemBackend> backend = pane->backend;
  std::optional<std::string> sshAlias = pane->sshAlias;
  host->setBusyMessage(std::string(viewOnly ? "Reading " : "Loading ") + entry.displayName() + "...");
  std::exception_ptr failure;
  std::unique_ptr<FileEditorSession> session;
  try {
    // The entry as it is now is the baseline against which a save notices a
    // change on disk.
    std::optional<FsEntry> current = co_await backend->stat(entry.path);
    if (!current) throw trel::FsException("File not found: " + entry.path);
    // The read comes after the stat on purpose. If the file changes between the two, the baseline
    // is older than the bytes, so a save can notice the change; the other way round it would go
    // unseen.
    trel::FsFileHead head = co_await backend->readFileHead(entry.path, limit);
    if (ctx.mounted()) {
      // A preview counts as truncated even if the file has since become small enough to fit. A
      // truncated session is read-only, because saving it would replace the whole file with its
      // beginning.
      const bool truncated = preview || head.truncated;
      session = FileEditorSession::fromBytes(backend, std::move(head.bytes), std::move(*current),
                                             readOnly || truncated, sshAlias, truncated);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!ctx.mounted()) co_return;
  host->setBusyMessage(std::nullopt);
  if (failure) {
    host->showError(std::string("Failed to ") + (viewOnly ? "view" : "edit") + " " + entry.displayName() +
                    ": " + trel::describeError(failure));
    co_return;
  }
  // `session` is set here: there was no failure, and no wait lies between the mounted() check that
  // guards its creation and the one above.
  if (!viewOnly && session->isBinary())
    host->flash(entry.displayName() + " is binary — opened in Hex Inspector");
  QPointer<QObject> alive = ctx.alive;
  // The page may call this long after the coroutine has ended, so it captures its own guard and
  // tests it before using `host` or `pane`. It is a plain function and cannot wait, hence the
  // spawned refresh, whose outcome is dropped.
  std::function<void()> onSaved = [alive, host, pane] {
    if (!alive) return;
    asio::co_spawn(host->executor(), host->refreshPane(*pane), asio::detached);
  };
  host->openEditor(std::move(session), std::move(onSaved));
}

}  // namespace

// Calls the host's virtual lifetimeObject() at once, so the host must be constructed far enough to
// answer it.
OfmOperations::OfmOperations(OfmOperationHost& host) : host_(host), lifetime_(host.lifetimeObject()) {}

void OfmOperations::start(asio::awaitable<void> task) {
  Context ctx{&host_, lifetime_};
  // The handler captures the context and not `this`, so it needs nothing of this object when the
  // task ends.
  asio::co_spawn(host_.executor(), std::move(task), [ctx](std::exception_ptr error) {
    // Each operation reports its own failures; this is for what escapes them.
    if (error && ctx.mounted()) ctx.host->showError(trel::describeError(error));
  });
}

// Not a coroutine itself: it builds the context at the call and hands back a task that does
// nothing until awaited or spawned. The pane is passed on as a pointer and must outlive the task.
asio::awaitable<void> OfmOperations::openFileInEditorTask(OfmPaneState& pane, std::optional<FsEntry> entry,
                                                          bool viewOnly) {
  return openFileInEditorImpl(Context{&host_, lifetime_}, &pane, std::move(entry), viewOnly);
}

asio::awaitable<void> OfmOperations::copySelectedTask() {
  return copySelectedImpl(Context{&host_, lifetime_});
}

asio::awaitable<void> OfmOperations::renameOrMoveSelectedTask() {
  return renameOrMoveSelectedImpl(Context{&host_, lifetime_});
}

asio::awaitable<void> OfmOperations::makeDirectoryTask() {
  return makeDirectoryImpl(Context{&host_, lifetime_});
}

asio::awaitable<void> OfmOperations::deleteSelectedTask() {
  return deleteSelectedImpl(Context{&host_, lifetime_});
}

void OfmOperations::viewFile(OfmPaneState& pane, std::optional<FsEntry> entry) {
  openFileInEditor(pane, std::move(entry), true);
}

// Without an entry, the task takes the one focused in the pane.
void OfmOperations::editFile(OfmPaneState& pane) {
  openFileInEditor(pane, std::nullopt, false);
}

void OfmOperations::openFileInEditor(OfmPaneState& pane, std::optional<FsEntry> entry, bool viewOnly) {
  start(openFileInEditorTask(pane, std::move(entry), viewOnly));
}

void OfmOperations::copySelected() {
  start(copySelectedTask());
}

void OfmOperations::renameOrMoveSelected() {
  start(renameOrMoveSelectedTask());
}

void OfmOperations::makeDirectory() {
  start(makeDirectoryTask());
}

void OfmOperations::deleteSelected() {
  start(deleteSelectedTask());
}

// Nothing is awaited here, so no context is needed; a pane without an alias opens the terminal on
// the local disk.
void OfmOperations::openTerminalHere() {
  OfmPaneState& pane = host_.activePane();
  host_.openTerminal(pane.sshAlias, pane.path);
}

void OfmOperations::close() {
  host_.closeView();
}

}  // namespace ternova
