/*
 * Compares two states of the connection form: to tell whether there is anything to save, and to
 * choose which settings a save puts into the host's section. Both free functions take the optional
 * stored snapshot and the form's present values. They keep no state, so taking and renewing the
 * snapshot is up to the caller.
 */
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

HostSettingsToWrite settingsToWrite(const std::optional<OwnHostSettings>& own,
                                    const std::optional<ConfigFormSnapshot>& loaded,
                                    const ConfigFormSnapshot& current) {
  HostSettingsToWrite write;
  // The flags start out true, so returning here means that everything is written.
  if (!own || !loaded) return write;
  // Without a HostName line the host name is the alias: a new alias needs the line.
  write.hostName = own->hostName || loaded->host != current.host || loaded->alias != current.alias;
  // A port of "22" shown from a shared section and left alone gives false; edited to "2222" it
  // gives true.
  write.port = own->port || loaded->port != current.port;
  write.user = own->user || loaded->user != current.user;
  write.identity = loaded->identity != current.identity;
  write.strictHostKeyChecking = loaded->strictHostKeyChecking != current.strictHostKeyChecking;
  write.keepAliveInterval =
      own->serverAliveInterval || loaded->keepAliveInterval != current.keepAliveInterval;
  write.keepAliveCount = own->serverAliveCountMax || loaded->keepAliveCount != current.keepAliveCount;
  return write;
}

}  // namespace ternova
