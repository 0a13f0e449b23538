/*
 * Builds an ordered list of candidate paths, checks each file's owner and write permissions, and
 * takes the first that passes. Files that fail are kept with their reasons, so a failed search can
 * be explained. The remote agent lookup runs the same search once per platform build.
 */
#include "core/backend_paths.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ternova {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDaemonName = "trel-vare";
constexpr int kAncestorDirectories = 12;  // <dir> and 11 ancestors

}  // namespace

std::vector<fs::path> backendCandidates(std::string_view name, const fs::path& executableDir,
                                        const char* ternovaVare) {
  std::vector<fs::path> candidates;
  // The override is tried first, but only for the local daemon's name; lookups of the remote
  // builds ignore it.
  if (name == kDaemonName && ternovaVare && *ternovaVare) candidates.emplace_back(ternovaVare);
  candidates.push_back(executableDir / ".." / "Resources" / name);
  fs::path dir = executableDir;
  for (int i = 0; i < kAncestorDirectories; ++i) {
    candidates.push_back(dir / "trel" / "build" / name);
    // The root is its own parent, so going on would repeat it. From /opt/app the loop adds
    // candidates under /opt/app, /opt and /, then stops.
    if (dir == dir.root_path() || !dir.has_relative_path()) break;
    dir = dir.parent_path();
  }
  return candidates;
}

// Having no reason against a path also covers a missing file, so existence is checked here
// separately.
bool isTrustedExecutable(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return !untrustedReason(path);
}

std::optional<std::string> untrustedReason(const fs::path& path) {
  struct stat info {};
  // stat follows symbolic links, so owner and mode are those of the link's target.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string reason;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) reason = "owned by another user";
  // One write bit is enough: mode 0775 is refused for its group bit, 0755 passes.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (!reason.empty()) reason += " and ";
    reason += "writable by group or others";
  }
  if (reason.empty()) return std::nullopt;
  return reason;
}

BackendSearch searchBackend(std::string_view name, const fs::path& executableDir, const char* ternovaVare) {
  BackendSearch search;
  for (const fs::path& candidate : backendCandidates(name, executableDir, ternovaVare)) {
    // A refused file does not end the search; a later candidate can still be found. A missing one
    // matches neither branch and leaves no trace.
    if (std::optional<std::string> reason = untrustedReason(candidate)) {
      search.refused.push_back({fs::absolute(candidate).lexically_normal(), std::move(*reason)});
    } else if (isTrustedExecutable(candidate)) {
      search.found = fs::absolute(candidate).lexically_normal();
      break;
    }
  }
  return search;
}

std::optional<fs::path> resolveBackendPath(std::string_view name, const fs::path& executableDir,
                                           const char* ternovaVare) {
  return searchBackend(name, executableDir, ternovaVare).found;
}

std::string describeMissingBackend(std::string_view name, const BackendSearch& search) {
  // Meant for a search that found nothing: no refusals then means that no candidate was a regular
  // file.
  if (search.refused.empty()) return std::string(name) + " backend not found";
  std::string text;
  for (const RefusedBackend& refused : search.refused) {
    if (!text.empty()) text += "; ";
    text += std::string(name) + " at " + refused.path.string() + " refused: " + refused.reason;
  }
  return text;
}

std::vector<std::pair<std::string, fs::path>> resolveRemoteAgents(const fs::path& executableDir,
                                                                  const char* ternovaVare) {
  std::vector<std::pair<std::string, fs::path>> agents;
  auto linuxX64 = resolveBackendPath("trel-vare-linux-x64", executableDir, ternovaVare);
#if defined(__linux__) && defined(__x86_64__)
  // The local daemon of an x86-64 Linux build serves such hosts too.
  if (!linuxX64) linuxX64 = resolveBackendPath(kDaemonName, executableDir, ternovaVare);
#endif
  if (linuxX64) agents.emplace_back("linux-x64", *linuxX64);
  // There is no fallback for this label; without its own build it is left out.
  if (auto arm64 = resolveBackendPath("trel-vare-linux-arm64", executableDir, ternovaVare)) {
    agents.emplace_back("linux-arm64", *arm64);
  }
  return agents;
}

}  // namespace ternova
