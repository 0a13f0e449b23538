// Where saved passwords live: the operating system's credential store, one secret
// per profile alias, behind a small interface. The Secret Service implementation is
// a library of its own (src/secret), so that the core library needs no desktop
// libraries; this file holds the interface, an in-memory store for tests and the
// store used when none is configured.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"

namespace trel {

/// A credential store operation that failed. Messages never contain a password.
TREL_DECLARE_EXCEPTION(CredentialStoreException, TrelException);

/// The credential store service is not running or cannot be reached at all (for the
/// Secret Service: no D-Bus session bus, or nothing provides the service on it).
class CredentialStoreUnavailableException : public CredentialStoreException {
 public:
  explicit CredentialStoreUnavailableException(std::string message)
      : CredentialStoreException("CredentialStoreUnavailableException", std::move(message)) {}
};

/// Passwords by alias in a credential store. Aliases are compared exactly.
/// Every operation may throw CredentialStoreException (CredentialStoreUnavailableException
/// when the service is not there); none of them logs or reports a password.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  /// Stores the password of `alias`, replacing any earlier one.
  virtual void store(std::string_view alias, std::string_view password) = 0;

  /// The password of `alias`, or nothing.
  virtual std::optional<std::string> lookup(std::string_view alias) = 0;

  /// Removes the password of `alias`; true when there was one.
  virtual bool remove(std::string_view alias) = 0;

  /// Every alias that has a password, each once.
  virtual std::vector<std::string> aliases() = 0;

  /// Every alias with its password. The default looks up each alias of `aliases()`.
  virtual std::map<std::string, std::string> loadAll();
};

/// What a credential store operation was doing, for its failure message.
enum class CredentialAction { kStore, kLookup, kRemove, kList };

/// The message of a failed operation: "Cannot save the password for \"<alias>\": <reason>"
/// (look up / remove; "Cannot list the saved passwords: <reason>" for kList), and for a
/// failed save the reminder "The password was not saved; passwords are never written to
/// a file." so that the user knows nothing fell back to a plain file.
std::string credentialFailureMessage(CredentialAction action, std::string_view alias,
                                     std::string_view reason);

/// A credential store in memory (for tests and tools). Thread-safe.
class InMemoryCredentialStore final : public CredentialStore {
 public:
  void store(std::string_view alias, std::string_view password) override;
  std::optional<std::string> lookup(std::string_view alias) override;
  bool remove(std::string_view alias) override;
  std::vector<std::string> aliases() override;
  std::map<std::string, std::string> loadAll() override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> passwords_;
};

/// The store of a process that has no credential store: every operation throws
/// CredentialStoreUnavailableException with a message built from `reason`.
class UnavailableCredentialStore final : public CredentialStore {
 public:
  /// `reason` says why there is no store, e.g. "no credential store is configured".
  explicit UnavailableCredentialStore(std::string reason);

  void store(std::string_view alias, std::string_view password) override;
  std::optional<std::string> lookup(std::string_view alias) override;
  bool remove(std::string_view alias) override;
  std::vector<std::string> aliases() override;

 private:
  [[noreturn]] void fail(CredentialAction action, std::string_view alias) const;

  std::string reason_;
};

}  // namespace trel
