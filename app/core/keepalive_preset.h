// The global keep-alive presets write ServerAliveInterval and
// ServerAliveCountMax into the catch-all "Host *" section. Writing a Host
// section sets HostName, Port and User too (removing them when not given), so
// a preset passes the section's own values back and leaves them as they were.
#pragma once

#include "config/ssh_config.h"
#include "directory/trel_dir.h"

namespace ternova {

/// The HostName, Port and User of the section a write for the alias "*" edits
/// (the first Host section whose patterns are just "*", else the first that
/// lists "*"); nothing when there is none. Identity files and the host-key
/// policy are left out, which leaves them alone.
trel::HostConfigFields catchAllSectionFields(const trel::SSHConfigFile& config);

}  // namespace ternova
