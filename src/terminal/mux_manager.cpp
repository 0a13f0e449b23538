/*
 * Finds, starts, attaches to and ends detached session daemons, which are known here only through
 * files in one directory. A session name is turned into a storage id, and that id names the
 * session's socket, pid, build, metadata, configuration and log files. Whether a daemon runs is
 * decided by the lock on its pid file, and listing, attaching and killing all rest on that check.
 * An attach launches a daemon when none is alive, polls until it is up and then connects; with an
 * initiator it also authenticates the connection and pins the key of a session it started.
 */
#include "terminal/mux_manager.h"

#include <sys/un.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>

#include "base/async.h"
#include "base/atomic_file.h"
#include "base/text.h"
#include "crypto/base64.h"
#include "crypto/openssl_handles.h"
#include "pty/file_descriptor.h"
#include "pty/libc.h"
#include "terminal/mux_auth.h"
#include "terminal/mux_protocol.h"

extern char** environ;

namespace trel {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The error number is passed in rather than read from errno here, so building the message cannot
// change it.
std::filesystem::filesystem_error fileError(const std::string& what, const fs::path& path, int error) {
  return fs::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

// The positive decimal pid of a pid file's text, or none.
std::optional<pid_t> parsePid(std::string_view text) {
  const std::string trimmed(trimAsciiSpace(text));
  long long value = 0;
  const char* end = trimmed.data() + trimmed.size();
  auto [rest, error] = std::from_chars(trimmed.data(), end, value);
  // The whole trimmed text has to be one number: "123\n" gives 123, while "12x" stops at the x and
  // is refused. Zero and negative values must not get through, because kill(2) takes them as
  // process groups; the upper bound keeps the cast to pid_t from changing the value.
  if (trimmed.empty() || error != std::errc() || rest != end || value <= 0 || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

// The pid a pid file names, or none when it is missing, unreadable or malformed.
std::optional<pid_t> readPidFile(const fs::path& path) {
  try {
    auto text = readFileIfExists(path);
    if (!text) return std::nullopt;
    return parsePid(*text);
  } catch (const std::exception&) {
    // A read error counts as no pid here. kill() reads the file itself instead, so that such an
    // error reaches its caller.
    return std::nullopt;
  }
}

// The third value matters because stale files are deleted only on `free`: a probe that failed for
// some other reason, such as missing permission, says nothing about whether a daemon still runs.
enum class PidLock { held, free, unknown };

// Whether a daemon holds the lock on its pid file. The probe opens the file anew, so it
// has its own open file description and conflicts with a lock taken in this process
// too; a shared attempt never conflicts with another probe, and the probe's lock goes
// with the descriptor at once.
PidLock probePidLock(const fs::path& path) {
  auto& libc = LibC::instance();
  FileDescriptor fd(
      retryOnInterrupt([&] { return libc.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
  if (fd.get() < 0) return errno == ENOENT ? PidLock::free : PidLock::unknown;
  // LOCK_NB makes the probe return at once; without it the call would wait until the daemon gives
  // up its lock.
  if (retryOnInterrupt([&] { return libc.flock(fd.get(), LOCK_SH | LOCK_NB); }) == 0) return PidLock::free;
  return errno == EWOULDBLOCK ? PidLock::held : PidLock::unknown;
}

// The pid of a daemon that holds its pid file's lock right now, or none.
std::optional<pid_t> lockedPid(const fs::path& pidFile) {
  auto pid = readPidFile(pidFile);
  // The number alone proves nothing, since the system may have given the pid of a dead daemon to
  // another process. A held lock shows that the daemon is still there, as the kernel drops the
  // lock when its last descriptor closes.
  if (!pid || probePidLock(pidFile) != PidLock::held) return std::nullopt;
  return pid;
}

// A missing key and a value of another type both give nothing instead of throwing, so damaged
// metadata costs one field and not the whole record.
std::optional<std::string> textOf(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<TimePoint> timeOf(const nlohmann::ordered_json& object, const char* key) {
  auto text = textOf(object, key);
  return text ? parseIsoTime(*text) : std::nullopt;
}

// A JSON number as an integer, a fraction truncated; none for anything else.
std::optional<std::int64_t> integerOf(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return it->get<std::int64_t>();
}

// Start and activity times are wall-clock times read from files, so a clock that was set back
// could make them lie in the future; such a span becomes zero.
std::chrono::microseconds nonNegative(std::chrono::microseconds span) {
  return std::max(span, std::chrono::microseconds::zero());
}

// Releases posix_spawn's attribute and file-action objects.
struct SpawnObjects {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // Each flag is set only after its init call has succeeded, so the destructor does not destroy an
  // object that was never initialised when a later step throws.
  bool haveActions = false;
  bool haveAttributes = false;
  SpawnObjects() = default;
  SpawnObjects(const SpawnObjects&) = delete;
  SpawnObjects& operator=(const SpawnObjects&) = delete;
  ~SpawnObjects() {
    if (haveActions) LibC::instance().faDestroy(&actions);
    if (haveAttributes) LibC::instance().spawnattrDestroy(&attributes);
  }
};

// Starts `argv` with `environment` as a daemon: leader of a new session, standard
// streams on /dev/null, no other descriptor inherited, signals at their defaults and
// none blocked. An intermediate child spawns it and exits at once with posix_spawn's
// result, so the daemon is never this process's child; the caller reaps the
// intermediate (its pid is returned) without blocking.
pid_t spawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  auto& libc = LibC::instance();
  std::vector<char*> args;
  // The pointers borrow from the strings of `argv` and `environment`, so both must stay unchanged
  // until the fork. The casts only satisfy posix_spawn's parameter type.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  SpawnObjects spawn;
  // The posix_spawn helper functions return the error number and need not set errno, so the result
  // itself goes into the exception.
  auto check = [](int result, const char* what) {
    if (result != 0) throw std::system_error(result, std::system_category(), what);
  };
  check(libc.faInit(&spawn.actions), "posix_spawn_file_actions_init");
  spawn.haveActions = true;
  // File actions run in the order they are added: descriptor 0 must be open before it is copied to
  // 1 and 2, and everything from 3 up is closed last.
  check(libc.faAddOpen(&spawn.actions, 0, "/dev/null", O_RDWR, 0), "posix_spawn_file_actions_addopen");
  check(libc.faAddDup2(&spawn.actions, 0, 1), "posix_spawn_file_actions_adddup2");
  check(libc.faAddDup2(&spawn.actions, 0, 2), "posix_spawn_file_actions_adddup2");
  check(libc.faAddClosefrom(&spawn.actions, 3), "posix_spawn_file_actions_addclosefrom_np");
  check(libc.spawnattrInit(&spawn.attributes), "posix_spawnattr_init");
  spawn.haveAttributes = true;
  sigset_t none;
  sigset_t all;
  libc.sigemptyset(&none);
  libc.sigfillset(&all);
  // A signal mask and ignored signals survive exec, so without these two settings the daemon would
  // start with whatever this process had blocked or ignored.
  check(libc.spawnattrSetsigmask(&spawn.attributes, &none), "posix_spawnattr_setsigmask");
  check(libc.spawnattrSetsigdefault(&spawn.attributes, &all), "posix_spawnattr_setsigdefault");
  // posix_spawn ignores the mask and the default set stored above unless the matching flags are
  // given.
  check(libc.spawnattrSetflags(&spawn.attributes,
                               POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        "posix_spawnattr_setflags");

  const pid_t intermediate = libc.fork();
  if (intermediate < 0) throw std::system_error(errno, std::system_category(), "fork");
  if (intermediate == 0) {
    // Everything was prepared before fork(): only posix_spawn and _exit run here.
    pid_t daemon = 0;
    // After fork() the child has only the forking thread, and a lock held by another thread, such
    // as the allocator's, would stay locked for good. That is why nothing here may allocate or
    // throw.
    const int result =
        libc.posixSpawn(&daemon, args[0], &spawn.actions, &spawn.attributes, args.data(), envp.data());
    // An exit status carries 8 bits, enough for the usual error numbers: a missing executable
    // gives ENOENT, so the status is 2, and launchBackend() turns that back into a message.
    libc.exitNow(result & 0xFF);
  }
  return intermediate;
}

// This process's environment with TREL_VARE_LOG set to `logFile`.
std::vector<std::string> daemonEnvironment(const fs::path& logFile) {
  static constexpr std::string_view kLogVariable = "TREL_VARE_LOG=";
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // An inherited value is dropped before the new one is appended, because with two entries of
    // the same name getenv() would normally find the older one first.
    if (!text.starts_with(kLogVariable)) environment.emplace_back(text);
  }
  environment.push_back(std::string(kLogVariable) + logFile.string());
  return environment;
}

}  // namespace

// Each entry is split at its first '=', so "A=b=c" gives the key "A" and the value "b=c"; an entry
// without '=' is skipped. emplace keeps the first of two equal names, while TERM is assigned
// afterwards and so replaces an inherited value.
std::map<std::string, std::string> sessionShellEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  environment["TERM"] = "xterm-256color";
  return environment;
}

nlohmann::ordered_json MuxSessionInfo::toJson(std::optional<TimePoint> now) const {
  const TimePoint reference = now.value_or(currentTime());
  // A recorded span wins over one computed from its start time. Without a `duration`, a session
  // started 2.5 seconds before `reference` gets durationMs 2500. With neither value the key is
  // left out of the JSON.
  auto milliseconds = [&](const std::optional<std::chrono::microseconds>& span,
                          const std::optional<TimePoint>& since) -> std::optional<std::int64_t> {
    if (span) return std::chrono::duration_cast<std::chrono::milliseconds>(*span).count();
    if (since)
      return std::chrono::duration_cast<std::chrono::milliseconds>(nonNegative(reference - *since)).count();
    return std::nullopt;
  };
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["name"] = name;
  json["storageId"] = storageId;
  if (initiatorId) json["initiatorId"] = *initiatorId;
  if (group) json["group"] = *group;
  if (startedAt) json["startedAt"] = formatIsoUtc(*startedAt);
  if (lastActivityAt) json["lastActivityAt"] = formatIsoUtc(*lastActivityAt);
  json["attachedClients"] = attachedClients;
  json["outdated"] = outdated;
  if (auto ms = milliseconds(duration, startedAt)) json["durationMs"] = *ms;
  if (auto ms = milliseconds(idle, lastActivityAt)) json["idleMs"] = *ms;
  return json;
}

// Reads leniently: a value that is not an object gives a default record, and a field of the wrong
// type is treated as absent.
MuxSessionInfo MuxSessionInfo::fromJson(const nlohmann::ordered_json& object) {
  MuxSessionInfo info;
  if (!object.is_object()) return info;
  // Takes the first key that is present and not null. A value that is not text is used in its JSON
  // form, so {"name": 7} gives "7" for both the name and the storage id.
  auto firstText = [&](std::initializer_list<const char*> keys) -> std::string {
    for (const char* key : keys) {
      auto it = object.find(key);
      if (it == object.end() || it->is_null()) continue;
      return it->is_string() ? it->get<std::string>() : it->dump();
    }
    return {};
  };
  info.name = firstText({"name", "sessionName", "storageId"});
  info.storageId = firstText({"storageId", "name"});
  info.initiatorId = textOf(object, "initiatorId");
  info.group = textOf(object, "group");
  info.startedAt = timeOf(object, "startedAt");
  info.lastActivityAt = timeOf(object, "lastActivityAt");
  info.attachedClients = integerOf(object, "attachedClients").value_or(0);
  auto outdated = object.find("outdated");
  info.outdated = outdated != object.end() && outdated->is_boolean() && outdated->get<bool>();
  // The spans are kept as received, so a later toJson() reports them again instead of measuring
  // against this machine's clock.
  if (auto ms = integerOf(object, "durationMs")) info.duration = nonNegative(std::chrono::milliseconds(*ms));
  if (auto ms = integerOf(object, "idleMs")) info.idle = nonNegative(std::chrono::milliseconds(*ms));
  return info;
}

MuxManager::MuxManager(asio::any_io_executor executor, std::filesystem::path dir,
                       std::vector<std::string> command, MuxManagerOptions options)
    : executor_(std::move(executor)),
      dir_(std::move(dir)),
      command_(std::move(command)),
      options_(std::move(options)) {
  // The first element is the program that is run, the file hashed for the build id and the name
  // shown in errors, so later code calls front() without checking.
  if (command_.empty()) throw std::invalid_argument("the daemon command must name an executable");
}

// A real initiator takes precedence over the override, here and for the public key below, so the
// id and key handed to a daemon then belong to the same key pair.
std::optional<std::string> MuxManager::effectiveInitiatorId() const {
  if (options_.initiator) return options_.initiator->initiatorId();
  return options_.initiatorIdOverride;
}

std::optional<Bytes> MuxManager::effectiveInitiatorPublicKey() const {
  if (options_.initiator) {
    const auto& key = options_.initiator->keyPair().publicKeyBytes();
    return Bytes(key.begin(), key.end());
  }
  return options_.initiatorPublicKeyOverride;
}

// Reduces a name to letters, digits, '-' and '_', so that it can be part of a file name and cannot
// contain '/' or '.'. Runs of replaced characters shrink to one '_': " my app//1 " becomes
// "my_app_1". Different names can meet in one id, as "a b" and "a/b" both give "a_b", and a blank
// name gives "session".
std::string MuxManager::sessionId(std::string_view name) {
  std::string id;
  for (char c : trimAsciiSpace(name)) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    const char out = kept ? c : '_';
    if (out == '_' && !id.empty() && id.back() == '_') continue;
    id.push_back(out);
  }
  return id.empty() ? "session" : id;
}

std::string MuxManager::storageId(std::string_view name) const {
  auto initiatorId = effectiveInitiatorId();
  // The scoped id is a hash over the initiator id and the unreduced name, so two initiators can
  // use the same name in one directory, and names that sessionId() would merge stay apart.
  if (initiatorId && !initiatorId->empty()) return MuxInitiator::scopedStorageId(*initiatorId, name);
  return sessionId(name);
}

// Joins the parts without checking them, so `id` must be a storage id or come from a file in the
// directory, not a raw session name.
std::filesystem::path MuxManager::pathById(std::string_view id, std::string_view suffix) const {
  return dir_ / (std::string(id) + std::string(suffix));
}

std::filesystem::path MuxManager::socketPath(std::string_view name) const {
  return socketPathById(storageId(name));
}
std::filesystem::path MuxManager::pidPath(std::string_view name) const {
  return pidPathById(storageId(name));
}
std::filesystem::path MuxManager::buildPath(std::string_view name) const {
  return buildPathById(storageId(name));
}
std::filesystem::path MuxManager::metaPath(std::string_view name) const {
  return metaPathById(storageId(name));
}
std::filesystem::path MuxManager::configPath(std::string_view name) const {
  return configPathById(storageId(name));
}
std::filesystem::path MuxManager::logPath(std::string_view name) const {
  return logPathById(storageId(name));
}

void MuxManager::ensureDir() {
  if (!fs::exists(dir_)) fs::create_directories(dir_);
  // The mode is set once per manager, and also on a directory that existed before, since
  // create_directories leaves the mode of a new one to the umask and does not touch an old one.
  if (!dirEnsured_) {
    LibC::instance().chmod(dir_.c_str(), 0700);
    dirEnsured_ = true;
  }
}

// Alive means that the pid file holds a valid pid, its lock is held and the socket file exists.
// The check also has a side effect: when the lock is free, it deletes the files of the dead
// session.
bool MuxManager::isRawIdAliveSync(std::string_view id) {
  const fs::path pidFile = pidPathById(id);
  std::error_code ignored;
  if (!fs::exists(pidFile, ignored)) return false;
  // An empty or malformed pid file gives "not alive" but is not cleaned up, so the files of a
  // daemon that has not yet finished writing its pid are left alone.
  if (!readPidFile(pidFile)) return false;
  switch (probePidLock(pidFile)) {
    case PidLock::free:
      cleanupStaleById(id);
      return false;
    case PidLock::unknown:
      return false;
    case PidLock::held:
      break;
  }
  // A locked pid file without a socket is not alive yet, and its files stay; launchBackend()
  // simply polls again.
  return fs::exists(socketPathById(id), ignored);
}

// Errors are ignored, since some of these files may be gone already. The log file is not in the
// list, so it can still be read after the session has ended.
void MuxManager::cleanupStaleById(std::string_view id) {
  std::error_code ignored;
  for (const auto& path :
       {socketPathById(id), pidPathById(id), buildPathById(id), metaPathById(id), configPathById(id)}) {
    fs::remove(path, ignored);
  }
  removeAtomicWriteLeftovers(metaPathById(id));
}

std::optional<std::string> MuxManager::executableBuildId(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(64 * 1024);
  while (in) {
    // The last read usually comes up short and sets the fail bit, yet gcount() still gives its
    // bytes: a file of 100,000 bytes is hashed as 65,536 and then 34,464. Only bad() means a real
    // read error, and then no partial digest is returned.
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) return std::nullopt;
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount())) != 1) {
      return std::nullopt;
    }
  }
  Bytes digest(32);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
    return std::nullopt;
  return toHex(digest);
}

