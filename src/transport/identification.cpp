/*
 * Checks a received identification line and turns an identification back into bytes to send; one
 * built directly through the constructor is not checked.
 */
#include "transport/identification.h"

#include "base/utf8.h"

namespace trel {

SSHIdentification SSHIdentification::parse(std::string_view line) {
  std::string_view trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r' ||
                              trimmed.back() == '\n' || trimmed.back() == '\f' || trimmed.back() == '\v')) {
    trimmed.remove_suffix(1);
  }
  if (!trimmed.starts_with("SSH-")) {
    throw SSHIdentificationException("Invalid SSH identification: does not start with SSH-");
  }
  // "SSH-2.0-OpenSSH_9.2p1" leaves "2.0-OpenSSH_9.2p1", with the dash at 3 and version "2.0"; a
  // bare "SSH-2.0" leaves no dash and is refused.
  std::string_view rest = trimmed.substr(4);
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) {
    throw SSHIdentificationException("Invalid SSH identification format: " + safePeerText(line));
  }
  std::string_view version = rest.substr(0, dash);
  if (version != "2.0" && version != "1.99") {
    throw SSHIdentificationException("Unsupported SSH protocol version: " + safePeerText(version));
  }
  return SSHIdentification(std::string(trimmed));
}

Bytes SSHIdentification::toBytes() const {
  // Qualified because the member toBytes hides the free function of the same name.
  Bytes out = trel::toBytes(line_);
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

}  // namespace trel
