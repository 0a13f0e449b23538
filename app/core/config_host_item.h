// The sidebar's saved hosts: one item per Host alias of the trel config, with
// its resolved settings, whether a password is saved for it and whether its
// host key is already known.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/known_hosts.h"
#include "config/ssh_config.h"

namespace ternova {

/// Which settings of a host its own Host section sets; the others come from
/// sections it shares with other hosts (such as `Host *`) or from defaults.
struct OwnHostSettings {
  bool hostName = false;
  bool port = false;
  bool user = false;
  bool identityFiles = false;
  bool strictHostKeyChecking = false;
  bool serverAliveInterval = false;
  bool serverAliveCountMax = false;

  /// What the host's own section (if any) of `config` sets for `alias`.
  static OwnHostSettings of(const trel::SSHConfigFile& config, std::string_view alias);
};

/// A saved host profile as the sidebar shows it and the connect flow uses it.
struct ConfigHostItem {
  std::string alias;
  std::string hostName;
  int port = 22;
  /// "root" when the config names no user.
  std::string user;
  std::vector<std::string> identityFiles;
  bool hasSavedPassword = false;
  bool isKnown = false;
  trel::StrictHostKeyCheckingPolicy strictHostKeyChecking = trel::StrictHostKeyCheckingPolicy::ask;
  int serverAliveInterval = 0;
  int serverAliveCountMax = 3;
  /// Which of the values above the alias's own section sets.
  OwnHostSettings own;
};

/// One item per alias of `config` (in order), resolved with `configDirectory`
/// for "%d"; a password counts as saved when `credentials` holds the alias or
/// the resolved host name; the host is known when `knownHosts` has an entry for
/// its name and port.
std::vector<ConfigHostItem> buildConfigHostItems(const trel::SSHConfigFile& config,
                                                 const trel::KnownHostsFile& knownHosts,
                                                 const std::map<std::string, std::string>& credentials,
                                                 std::string_view configDirectory);

}  // namespace ternova
