// The known-hosts file in the OpenSSH line format: plain and hashed host fields,
// markers, lookup and verification of a server's host key, adding a host,
// hashing every plain host, and saving with a ".old" copy of the previous file.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "keys/public_key.h"

namespace trel {

/// One key line of the file.
struct KnownHostEntry {
  /// Text beginning with "@" ("@revoked", "@cert-authority", ...), or none.
  std::optional<std::string> marker;
  /// The host field as written: comma-separated patterns or a hashed host "|1|salt|hash".
  std::string hosts;
  /// Key type name, such as "ssh-ed25519".
  std::string keyType;
  /// The public key blob (SSH wire encoding).
  Bytes keyBlob;
  /// The rest of the line after the key, or none.
  std::optional<std::string> comment;
  /// True for a usable hashed host field.
  bool isHashed = false;
  /// The salt of a hashed host field.
  std::optional<Bytes> salt;
  /// The HMAC-SHA1 of a hashed host field.
  std::optional<Bytes> hash;

  /// "SHA256:" and the unpadded standard Base64 of SHA-256(keyBlob).
  std::string fingerprint() const;

  /// True when the entry names `host` on `port`. The target is the host itself on port
  /// 22, else "[host]:port". Plain fields are pattern lists (negations exclude, and a
  /// list of negations only names no host); hashed fields compare the HMAC of the target
  /// and, on other ports, of the bare host. Entries with a marker other than "@revoked"
  /// (such as "@cert-authority") never match a host.
  bool matches(std::string_view host, int port) const;

  /// The entry's line without the line break.
  std::string serialize() const;
};

/// Outcome of checking a host key.
enum class KnownHostStatus { matched, notFound, keyChanged, revoked };

/// Outcome of checking a host key, with the message shown to the user.
struct KnownHostVerificationResult {
  KnownHostStatus status = KnownHostStatus::notFound;  ///< The outcome.
  std::string message;                                 ///< Text for the user.
};

/// A parsed known_hosts file. Comment lines, blank lines and lines that cannot be read
/// as entries are kept verbatim at their place and written back by `serialize`.
class KnownHostsFile {
 public:
  /// Parses the text of a known_hosts file.
  static KnownHostsFile parse(std::string_view text);

  /// Reads a file; a missing file gives no entries. Read errors propagate.
  static KnownHostsFile fromFileSync(const std::filesystem::path& file);

#if defined(ASIO_HAS_CO_AWAIT)
  /// Asynchronous form of `fromFileSync`.
  static asio::awaitable<KnownHostsFile> fromFile(std::filesystem::path file);
#endif

  /// The entries that match `host` on `port`, in file order.
  std::vector<KnownHostEntry> lookup(std::string_view host, int port) const;

  /// Checks `key` for `host` on `port`: revoked, matched, changed or not found.
  KnownHostVerificationResult verify(std::string_view host, int port, const SSHPublicKey& key) const;

  /// Appends a plain entry for `host` (written "[host]:port" unless the port is 22).
  /// Line breaks in the comment become blanks. Throws std::invalid_argument for a host
  /// that is empty, holds white space, control characters, ",", "*" or "?", or begins
  /// with "@", "|", "#" or "!", and for a key type that is empty or holds white space.
  void addHost(std::string_view host, int port, const SSHPublicKey& key, std::optional<std::string> comment);

  /// Replaces every plain entry by one hashed entry per literal host name. Wildcard and
  /// negated patterns (and names a negation excludes) stay in a plain entry; hashed
  /// entries are kept unchanged.
  void hashAllHosts();

  /// The file's text: kept lines and entries in order, each ending in "\n".
  std::string serialize() const;

  /// Copies an existing file to the same path with ".old" appended, creates the parent
  /// directory when missing and writes `serialize()` atomically. Errors propagate.
  void saveSync(const std::filesystem::path& file) const;

#if defined(ASIO_HAS_CO_AWAIT)
  /// Asynchronous form of `saveSync`.
  asio::awaitable<void> save(std::filesystem::path file) const;
#endif

  /// The entries in file order.
  std::vector<KnownHostEntry> entries;

 private:
  /// Lines that are not entries, each with the number of entries that stand before it.
  std::vector<std::pair<std::size_t, std::string>> keptLines_;
};

}  // namespace trel
