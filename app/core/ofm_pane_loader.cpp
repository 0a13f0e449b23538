/*
 * Fills a pane from its storage backend through coroutines that nest: switching endpoint ends in
 * ofmInitPane, which ends in ofmLoadDirectory, and a refresh goes straight to the latter. Each of
 * these three stages calls beginLoad() itself, so the number held by an outer stage is stale once
 * the inner one starts. The pane is held by reference across suspensions and must stay alive for
 * as long as hooks.mounted() returns true.
 */
#include "core/ofm_pane_loader.h"

#include <exception>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "core/ofm_pane_texts.h"

namespace ternova {

asio::awaitable<void> ofmLoadDirectory(OfmPaneState& pane, std::string path,
                                       std::optional<std::string> focusEntryName, bool notifyLoading,
                                       OfmLoadHooks hooks) {
  const std::uint64_t number = pane.beginLoad();
  pane.loading = true;
  pane.error.reset();
  if (notifyLoading) hooks.changed();
  // This copy keeps the backend object alive while the listing is awaited, even if a switch
  // replaces pane.backend meanwhile.
  std::shared_ptr<trel::FileSystemBackend> backend = pane.backend;
  std::vector<trel::FsEntry> listing;
  std::optional<std::string> failure;
  try {
    listing = co_await backend->listDirectory(path);
  } catch (const std::exception& error) {
    failure = trel::describeError(error);
  }
  // mounted() is asked first, so the pane is not read once its view is gone. A failure waits in
  // `failure` until this check, so a superseded load cannot put its error over a newer one's
  // state.
  if (!hooks.mounted() || !pane.isCurrentLoad(number)) co_return;
  if (failure) {
    pane.applyLoadError(std::move(*failure));
    hooks.changed();
    co_return;
  }
  pane.applyListing(std::move(path), std::move(listing), focusEntryName);
  hooks.changed();
  if (hooks.listed) hooks.listed(pane);
}

asio::awaitable<void> ofmRefreshPane(OfmPaneState& pane, OfmLoadHooks hooks) {
  std::optional<std::string> focusName;
  // The cursor is carried over by name, because the entry's position may differ in the new
  // listing.
  if (const trel::FsEntry* focused = pane.focusedEntry()) focusName = focused->name;
  std::string path = pane.path;
  co_await ofmLoadDirectory(pane, std::move(path), std::move(focusName), true, std::move(hooks));
}

asio::awaitable<void> ofmInitPane(OfmPaneState& pane, std::string initialPath, bool notify,
                                  std::optional<std::string> base, OfmLoadHooks hooks) {
  const std::uint64_t number = pane.beginLoad();
  pane.loading = true;
  pane.error.reset();
  if (notify) hooks.changed();
  OfmPathPlan plan = ofmPlanPath(initialPath, base);
  // With no base, "docs" gives home = true and rest = "docs", so the home directory has to be
  // awaited before the target is known. An absolute path skips that step.
  std::string target = plan.rest;
  if (plan.home) {
    std::shared_ptr<trel::FileSystemBackend> backend = pane.backend;
    std::string home;
    std::optional<std::string> failure;
    try {
      home = co_await backend->homeDirectory();
    } catch (const std::exception& error) {
      failure = trel::describeError(error);
    }
    if (!hooks.mounted() || !pane.isCurrentLoad(number)) co_return;
    if (failure) {
      pane.applyLoadError(std::move(*failure));
      hooks.changed();
      co_return;
    }
    target = plan.rest.empty() ? home : trel::FileSystemBackend::joinPath(home, plan.rest);
  }
  std::optional<std::string> noFocus;
  // The nested load repeats the loading state, so with `notify` set changed() runs again before
  // the listing arrives.
  co_await ofmLoadDirectory(pane, std::move(target), std::move(noFocus), notify, std::move(hooks));
}

asio::awaitable<void> ofmSwitchEndpoint(OfmPaneState& pane, const OfmPaneState& other,
                                        std::optional<std::string> alias, OfmResolveEndpoint resolve,
                                        OfmLoadHooks hooks) {
  const std::uint64_t number = pane.beginLoad();
  pane.loading = true;
  pane.error.reset();
  hooks.changed();
  std::optional<OfmPaneEndpoint> endpoint;
  std::optional<std::string> failure;
  try {
    endpoint = co_await resolve(std::move(alias));
  } catch (const std::exception& error) {
    failure = trel::describeError(error);
  }
  if (!hooks.mounted()) co_return;
  if (!pane.isCurrentLoad(number)) {
    // A newer load or switch of this pane took over: this endpoint is not used.
    if (endpoint && endpoint->backend && endpoint->backend != pane.backend &&
        endpoint->backend != other.backend) {
      endpoint->backend->release();
    }
    co_return;
  }
  if (failure) {
    pane.applyLoadError(std::move(*failure));
    hooks.changed();
    co_return;
  }
  // With nothing to switch to, the pane keeps its backend and entries and just leaves the loading
  // state.
  if (!endpoint || !endpoint->backend) {
    pane.loading = false;
    hooks.changed();
    co_return;
  }
  std::shared_ptr<trel::FileSystemBackend> oldBackend = pane.backend;
  pane.backend = endpoint->backend;
  pane.sshAlias = endpoint->sshAlias;
  // When the same backend comes back, entries and tags stay until the new listing is applied.
  if (oldBackend != pane.backend) {
    // Entries and tags name files of the old endpoint: never act on them here.
    pane.setEntries({});
    pane.selectedPaths.clear();
    pane.cursor = 0;
  }
  if (oldBackend && oldBackend != other.backend && oldBackend != pane.backend) oldBackend->release();
  std::string initialPath = endpoint->initialPath;
  // No base is passed, so a relative initial path starts from the new endpoint's home and not from
  // a directory of the old one.
  std::optional<std::string> noBase;
  co_await ofmInitPane(pane, std::move(initialPath), true, std::move(noBase), std::move(hooks));
}

}  // namespace ternova
