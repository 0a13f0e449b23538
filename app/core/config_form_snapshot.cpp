#include "core/config_form_snapshot.h"

namespace ternova {

bool ConfigFormSnapshot::matches(const ConfigFormSnapshot& current) const {
  return alias == current.alias && host == current.host && port == current.port && user == current.user &&
         password == current.password && identity == current.identity &&
         keepAliveInterval == current.keepAliveInterval && keepAliveCount == current.keepAliveCount &&
         savePassword == current.savePassword && strictHostKeyChecking == current.strictHostKeyChecking;
}

bool computeHasChanges(const std::optional<ConfigFormSnapshot>& snapshot, const ConfigFormSnapshot& current) {
  if (current.host.empty() && current.alias.empty()) return false;
  if (!snapshot) return true;
  return !snapshot->matches(current);
}

}  // namespace ternova
