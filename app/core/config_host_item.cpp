#include "core/config_host_item.h"

#include "core/known_host_matcher.h"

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
    item.strictHostKeyChecking = resolved.strictHostKeyChecking;
    item.serverAliveInterval = resolved.serverAliveInterval;
    item.serverAliveCountMax = resolved.serverAliveCountMax;
    items.push_back(std::move(item));
  }
  // Every alias against every entry: shared out among the cores.
  const KnownHostMatcher known(knownHosts);
  std::vector<std::pair<std::string_view, int>> hosts;
  hosts.reserve(items.size());
  for (const ConfigHostItem& item : items) hosts.emplace_back(item.hostName, item.port);
  std::vector<bool> found = known.areKnown(hosts);
  for (std::size_t i = 0; i < items.size(); ++i) items[i].isKnown = found[i];
  return items;
}

}  // namespace ternova
