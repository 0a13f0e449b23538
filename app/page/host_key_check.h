// The host-key check every SSH connect of the page runs once the key exchange
// has given the server's key: known_hosts decides under the host's policy, and
// under "ask" a key known_hosts does not list yet is put to the user, who may
// trust it (it is then stored) or refuse it.
#pragma once

#include <QWidget>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "directory/trel_dir.h"

namespace ternova {

class DialogService;

/// Checks `key` of `host`:`port` against the known_hosts file of `directory`
/// under `policy`. Under "ask", an unknown key is shown in the host-key dialog
/// over `parent`; when the user trusts it, it is stored (as under
/// "accept-new") and the result is `matched`; otherwise the result stays
/// `notFound`. `afterWait` runs after every wait and may throw to abandon the
/// check (the connect's tab went away). Errors of known_hosts propagate.
asio::awaitable<trel::KnownHostVerificationResult> checkServerHostKey(
    trel::TrelDirectory directory, DialogService& dialogs, QWidget* parent, std::string host,
    std::uint16_t port, trel::SSHPublicKeyPtr key, trel::StrictHostKeyCheckingPolicy policy,
    std::function<void()> afterWait);

}  // namespace ternova
