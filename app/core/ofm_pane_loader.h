// Loading a file-manager pane: listing a directory, opening a typed or
// configured path, and moving the pane to another endpoint. Each load takes a
// number from the pane and only the newest load of a pane is applied, so a
// slow listing that ends after a newer one (or after a switch to another host)
// is dropped.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "core/ofm_pane.h"

namespace ternova {

/// What a load needs from the view around the pane.
struct OfmLoadHooks {
  /// Whether the view is still there; a load that ends after it went away
  /// touches nothing.
  std::function<bool()> mounted;
  /// The pane's state changed (repaint it).
  std::function<void()> changed;
  /// A listing was applied (bring the cursor into view); may be empty.
  std::function<void(OfmPaneState&)> listed;
};

/// Builds the endpoint for a switch: none asks for the local disk; gives none
/// when there is nothing to switch to.
using OfmResolveEndpoint =
    std::function<asio::awaitable<std::optional<OfmPaneEndpoint>>(std::optional<std::string> alias)>;

/// Lists `path` into the pane, placing the cursor on `focusEntryName`. A
/// failure shows in the pane's error; the pane keeps its old directory.
asio::awaitable<void> ofmLoadDirectory(OfmPaneState& pane, std::string path,
                                       std::optional<std::string> focusEntryName, bool notifyLoading,
                                       OfmLoadHooks hooks);

/// Reloads the pane's own directory, keeping the cursor on the focused name.
asio::awaitable<void> ofmRefreshPane(OfmPaneState& pane, OfmLoadHooks hooks);

/// Opens a typed or configured path: "", "~" and "~/..." on the backend's home
/// directory; a relative path is joined to `base` when given (the pane's own
/// directory for a typed path), else to the home directory.
asio::awaitable<void> ofmInitPane(OfmPaneState& pane, std::string initialPath, bool notify,
                                  std::optional<std::string> base, OfmLoadHooks hooks);

/// Moves the pane to the endpoint `resolve` gives for `alias`. The replaced
/// backend is released unless `other` (the other pane) or the pane itself still
/// uses it. Listings and tags of the old endpoint are dropped at once.
asio::awaitable<void> ofmSwitchEndpoint(OfmPaneState& pane, const OfmPaneState& other,
                                        std::optional<std::string> alias, OfmResolveEndpoint resolve,
                                        OfmLoadHooks hooks);

}  // namespace ternova
