/*
 * Manages the client's Ed25519 identity and the pinned public keys of sessions, both kept in
 * files. A key pair is loaded, or generated and published without replacing one that exists, and
 * its hash gives the initiator id that scoped storage ids are built from. Pins live in one JSON
 * document: a change reads the whole file, edits one entry and writes everything back. Lookups
 * treat an unreadable store as empty, while changes let read errors through. Key and store writes
 * first create missing parent directories with mode 0700.
 */
#include "terminal/mux_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "base/atomic_file.h"
#include "base/text.h"
#include "crypto/base64.h"
#include "crypto/digest.h"
#include "crypto/random.h"

namespace trel {

namespace {

namespace fs = std::filesystem;

// Keeps 16 hex digits, the first 8 bytes of the SHA-256 digest. Initiator ids and storage ids both
// come from here, so a change would alter every derived id and orphan what is stored under the old
// ones.
std::string hexPrefix16(ByteView data) {
  return toHex(sha256(data)).substr(0, 16);
}

[[noreturn]] void throwSystemError(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Publishes `text` as `path` only when `path` does not exist yet, so that the file
// appears complete or not at all. Returns false when another writer got there first.
bool createFileExclusively(const fs::path& path, std::string_view text) {
  // The process id and four random bytes keep concurrent writers from sharing a temporary name.
  // The file sits beside the target because a hard link cannot cross file systems.
  const fs::path temporary =
      path.string() + ".tmp." + std::to_string(::getpid()) + "." + toHex(secureRandomBytes(4));
  writeNewPrivateFile(temporary, text);
  // link() fails with EEXIST when the target exists, whereas rename() would silently replace
  // another writer's key.
  if (::link(temporary.c_str(), path.c_str()) == 0) {
    ::unlink(temporary.c_str());
    return true;
  }
  // Saved before unlink(), which may overwrite errno.
  const int error = errno;
  ::unlink(temporary.c_str());
  if (error == EEXIST) return false;
  // File systems without hard links: create the file itself exclusively.
  try {
    writeNewPrivateFile(path, text);
    return true;
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::file_exists) return false;
    throw;
  }
}

// RSA keys are reported by a signature algorithm name instead of the public key's own type; the
// result is used only in the error text of loadOrCreateSync.
std::string keyAlgorithmName(const SSHKeyPair& pair) {
  if (dynamic_cast<const RsaKeyPair*>(&pair) != nullptr) return "rsa-sha2-256";
  return pair.publicKey()->type();
}

}  // namespace

// Works from the top down by recursion, which stops at an existing directory or an empty path.
// With only "a" present, "a/b/c" creates "a/b" and then "a/b/c". Directories that already exist
// keep their mode.
void createPrivateDirectories(const fs::path& directory, const MuxLogFunction& log) {
  if (directory.empty()) return;
  std::error_code ec;
  if (fs::is_directory(directory, ec)) return;
  // The root is its own parent, so it is turned into an empty path to end the recursion.
  createPrivateDirectories(directory.parent_path() == directory ? fs::path() : directory.parent_path(), log);
  if (::mkdir(directory.c_str(), 0700) != 0) {
    const int error = errno;
    // Another process may have created the directory since the check above; that counts as
    // success, but a plain file of that name does not.
    if (error == EEXIST && fs::is_directory(directory, ec)) return;
    throwSystemError("cannot create directory", directory, error);
  }
  // mkdir() applies the umask to its mode, so chmod() sets 0700 exactly. A failure here is only
  // logged, and the directory is still used.
  if (::chmod(directory.c_str(), 0700) != 0) {
    const std::string line = "cannot set mode 0700 on " + directory.string() + ": " + std::strerror(errno);
    if (log) {
      log(line);
    } else {
      std::clog << "trel: " << line << '\n';
    }
  }
}

// The id is computed from keyPair_, not from the moved-from parameter, so keyPair_ must stay
// declared before initiatorId_ in the class.
MuxInitiator::MuxInitiator(Ed25519KeyPair keyPair)
    : keyPair_(std::make_shared<const Ed25519KeyPair>(std::move(keyPair))),
      initiatorId_(hexPrefix16(keyPair_->publicKeyBytes())) {}

// Returns the existing key or creates one. The public file is written only by the caller whose
// private key was published; loading an existing key leaves it untouched. Throws MuxStateException
// when the stored key is not Ed25519.
MuxInitiator MuxInitiator::loadOrCreateSync(const fs::path& privateFile, const fs::path& publicFile,
                                            const MuxLogFunction& log) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink counts as present and goes to the
  // load below instead of triggering key creation.
  if (!fs::exists(fs::symlink_status(privateFile, ec))) {
    MuxInitiator created = generate();
    if (privateFile.has_parent_path()) createPrivateDirectories(privateFile.parent_path(), log);
    if (createFileExclusively(privateFile, created.keyPair().toOpenSSHPrivateKey())) {
      if (publicFile.has_parent_path()) createPrivateDirectories(publicFile.parent_path(), log);
      writeFileAtomically(publicFile, asBytes(created.keyPair().toOpenSSHPublicKey()), 0644);
      return created;
    }
    // Another process created the key meanwhile: use that one.
  }
  std::unique_ptr<SSHKeyPair> loaded = SSHKeyPair::fromFileSync(privateFile);
  if (auto* ed25519 = dynamic_cast<Ed25519KeyPair*>(loaded.get())) return MuxInitiator(*ed25519);
  throw MuxStateException("Initiator key " + privateFile.string() + " is " + keyAlgorithmName(*loaded) +
                          ", expected ssh-ed25519");
}

