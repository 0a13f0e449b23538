// The connection form as it was last loaded or saved, and the test that tells
// whether what the form shows now differs from it (the Save button's state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/ssh_config.h"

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

}  // namespace ternova
