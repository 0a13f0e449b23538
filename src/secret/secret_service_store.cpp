/*
 * Keeps passwords as Secret Service items through libsecret's synchronous calls. Each operation
 * checks that a session bus answers before it calls libsecret, and turns a reported GError into
 * one of two exceptions: unavailable when nothing provides the service, a general store failure
 * otherwise. Storing, looking up and removing match on application and alias together, while the
 * listing operations search by application alone and read the alias back from the items found. No
 * state is kept between calls, and the GLib results sit in owning pointers, so they are released
 * when an exception leaves a function too.
 */
#include "secret/secret_service_store.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

namespace trel {
namespace {

// --- RAII for the GLib objects used here --------------------------------------------

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

// Frees the list nodes and drops the reference held on each item, so an item taken from the list
// must not be used once the list is gone.
struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectListPtr = std::unique_ptr<GList, ObjectListFree>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// secret_password_free overwrites the text before releasing it, which a plain g_free would not do.
struct PasswordFree {
  void operator()(gchar* password) const { secret_password_free(password); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

/// Collects a GError from a call; `out()` is passed as the GError** argument.
class ErrorSlot {
 public:
  GError** out() { return &raw_; }
  // Empties the slot while handing the error over, so that the destructor does not free it a
  // second time.
  ErrorPtr take() { return ErrorPtr(std::exchange(raw_, nullptr)); }
  explicit operator bool() const { return raw_ != nullptr; }
  ~ErrorSlot() {
    if (raw_ != nullptr) g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

/// Overwrites a copy of a password before its memory is released.
class WipedText {
 public:
  explicit WipedText(std::string_view text) : text_(text) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be released. Only this copy is wiped; the caller's text stays as it is.
  ~WipedText() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  }
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
};

// --- Schema and attributes ----------------------------------------------------------

const SecretSchema* passwordSchema() {
  // Built once, on first use, and kept until the program ends, so the pointer returned stays valid
  // for every call.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = SecretServiceCredentialStore::kSchemaName.data();
    // Match on the attributes alone, so that secrets stored by other tools with the
    // same attributes (secret-tool) are found too.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"alias", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The entry with a null name ends the attribute list.
    s.attributes[2] = {nullptr, SecretSchemaAttributeType(0)};
    return s;
  }();
  return &schema;
}

/// Attributes {"application": "ternova"} and, when given, {"alias": alias}. The table
/// borrows the texts: `alias` must outlive it.
HashTablePtr attributesFor(const std::string* alias) {
  // The table has no destroy functions and so frees neither keys nor values. The const_casts only
  // satisfy GLib's untyped pointers; nothing is written through them.
  HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("application"),
                      const_cast<char*>(SecretServiceCredentialStore::kApplication.data()));
  // Without an alias the table matches all items of the application, which is what searchAll
  // needs.
  if (alias != nullptr) {
    g_hash_table_insert(table.get(), const_cast<char*>("alias"), const_cast<char*>(alias->c_str()));
  }
  return table;
}

// --- Failures -----------------------------------------------------------------------

constexpr std::string_view kNotRunningHint =
    "; start the desktop's keyring (such as GNOME Keyring or KWallet) that provides it";

/// Whether an error says that nothing provides the service (or the bus itself is gone).
bool meansServiceMissing(const GError& error) {
  // GLib error codes are unique only within their domain, so the domain is compared before the
  // code.
  if (error.domain == G_DBUS_ERROR) {
    switch (error.code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  // A connection that has been closed is reported in GIO's own error domain, not in the D-Bus one.
  return error.domain == G_IO_ERROR && error.code == G_IO_ERROR_CLOSED;
}

[[noreturn]] void throwNotRunning(CredentialAction action, std::string_view alias, std::string_view detail) {
  std::string reason = "no Secret Service is running (" + std::string(detail) + ")";
  reason += kNotRunningHint;
  throw CredentialStoreUnavailableException(credentialFailureMessage(action, alias, reason));
}

[[noreturn]] void throwFor(CredentialAction action, std::string_view alias, const GError& error) {
  const std::string detail = error.message != nullptr ? error.message : "unknown error";
  if (meansServiceMissing(error)) throwNotRunning(action, alias, detail);
  throw CredentialStoreException(
      credentialFailureMessage(action, alias, "the Secret Service refused the request (" + detail + ")"));
}

/// Makes sure a D-Bus session bus can be reached before libsecret is asked anything:
/// without one GLib would try to autolaunch a bus, which is never wanted here.
void requireSessionBus(CredentialAction action, std::string_view alias) {
  // A non-empty address is accepted here without a look at the file system. Otherwise the socket
  // in the runtime directory must exist: with XDG_RUNTIME_DIR=/run/user/1000 that is
  // /run/user/1000/bus.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    const std::string socket = runtime != nullptr && *runtime != '\0' ? std::string(runtime) + "/bus" : "";
    // stat follows symbolic links, so a link to a socket passes, while a regular file or a
    // directory of that name counts as no bus.
    if (socket.empty() || ::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
      throwNotRunning(action, alias, "there is no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set");
    }
  }
  ErrorSlot error;
  // This is only a probe, and its reference is dropped at once. It shows that the bus answers, not
  // that a Secret Service is on it; the absence of one comes out in the libsecret call that
  // follows and is recognised by meansServiceMissing.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (bus == nullptr) {
    ErrorPtr failure = error.take();
    throwNotRunning(action, alias,
                    "cannot reach the D-Bus session bus: " +
                        std::string(failure && failure->message ? failure->message : "unknown error"));
  }
  g_object_unref(bus);
}

/// The secrets of this application: every item with its attributes (and secrets when
/// `loadSecrets`).
ObjectListPtr searchAll(CredentialAction action, bool loadSecrets) {
  requireSessionBus(action, {});
  HashTablePtr attributes = attributesFor(nullptr);
  // Attributes can be read from a locked keyring; only reading secrets needs it unlocked.
  int flags = SECRET_SEARCH_ALL;
  // SECRET_SEARCH_ALL is needed in both cases, as libsecret otherwise returns a single match. With
  // the unlock flag the call may wait for the user to answer a prompt.
  if (loadSecrets) flags |= SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS;
  ErrorSlot error;
  GList* found = secret_password_searchv_sync(passwordSchema(), attributes.get(),
                                              static_cast<SecretSearchFlags>(flags), nullptr, error.out());
  ObjectListPtr items(found);
  // A search that finds nothing gives a null list and no error, so the error slot decides about
  // failure, not the pointer.
  if (error) throwFor(action, {}, *error.take());
  return items;
}

/// The "alias" attribute of an item, if any.
std::optional<std::string> aliasOf(SecretRetrievable* item) {
  // The table belongs to this function and the alias text belongs to the table, so the text is
  // copied before the table is released.
  HashTablePtr attributes(secret_retrievable_get_attributes(item));
  if (!attributes) return std::nullopt;
  const auto* alias = static_cast<const char*>(g_hash_table_lookup(attributes.get(), "alias"));
  if (alias == nullptr) return std::nullopt;
  return std::string(alias);
}

}  // namespace

void SecretServiceCredentialStore::store(std::string_view aliasText, std::string_view password) {
  const std::string alias(aliasText);
  // The password goes to libsecret as a C string, which ends at the first NUL: "ab", NUL, "cd"
  // would be stored as "ab" without any error.
  if (password.find('\0') != std::string_view::npos) {
    throw CredentialStoreException(
        credentialFailureMessage(CredentialAction::kStore, alias, "the password contains a NUL character"));
  }
  requireSessionBus(CredentialAction::kStore, alias);
  HashTablePtr attributes = attributesFor(&alias);
  const std::string label = "Ternova password for " + alias;
  // A string_view need not end in a NUL, so a terminated copy is required. It is wiped on each way
  // out, including the throws below.
  const WipedText secret(password);
  ErrorSlot error;
  // When an item with the same attributes is already in the collection, libsecret updates it, so
  // storing an alias again replaces its password.
  const gboolean stored =
      secret_password_storev_sync(passwordSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), secret.c_str(), nullptr, error.out());
  if (error) throwFor(CredentialAction::kStore, alias, *error.take());
  if (!stored) {
    throw CredentialStoreException(
        credentialFailureMessage(CredentialAction::kStore, alias, "the Secret Service did not store it"));
  }
}

std::optional<std::string> SecretServiceCredentialStore::lookup(std::string_view aliasText) {
  const std::string alias(aliasText);
  requireSessionBus(CredentialAction::kLookup, alias);
  HashTablePtr attributes = attributesFor(&alias);
  ErrorSlot error;
  PasswordPtr password(
      secret_password_lookupv_sync(passwordSchema(), attributes.get(), nullptr, error.out()));
  if (error) throwFor(CredentialAction::kLookup, alias, *error.take());
  // Null without an error means that no item matched, which is an ordinary answer and not a
  // failure.
  if (!password) return std::nullopt;
  return std::string(password.get());
}

// False means that nothing was removed although the request itself went through; a failed request
// throws instead.
bool SecretServiceCredentialStore::remove(std::string_view aliasText) {
  const std::string alias(aliasText);
  requireSessionBus(CredentialAction::kRemove, alias);
  HashTablePtr attributes = attributesFor(&alias);
  ErrorSlot error;
  const gboolean removed =
      secret_password_clearv_sync(passwordSchema(), attributes.get(), nullptr, error.out());
  if (error) throwFor(CredentialAction::kRemove, alias, *error.take());
  return removed != FALSE;
}

// Keeps the order in which the search returned the items and names each alias once: items for
// work, home and work give work, home. Items without an alias are skipped.
std::vector<std::string> SecretServiceCredentialStore::aliases() {
  ObjectListPtr items = searchAll(CredentialAction::kList, /*loadSecrets=*/false);
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    std::optional<std::string> alias = aliasOf(SECRET_RETRIEVABLE(node->data));
    if (alias && seen.insert(*alias).second) names.push_back(*alias);
  }
  return names;
}

// The first item that yields a text wins for its alias. An item without a value adds nothing to
// the map, so a later item with the same alias can still supply the password. One failed retrieval
// throws and gives up what was collected so far.
std::map<std::string, std::string> SecretServiceCredentialStore::loadAll() {
  ObjectListPtr items = searchAll(CredentialAction::kList, /*loadSecrets=*/true);
  std::map<std::string, std::string> passwords;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = SECRET_RETRIEVABLE(node->data);
    std::optional<std::string> alias = aliasOf(item);
    if (!alias || passwords.contains(*alias)) continue;
    ErrorSlot error;
    ValuePtr value(secret_retrievable_retrieve_secret_sync(item, nullptr, error.out()));
    if (error) throwFor(CredentialAction::kList, {}, *error.take());
    if (!value) continue;
    // The text is null when the secret's content type is not plain text, and such an item is left
    // out. The text belongs to the value, so the map takes a copy.
    const gchar* text = secret_value_get_text(value.get());
    if (text != nullptr) passwords.emplace(*alias, text);
  }
  return passwords;
}

std::shared_ptr<CredentialStore> makeSecretServiceCredentialStore() {
  return std::make_shared<SecretServiceCredentialStore>();
}

}  // namespace trel