MuxInitiator MuxInitiator::generate() {
  return MuxInitiator(Ed25519KeyPair::generate(std::string(kKeyComment)));
}

std::string MuxInitiator::publicKeyBase64() const {
  return base64Encode(keyPair_->publicKeyBytes());
}

std::string MuxInitiator::scopedStorageId(std::string_view initiatorId, std::string_view sessionName) {
  std::string material(initiatorId);
  // The zero byte marks where the id ends: without it "ab" with "c" and "a" with "bc" would hash
  // the same.
  material.push_back('\0');
  material.append(sessionName);
  return "s_" + hexPrefix16(asBytes(material));
}

std::string MuxInitiator::generateSessionId(const std::set<std::string, std::less<>>& taken) {
  return generateSessionId(taken, [] {
    std::uint8_t byte = 0;
    secureRandomFill(std::span<std::uint8_t>(&byte, 1));
    return byte;
  });
}

// Draws up to 64 candidates of six characters and throws MuxStateException if all are taken. The
// byte source is a parameter, so the draw can be made deterministic; one that only gives values of
// 252 or more would loop forever.
std::string MuxInitiator::generateSessionId(const std::set<std::string, std::less<>>& taken,
                                            const std::function<std::uint8_t()>& randomByte) {
  constexpr int kAttempts = 64;
  constexpr std::size_t kLength = 6;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string candidate;
    for (std::size_t i = 0; i < kLength; ++i) {
      std::uint8_t b = randomByte();
      while (b >= 252) b = randomByte();  // 252 = 7 * 36: keeps the draw uniform
      // Byte 251 gives index 35, the last one. Accepting 252 to 255 would favour indices 0 to 3,
      // so the bound above must change along with the alphabet's size.
      candidate.push_back(kSessionIdAlphabet[b % kSessionIdAlphabet.size()]);
    }
    if (!taken.contains(candidate)) return candidate;
  }
  throw MuxStateException("failed to generate unique 6-char session ID");
}

MuxPinnedSession::MuxPinnedSession(Bytes sessionKey, std::string initiatorId, std::string storageId,
                                   std::optional<TimePoint> createdAt)
    : sessionKey(std::move(sessionKey)),
      initiatorId(std::move(initiatorId)),
      storageId(std::move(storageId)),
      createdAt(createdAt.value_or(currentTime())) {}

std::string MuxPinnedSession::sessionPublicKeyBase64() const {
  return base64Encode(sessionKey);
}

nlohmann::ordered_json MuxPinnedSession::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["sessionKey"] = sessionPublicKeyBase64();
  json["initiatorId"] = initiatorId;
  json["storageId"] = storageId;
  json["createdAt"] = formatIsoUtc(createdAt);
  return json;
}

