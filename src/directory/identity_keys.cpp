/*
 * Finds private identity keys by file name and type alone; no file is opened, so the contents
 * remain unchecked.
 */
#include "directory/identity_keys.h"

#include <system_error>

namespace trel {

namespace fs = std::filesystem;

bool isIdentityKeyFileName(std::string_view name) {
  return name.starts_with("id_") && !name.ends_with(".pub") && !name.ends_with(".old");
}

std::vector<fs::path> listIdentityFiles(const fs::path& directory) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return files;
  // An error while advancing ends the loop, and the files found up to then are still returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code typeError;
    if (!entry.is_regular_file(typeError) || typeError) continue;
    if (isIdentityKeyFileName(entry.path().filename().string())) files.push_back(entry.path());
  }
  return files;
}

}  // namespace trel
