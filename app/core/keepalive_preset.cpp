/*
 * Picks the config section that serves as the catch-all and reads its host name, user and port.
 * Only a pattern spelled exactly "*" qualifies, and fields the section does not set stay empty.
 */
#include "core/keepalive_preset.h"

#include <charconv>
#include <string>

namespace ternova {
namespace {

const trel::SSHConfigSection* catchAllSection(const trel::SSHConfigFile& config) {
  for (const trel::SSHConfigSection& section : config.sections) {
    const trel::HostPatternCondition* host = section.hostCondition();
    if (host != nullptr && host->patterns.size() == 1 && host->patterns.front() == "*") return &section;
  }
  // Reached only when no section has "*" as its sole pattern. So "Host *" wins even over an
  // earlier "Host *.lan *", which is taken only in its absence.
  for (const trel::SSHConfigSection& section : config.sections) {
    const trel::HostPatternCondition* host = section.hostCondition();
    if (host == nullptr) continue;
    for (const std::string& pattern : host->patterns) {
      if (pattern == "*") return &section;
    }
  }
  return nullptr;
}

}  // namespace

trel::HostConfigFields catchAllSectionFields(const trel::SSHConfigFile& config) {
  trel::HostConfigFields fields;
  const trel::SSHConfigSection* section = catchAllSection(config);
  if (section == nullptr) return fields;
  fields.hostName = section->options.get("hostname");
  fields.user = section->options.get("user");
  if (std::optional<std::string> port = section->options.get("port")) {
    int value = 0;
    auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The number must span the whole value: "22x" stops early and an overflowing one reports an
    // error, and both leave the port unset.
    if (error == std::errc() && end == port->data() + port->size()) fields.port = value;
  }
  return fields;
}

}  // namespace ternova
