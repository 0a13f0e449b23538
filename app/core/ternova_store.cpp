/*
 * Turns terminal and file-manager profiles into JSON and back, and keeps them in two files under
 * one settings directory. A load reads the whole file, accepts either an object with the list
 * under a known member or a bare array, and leaves out entries that fail a small completeness
 * test. An upsert or removal loads the list, changes it in memory and hands it to writeList, which
 * creates the directory, sets aside content it cannot interpret and only then replaces the file.
 * Loading and the check before writing share readStoredList, so both judge a file's shape alike.
 */
#include "core/ternova_store.h"

#include <algorithm>
#include <cstdlib>

#include "base/atomic_file.h"
#include "base/bytes.h"

namespace ternova {
namespace fs = std::filesystem;

namespace {

// These are the on-disk keys. After a rename, existing files would read as validly empty, because
// an absent member counts as usable, and the next write would replace them without a copy.
constexpr char kProfilesMember[] = "profiles";
constexpr char kFileManagersMember[] = "fileManagers";

// Absent or null: empty; a string as it is; anything else in its JSON text form.
std::string textMember(const OrderedJson& json, const char* key) {
  // find() gives end() for a value that is not an object, so such input yields an empty text. With
  // {"name": 7} the result is "7", and with {"name": true} it is "true".
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string dumpJson(const OrderedJson& json) {
  // The replace handler writes invalid UTF-8 as U+FFFD; with the default strict handler, dump()
  // would throw on such a name or path and the save would fail.
  return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // For " {}\n" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// What a profile file holds.
struct StoredList {
  /// False when the file exists with content that is not one of the accepted shapes.
  bool usable = true;
  /// The list (an array); empty for a missing or blank file.
  OrderedJson items = OrderedJson::array();
};

// Reads the list under `member` (or a bare list). Throws on read errors and on undecodable JSON.
StoredList readStoredList(const std::string& path, const char* member) {
  StoredList result;
  std::optional<std::string> text = trel::readFileIfExists(path);
  if (!text) return result;
  std::string_view content = trimmed(*text);
  // The parser throws on empty input, so a blank file is caught here and counts as an empty list.
  if (content.empty()) return result;
  OrderedJson json = OrderedJson::parse(content);
  if (json.is_array()) {
    result.items = std::move(json);
  } else if (json.is_object()) {
    auto it = json.find(member);
    if (it == json.end() || it->is_null()) return result;  // nothing stored, nothing to lose
    if (it->is_array()) {
      result.items = std::move(*it);
    } else {
      result.usable = false;
    }
  } else {
    // A lone scalar such as 5 or null parses well but holds no list. It is marked unusable rather
    // than empty so that keepUnreadable has it copied before a write.
    result.usable = false;
  }
  return result;
}

// Entries that are not objects, or that `keep` refuses, are skipped one by one, while an exception
// anywhere discards the whole list. Callers therefore cannot tell a failed load from an empty
// file; writers rely on keepUnreadable to make that distinction.
template <typename Profile>
std::vector<Profile> loadList(const std::string& path, const char* member, bool (*keep)(const Profile&)) {
  try {
    StoredList stored = readStoredList(path, member);
    std::vector<Profile> profiles;
    if (!stored.usable) return profiles;
    for (const auto& item : stored.items) {
      if (!item.is_object()) continue;
      Profile profile = Profile::fromJson(item);
      if (keep(profile)) profiles.push_back(std::move(profile));
    }
    return profiles;
  } catch (...) {
    return {};
  }
}

// The working directory is not tested, since an empty one is valid and stands for the home
// directory.
bool isCompleteProfile(const LocalTerminalProfile& p) {
  return !p.name.empty() && !p.shell.empty();
}
bool isNamedFileManager(const FileManagerProfile& p) {
  return !p.name.empty();
}

}  // namespace

// ---- records ----

LocalTerminalProfile LocalTerminalProfile::fromJson(const OrderedJson& json) {
  // The values are matched to the fields by position. All three are strings, so reordering the
  // struct's fields would still compile but would swap the data.
  return {textMember(json, "name"), textMember(json, "shell"), textMember(json, "workingDirectory")};
}

OrderedJson LocalTerminalProfile::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["name"] = name;
  json["shell"] = shell;
  json["workingDirectory"] = workingDirectory;
  return json;
}

std::string_view fileManagerPaneTypeName(FileManagerPaneType type) {
  return type == FileManagerPaneType::kSsh ? "ssh" : "local";
}

FileManagerPaneType fileManagerPaneTypeFromString(std::string_view text) {
  return text == "ssh" ? FileManagerPaneType::kSsh : FileManagerPaneType::kLocal;
}

FileManagerPaneConfig FileManagerPaneConfig::fromJson(const OrderedJson& json) {
  FileManagerPaneConfig pane;
  if (!json.is_object()) return pane;
  pane.type = fileManagerPaneTypeFromString(textMember(json, "type"));
  pane.sshProfileAlias = textMember(json, "sshProfileAlias");
  pane.initialPath = textMember(json, "initialPath");
  return pane;
}

OrderedJson FileManagerPaneConfig::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["type"] = std::string(fileManagerPaneTypeName(type));
  json["sshProfileAlias"] = sshProfileAlias;
  json["initialPath"] = initialPath;
  return json;
}

FileManagerProfile FileManagerProfile::fromJson(const OrderedJson& json) {
  FileManagerProfile profile;
  profile.name = textMember(json, "name");
  auto left = json.find("left");
  auto right = json.find("right");
  // A missing pane is passed on as a null value, which the pane's fromJson turns into a default
  // local pane.
  profile.left = FileManagerPaneConfig::fromJson(left != json.end() ? *left : OrderedJson());
  profile.right = FileManagerPaneConfig::fromJson(right != json.end() ? *right : OrderedJson());
  return profile;
}

OrderedJson FileManagerProfile::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["name"] = name;
  json["left"] = left.toJson();
  json["right"] = right.toJson();
  return json;
}

