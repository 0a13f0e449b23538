// The connection form as it was last loaded or saved, and the test that tells
// whether what the form shows now differs from it (the Save button's state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/ssh_config.h"
#include "core/config_host_item.h"

namespace ternova {

/// The form's values. Texts are trimmed of surrounding blanks, except the
/// password, which is kept as typed.
struct ConfigFormSnapshot {
  std::string alias;
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string identity;
  std::string keepAliveInterval;
  std::string keepAliveCount;
  bool savePassword = false;
  trel::StrictHostKeyCheckingPolicy strictHostKeyChecking = trel::StrictHostKeyCheckingPolicy::acceptNew;

  /// True when every field equals the corresponding one of `current`.
  bool matches(const ConfigFormSnapshot& current) const;
};

/// Whether the form has unsaved changes: never while both host and alias are
/// empty; always without a snapshot; otherwise when it no longer matches.
bool computeHasChanges(const std::optional<ConfigFormSnapshot>& snapshot, const ConfigFormSnapshot& current);

/// The settings a save of the form writes into the host's section.
struct HostSettingsToWrite {
  bool hostName = true;
  bool port = true;
  bool user = true;
  bool identity = true;
  bool strictHostKeyChecking = true;
  bool keepAliveInterval = true;
  bool keepAliveCount = true;
};

/// What a save writes. A new form (`own` none) writes every setting. A form
/// that shows a saved host (`own` says which settings its own section sets)
/// writes those its own section sets and those the user changed since `loaded`
/// was taken; what it showed from other sections or defaults, untouched, stays
/// out of the section. The identity list and the policy of the section are kept
/// as they are unless the user changed them.
HostSettingsToWrite settingsToWrite(const std::optional<OwnHostSettings>& own,
                                    const std::optional<ConfigFormSnapshot>& loaded,
                                    const ConfigFormSnapshot& current);

}  // namespace ternova
