// The per-user configuration directory (~/.trel, or $TREL_HOME): the names of its
// files, its creation with private permissions and a sample configuration, loading
// and saving the ssh_config and known_hosts files, saved passwords, host resolution,
// the host key check under the StrictHostKeyChecking policy, identity keys, and the
// initiator key and pinned-session store of persistent sessions.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/iso_time.h"
#include "config/credential_store.h"
#include "config/known_hosts.h"
#include "config/ssh_config.h"
#include "keys/keys.h"
#include "keys/public_key.h"
#include "terminal/mux_identity.h"

namespace trel {

/// The settings `TrelDirectory::upsertHostConfigSync` writes besides the two keep-alive values.
struct HostConfigFields {
  std::optional<std::string> hostName{};                    ///< HostName; none or empty removes it.
  std::optional<std::vector<std::string>> identityFiles{};  ///< Replaces the identity list when given.
  std::optional<int> port{};                                ///< Port; none or below 1 removes it.
  std::optional<StrictHostKeyCheckingPolicy> strictHostKeyChecking{};  ///< Left alone when none.
  std::optional<std::string> user{};                                   ///< User; none or empty removes it.
};

/// Options of `TrelDirectory::ensureInitialized`.
struct EnsureInitializedOptions {
  /// Write the sample configuration when `config` does not exist.
  bool createSampleConfig = false;
};

/// Asks the user whether to trust the key of a host that known_hosts does not list yet
/// (policy "ask"); gives true to trust it. Called with host, port and key.
using HostKeyConfirmation =
    std::function<asio::awaitable<bool>(std::string host, int port, SSHPublicKeyPtr key)>;

/// The per-user configuration directory and every file in it. Operations read the
/// files anew on every call; nothing is cached, so the last writer wins.
class TrelDirectory {
 public:
  /// Receives one diagnostic line (never a secret).
  using Logger = std::function<void(std::string_view line)>;

  /// The sample configuration, exactly as written on first use.
  static constexpr std::string_view kSampleConfig =
      "# TREL Client Configuration File\n"
      "# Modeled after OpenSSH ssh_config(5)\n"
      "\n"
      "Host *\n"
      "    ServerAliveInterval 60\n"
      "    ServerAliveCountMax 3\n"
      "    StrictHostKeyChecking accept-new\n"
      "    IdentityFile ~/.trel/id_ed25519\n"
      "    IdentityFile ~/.trel/id_rsa\n"
      "\n";

  /// How messages name the configuration file, wherever TREL_HOME puts the directory.
  static constexpr std::string_view kConfigDisplayPath = "~/.trel/config";
  /// How messages name the known-hosts file, wherever TREL_HOME puts the directory.
  static constexpr std::string_view kKnownHostsDisplayPath = "~/.trel/known_hosts";
  /// Start of the comment of known_hosts lines added on first connection.
  static constexpr std::string_view kAddedHostCommentPrefix = "Added by TREL on ";

  /// The directory at `path`. Passwords are saved to `credentialStore`; without one,
  /// saving a password fails and only credentials.json is read. `logger` receives
  /// diagnostics (failed chmod, unreachable credential store); by default they go to
  /// standard error.
  explicit TrelDirectory(std::filesystem::path path,
                         std::shared_ptr<CredentialStore> credentialStore = nullptr, Logger logger = nullptr);

  /// The directory at the default path (TREL_HOME, else the home directory's ".trel").
  static TrelDirectory atDefaultPath(std::shared_ptr<CredentialStore> credentialStore = nullptr,
                                     Logger logger = nullptr);

  /// The directory.
  const std::filesystem::path& path() const { return path_; }
  /// The directory (same as `path`).
  const std::filesystem::path& directory() const { return path_; }
  /// "config": the ssh_config file.
  std::filesystem::path configFile() const { return path_ / "config"; }
  /// "known_hosts".
  std::filesystem::path knownHostsFile() const { return path_ / "known_hosts"; }
  /// "credentials.json": passwords saved by earlier versions (read, never added to).
  std::filesystem::path credentialsFile() const { return path_ / "credentials.json"; }
  /// "mux_sessions.json": the pinned-session store.
  std::filesystem::path muxSessionsFile() const { return path_ / "mux_sessions.json"; }
  /// "mux_initiator_ed25519": the initiator private key.
  std::filesystem::path muxInitiatorPrivateKey() const { return path_ / "mux_initiator_ed25519"; }
  /// "mux_initiator_ed25519.pub": the initiator public key.
  std::filesystem::path muxInitiatorPublicKey() const { return path_ / "mux_initiator_ed25519.pub"; }
  /// The identity private key file `name`.
  std::filesystem::path identityPrivateKeyFile(std::string_view name) const { return path_ / name; }
  /// The identity public key file `name` + ".pub".
  std::filesystem::path identityPublicKeyFile(std::string_view name) const {
    return path_ / (std::string(name) + ".pub");
  }

  /// Creates the directory (mode 0700, missing parents too) when it does not exist; an
  /// existing directory keeps its mode. With `createSampleConfig`, then writes the sample
  /// configuration (mode 0600) when `config` does not exist; an existing file is never
  /// replaced. File-system errors propagate; a failure to set a mode is logged.
  asio::awaitable<void> ensureInitialized(EnsureInitializedOptions options = {}) const;
  /// Synchronous form of `ensureInitialized` without the sample configuration.
  void ensureInitializedSync() const;

