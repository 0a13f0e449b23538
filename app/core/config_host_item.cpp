#include "core/config_host_item.h"

namespace ternova {

std::vector<ConfigHostItem> buildConfigHostItems(const trel::SSHConfigFile& config,
                                                 const trel::KnownHostsFile& knownHosts,
                                                 const std::map<std::string, std::string>& credentials,
                                                 std::string_view configDirectory) {
  std::vector<ConfigHostItem> items;
  for (const std::string& alias : config.listHostAliases()) {
    trel::ResolvedHostConfig resolved = config.resolve(alias, configDirectory);
    ConfigHostItem item;
    item.alias = alias;
    item.hostName = resolved.hostName;
    item.port = resolved.port;
    item.user = resolved.user.value_or("root");
    item.identityFiles = resolved.identityFiles;
    item.hasSavedPassword = credentials.contains(alias) || credentials.contains(resolved.hostName);
    item.isKnown = !knownHosts.lookup(resolved.hostName, resolved.port).empty();
    item.strictHostKeyChecking = resolved.strictHostKeyChecking;
    item.serverAliveInterval = resolved.serverAliveInterval;
    item.serverAliveCountMax = resolved.serverAliveCountMax;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace ternova
