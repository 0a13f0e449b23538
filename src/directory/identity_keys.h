// User identity key files in the configuration directory: which entries count as
// private identity keys ("id_*", without the ".pub" and ".old" companions).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace trel {

/// True for the file name of a private identity key: it begins with "id_" and ends
/// neither in ".pub" nor in ".old".
bool isIdentityKeyFileName(std::string_view name);

/// The files directly in `directory` (not recursive, in the order the system lists
/// them; symbolic links to files count as files) whose names are identity key names.
/// A missing or unreadable directory gives an empty list.
std::vector<std::filesystem::path> listIdentityFiles(const std::filesystem::path& directory);

}  // namespace trel