  /// The configuration file, read anew (missing: no sections). Read errors propagate.
  asio::awaitable<SSHConfigFile> loadConfig() const;
  /// Synchronous form of `loadConfig`.
  SSHConfigFile loadConfigSync() const;

  /// The known-hosts file, read anew (missing: no entries). Read errors propagate.
  asio::awaitable<KnownHostsFile> loadKnownHosts() const;
  /// Synchronous form of `loadKnownHosts`.
  KnownHostsFile loadKnownHostsSync() const;

  /// Every alias with a saved password, from the credential store and credentials.json;
  /// the credential store wins where both have one. A store that cannot be reached is
  /// logged and contributes nothing.
  asio::awaitable<std::map<std::string, std::string>> loadCredentials() const;
  /// Synchronous form of `loadCredentials`.
  std::map<std::string, std::string> loadCredentialsSync() const;

  /// The credential store's password for `alias`, else the one in credentials.json, else none.
  std::optional<std::string> getCredentialSync(std::string_view alias) const;

  /// Saves (or replaces) the password of `alias` in the credential store; credentials.json
  /// is not written. Fails with CredentialStoreException (CredentialStoreUnavailableException
  /// when no store is running); the password then is not saved anywhere.
  void saveCredentialSync(std::string_view alias, std::string_view password) const;

  /// Removes the password of `alias` from the credential store and from credentials.json
  /// (rewriting that file, mode 0600, only when it holds the alias). A store that is not
  /// running is logged and skipped; other store failures propagate after the file is done.
  void deleteCredentialSync(std::string_view alias) const;

  /// The settings of `alias` from the configuration file, with "%d" the directory.
  ResolvedHostConfig resolveHost(std::string_view alias, const ResolveOverrides& overrides = {}) const;

  /// Creates or updates the Host section of `alias` and saves the file.
  void upsertHostConfigSync(std::string_view alias, int serverAliveCountMax, int serverAliveInterval,
                            const HostConfigFields& fields = {}) const;

  /// Removes `alias` from the configuration file; true when it was found and the file saved.
  /// The file is not rewritten when the alias is not there.
  bool removeHostConfigSync(std::string_view alias) const;

  /// Writes `config` to the configuration file atomically with mode 0600.
  void saveConfigSync(const SSHConfigFile& config) const;

  /// Checks a server's host key against known_hosts (read anew). A changed or revoked key
  /// is reported as such under every policy. A key not listed yet stays `notFound` under
  /// "yes"; under "ask" it stays `notFound` unless `confirm` is given and answers true;
  /// under "accept-new", "no" and "off" (and after a confirmation) it is added with the
  /// comment "Added by TREL on <local time>" and saved, and the result is `matched` with
  /// "Permanently added '<host>:<port>' (<key type>) to the list of known hosts.".
  /// Errors of reading or saving known_hosts propagate. The directory object must outlive
  /// the awaitable.
  asio::awaitable<KnownHostVerificationResult> verifyServerHostKey(
      std::string host, int port, SSHPublicKeyPtr key, StrictHostKeyCheckingPolicy policy,
      HostKeyConfirmation confirm = nullptr) const;

  /// The identity key files directly in the directory ("id_*" without ".pub" and ".old"),
  /// in listing order; empty when the directory does not exist.
  std::vector<std::filesystem::path> listIdentityFiles() const;

  /// Creates the directory if needed, generates a new Ed25519 key pair with `comment` and
  /// saves it atomically to id_ed25519 (0600) and id_ed25519.pub (0644). An existing pair
  /// is first kept as id_ed25519.old (0600) and id_ed25519.pub.old (0644), replacing an
  /// older .old pair; an existing key file that cannot be read fails the generation
  /// before anything is written.
  asio::awaitable<Ed25519KeyPair> generateDefaultIdentity(std::string comment) const;
  /// Synchronous form of `generateDefaultIdentity`.
  Ed25519KeyPair generateDefaultIdentitySync(std::string_view comment) const;

  /// The pinned-session store over mux_sessions.json (the directory is created first).
  MuxSessionStore openMuxSessionStore() const;

  /// This device's initiator, loaded from or created in mux_initiator_ed25519 and its
  /// ".pub" companion (the directory is created first). Failures propagate.
  MuxInitiator loadOrCreateMuxInitiatorSync() const;

 private:
  void log(const std::string& line) const;
  MuxLogFunction muxLog() const;
  void writeSampleConfigIfMissing() const;
  void keepPreviousIdentitySync(std::string_view name) const;
  std::map<std::string, std::string> readCredentialsFile() const;

  std::filesystem::path path_;
  std::shared_ptr<CredentialStore> credentialStore_;
  Logger logger_;
};

namespace detail {

/// The default directory: TREL_HOME when set and not empty (taken as it is); else the
/// home directory (HOME, else USERPROFILE, else ".") joined with ".trel", where a macOS
/// sandbox container home "/Users/<name>/Library/Containers/..." is cut to "/Users/<name>".
std::filesystem::path resolveDefaultTrelPath();

/// The passwords of a credentials.json text, one per member: a member whose value is a
/// text is that password; an object with a "password" member gives that member's value;
/// any other value (number, boolean, null, list, object without "password") gives its
/// text form, compact JSON. A text that is not a JSON object gives nothing.
std::map<std::string, std::string> parseCredentialsJson(std::string_view text);

/// Local time in ISO 8601 without a zone: "YYYY-MM-DDTHH:MM:SS.mmm", with six fraction
/// digits when the microseconds are not a whole number of milliseconds.
std::string formatLocalIsoTime(TimePoint time);

}  // namespace detail
}  // namespace trel