// ---- directory ----

std::string TernovaDirectory::homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') home = std::getenv("USERPROFILE");
  if (home == nullptr || *home == '\0') return fs::current_path().string();
  std::string path = home;
  // A sandboxed macOS app sees its container as home; use the user's folder.
  constexpr std::string_view kUsers = "/Users/";
  // The leading slash matters: this text is compared with the part of the path that starts at the
  // slash after the user name.
  constexpr std::string_view kContainers = "/Library/Containers/";
  if (path.find(kContainers) != std::string::npos && path.starts_with(kUsers)) {
    std::size_t nameEnd = path.find('/', kUsers.size());
    // For "/Users/me/Library/Containers/x/Data" the slash after the name is at index 9, and
    // cutting there leaves "/Users/me". An empty name, as in "/Users//Library/Containers/x", puts
    // it at 7, which is not past the prefix, so the path stays whole.
    if (nameEnd != std::string::npos && nameEnd > kUsers.size() &&
        std::string_view(path).substr(nameEnd).starts_with(kContainers)) {
      path.resize(nameEnd);
    }
  }
  return path;
}

std::string TernovaDirectory::rootPath() const {
  if (fixedRoot_) return *fixedRoot_;
  return homeDir() + "/.ternova";
}

void TernovaDirectory::ensureInitializedSync() const {
  fs::create_directories(rootPath());
  std::string profiles = profilesFile();
  std::error_code ec;
  // symlink_status looks at the link itself, so a profiles.json that is a dangling link counts as
  // present and is left alone.
  if (!fs::exists(fs::symlink_status(profiles, ec))) {
    OrderedJson json = OrderedJson::object();
    json[kProfilesMember] = OrderedJson::array();
    trel::writeFileAtomically(profiles, trel::asBytes(dumpJson(json)), 0644,
                              trel::AtomicFileMode::kKeepExisting);
  }
}

std::vector<LocalTerminalProfile> TernovaDirectory::loadProfilesSync() const {
  return loadList<LocalTerminalProfile>(profilesFile(), kProfilesMember, isCompleteProfile);
}

std::vector<FileManagerProfile> TernovaDirectory::loadFileManagersSync() const {
  return loadList<FileManagerProfile>(fileManagersFile(), kFileManagersMember, isNamedFileManager);
}

void TernovaDirectory::upsertProfileSync(const LocalTerminalProfile& profile) const {
  ensureInitializedSync();
  auto profiles = loadProfilesSync();
  auto it =
      std::find_if(profiles.begin(), profiles.end(), [&](const auto& p) { return p.name == profile.name; });
  if (it != profiles.end()) {
    *it = profile;
  } else {
    profiles.push_back(profile);
  }
  writeProfiles(profiles);
}

void TernovaDirectory::upsertFileManagerSync(const FileManagerProfile& profile) const {
  ensureInitializedSync();
  auto profiles = loadFileManagersSync();
  auto it =
      std::find_if(profiles.begin(), profiles.end(), [&](const auto& p) { return p.name == profile.name; });
  if (it != profiles.end()) {
    *it = profile;
  } else {
    profiles.push_back(profile);
  }
  writeFileManagers(profiles);
}

void TernovaDirectory::removeProfileSync(std::string_view name) const {
  auto profiles = loadProfilesSync();
  std::erase_if(profiles, [&](const auto& p) { return p.name == name; });
  writeProfiles(profiles);
}

void TernovaDirectory::removeFileManagerSync(std::string_view name) const {
  auto profiles = loadFileManagersSync();
  std::erase_if(profiles, [&](const auto& p) { return p.name == name; });
  writeFileManagers(profiles);
}

void TernovaDirectory::writeProfiles(const std::vector<LocalTerminalProfile>& profiles) const {
  OrderedJson list = OrderedJson::array();
  for (const auto& p : profiles) list.push_back(p.toJson());
  writeList(profilesFile(), kProfilesMember, std::move(list));
}

void TernovaDirectory::writeFileManagers(const std::vector<FileManagerProfile>& profiles) const {
  OrderedJson list = OrderedJson::array();
  for (const auto& p : profiles) list.push_back(p.toJson());
  writeList(fileManagersFile(), kFileManagersMember, std::move(list));
}

// A file that held a bare array becomes an object with the single member `member` here.
// keepUnreadable must run before the write, while the old content is still in place, and an
// exception from it leaves the file untouched.
void TernovaDirectory::writeList(const std::string& path, const char* member, OrderedJson list) const {
  ensureInitializedSync();
  keepUnreadable(path, member);
  OrderedJson json = OrderedJson::object();
  json[member] = std::move(list);
  trel::writeFileAtomically(path, trel::asBytes(dumpJson(json)), 0644, trel::AtomicFileMode::kKeepExisting);
}

void TernovaDirectory::keepUnreadable(const std::string& path, const char* member) const {
  bool usable;
  try {
    // The file is read again because the loaders swallow their errors. Only JSON exceptions are
    // caught, so undecodable text leads to a copy, whereas an I/O error stops the write.
    usable = readStoredList(path, member).usable;
  } catch (const OrderedJson::exception&) {
    usable = false;
  }
  // Read errors propagate: a file that cannot be read is not replaced blindly.
  if (usable) return;
  trel::keepUndecodableFile(path, [this](std::string_view line) {
    // Without a log set, log_ is an empty std::function, and calling it would throw.
    if (log_) log_("[Notice] " + std::string(line));
  });
}

}  // namespace ternova
