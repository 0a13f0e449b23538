// Saved passwords in the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC
// ...) reached over the D-Bus session bus through libsecret. A library of its own so
// that programs linking only the core library (the session daemon) need no GLib.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/credential_store.h"

namespace trel {

/// One secret per alias in the default collection, found by the attributes
/// "application" = "ternova" and "alias" = <alias> (schema "org.ternova.Trel.Password";
/// `secret-tool lookup application ternova alias <alias>` finds it too), labelled
/// "Ternova password for <alias>". Every call is synchronous and may wait for the
/// service (and, for a locked keyring, for the user to unlock it).
///
/// When no D-Bus session bus exists, or nothing provides the Secret Service on it, every
/// operation throws CredentialStoreUnavailableException saying "no Secret Service is
/// running"; other refusals (a locked keyring that cannot be unlocked, a dismissed
/// prompt) throw CredentialStoreException with the service's reason.
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  /// Value of the "application" attribute of every secret of this store.
  static constexpr std::string_view kApplication = "ternova";
  /// Name of the secret schema.
  static constexpr std::string_view kSchemaName = "org.ternova.Trel.Password";

  void store(std::string_view alias, std::string_view password) override;
  std::optional<std::string> lookup(std::string_view alias) override;
  bool remove(std::string_view alias) override;
  std::vector<std::string> aliases() override;
  std::map<std::string, std::string> loadAll() override;
};

/// A new Secret Service store, to hand to TrelDirectory.
std::shared_ptr<CredentialStore> makeSecretServiceCredentialStore();

}  // namespace trel