bool MuxManager::isRawIdOutdatedSync(std::string_view id) {
  // With more than one element, the first may be just an interpreter or a wrapper whose hash does
  // not identify the daemon's code, so such sessions are not reported as outdated.
  if (command_.size() != 1) return false;
  // The hash is taken once per manager, even when it fails, so an executable replaced later is not
  // noticed by this object.
  if (!buildIdComputed_) {
    cachedBuildId_ = executableBuildId(command_.front());
    buildIdComputed_ = true;
  }
  if (!cachedBuildId_ || !isRawIdAliveSync(id)) return false;
  try {
    auto text = readFileIfExists(buildPathById(id));
    // A live daemon without a build file counts as outdated, and so does one whose file cannot be
    // read. If this side's own hash is unknown, the answer above is "not outdated".
    return !text || trimAsciiSpace(*text) != *cachedBuildId_;
  } catch (const std::exception&) {
    return true;
  }
}

bool MuxManager::isAliveSync(std::string_view name) {
  return isRawIdAliveSync(storageId(name));
}
bool MuxManager::isOutdatedSync(std::string_view name) {
  return isRawIdOutdatedSync(storageId(name));
}

// A missing file, a read error, invalid JSON and a value that is not an object all give nothing;
// listSessionsSync() then falls back to the id as the name.
std::optional<nlohmann::ordered_json> MuxManager::readMetaById(std::string_view id) const {
  try {
    auto text = readFileIfExists(metaPathById(id));
    if (!text) return std::nullopt;
    auto json = nlohmann::ordered_json::parse(*text);
    if (!json.is_object()) return std::nullopt;
    return json;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> MuxManager::liveSessionIdsSync() {
  ensureDir();
  const auto initiatorId = effectiveInitiatorId();
  std::vector<std::string> ids;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::error_code ignored;
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".pid") || !entry.is_regular_file(ignored)) continue;
    std::string id = file.substr(0, file.size() - 4);
    // This call can delete the files of dead sessions while the directory is being walked, so
    // listing also tidies up.
    if (!isRawIdAliveSync(id)) continue;
    // With an initiator id, only sessions whose metadata names that same id are returned; missing
    // or damaged metadata leaves a session out. Without an id, every live session is returned.
    if (initiatorId && !initiatorId->empty()) {
      auto meta = readMetaById(id);
      if (!meta || textOf(*meta, "initiatorId") != *initiatorId) continue;
    }
    ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<MuxSessionInfo> MuxManager::listSessionsSync(std::optional<std::string_view> group) {
  const auto ids = liveSessionIdsSync();
  // One time is used for the whole list, so the durations and idle times of its entries can be
  // compared.
  const TimePoint now = currentTime();
  std::vector<MuxSessionInfo> sessions;
  for (const auto& id : ids) {
    const auto meta = readMetaById(id).value_or(nlohmann::ordered_json::object());
    MuxSessionInfo info;
    auto name = textOf(meta, "sessionName");
    info.name = name && !name->empty() ? *name : id;
    info.group = textOf(meta, "group");
    // A session with a group matches by that group alone, and one without a group matches by its
    // name. The filter "dev" finds a session in group "dev" and an ungrouped session named "dev",
    // but not a session named "dev" in group "ops".
    if (group && !(info.group ? *info.group == *group : info.name == *group)) continue;
    info.storageId = id;
    info.initiatorId = textOf(meta, "initiatorId");
    info.startedAt = timeOf(meta, "startedAt");
    info.lastActivityAt = timeOf(meta, "lastActivityAt");
    info.attachedClients = integerOf(meta, "attachedClients").value_or(0);
    if (info.startedAt) info.duration = nonNegative(now - *info.startedAt);
    if (info.lastActivityAt) info.idle = nonNegative(now - *info.lastActivityAt);
    // Done after the filter because it probes the lock and reads the build file again for this
    // session.
    info.outdated = isRawIdOutdatedSync(id);
    sessions.push_back(std::move(info));
  }
  // The most recently active session comes first, with the start time standing in for a missing
  // activity time. Sessions without either time come after all that have one and are ordered by
  // name.
  std::stable_sort(sessions.begin(), sessions.end(), [](const MuxSessionInfo& a, const MuxSessionInfo& b) {
    const auto keyA = a.lastActivityAt ? a.lastActivityAt : a.startedAt;
    const auto keyB = b.lastActivityAt ? b.lastActivityAt : b.startedAt;
    if (keyA && keyB) return *keyA > *keyB;
    if (keyA || keyB) return keyA.has_value();
    return a.name < b.name;
  });
  return sessions;
}

void MuxManager::checkSocketPath(const std::filesystem::path& path) {
  // One byte is kept for the terminating zero: on Linux sun_path has 108 bytes, which leaves 107
  // for the path. The length counts bytes, so a non-ASCII character takes more than one.
  constexpr std::size_t kLimit = sizeof(sockaddr_un::sun_path) - 1;
  const std::size_t length = path.native().size();
  if (length > kLimit) {
    throw MuxStateException("mux socket path " + path.string() + " is too long for a Unix-domain socket (" +
                            std::to_string(length) + " bytes, at most " + std::to_string(kLimit) +
                            "); use a shorter session directory");
  }
}

// Makes all the refusals that depend on the path and the mode before anything is launched, and
// returns whether the session is alive. A mode other than the two tested here accepts both cases.
bool MuxManager::checkAttachable(const std::string& name, const std::string& id, MuxAttachMode mode) {
  ensureDir();
  checkSocketPath(socketPathById(id));
  const bool alive = isRawIdAliveSync(id);
  if (alive && mode == MuxAttachMode::createOnly) {
    throw MuxStateException("session \"" + name + "\" already exists");
  }
  if (!alive && mode == MuxAttachMode::existingOnly) {
    throw MuxStateException("session \"" + name + "\" is not running");
  }
  return alive;
}

asio::awaitable<std::shared_ptr<MuxConnection>> MuxManager::attachOrCreate(std::string name,
                                                                           MuxSessionRequest request) {
  // Without an initiator there is no key to authenticate with, so the plain socket is wrapped as
  // it is and the pin store is not touched.
  if (!options_.initiator) {
    auto connection = MuxConnection::socket(co_await attachOrCreateSocket(name, request));
    connection->resize(request.rows, request.cols);
    co_return connection;
  }
  const std::string id = storageId(name);
  const bool alive = checkAttachable(name, id, request.mode);
  auto& store = options_.store;
  std::optional<MuxPinnedSession> pin;
  if (store) pin = store->getSync(options_.scope, name);
  // A running session can only be checked against a key recorded earlier. With a store but no pin,
  // the attach stops here before connecting; without a store it goes on with no expected key.
  if (alive && store && !pin) {
    throw MuxAuthException(
        MuxAuthFailureReason::unknownExistingSession,
        "Background session \"" + name +
            "\" is already running, but this device has no pinned session key to verify its "
            "identity. Restart the session to start a freshly authenticated one.");
  }
  // The expected key stays empty for a session launched here, even if an old pin exists under the
  // name, because the new daemon's key is not known until it has authenticated.
  std::optional<Bytes> expectedKey;
  if (alive) {
    if (pin) expectedKey = pin->sessionKey;
  } else {
    co_await launchBackend(name, request);
  }
  auto socket = co_await connectWithRetry(socketPathById(id));
  auto connection =
      co_await MuxConnection::authenticateSocket(std::move(socket), expectedKey, id, *options_.initiator);
  if (store) {
    const Bytes sessionKey = connection->sessionPublicKey().value_or(Bytes());
    // The pin is written only after authentication has succeeded and only for a session launched
    // by this call. It replaces a pin left by an earlier session of the same name.
    if (!alive)
      store->putSync(options_.scope, name,
                     MuxPinnedSession(sessionKey, options_.initiator->initiatorId(), id));
    // Once the session reports its end, its pin goes, unless it has been replaced meanwhile.
    connection->exitCode().onComplete([store = *store, scope = options_.scope, name, sessionKey]() mutable {
      // The callback owns copies of the store, scope, name and key, so it does not depend on this
      // manager still existing when the session ends.
      try {
        auto current = store.getSync(scope, name);
        // Comparing keys protects a successor: if the name was restarted in the meantime, the
        // store holds a different key and that pin stays.
        if (current && current->sessionKey == sessionKey) store.removeSync(scope, name);
      } catch (const std::exception&) {
        // The pin stays; the next attach with it fails its key check and asks for a restart.
      }
    });
  }
  // A session that was already running may have another size, so the size of this request is sent
  // on every attach.
  connection->resize(request.rows, request.cols);
  co_return connection;
}

asio::awaitable<MuxManager::Socket> MuxManager::attachOrCreateSocket(std::string name,
                                                                     MuxSessionRequest request) {
  const std::string id = storageId(name);
  const bool alive = checkAttachable(name, id, request.mode);
  if (!alive) co_await launchBackend(name, request);
  co_return co_await connectWithRetry(socketPathById(id));
}

void MuxManager::writeConfigFile(const std::filesystem::path& path, const std::string& text) {
  // Created private and exclusively, never through a link: nobody can read it, or swap
  // it, between its creation and the daemon reading it. A leftover of an earlier launch
  // (or of a launch running right now, whose daemon reads either copy) is replaced.
  for (int attempt = 0;; ++attempt) {
    try {
      writeNewPrivateFile(path, text);
      return;
    } catch (const fs::filesystem_error& e) {
      std::error_code ignored;
      // Attempts 0, 1 and 2 may each remove a file that is in the way and try again; if the file
      // exists once more on attempt 3, the error is thrown.
      if (e.code().value() == EEXIST && attempt < 3 && fs::remove(path, ignored)) continue;
      throw fileError("cannot create the session configuration file", path, e.code().value());
    }
  }
}

// Writes the metadata and the configuration, spawns the daemon and returns once it is alive. The
// files must come first, because the daemon gets nothing but the configuration path on its command
// line and finds the other paths in it.
asio::awaitable<void> MuxManager::launchBackend(const std::string& name, const MuxSessionRequest& request) {
  const std::string id = storageId(name);
  const auto initiatorId = effectiveInitiatorId();
  const auto publicKey = effectiveInitiatorPublicKey();
  const std::string startedAt = formatIsoUtc(currentTime());
  const bool haveInitiatorId = initiatorId && !initiatorId->empty();

  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["sessionName"] = name;
  meta["storageId"] = id;
  if (haveInitiatorId) meta["initiatorId"] = *initiatorId;
  if (!request.group.empty()) meta["group"] = request.group;
  meta["startedAt"] = startedAt;
  meta["lastActivityAt"] = startedAt;
  meta["attachedClients"] = 0;
  // Written before the spawn, so a listing that sees the daemon alive can already show its name,
  // group and initiator.
  writeFileAtomically(metaPathById(id), asBytes(meta.dump()), 0600);

  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  config["sessionName"] = name;
  config["storageId"] = id;
  if (haveInitiatorId) config["initiatorId"] = *initiatorId;
  if (!request.group.empty()) config["group"] = request.group;
  config["socketPath"] = socketPathById(id).string();
  config["pidPath"] = pidPathById(id).string();
  config["buildPath"] = buildPathById(id).string();
  config["metaPath"] = metaPathById(id).string();
  if (publicKey) config["initiatorPublicKey"] = base64Encode(*publicKey);
  config["shell"] = request.shell;
  config["shellArgs"] = nlohmann::ordered_json::array();
  // A missing working directory is written as an explicit null, so the key is present either way.
  config["workingDirectory"] =
      request.workingDirectory ? nlohmann::ordered_json(*request.workingDirectory) : nlohmann::ordered_json();
  nlohmann::ordered_json environment = nlohmann::ordered_json::object();
  for (const auto& [key, value] : request.environment) environment[key] = value;
  config["environment"] = std::move(environment);
  config["rows"] = request.rows;
  config["cols"] = request.cols;
  const fs::path configFile = configPathById(id);
  writeConfigFile(configFile, config.dump());

  std::vector<std::string> argv = command_;
  argv.push_back(configFile.string());
  const fs::path logFile = logPathById(id);
  pid_t intermediate = 0;
  try {
    intermediate = spawnDetached(argv, daemonEnvironment(logFile));
  } catch (const std::exception&) {
    std::error_code ignored;
    // No daemon was started that could read the configuration, and the file holds the shell's
    // whole environment, so it is removed before the error goes on.
    fs::remove(configFile, ignored);
    throw;
  }

  auto& libc = LibC::instance();
  // A steady clock is used so that a change of the system time neither shortens nor extends the
  // wait.
  const auto deadline = SteadyClock::now() + kStartTimeout;
  asio::steady_timer timer(executor_);
  bool alive = false;
  // Two things are awaited, in either order: the intermediate child must be reaped, or it would
  // stay behind as a zombie, and the daemon must be alive.
  for (;;) {
    if (intermediate > 0) {
      int status = 0;
      // WNOHANG keeps the executor's thread from blocking. A result of 0 means the child is still
      // running; a negative one means there is nothing left to reap, so that part of the wait ends
      // without counting as a failed start.
      const pid_t reaped = retryOnInterrupt([&] { return libc.waitpid(intermediate, &status, WNOHANG); });
      if (reaped == intermediate || reaped < 0) {
        // A nonzero status is the error number of posix_spawn: 2, for example, is reported as "No
        // such file or directory" at once instead of after the full timeout.
        const bool spawnFailed = reaped == intermediate && WIFEXITED(status) && WEXITSTATUS(status) != 0;
        intermediate = 0;
        if (spawnFailed) {
          std::error_code ignored;
          fs::remove(configFile, ignored);
          throw MuxStateException("could not start mux backend " + command_.front() + ": " +
                                  std::system_category().message(WEXITSTATUS(status)));
        }
      }
    }
    if (!alive) alive = isRawIdAliveSync(id);
    if (alive && intermediate == 0) co_return;
    // Tested after the checks, so even a late wake-up looks once more at the daemon before giving
    // up.
    if (SteadyClock::now() >= deadline) break;
    timer.expires_after(kStartPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (alive) co_return;  // the intermediate is still on its way out; nothing waits on it
  throw MuxStateException("mux backend for \"" + name + "\" did not start (see " + logFile.string() + ")");
}

// Retries because the socket file appears when the daemon binds it, and a connection is refused
// until the daemon also listens.
asio::awaitable<MuxManager::Socket> MuxManager::connectWithRetry(std::filesystem::path socketPath) {
  checkSocketPath(socketPath);
  const asio::local::stream_protocol::endpoint endpoint(socketPath.string());
  const auto deadline = SteadyClock::now() + kStartTimeout;
  std::string lastError = "timed out";
  asio::steady_timer timer(executor_);
  while (SteadyClock::now() < deadline) {
    // Each attempt gets a new socket, since the state of a socket after a failed connect is not
    // specified by POSIX.
    Socket socket(executor_);
    auto [error] = co_await socket.async_connect(endpoint, kAwaitTuple);
    if (!error) co_return socket;
    lastError = error.message();
    timer.expires_after(kStartPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  throw MuxStateException("could not connect to mux socket " + socketPath.string() + ": " + lastError);
}

// Returns whether the session can be taken to have accepted the request; false tells kill() to
// send a signal instead. A failure to connect or write also gives false.
asio::awaitable<bool> MuxManager::sendKillFrame(std::filesystem::path socketPath) {
  using namespace asio::experimental::awaitable_operators;
  try {
    Socket socket = co_await connectWithRetry(std::move(socketPath));
    const Bytes frame = MuxFrame::encode(MuxFrame::kKill, ByteView());
    co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
    // A session that requires authentication greets every connection with its
    // challenge and refuses the frame: then the caller signals at once. An accepted
    // frame is answered by output or the exit, or the connection just ends.
    std::uint8_t type = 0;
    asio::steady_timer deadline(socket.get_executor(), kKillTimeout);
    // Whichever operation finishes first cancels the other, so a session that stays silent holds
    // this up for kKillTimeout at most.
    auto answer = co_await (socket.async_read_some(asio::buffer(&type, 1), kAwaitTuple) ||
                            deadline.async_wait(kAwaitTuple));
    // Index 0 means the read finished first. A timeout, a closed connection or any byte other than
    // the challenge counts as accepted, and kill() then checks whether the session really ends.
    if (answer.index() == 0) {
      auto [error, count] = std::get<0>(answer);
      if (!error && count == 1 && type == MuxFrame::kAuthChallenge) co_return false;
    }
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

// Asks the session to end, by frame or by SIGTERM, waits for it, and uses SIGKILL when the time is
// up. An exception on the way skips the last line, so the pin of a session that may still run is
// kept.
asio::awaitable<void> MuxManager::kill(std::string name, MuxKillMode mode) {
  auto& libc = LibC::instance();
  const std::string id = storageId(name);
  const fs::path pidFile = pidPathById(id);
  if (isRawIdAliveSync(id)) {
    bool asked = false;
    if (mode == MuxKillMode::killFrame) asked = co_await sendKillFrame(socketPathById(id));
    if (!asked) {
      // An unreadable pid file fails the kill; one that is gone belongs to a session that
      // just ended. The pid is signalled only while its lock is held.
      if (const auto text = readFileIfExists(pidFile)) {
        const auto pid = parsePid(*text);
        if (pid && probePidLock(pidFile) == PidLock::held) libc.kill(*pid, SIGTERM);
      }
    }
    const auto askedAt = SteadyClock::now();
    asio::steady_timer timer(executor_);
    for (;;) {
      timer.expires_after(kKillPollInterval);
      co_await timer.async_wait(asio::use_awaitable);
      if (SteadyClock::now() - askedAt >= kKillTimeout) {
        // The pid is read and its lock probed again, because the daemon may have ended since the
        // first request. SIGKILL gives it no chance to remove its own files, so the cleanup
        // follows here.
        if (auto pid = lockedPid(pidFile)) libc.kill(*pid, SIGKILL);
        cleanupStaleById(id);
        break;
      }
      // When the daemon has released its lock, this check removes the files it left, so this way
      // out of the loop needs no cleanup of its own.
      if (!isRawIdAliveSync(id)) break;
    }
  } else {
    cleanupStaleById(id);
  }
  if (options_.store) options_.store->removeEndedSessionSync(options_.scope, name);
}

}  // namespace trel
