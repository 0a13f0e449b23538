/*
 * Keeps passwords by alias in a map behind a mutex, or refuses each store, lookup, removal and
 * listing with an exception that carries a fixed reason. The general way to load everything asks
 * for the aliases and then looks each one up. Refusals share one helper, which words the message
 * from the action, the alias and the reason.
 */
#include "config/credential_store.h"

namespace trel {

std::map<std::string, std::string> CredentialStore::loadAll() {
  std::map<std::string, std::string> all;
  for (const std::string& alias : aliases()) {
    // An alias whose password is gone by the time of its lookup is left out, not stored as empty.
    if (std::optional<std::string> password = lookup(alias)) all.emplace(alias, std::move(*password));
  }
  return all;
}

// Action kLookup with alias "web" and reason "no keyring" gives: Cannot look up the password for
// "web": no keyring. For kList the alias is ignored.
std::string credentialFailureMessage(CredentialAction action, std::string_view alias,
                                     std::string_view reason) {
  std::string message;
  switch (action) {
    case CredentialAction::kStore:
      message = "Cannot save the password for \"" + std::string(alias) + "\": ";
      break;
    case CredentialAction::kLookup:
      message = "Cannot look up the password for \"" + std::string(alias) + "\": ";
      break;
    case CredentialAction::kRemove:
      message = "Cannot remove the password for \"" + std::string(alias) + "\": ";
      break;
    case CredentialAction::kList:
      message = "Cannot list the saved passwords: ";
      break;
  }
  message.append(reason);
  if (action == CredentialAction::kStore) {
    message += ". The password was not saved; passwords are never written to a file.";
  }
  return message;
}

void InMemoryCredentialStore::store(std::string_view alias, std::string_view password) {
  std::lock_guard lock(mutex_);
  auto it = passwords_.find(alias);
  if (it == passwords_.end()) {
    passwords_.emplace(std::string(alias), std::string(password));
  } else {
    it->second = std::string(password);
  }
}

std::optional<std::string> InMemoryCredentialStore::lookup(std::string_view alias) {
  std::lock_guard lock(mutex_);
  auto it = passwords_.find(alias);
  if (it == passwords_.end()) return std::nullopt;
  return it->second;
}

bool InMemoryCredentialStore::remove(std::string_view alias) {
  std::lock_guard lock(mutex_);
  auto it = passwords_.find(alias);
  if (it == passwords_.end()) return false;
  passwords_.erase(it);
  return true;
}

std::vector<std::string> InMemoryCredentialStore::aliases() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(passwords_.size());
  for (const auto& [alias, password] : passwords_) names.push_back(alias);
  return names;
}

// Copies the whole map under one lock, so the result shows a single moment; separate lookups could
// mix states from before and after another thread's change.
std::map<std::string, std::string> InMemoryCredentialStore::loadAll() {
  std::lock_guard lock(mutex_);
  return {passwords_.begin(), passwords_.end()};
}

UnavailableCredentialStore::UnavailableCredentialStore(std::string reason) : reason_(std::move(reason)) {}

// Must throw on every path: the callers that return a value have no return statement after it.
void UnavailableCredentialStore::fail(CredentialAction action, std::string_view alias) const {
  throw CredentialStoreUnavailableException(credentialFailureMessage(action, alias, reason_));
}

void UnavailableCredentialStore::store(std::string_view alias, std::string_view) {
  fail(CredentialAction::kStore, alias);
}

std::optional<std::string> UnavailableCredentialStore::lookup(std::string_view alias) {
  fail(CredentialAction::kLookup, alias);
}

bool UnavailableCredentialStore::remove(std::string_view alias) {
  fail(CredentialAction::kRemove, alias);
}

std::vector<std::string> UnavailableCredentialStore::aliases() {
  fail(CredentialAction::kList, {});
}

}  // namespace trel