// Gives nothing, without throwing, when a required field is missing or not a string, or when the
// key is not valid base64 for exactly 32 bytes. The creation time is optional: if it is absent or
// not a string, the constructor takes the current time.
std::optional<MuxPinnedSession> MuxPinnedSession::fromJson(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto key = value.find("sessionKey");
  const auto initiator = value.find("initiatorId");
  const auto storage = value.find("storageId");
  if (key == value.end() || initiator == value.end() || storage == value.end() || !key->is_string() ||
      !initiator->is_string() || !storage->is_string()) {
    return std::nullopt;
  }
  Bytes sessionKey;
  try {
    sessionKey = base64Decode(key->get_ref<const std::string&>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (sessionKey.size() != 32) return std::nullopt;
  std::optional<TimePoint> createdAt;
  const auto created = value.find("createdAt");
  if (created != value.end() && created->is_string()) {
    createdAt = parseIsoTime(created->get_ref<const std::string&>());
  }
  return MuxPinnedSession(std::move(sessionKey), initiator->get<std::string>(), storage->get<std::string>(),
                          createdAt);
}

std::string MuxSessionStore::entryKey(std::string_view scope, std::string_view sessionName) {
  std::string key(scope);
  key += "::";
  key += sessionName;
  return key;
}

namespace {

// What the store file holds: the pins, and whether it holds anything else that a rewrite
// would lose (text that does not decode, or a shape the store does not write).
struct StoredPins {
  nlohmann::ordered_json sessions = nlohmann::ordered_json::object();
  bool complete = true;
};

// Empty text, null, an empty array and an object whose "sessions" is absent or null all count as a
// complete store without pins. Something like {"sessions": [1]} also yields no pins but clears
// `complete`, which tells putSync to call keepUndecodableFile before rewriting.
StoredPins decodeStore(std::string_view text) {
  StoredPins stored;
  const std::string trimmed(trimAsciiSpace(text));
  if (trimmed.empty()) return stored;
  // With exceptions off, a syntax error comes back as a discarded value, tested next.
  auto json = nlohmann::ordered_json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    stored.complete = false;
  } else if (json.is_object()) {
    const auto sessions = json.find("sessions");
    if (sessions != json.end() && sessions->is_object()) {
      stored.sessions = std::move(*sessions);
    } else if (sessions != json.end() && !sessions->is_null()) {
      stored.complete = false;
    }
  } else if (!json.is_null() && !(json.is_array() && json.empty())) {
    stored.complete = false;
  }
  return stored;
}

}  // namespace

// An absent entry, a malformed one and a store that cannot be read all give the same empty result.
std::optional<MuxPinnedSession> MuxSessionStore::getSync(std::string_view scope,
                                                         std::string_view sessionName) const {
  const nlohmann::ordered_json sessions = readAllSync();
  const auto entry = sessions.find(entryKey(scope, sessionName));
  if (entry == sessions.end()) return std::nullopt;
  return MuxPinnedSession::fromJson(*entry);
}

void MuxSessionStore::putSync(std::string_view scope, std::string_view sessionName,
                              const MuxPinnedSession& session) {
  // Reads the file directly instead of through readAllSync, which turns a read error into an empty
  // store: the rewrite would then drop every other pin.
  StoredPins stored = decodeStore(readFileIfExists(file_).value_or(std::string()));
  if (!stored.complete) keepUndecodableFile(file_, [this](std::string_view line) { log(std::string(line)); });
  stored.sessions[entryKey(scope, sessionName)] = session.toJson();
  writeAllSync(stored.sessions);
}

void MuxSessionStore::removeSync(std::string_view scope, std::string_view sessionName) {
  std::optional<std::string> text = readFileIfExists(file_);
  if (!text) return;
  StoredPins stored = decodeStore(*text);
  // Without a matching entry nothing is written, so an undecodable file also stays as it is.
  if (stored.sessions.erase(entryKey(scope, sessionName)) == 0) return;
  // An entry was found, so the file decoded: nothing else is lost by rewriting it.
  writeAllSync(stored.sessions);
}

void MuxSessionStore::removeEndedSessionSync(std::string_view scope, std::string_view sessionName) noexcept {
  try {
    removeSync(scope, sessionName);
  } catch (const std::exception& error) {
    // Building the message or calling the log function can throw too, and an exception leaving
    // this noexcept function would terminate the process.
    try {
      const std::string session(sessionName);
      log("warning: the session \"" + session +
          "\" has ended, but its pinned key could not be removed from " + file_.string() + ": " +
          error.what());
    } catch (const std::exception&) {
      // Nothing more can be said about it.
    }
  }
}

nlohmann::ordered_json MuxSessionStore::readAllSync() const {
  try {
    return decodeStore(readFileIfExists(file_).value_or(std::string())).sessions;
  } catch (const fs::filesystem_error&) {
    return nlohmann::ordered_json::object();
  }
}

void MuxSessionStore::writeAllSync(const nlohmann::ordered_json& sessions) const {
  if (file_.has_parent_path()) createPrivateDirectories(file_.parent_path(), log_);
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["version"] = 1;
  document["sessions"] = sessions;
  // The default handler throws on invalid UTF-8; this one substitutes a replacement character, so
  // such a name cannot make the dump fail.
  const std::string text = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  writeFileAtomically(file_, asBytes(text), 0600);
}

void MuxSessionStore::log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    std::clog << "trel: " << line << '\n';
  }
}

}  // namespace trel
