// This device's identity for session handshakes (the initiator key), the ids
// derived from it, and the store of pinned session keys ("mux_sessions.json").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/exception.h"
#include "base/iso_time.h"
#include "keys/keys.h"

namespace trel {

/// Receives one log line (for failures that do not stop an operation).
using MuxLogFunction = std::function<void(const std::string& line)>;

/// An operation that cannot proceed in the current state (a wrong kind of
/// initiator key, no free session name).
TREL_DECLARE_EXCEPTION(MuxStateException, TrelException);

/// This device's Ed25519 identity. Copies share the key pair.
class MuxInitiator {
 public:
  /// Comment of a newly generated initiator key.
  static constexpr std::string_view kKeyComment = "trel-mux-initiator";
  /// Alphabet of generated session names.
  static constexpr std::string_view kSessionIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

  /// The initiator of a key pair.
  explicit MuxInitiator(Ed25519KeyPair keyPair);

  /// Loads the initiator key from `privateFile`, or creates it there (mode 0600,
  /// with the public key line in `publicFile`, mode 0644) when the file does not
  /// exist. Creation is exclusive: when another process creates the key at the
  /// same moment, both end up with the key that was written first. A key of
  /// another kind fails with MuxStateException "Initiator key <path> is <algorithm>,
  /// expected ssh-ed25519"; load failures propagate. Directories created get mode 0700;
  /// a failure to set it goes to `log` (standard error without one).
  static MuxInitiator loadOrCreateSync(const std::filesystem::path& privateFile,
                                       const std::filesystem::path& publicFile,
                                       const MuxLogFunction& log = {});

  /// A fresh initiator whose key comment is "trel-mux-initiator".
  static MuxInitiator generate();

  /// The key pair.
  const Ed25519KeyPair& keyPair() const { return *keyPair_; }

  /// The first 16 lower-case hexadecimal characters of SHA-256 over the public key.
  const std::string& initiatorId() const { return initiatorId_; }

  /// The public key in standard Base64 with padding (44 characters).
  std::string publicKeyBase64() const;

  /// "s_" followed by the first 16 lower-case hexadecimal characters of SHA-256 over
  /// initiator id, U+0000 and session name (UTF-8). Always 18 characters.
  static std::string scopedStorageId(std::string_view initiatorId, std::string_view sessionName);

  /// A new 6-character session name from the alphabet above that is not in `taken`;
  /// after 64 taken candidates fails with MuxStateException "failed to generate unique
  /// 6-char session ID".
  static std::string generateSessionId(const std::set<std::string, std::less<>>& taken);

  /// As above with the random bytes drawn from `randomByte` (for tests).
  static std::string generateSessionId(const std::set<std::string, std::less<>>& taken,
                                       const std::function<std::uint8_t()>& randomByte);

 private:
  std::shared_ptr<const Ed25519KeyPair> keyPair_;
  std::string initiatorId_;
};

/// A session key recorded when this device started the session.
struct MuxPinnedSession {
  /// A record; `createdAt` defaults to now.
  MuxPinnedSession(Bytes sessionKey, std::string initiatorId, std::string storageId,
                   std::optional<TimePoint> createdAt = std::nullopt);

  /// The session's 32-byte Ed25519 public key.
  Bytes sessionKey;
  /// The initiator id that started the session.
  std::string initiatorId;
  /// The session's storage id.
  std::string storageId;
  /// When the pin was made.
  TimePoint createdAt;

  /// The session key in standard Base64.
  std::string sessionPublicKeyBase64() const;

  /// {"sessionKey", "initiatorId", "storageId", "createdAt"} in this order.
  nlohmann::ordered_json toJson() const;

  /// The record of a JSON value, or nothing when it is not an object with the three texts
  /// or the key is not the Base64 of 32 bytes. An absent or unparsable "createdAt" is now.
  static std::optional<MuxPinnedSession> fromJson(const nlohmann::ordered_json& value);
};

/// The pinned-session store file. Nothing is cached: every operation reads the
/// file again; every change rewrites it whole, atomically, with mode 0600.
class MuxSessionStore {
 public:
  /// The pin scope of sessions of the local session manager.
  static constexpr std::string_view kLocalScope = "local";

  /// A store over `file` (which need not exist). Notices that do not stop a write (setting
  /// a directory's mode, a copy kept of an undecodable file) go to `log`, or to standard
  /// error without one.
  explicit MuxSessionStore(std::filesystem::path file, MuxLogFunction log = {})
      : file_(std::move(file)), log_(std::move(log)) {}

  /// The store file.
  const std::filesystem::path& file() const { return file_; }

  /// The pin of a session, or nothing (also for a missing, corrupt or invalid entry).
  std::optional<MuxPinnedSession> getSync(std::string_view scope, std::string_view sessionName) const;

  /// Adds or replaces the pin of a session. A file that does not decode is first kept as
  /// "<file>.bak" (or the first free "<file>.bak.<n>") and the copy is logged. A file that
  /// exists but cannot be read is not replaced: the error propagates, as do write failures.
  void putSync(std::string_view scope, std::string_view sessionName, const MuxPinnedSession& session);

  /// Removes the pin of a session; rewrites the file only when an entry was removed. A file
  /// that exists but cannot be read throws std::filesystem::filesystem_error.
  void removeSync(std::string_view scope, std::string_view sessionName);

  /// Removes the pin of a session that has been ended, without failing: when the file
  /// cannot be read or rewritten it is left as it is, and a warning naming the session
  /// and the reason goes to the log.
  void removeEndedSessionSync(std::string_view scope, std::string_view sessionName) noexcept;

 private:
  static std::string entryKey(std::string_view scope, std::string_view sessionName);
  /// The pins; empty for a missing, unreadable or undecodable file.
  nlohmann::ordered_json readAllSync() const;
  void writeAllSync(const nlohmann::ordered_json& sessions) const;
  void log(const std::string& line) const;

  std::filesystem::path file_;
  MuxLogFunction log_;
};

/// Creates `directory` and its missing parents, each new one with mode 0700 (set with
/// chmod(2) as well, whatever the umask). A failure to set the mode is passed to `log`, or
/// written to standard error without one; a failure to create a directory throws
/// std::filesystem::filesystem_error.
void createPrivateDirectories(const std::filesystem::path& directory, const MuxLogFunction& log = {});

}  // namespace trel
