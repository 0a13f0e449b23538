/*
 * Builds the list of saved hosts from the parsed config, the known host keys and the stored
 * credentials. A first pass resolves each alias into an item and notes what its own section sets.
 * A second pass looks up all host keys in one batch and writes the answers back by position.
 */
#include "core/config_host_item.h"

#include "core/known_host_matcher.h"

namespace ternova {

OwnHostSettings OwnHostSettings::of(const trel::SSHConfigFile& config, std::string_view alias) {
  OwnHostSettings own;
  const trel::SSHConfigSection* section = config.hostSection(alias);
  // A host without a section of its own keeps all flags false.
  if (section == nullptr) return own;
  own.hostName = section->options.contains("hostname");
  own.port = section->options.contains("port");
  own.user = section->options.contains("user");
  // Identity files sit in a list of the section, not among its options, so a non-empty list stands
  // for "set".
  own.identityFiles = !section->identityFiles.empty();
  own.strictHostKeyChecking = section->options.contains("stricthostkeychecking");
  own.serverAliveInterval = section->options.contains("serveraliveinterval");
  own.serverAliveCountMax = section->options.contains("serveralivecountmax");
  return own;
}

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
    // Two aliases that resolve to the same host name both count as saved when the credentials hold
    // that name.
    item.hasSavedPassword = credentials.contains(alias) || credentials.contains(resolved.hostName);
    item.strictHostKeyChecking = resolved.strictHostKeyChecking;
    item.serverAliveInterval = resolved.serverAliveInterval;
    item.serverAliveCountMax = resolved.serverAliveCountMax;
    item.own = OwnHostSettings::of(config, alias);
    items.push_back(std::move(item));
  }
  // Every alias against every entry: shared out among the cores.
  const KnownHostMatcher known(knownHosts);
  // The views point into the items' own strings, so `items` must not grow, shrink or be reordered
  // until areKnown() has returned.
  std::vector<std::pair<std::string_view, int>> hosts;
  hosts.reserve(items.size());
  for (const ConfigHostItem& item : items) hosts.emplace_back(item.hostName, item.port);
  std::vector<bool> found = known.areKnown(hosts);
  // Relies on one answer per host, in the order in which `hosts` was filled.
  for (std::size_t i = 0; i < items.size(); ++i) items[i].isKnown = found[i];
  return items;
}

}  // namespace ternova
