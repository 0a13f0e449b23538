// Where the app finds the session daemon's executables: the local trel-vare it
// runs, and the builds it uploads to remote hosts. Whatever is found is run and
// copied to every host, so only files that no other user could have put there
// or changed are taken.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ternova {

/// The places searched for `name`, in order: `TERNOVA_VARE` (given as
/// `ternovaVare`, only for "trel-vare", when not empty), then
/// "<dir>/../Resources/<name>", then "<d>/trel/build/<name>" for <dir> and up
/// to 11 of its ancestors, stopping once the root has been added.
std::vector<std::filesystem::path> backendCandidates(std::string_view name,
                                                     const std::filesystem::path& executableDir,
                                                     const char* ternovaVare);

/// Whether `path` is a regular file owned by this user or by root that neither
/// its group nor others may write.
bool isTrustedExecutable(const std::filesystem::path& path);

/// Why the regular file at `path` is not run: "owned by another user",
/// "writable by group or others" or both joined by " and ". None when it is
/// trusted, or when no regular file is there.
std::optional<std::string> untrustedReason(const std::filesystem::path& path);

/// A candidate that is there but was not taken, and why.
struct RefusedBackend {
  std::filesystem::path path;  // absolute
  std::string reason;
};

/// What a search found: the path taken, if any, and the files passed over
/// before it, in search order.
struct BackendSearch {
  std::optional<std::filesystem::path> found;
  std::vector<RefusedBackend> refused;
};

/// Searches the candidates of `name` (see backendCandidates) for the first
/// trusted executable, keeping the refused ones on the way.
BackendSearch searchBackend(std::string_view name, const std::filesystem::path& executableDir,
                            const char* ternovaVare);

/// The absolute path of the first candidate that is a trusted executable.
std::optional<std::filesystem::path> resolveBackendPath(std::string_view name,
                                                        const std::filesystem::path& executableDir,
                                                        const char* ternovaVare);

/// Why `name` is missing, for a search that found none: "<name> backend not
/// found" when no file was there, else each refused file as "<name> at <path>
/// refused: <reason>", joined by "; ".
std::string describeMissingBackend(std::string_view name, const BackendSearch& search);

/// The daemon builds for remote hosts, by platform label, in this order:
/// "linux-x64" ("trel-vare-linux-x64", else this machine's own trel-vare when
/// it is an x86-64 Linux build) and "linux-arm64" ("trel-vare-linux-arm64").
/// Only builds found are listed.
std::vector<std::pair<std::string, std::filesystem::path>> resolveRemoteAgents(
    const std::filesystem::path& executableDir, const char* ternovaVare);

}  // namespace ternova
