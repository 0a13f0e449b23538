// The Secret Service store with no D-Bus session bus: every operation must refuse
// with a message that says no Secret Service is running, and a TrelDirectory over
// it must neither save the password anywhere else nor fail its reads.
#include "secret/secret_service_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "directory/trel_dir.h"
#include "support/process.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

/// Sets (or unsets) an environment variable for one scope.
class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the change, since setenv may invalidate the
    // pointer getenv returned. If the variable was unset, previous_ stays empty and the destructor
    // unsets it again.
    if (const char* old = std::getenv(name)) previous_ = old;
    // nullopt removes the variable, which is different from setting it to an empty string.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would restore the variable a second time, possibly after a later override had changed
  // it.
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

/// The message of the CredentialStoreUnavailableException that `call` throws.
std::string unavailableMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const CredentialStoreUnavailableException& e) {
    return e.message();
  }
  // ADD_FAILURE records the failure without returning, so it can be used in a function that
  // returns a value. Exceptions of other types pass through to the test.
  ADD_FAILURE() << "no CredentialStoreUnavailableException";
  return {};
}

// Member order matters: temp_ comes first because runtime_ uses its path, and store_ comes last so
// that it is built with the bus variables already changed. Destruction runs in reverse, so the
// environment is restored while temp_ still exists.
class NoSessionBusTest : public ::testing::Test {
 protected:
  testing::TempDir temp_{"trel-secret"};
  // No bus address, and a runtime directory without a "bus" socket: nothing to reach,
  // and nothing that GLib could autolaunch either.
  EnvOverride address_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  EnvOverride runtime_{"XDG_RUNTIME_DIR", temp_.path().string()};
  EnvOverride display_{"DISPLAY", std::nullopt};
  SecretServiceCredentialStore store_;
};

TEST_F(NoSessionBusTest, EveryOperationSaysNoSecretServiceIsRunning) {
  const std::string save = unavailableMessage([&] { store_.store("web", "hunter2-secret"); });
  EXPECT_THAT(save, StartsWith("Cannot save the password for \"web\": no Secret Service is running (there is "
                               "no D-Bus session bus"));
  EXPECT_THAT(save, HasSubstr("GNOME Keyring"));
  EXPECT_THAT(save, HasSubstr("The password was not saved; passwords are never written to a file."));
  // Looks for just the start of the password, so a message that quoted a shortened form would fail
  // as well.
  EXPECT_THAT(save, Not(HasSubstr("hunter2")));

  EXPECT_THAT(unavailableMessage([&] { store_.lookup("web"); }),
              StartsWith("Cannot look up the password for \"web\": no Secret Service is running"));
  EXPECT_THAT(unavailableMessage([&] { store_.remove("web"); }),
              StartsWith("Cannot remove the password for \"web\": no Secret Service is running"));
  EXPECT_THAT(unavailableMessage([&] { store_.aliases(); }),
              StartsWith("Cannot list the saved passwords: no Secret Service is running"));
  // loadAll() reports the same text as aliases(), since both count as listing.
  EXPECT_THAT(unavailableMessage([&] { store_.loadAll(); }),
              StartsWith("Cannot list the saved passwords: no Secret Service is running"));
}

TEST_F(NoSessionBusTest, UnreachableBusAddressIsNoSecretServiceEither) {
  // Nests inside the fixture's override of the same variable: leaving the test first unsets it
  // again, then address_ puts back the value from before the test. The path lies in the temporary
  // directory, where no such socket was created.
  EnvOverride address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp_ / "no-such-bus").string());
  const std::string save = unavailableMessage([&] { store_.store("db", "pw"); });
  // The reason in parentheses differs from the case without an address: here a bus is named but
  // cannot be reached.
  EXPECT_THAT(save,
              StartsWith("Cannot save the password for \"db\": no Secret Service is running (cannot reach "
                         "the D-Bus session bus: "));
  EXPECT_THAT(save, HasSubstr("never written to a file"));
}

TEST_F(NoSessionBusTest, DirectoryFallsBackToFileAndNeverWritesPasswordsToIt) {
  // Declared before dir because the log callback holds a reference to it, so it must outlive the
  // directory. The callback copies each line, as a string_view does not own its text.
  std::vector<std::string> logged;
  TrelDirectory dir(temp_ / "trel", makeSecretServiceCredentialStore(),
                    [&](std::string_view line) { logged.emplace_back(line); });
  dir.ensureInitializedSync();

  EXPECT_THROW(dir.saveCredentialSync("web", "typed-secret"), CredentialStoreUnavailableException);
  // The refused save must not even create the file.
  EXPECT_FALSE(fs::exists(dir.credentialsFile()));

  testing::writeFile(dir.credentialsFile(), R"({"web": {"password": "file-secret"}})", 0600);
  EXPECT_THROW(dir.saveCredentialSync("web", "typed-secret"), CredentialStoreUnavailableException);
  // With a file already present the refused save leaves it byte for byte as it was, and the reads
  // that follow fall back to it, still returning "file-secret" rather than "typed-secret".
  EXPECT_EQ(testing::readFile(dir.credentialsFile()), R"({"web": {"password": "file-secret"}})");
  EXPECT_EQ(dir.getCredentialSync("web"), "file-secret");
  EXPECT_EQ(dir.loadCredentialsSync(), (std::map<std::string, std::string>{{"web", "file-secret"}}));

  // Unlike saving, deleting does not throw when the keyring is unreachable; the entry still leaves
  // the file, which ends up as an empty object.
  dir.deleteCredentialSync("web");
  EXPECT_EQ(testing::readFile(dir.credentialsFile()), "{}");
  // Without this check the loop below would pass on an empty log and prove nothing.
  EXPECT_FALSE(logged.empty());
  for (const std::string& line : logged) {
    EXPECT_THAT(line, Not(HasSubstr("file-secret"))) << "a password reached the log";
    EXPECT_THAT(line, Not(HasSubstr("typed-secret"))) << "a password reached the log";
  }
}

// Uses no fixture, because the password is refused before the bus matters, so the result is the
// same with or without a session bus.
TEST(SecretServiceStoreTest, PasswordWithNulIsRefusedBeforeAnyCall) {
  SecretServiceCredentialStore store;
  try {
    // The explicit length of 3 keeps the NUL and the "b"; built from the literal alone, the view
    // would stop at the NUL and hold just "a".
    store.store("web", std::string_view("a\0b", 3));
    FAIL() << "stored a password with a NUL character";
  } catch (const CredentialStoreUnavailableException&) {
    // This handler stands before the CredentialStoreException one so that an unavailable service
    // fails here with a clear reason instead of reaching the text comparison.
    FAIL() << "a NUL password must be refused as such";
  } catch (const CredentialStoreException& e) {
    EXPECT_EQ(
        e.message(),
        "Cannot save the password for \"web\": the password contains a NUL character. The password was not "
        "saved; passwords are never written to a file.");
  }
}

}  // namespace
}  // namespace trel
