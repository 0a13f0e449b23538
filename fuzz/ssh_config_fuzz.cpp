// Fuzz harness for the ssh_config reader and writer: any text parses, resolves
// and lists aliases without failing, and the written form is a fixed point
// (serialise, parse, serialise gives the same text).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/ssh_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Include reads the file system; the harness keeps to the text itself.
  std::string lowered = text;
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lowered.find("include") != std::string::npos) return 0;

  trel::SSHConfigFile file = trel::SSHConfigFile::parse(text, "/nonexistent-trel-fuzz");
  std::vector<std::string> aliases = file.listHostAliases();
  aliases.push_back("fuzz.example.com");
  for (const std::string& alias : aliases) {
    (void)file.resolve(alias, "/cfg");
    (void)file.resolve(alias, "/cfg", {.port = 2222, .user = "u"});
  }

  std::string first = file.serialize();
  std::string second = trel::SSHConfigFile::parse(first, "/nonexistent-trel-fuzz").serialize();
  if (first != second) std::abort();

  if (!aliases.empty()) {
    file.upsertHostSection(aliases.front(), {.hostName = "h", .port = 2, .serverAliveInterval = 5});
    std::string edited = file.serialize();
    if (trel::SSHConfigFile::parse(edited, "/nonexistent-trel-fuzz").serialize() != edited) std::abort();
    file.removeHostSection(aliases.front());
    (void)file.serialize();
  }
  return 0;
}
