/*
 * Turns known_hosts text into entries, answers whether a presented host key fits them, and writes
 * the text back. `parse` splits the text into `entries` and `keptLines_`; each kept line records
 * how many entries precede it, and `serialize` merges the two lists again from those counts.
 * `verify` builds on `lookup`, which asks each entry's `matches`. Hashed entries carry the same
 * salt and digest twice, as text in `hosts` for writing and as bytes for comparing, so both must
 * change together. Changes made by `addHost` and `hashAllHosts` stay in memory until `saveSync` is
 * called.
 */
#include "config/known_hosts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/atomic_file.h"
#include "config/ssh_config.h"
#include "crypto/base64.h"
#include "crypto/random.h"

namespace trel {

namespace {

constexpr std::string_view kHashedPrefix = "|1|";
constexpr std::string_view kRevokedMarker = "@revoked";
// Equals the 20-byte output of SHA-1, the hash that the salt keys in `hmacSha1`.
constexpr std::size_t kSaltLength = 20;

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The returned views point into `line`, so the text behind it must outlive them. Runs of white
// space count as one separator, so no field is empty.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isWhiteSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isWhiteSpace(line[i])) ++i;
    // `i` equals `start` only when the line ended in white space, which must not add an empty
    // field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Unlike `splitFields`, this keeps empty parts: "|1|salt|hash" split at '|' gives "", "1", "salt"
// and "hash", which is why the salt is at index 2 and the hash at index 3. An empty text gives one
// empty part.
std::vector<std::string> splitAt(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

/// HMAC-SHA1 of `data` keyed with `key`.
Bytes hmacSha1(ByteView key, ByteView data) {
  Bytes out(20);
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), data.data(), data.size(),
                out.data(), out.size(), &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA1 failed");
  }
  out.resize(length);
  return out;
}

/// Constant-time equality; different lengths are unequal.
bool equalInConstantTime(ByteView a, ByteView b) {
  // The size check must come first, because CRYPTO_memcmp reads the same number of bytes from both
  // buffers.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Gives the name under which a host is stored and searched: "example.org" on port 22 stays as it
// is, on port 2222 it becomes "[example.org]:2222". `addHost` and `matches` both use it, so the
// written and the searched form agree.
std::string targetName(std::string_view host, int port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Used for messages only; it names the port even when it is 22 and adds no brackets, so it is not
// a form to search for.
std::string hostAndPort(std::string_view host, int port) {
  return std::string(host) + ":" + std::to_string(port);
}

bool isLiteralPattern(std::string_view pattern) {
  return !pattern.starts_with('!') && pattern.find_first_of("*?") == std::string_view::npos;
}

/// Reads an entry line; nothing when the line is not an entry.
std::optional<KnownHostEntry> parseEntry(std::string_view line) {
  std::vector<std::string_view> fields = splitFields(line);
  if (fields.size() < 3) return std::nullopt;
  KnownHostEntry entry;
  std::size_t first = 0;
  if (fields[0].starts_with('@')) {
    entry.marker = std::string(fields[0]);
    first = 1;
    // A marker takes up the first field, so host, key type and key need four fields in all.
    if (fields.size() < 4) return std::nullopt;
  }
  entry.hosts = std::string(fields[first]);
  entry.keyType = std::string(fields[first + 1]);
  try {
    // A key that is not valid Base64 makes the whole line a non-entry, and `parse` then keeps it
    // verbatim instead of losing it.
    entry.keyBlob = base64Decode(fields[first + 2]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (fields.size() > first + 3) {
    std::string comment;
    for (std::size_t i = first + 3; i < fields.size(); ++i) {
      // The words are joined by single blanks, so a run of blanks or a tab inside a comment comes
      // back as one blank when the entry is serialized.
      if (!comment.empty()) comment += ' ';
      comment += fields[i];
    }
    entry.comment = std::move(comment);
  }
  if (entry.hosts.starts_with(kHashedPrefix)) {
    std::vector<std::string> parts = splitAt(entry.hosts, '|');
    if (parts.size() >= 4) {
      try {
        // Both parts are decoded into locals before the entry is touched, so a failure in the
        // second cannot leave an entry with a salt but no hash.
        Bytes salt = base64Decode(parts[2]);
        Bytes hash = base64Decode(parts[3]);
        entry.salt = std::move(salt);
        entry.hash = std::move(hash);
        entry.isHashed = true;
      } catch (const std::exception&) {
        // Stays a plain entry with that host field; it matches no real host.
      }
    }
  }
  return entry;
}

// Marker, key and comment carry over from the source entry. The salt is fresh on each call, so the
// same name hashed twice gives different host fields.
KnownHostEntry hashedCopy(const KnownHostEntry& entry, std::string_view name) {
  KnownHostEntry hashed = entry;
  Bytes salt = secureRandomBytes(kSaltLength);
  Bytes digest = hmacSha1(salt, asBytes(name));
  hashed.hosts = std::string(kHashedPrefix) + base64Encode(salt) + "|" + base64Encode(digest);
  hashed.isHashed = true;
  // The salt and digest are moved only after the host field above has been encoded from them.
  hashed.salt = std::move(salt);
  hashed.hash = std::move(digest);
  return hashed;
}

}  // namespace

std::string KnownHostEntry::fingerprint() const {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(keyBlob.data(), keyBlob.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string text = base64Encode(ByteView(digest.data(), length));
  // 32 digest bytes encode to 44 Base64 characters, the last one '='; without it 43 remain.
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return "SHA256:" + text;
}

bool KnownHostEntry::matches(std::string_view host, int port) const {
  if (marker && *marker != kRevokedMarker) return false;
  const std::string target = targetName(host, port);
  if (isHashed) {
    // The fields are public, so an entry can be flagged as hashed without having both values; it
    // then matches nothing.
    if (!salt || !hash) return false;
    if (equalInConstantTime(hmacSha1(*salt, asBytes(target)), *hash)) return true;
    // On other ports a hash of the bare host name is accepted too. On port 22 the target already
    // is the bare name, so a second try would repeat the first.
    return port != 22 && equalInConstantTime(hmacSha1(*salt, asBytes(host)), *hash);
  }
  std::vector<std::string> patterns = splitAt(hosts, ',');
  // `matchPatternList` accepts a list of negations that exclude nothing, so "!a" would match each
  // host other than "a". A host key line has to name its host, hence this check before the call.
  bool anyPlain =
      std::any_of(patterns.begin(), patterns.end(), [](const std::string& p) { return !p.starts_with('!'); });
  if (!anyPlain) return false;
  // The list matcher takes a current and a requested host name; here there is only one, so it is
  // passed twice.
  return HostPatternCondition::matchPatternList(patterns, target, target);
}

std::string KnownHostEntry::serialize() const {
  std::string line;
  if (marker && !marker->empty()) line += *marker + " ";
  line += hosts + " " + keyType + " " + base64Encode(keyBlob);
  if (comment && !comment->empty()) line += " " + *comment;
  return line;
}

KnownHostsFile KnownHostsFile::parse(std::string_view text) {
  KnownHostsFile file;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    // Stepping past the break before the loop test means that a final "\n" does not produce an
    // additional empty line.
    start = end + 1;
    // Only this view is trimmed for the test; `raw` keeps its indentation so that a kept line is
    // written back unchanged.
    std::string_view line = raw;
    while (!line.empty() && isWhiteSpace(line.front())) line.remove_prefix(1);
    std::optional<KnownHostEntry> entry;
    if (!line.empty() && line.front() != '#') entry = parseEntry(line);
    if (entry) {
      file.entries.push_back(std::move(*entry));
    } else {
      // The current entry count is the line's position: a comment between the first and second
      // entry is stored with 1.
      file.keptLines_.emplace_back(file.entries.size(), std::string(raw));
    }
  }
  return file;
}

KnownHostsFile KnownHostsFile::fromFileSync(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return {};
  return parse(readWholeFile(file));
}

#if defined(ASIO_HAS_CO_AWAIT)
asio::awaitable<KnownHostsFile> KnownHostsFile::fromFile(std::filesystem::path file) {
  // The read runs synchronously inside the coroutine. The path is taken by value so that the
  // coroutine owns it, even if it starts after the caller's own path is gone.
  co_return fromFileSync(file);
}
#endif

std::vector<KnownHostEntry> KnownHostsFile::lookup(std::string_view host, int port) const {
  std::vector<KnownHostEntry> found;
  for (const KnownHostEntry& entry : entries) {
    if (entry.matches(host, port)) found.push_back(entry);
  }
  return found;
}

KnownHostVerificationResult KnownHostsFile::verify(std::string_view host, int port,
                                                   const SSHPublicKey& key) const {
  std::vector<KnownHostEntry> found = lookup(host, port);
  if (found.empty()) {
    return {KnownHostStatus::notFound,
            "Host key for " + hostAndPort(host, port) + " is not in known_hosts file."};
  }
  const Bytes& blob = key.blob();
  // Revocation gets a pass of its own over all the entries found, so a revoked line wins even when
  // an ordinary line with the same key stands before it.
  for (const KnownHostEntry& entry : found) {
    if (entry.marker == kRevokedMarker && entry.keyBlob == blob) {
      return {KnownHostStatus::revoked,
              "WARNING: The host key for " + hostAndPort(host, port) + " is marked as REVOKED!"};
    }
  }
  // A revoked line with this key has already returned, and `lookup` drops other markers, so a hit
  // here is an unrevoked entry.
  for (const KnownHostEntry& entry : found) {
    if (entry.keyBlob == blob) {
      return {KnownHostStatus::matched, "Host key matches known host entry (" + entry.fingerprint() + ")."};
    }
  }
  // Reached when the host has entries but none holds exactly this key blob.
  return {KnownHostStatus::keyChanged,
          "WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! Host key for " + hostAndPort(host, port) +
              " differs from the key stored in known_hosts. Someone could be eavesdropping right now "
              "(man-in-the-middle attack)!"};
}

void KnownHostsFile::addHost(std::string_view host, int port, const SSHPublicKey& key,
                             std::optional<std::string> comment) {
  // The host and the key type become fields of one line: white space or a line break
  // in them would split the line into other fields or other lines, and a comma or a
  // wildcard would widen the entry to further hosts.
  if (host.empty() || host.front() == '@' || host.front() == '|' || host.front() == '#' ||
      host.front() == '!' || std::any_of(host.begin(), host.end(), [](char c) {
        // The cast keeps bytes of 0x80 and above out of the control range; where char is signed
        // they would be negative and compare below a blank.
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == ',' || c == '*' || c == '?';
      })) {
    throw std::invalid_argument("Host name cannot be written to known_hosts: " + std::string(host));
  }
  if (key.type().empty() || std::any_of(key.type().begin(), key.type().end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
      })) {
    throw std::invalid_argument("Key type cannot be written to known_hosts: " + key.type());
  }
  if (comment) {
    std::replace_if(
        comment->begin(), comment->end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  }
  KnownHostEntry entry;
  entry.hosts = targetName(host, port);
  entry.keyType = key.type();
  entry.keyBlob = key.blob();
  if (comment && !comment->empty()) entry.comment = std::move(comment);
  // Kept lines at the end of the file carry the old entry count, so `serialize` writes them before
  // this new entry.
  entries.push_back(std::move(entry));
}

void KnownHostsFile::hashAllHosts() {
  std::vector<KnownHostEntry> hashedEntries;
  // Where each old entry starts in the new list, so kept lines stay in place.
  std::vector<std::size_t> newIndex;
  // One more slot than entries: the last one maps the position after the final entry, where
  // trailing comment lines stand.
  newIndex.reserve(entries.size() + 1);
  for (const KnownHostEntry& entry : entries) {
    newIndex.push_back(hashedEntries.size());
    // A field that begins with '|' but could not be decoded is also passed through, since hashing
    // its text would destroy what it holds.
    if (entry.isHashed || entry.hosts.starts_with('|')) {
      hashedEntries.push_back(entry);
      continue;
    }
    std::vector<std::string> patterns;
    for (const std::string& part : splitAt(entry.hosts, ',')) {
      std::string_view trimmed = part;
      while (!trimmed.empty() && isWhiteSpace(trimmed.front())) trimmed.remove_prefix(1);
      while (!trimmed.empty() && isWhiteSpace(trimmed.back())) trimmed.remove_suffix(1);
      if (!trimmed.empty()) patterns.emplace_back(trimmed);
    }
    std::vector<std::string> negations;
    for (const std::string& pattern : patterns) {
      if (pattern.starts_with('!')) negations.push_back(pattern.substr(1));
    }
    // A name that a negation of the same line excludes never matched; it stays plain
    // together with the wildcards and negations, which cannot be hashed.
    std::vector<std::string> plain;
    for (const std::string& pattern : patterns) {
      // For "a.test,b.test,*.org,!b.test" only "a.test" is hashed; "b.test" is excluded, so
      // "b.test,*.org,!b.test" stays as the plain rest. Hashing "b.test" would make a name match
      // that did not match before.
      bool excluded = std::any_of(negations.begin(), negations.end(), [&](const std::string& negation) {
        return HostPatternCondition::matchGlob(negation, pattern);
      });
      if (isLiteralPattern(pattern) && !excluded) {
        hashedEntries.push_back(hashedCopy(entry, pattern));
      } else {
        plain.push_back(pattern);
      }
    }
    // A rest made up of negations alone names no host and is dropped: "a,!b" leaves just the
    // hashed "a".
    bool plainNamesAHost =
        std::any_of(plain.begin(), plain.end(), [](const std::string& p) { return !p.starts_with('!'); });
    if (plainNamesAHost) {
      KnownHostEntry rest = entry;
      rest.hosts.clear();
      for (const std::string& pattern : plain) {
        if (!rest.hosts.empty()) rest.hosts += ',';
        rest.hosts += pattern;
      }
      hashedEntries.push_back(std::move(rest));
    }
  }
  newIndex.push_back(hashedEntries.size());
  for (auto& [before, line] : keptLines_) {
    // If the first entry became two, a line stored with 1 moves to 2. The minimum guards the
    // index, because `entries` is public and may have been shortened since parsing.
    before = newIndex[std::min(before, newIndex.size() - 1)];
  }
  entries = std::move(hashedEntries);
}

std::string KnownHostsFile::serialize() const {
  std::string out;
  std::size_t kept = 0;
  // The loop runs one step past the last entry so that trailing kept lines are written. In that
  // step the position is ignored, so a line whose stored count exceeds the number of entries still
  // comes out.
  for (std::size_t i = 0; i <= entries.size(); ++i) {
    while (kept < keptLines_.size() && (keptLines_[kept].first <= i || i == entries.size())) {
      out += keptLines_[kept].second + "\n";
      ++kept;
    }
    if (i < entries.size()) out += entries[i].serialize() + "\n";
  }
  return out;
}

void KnownHostsFile::saveSync(const std::filesystem::path& file) const {
  // The backup is written before the file itself is replaced, and a failure here leaves by
  // exception with the file untouched.
  if (std::filesystem::exists(file)) {
    std::string previous = readWholeFile(file);
    struct stat info {};
    mode_t mode = S_IRUSR | S_IWUSR;
    // The mask strips the file type bits from st_mode and leaves the permissions, so the backup
    // gets those of the file. If stat fails, the backup is readable and writable by the owner
    // only.
    if (::stat(file.c_str(), &info) == 0) mode = info.st_mode & 07777;
    std::filesystem::path backup = file;
    backup += ".old";
    writeFileAtomically(backup, asBytes(previous), mode, AtomicFileMode::kUseGiven);
  }
  std::filesystem::path parent = file.parent_path();
  // A bare file name has an empty parent, for which there is no directory to create.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::string text = serialize();
  writeFileAtomically(file, asBytes(text), S_IRUSR | S_IWUSR, AtomicFileMode::kKeepExisting);
}

#if defined(ASIO_HAS_CO_AWAIT)
asio::awaitable<void> KnownHostsFile::save(std::filesystem::path file) const {
  saveSync(file);
  co_return;
}
#endif

}  // namespace trel
