/*
 * Turns one directory into the store for SSH configuration, known hosts, passwords, identity keys
 * and persistent-session files. Configuration, known hosts and the credentials file are read from
 * disk afresh on each call, and a change is made in memory and written back as a whole file.
 * Passwords have two sources: the credentials file, from which entries are only read or removed,
 * and the credential store, which receives new ones and wins where both know an alias. The load
 * and generate coroutines wrap their synchronous counterparts, so their file work blocks the
 * thread that awaits them.
 */
#include "directory/trel_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "crypto/random.h"
#include "directory/identity_keys.h"

namespace trel {

namespace fs = std::filesystem;

namespace {

// Mode 0600 keeps configuration, passwords and private keys to their owner; the 0644 below is for
// public keys, which others may read.
constexpr mode_t kPrivateFileMode = S_IRUSR | S_IWUSR;
constexpr mode_t kPublicFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
constexpr std::string_view kDefaultIdentityName = "id_ed25519";

/// An environment variable, or nothing when it is unset or empty.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

/// The text form of a credentials.json value: a text as it is, anything else (number,
/// boolean, null, list, object) as its compact JSON.
std::string credentialText(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  // A password written as the number 1234 becomes "1234", and null becomes the text "null". The
  // replace handler keeps dump from throwing on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

/// The passwords of a credentials.json text in file order (see parseCredentialsJson).
std::vector<std::pair<std::string, std::string>> parseCredentialEntries(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  // With exceptions off, malformed text gives a discarded value, which is not an object, so it
  // ends in the same empty list as a top-level array. The ordered type keeps the file's order for
  // a later rewrite.
  const nlohmann::ordered_json document =
      nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return entries;
  for (const auto& [alias, value] : document.items()) {
    // Both {"a": "x"} and {"a": {"password": "x"}} give "x" for a. An object without a "password"
    // member is kept whole, as its JSON text.
    const nlohmann::ordered_json* password = &value;
    if (value.is_object()) {
      auto member = value.find("password");
      if (member != value.end()) password = &*member;
    }
    entries.emplace_back(alias, credentialText(*password));
  }
  return entries;
}

}  // namespace

namespace detail {

// TREL_HOME is taken as the directory itself; the other sources name a home to which ".trel" is
// added. An empty variable counts as unset, so the search goes on to the next one, ending at the
// current directory.
fs::path resolveDefaultTrelPath() {
  if (std::optional<std::string> trelHome = environmentValue("TREL_HOME")) return fs::path(*trelHome);
  std::optional<std::string> home = environmentValue("HOME");
  if (!home) home = environmentValue("USERPROFILE");
  if (!home) home = ".";
  // A sandboxed macOS process can see its container as HOME.
  // "/Users/me/Library/Containers/app/Data" is cut back to "/Users/me", so it shares one directory
  // with processes outside the sandbox. A path that does not begin with /Users/ stays as it is.
  if (home->find("/Library/Containers/") != std::string::npos) {
    static const std::regex container("^(/Users/[^/]+)/Library/Containers/");
    std::smatch match;
    if (std::regex_search(*home, match, container)) home = match[1].str();
  }
  return fs::path(*home) / ".trel";
}

// The map sorts by alias and so loses the file order, which only the rewrite in
// deleteCredentialSync needs.
std::map<std::string, std::string> parseCredentialsJson(std::string_view text) {
  std::map<std::string, std::string> passwords;
  for (auto& [alias, password] : parseCredentialEntries(text)) passwords.insert_or_assign(alias, password);
  return passwords;
}

std::string formatLocalIsoTime(TimePoint time) {
  using namespace std::chrono;
  // Rounding down rather than toward zero keeps the remainder between 0 and 999999 even for times
  // before 1970. The remainder is used as microseconds, so this relies on TimePoint having that
  // resolution.
  const sys_seconds seconds = floor<std::chrono::seconds>(time);
  const auto micros = static_cast<long long>((time - seconds).count());
  const std::time_t clock = seconds.time_since_epoch().count();
  std::tm local{};
  if (localtime_r(&clock, &local) == nullptr) throw std::runtime_error("cannot convert time to local time");
  char text[48];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld", local.tm_year + 1900,
                             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                             micros / 1000);
  // Three more digits appear only when the milliseconds are not exact: a remainder of 5000 prints
  // as ".005" and 5007 as ".005007".
  if (micros % 1000 != 0) {
    length +=
        std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%03lld", micros % 1000);
  }
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace detail

TrelDirectory::TrelDirectory(fs::path path, std::shared_ptr<CredentialStore> credentialStore, Logger logger)
    : path_(std::move(path)), credentialStore_(std::move(credentialStore)), logger_(std::move(logger)) {
  // Filling in a store and a logger here lets the other methods use both without testing for null.
  if (!credentialStore_) {
    credentialStore_ = std::make_shared<UnavailableCredentialStore>("no credential store is configured");
  }
  if (!logger_) {
    logger_ = [](std::string_view line) { std::clog << "trel: " << line << '\n'; };
  }
}

TrelDirectory TrelDirectory::atDefaultPath(std::shared_ptr<CredentialStore> credentialStore, Logger logger) {
  return TrelDirectory(detail::resolveDefaultTrelPath(), std::move(credentialStore), std::move(logger));
}

void TrelDirectory::log(const std::string& line) const {
  logger_(line);
}

MuxLogFunction TrelDirectory::muxLog() const {
  // The function captures a copy of the logger and not this object, so it may outlive the
  // directory object that made it.
  return [logger = logger_](const std::string& line) { logger(line); };
}

// ---------------------------------------------------------------------------
// Initialising

void TrelDirectory::ensureInitializedSync() const {
  std::error_code ec;
  // A failed check counts as a missing directory, so creation is tried then too.
  if (fs::is_directory(path_, ec)) return;
  // Each directory created gets mode 0700 with chmod(2); an existing one keeps its mode.
  createPrivateDirectories(path_, muxLog());
}

// As with any asio awaitable, nothing is created until the result is awaited.
asio::awaitable<void> TrelDirectory::ensureInitialized(EnsureInitializedOptions options) const {
  ensureInitializedSync();
  if (options.createSampleConfig) writeSampleConfigIfMissing();
  co_return;
}

void TrelDirectory::writeSampleConfigIfMissing() const {
  const fs::path config = configFile();
  std::error_code ec;
  // symlink_status does not follow links, so a config that is a dangling symbolic link also counts
  // as present and is left alone.
  if (fs::exists(fs::symlink_status(config, ec))) return;
  // Write the sample completely under a private name, then link it into place: link(2)
  // never replaces a file, so a config written meanwhile by someone else stays.
  const fs::path staged = path_ / (".config.sample-" + toHex(secureRandomBytes(6)));
  writeFileAtomically(staged, asBytes(kSampleConfig), kPrivateFileMode);
  const int linked = ::link(staged.c_str(), config.c_str());
  // errno is saved at once because the unlink below may overwrite it.
  const int linkError = errno;
  // EEXIST means that another writer's config came first, which is as good as success. In both
  // cases only the staged name has to go.
  if (linked == 0 || linkError == EEXIST) {
    ::unlink(staged.c_str());
    return;
  }
  // File systems without hard links: move the staged file unless a config appeared.
  if (fs::exists(fs::symlink_status(config, ec))) {
    ::unlink(staged.c_str());
    return;
  }
  // Unlike link(2), rename(2) replaces an existing target, which is why the check above comes
  // directly before it. On success the staged name is gone and needs no unlink.
  if (::rename(staged.c_str(), config.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(staged.c_str());
    throw fs::filesystem_error("cannot write sample configuration", config,
                               std::error_code(renameError, std::generic_category()));
  }
}

// ---------------------------------------------------------------------------
// Configuration and known hosts

SSHConfigFile TrelDirectory::loadConfigSync() const {
  return SSHConfigFile::fromFileSync(configFile());
}

asio::awaitable<SSHConfigFile> TrelDirectory::loadConfig() const {
  co_return loadConfigSync();
}

KnownHostsFile TrelDirectory::loadKnownHostsSync() const {
  return KnownHostsFile::fromFileSync(knownHostsFile());
}

asio::awaitable<KnownHostsFile> TrelDirectory::loadKnownHosts() const {
  co_return loadKnownHostsSync();
}

ResolvedHostConfig TrelDirectory::resolveHost(std::string_view alias,
                                              const ResolveOverrides& overrides) const {
  return loadConfigSync().resolve(alias, path_.string(), overrides);
}

void TrelDirectory::saveConfigSync(const SSHConfigFile& config) const {
  ensureInitializedSync();
  // Private from the first byte: the file is written under a temporary name with mode
  // 0600 and renamed into place, whatever mode an earlier file had.
  const std::string text = config.serialize();
  writeFileAtomically(configFile(), asBytes(text), kPrivateFileMode, AtomicFileMode::kUseGiven);
}

void TrelDirectory::upsertHostConfigSync(std::string_view alias, int serverAliveCountMax,
                                         int serverAliveInterval, const HostConfigFields& fields) const {
  // The directory must exist before the load-change-save sequence below; only the section for the
  // alias is changed, but the whole configuration is written back.
  ensureInitializedSync();
  SSHConfigFile config = loadConfigSync();
  HostSectionSettings settings;
  settings.hostName = fields.hostName;
  settings.identityFiles = fields.identityFiles;
  settings.port = fields.port;
  settings.serverAliveCountMax = serverAliveCountMax;
  settings.serverAliveInterval = serverAliveInterval;
  settings.strictHostKeyChecking = fields.strictHostKeyChecking;
  settings.user = fields.user;
  config.upsertHostSection(alias, settings);
  saveConfigSync(config);
}

bool TrelDirectory::removeHostConfigSync(std::string_view alias) const {
  SSHConfigFile config = loadConfigSync();
  // Without a matching section the file is not rewritten at all, so its formatting and
  // modification time stay.
  if (!config.removeHostSection(alias)) return false;
  saveConfigSync(config);
  return true;
}

// The arguments are taken by value because the coroutine may be suspended in the confirmation or
// the save after the caller's own objects are gone.
asio::awaitable<KnownHostVerificationResult> TrelDirectory::verifyServerHostKey(
    std::string host, int port, SSHPublicKeyPtr key, StrictHostKeyCheckingPolicy policy,
    HostKeyConfirmation confirm) const {
  if (!key) throw std::invalid_argument("verifyServerHostKey: no host key");
  KnownHostsFile knownHosts = co_await loadKnownHosts();
  KnownHostVerificationResult result = knownHosts.verify(host, port, *key);
  // The policy decides only about hosts without an entry. Any other outcome is returned as it is,
  // so even the policies "no" and "off" never replace a key that conflicts with a recorded one.
  if (result.status != KnownHostStatus::notFound) co_return result;

  switch (policy) {
    case StrictHostKeyCheckingPolicy::yes:
      co_return result;
    case StrictHostKeyCheckingPolicy::ask: {
      // With nobody to ask, the host stays unknown: the caller gets notFound and nothing is
      // written.
      if (!confirm) co_return result;
      const bool trusted = co_await confirm(host, port, key);
      if (!trusted) co_return result;
      // The question may have stood open for a while: decide on the file as it is now.
      knownHosts = loadKnownHostsSync();
      result = knownHosts.verify(host, port, *key);
      if (result.status != KnownHostStatus::notFound) co_return result;
      break;
    }
    case StrictHostKeyCheckingPolicy::acceptNew:
    // These two act exactly like acceptNew: the new key is recorded without a question.
    case StrictHostKeyCheckingPolicy::no:
    case StrictHostKeyCheckingPolicy::off:
      break;
  }

  knownHosts.addHost(host, port, *key,
                     std::string(kAddedHostCommentPrefix) + detail::formatLocalIsoTime(currentTime()));
  // The directory is created only once a key is to be recorded, so a refused key does not cause
  // it. A save that throws keeps the matched result from being returned.
  ensureInitializedSync();
  co_await knownHosts.save(knownHostsFile());
  co_return KnownHostVerificationResult{KnownHostStatus::matched,
                                        "Permanently added '" + host + ":" + std::to_string(port) + "' (" +
                                            key->type() + ") to the list of known hosts."};
}

// ---------------------------------------------------------------------------
// Credentials

std::map<std::string, std::string> TrelDirectory::readCredentialsFile() const {
  const fs::path file = credentialsFile();
  try {
    std::error_code ec;
    if (!fs::exists(file, ec)) return {};
    return detail::parseCredentialsJson(readWholeFile(file));
  } catch (const std::exception&) {
    // An unreadable file counts as an empty one, so the callers can still answer from the
    // credential store.
    return {};
  }
}

std::map<std::string, std::string> TrelDirectory::loadCredentialsSync() const {
  std::map<std::string, std::string> passwords = readCredentialsFile();
  try {
    // Store entries overwrite file entries of the same alias. If loadAll throws, the file's
    // passwords are still returned and the failure is only logged.
    for (auto& [alias, password] : credentialStore_->loadAll()) passwords.insert_or_assign(alias, password);
  } catch (const CredentialStoreException& e) {
    log(e.message());
  }
  return passwords;
}

asio::awaitable<std::map<std::string, std::string>> TrelDirectory::loadCredentials() const {
  co_return loadCredentialsSync();
}

std::optional<std::string> TrelDirectory::getCredentialSync(std::string_view alias) const {
  try {
    // The store is asked first, matching the precedence in loadCredentialsSync; the file is read
    // only when the store has no entry or fails.
    if (std::optional<std::string> password = credentialStore_->lookup(alias)) return password;
  } catch (const CredentialStoreException& e) {
    log(e.message());
  }
  std::map<std::string, std::string> passwords = readCredentialsFile();
  auto it = passwords.find(std::string(alias));
  if (it == passwords.end()) return std::nullopt;
  return std::move(it->second);
}

void TrelDirectory::saveCredentialSync(std::string_view alias, std::string_view password) const {
  ensureInitializedSync();
  // Only the store is written. An older entry for the alias in the credentials file stays there,
  // hidden by the store's, and a failure to store reaches the caller.
  credentialStore_->store(alias, password);
}

void TrelDirectory::deleteCredentialSync(std::string_view alias) const {
  const fs::path file = credentialsFile();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::string text;
    try {
      text = readWholeFile(file);
    } catch (const std::exception&) {
      // Empty text does not parse as an object, so an unreadable file is left untouched and
      // removal goes on with the store.
      text.clear();
    }
    const nlohmann::ordered_json document =
        nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (document.is_object() && document.contains(std::string(alias))) {
      nlohmann::ordered_json rewritten = nlohmann::ordered_json::object();
      // Entries are written back in flat form: removing b from {"a": {"password": "x"}, "b": "y"}
      // leaves {"a": "x"}, which reads back as the same password for a.
      for (auto& [name, password] : parseCredentialEntries(text)) {
        if (name != alias) rewritten[name] = password;
      }
      const std::string json =
          rewritten.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      writeFileAtomically(file, asBytes(json), kPrivateFileMode, AtomicFileMode::kUseGiven);
    }
  }
  try {
    // Only an unavailable store is tolerated. Other failures go to the caller, since the password
    // may still be stored.
    credentialStore_->remove(alias);
  } catch (const CredentialStoreUnavailableException& e) {
    // Nothing can be stored where no store runs; the file entry is gone already.
    log(e.message());
  }
}

// ---------------------------------------------------------------------------
// Identity keys and persistent-session files

std::vector<fs::path> TrelDirectory::listIdentityFiles() const {
  // The qualification is needed: unqualified, the name would find this member, which takes no
  // argument.
  return trel::listIdentityFiles(path_);
}

void TrelDirectory::keepPreviousIdentitySync(std::string_view name) const {
  struct Kept {
    fs::path file;
    mode_t mode;
    std::optional<std::string> bytes;
  };
  Kept pair[] = {{identityPrivateKeyFile(name), kPrivateFileMode, std::nullopt},
                 {identityPublicKeyFile(name), kPublicFileMode, std::nullopt}};
  // A file that exists but cannot be read stops the generation before anything is replaced.
  for (Kept& kept : pair) kept.bytes = readFileIfExists(kept.file);
  // With no current pair there is nothing to keep, and an existing .old pair is left as it is.
  if (!pair[0].bytes && !pair[1].bytes) return;
  for (Kept& kept : pair) {
    // The suffix goes after the whole name, and isIdentityKeyFileName rejects names ending in it,
    // so kept keys are not listed as identities.
    const fs::path old = kept.file.string() + ".old";
    if (kept.bytes) {
      writeFileAtomically(old, asBytes(*kept.bytes), kept.mode);
      // The copy may be a private key, so it is wiped before its memory is freed; a plain memset
      // there could be optimized away.
      OPENSSL_cleanse(kept.bytes->data(), kept.bytes->size());
    } else {
      // The .old pair is the previous pair: no stale half of an older one.
      std::error_code ec;
      // Removing a file that does not exist is no error, so ec reports real failures only.
      fs::remove(old, ec);
      if (ec) throw fs::filesystem_error("cannot remove file", old, ec);
    }
  }
}

Ed25519KeyPair TrelDirectory::generateDefaultIdentitySync(std::string_view comment) const {
  ensureInitializedSync();
  // The old pair must be copied before saveSync writes to the same two paths. If copying throws,
  // no new key is generated and the current pair stays in use.
  keepPreviousIdentitySync(kDefaultIdentityName);
  std::optional<std::string> keyComment;
  if (!comment.empty()) keyComment = std::string(comment);
  Ed25519KeyPair pair = Ed25519KeyPair::generate(std::move(keyComment));
  pair.saveSync(identityPrivateKeyFile(kDefaultIdentityName), identityPublicKeyFile(kDefaultIdentityName));
  return pair;
}

asio::awaitable<Ed25519KeyPair> TrelDirectory::generateDefaultIdentity(std::string comment) const {
  co_return generateDefaultIdentitySync(comment);
}

MuxSessionStore TrelDirectory::openMuxSessionStore() const {
  ensureInitializedSync();
  return MuxSessionStore(muxSessionsFile(), muxLog());
}

MuxInitiator TrelDirectory::loadOrCreateMuxInitiatorSync() const {
  // The initiator's key pair may have to be created, so its directory has to exist first.
  ensureInitializedSync();
  return MuxInitiator::loadOrCreateSync(muxInitiatorPrivateKey(), muxInitiatorPublicKey(), muxLog());
}

}  // namespace trel
