// The app's own settings directory, ~/.ternova: local terminal profiles
// (profiles.json) and two-pane file-manager profiles (file_managers.json).
// Every operation is synchronous and reads or rewrites a whole file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ternova {

/// JSON that keeps the order in which members were added.
using OrderedJson = nlohmann::ordered_json;

/// A local terminal: a shell started in a working directory.
struct LocalTerminalProfile {
  std::string name;
  std::string shell;
  /// Empty for the home directory.
  std::string workingDirectory;

  /// Absent or null members become empty texts; other values are taken in their text form.
  static LocalTerminalProfile fromJson(const OrderedJson& json);
  /// {"name", "shell", "workingDirectory"} in that order.
  OrderedJson toJson() const;

  bool operator==(const LocalTerminalProfile&) const = default;
};

/// Where a file-manager pane points.
enum class FileManagerPaneType { kLocal, kSsh };

/// The stored name of a pane type: "local" or "ssh".
std::string_view fileManagerPaneTypeName(FileManagerPaneType type);
/// `kSsh` for exactly "ssh", `kLocal` for anything else.
FileManagerPaneType fileManagerPaneTypeFromString(std::string_view text);

/// One pane of a file-manager profile.
struct FileManagerPaneConfig {
  FileManagerPaneType type = FileManagerPaneType::kLocal;
  /// An ssh_config alias; empty for local panes.
  std::string sshProfileAlias;
  /// Empty for the endpoint's home directory.
  std::string initialPath;

  /// True for an SSH pane with a non-empty alias.
  bool isSsh() const { return type == FileManagerPaneType::kSsh && !sshProfileAlias.empty(); }
  /// The alias of an SSH pane, else "Local".
  std::string displayLabel() const { return isSsh() ? sshProfileAlias : "Local"; }

  /// A value that is not an object gives a local pane with empty alias and path.
  static FileManagerPaneConfig fromJson(const OrderedJson& json);
  /// {"type", "sshProfileAlias", "initialPath"}, the type by name.
  OrderedJson toJson() const;

  bool operator==(const FileManagerPaneConfig&) const = default;
};

/// A two-pane file manager opened on two endpoints.
struct FileManagerProfile {
  std::string name;
  FileManagerPaneConfig left;
  FileManagerPaneConfig right;

  /// "<left label> ↔ <right label>".
  std::string summaryLabel() const { return left.displayLabel() + " \u2194 " + right.displayLabel(); }

  static FileManagerProfile fromJson(const OrderedJson& json);
  /// {"name", "left", "right"}.
  OrderedJson toJson() const;

  bool operator==(const FileManagerProfile&) const = default;
};

/// The ~/.ternova directory and its two profile files.
///
/// Loads never fail (unreadable or undecodable files give empty lists); writes
/// replace a file atomically and throw std::filesystem::filesystem_error. A file
/// that exists but cannot be decoded is copied to "<name>.bak" (or the first
/// free "<name>.bak.<n>") before it is first rewritten, and the copy is logged.
class TernovaDirectory {
 public:
  /// Receives one debug-console line.
  using Log = std::function<void(const std::string&)>;

  /// The directory under the user's home, computed anew on every use.
  TernovaDirectory() = default;
  /// A directory at a fixed place (tests, or a relocated settings folder).
  explicit TernovaDirectory(std::string rootPath) : fixedRoot_(std::move(rootPath)) {}

  /// HOME, else USERPROFILE (an empty value counts as unset), cut to "/Users/<name>"
  /// inside a macOS container; without either, the current directory.
  static std::string homeDir();

  /// "<home>/.ternova".
  std::string rootPath() const;
  /// "<root>/profiles.json".
  std::string profilesFile() const { return rootPath() + "/profiles.json"; }
  /// "<root>/file_managers.json".
  std::string fileManagersFile() const { return rootPath() + "/file_managers.json"; }

  /// Where the notice about a kept unreadable file goes.
  void setLog(Log log) { log_ = std::move(log); }

  /// Creates the directory (with parents) and an empty profiles.json when missing.
  void ensureInitializedSync() const;

  std::vector<LocalTerminalProfile> loadProfilesSync() const;
  std::vector<FileManagerProfile> loadFileManagersSync() const;

  /// Replaces the first profile of the same name in place, or appends.
  void upsertProfileSync(const LocalTerminalProfile& profile) const;
  void upsertFileManagerSync(const FileManagerProfile& profile) const;

  /// Removes every profile of that name (and rewrites the file even when none matched).
  void removeProfileSync(std::string_view name) const;
  void removeFileManagerSync(std::string_view name) const;

 private:
  void writeProfiles(const std::vector<LocalTerminalProfile>& profiles) const;
  void writeFileManagers(const std::vector<FileManagerProfile>& profiles) const;
  void writeList(const std::string& path, const char* member, OrderedJson list) const;
  void keepUnreadable(const std::string& path, const char* member) const;

  std::optional<std::string> fixedRoot_;
  Log log_;
};

}  // namespace ternova
