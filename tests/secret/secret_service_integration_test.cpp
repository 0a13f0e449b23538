// The Secret Service store against a real Secret Service (gnome-keyring on a private
// D-Bus session, started by run_with_secret_service.sh), cross-checked with
// secret-tool; and against a session bus that provides no Secret Service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "directory/trel_dir.h"
#include "secret/secret_service_store.h"
#include "support/process.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An unset variable matches no mode, so outside the wrapper script both suites in this file skip
// instead of failing.
bool inMode(std::string_view mode) {
  const char* value = std::getenv("TREL_SECRET_TEST_MODE");
  return value != nullptr && mode == value;
}

/// `secret-tool lookup application ternova alias <alias>`: the secret, or nothing.
std::optional<std::string> secretToolLookup(const std::string& alias) {
  testing::ProcessResult result =
      testing::runProcess({"secret-tool", "lookup", "application", "ternova", "alias", alias});
  // Any non-zero exit reads as absent, which keeps a missing secret apart from one that is stored
  // but empty.
  if (result.exitCode != 0) return std::nullopt;
  return result.output;
}

/// Stores a secret with secret-tool under the given application and alias.
void secretToolStore(const std::string& application, const std::string& alias, const std::string& secret) {
  // The secret is passed apart from the argument list because secret-tool store reads it from
  // standard input.
  testing::ProcessResult result = testing::runProcess(
      {"secret-tool", "store", "--label=stored by secret-tool", "application", application, "alias", alias},
      secret);
  // ASSERT_EQ returns only from this helper, which is why it must return void; the calling test
  // carries on after a failure here.
  ASSERT_EQ(result.exitCode, 0) << result.errors;
}

class SecretServiceKeyringTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, but GoogleTest still calls TearDown, so
  // TearDown has to repeat the mode check before it touches the store.
  void SetUp() override {
    if (!inMode("keyring")) GTEST_SKIP() << "needs run_with_secret_service.sh";
  }
  void TearDown() override {
    if (!inMode("keyring")) return;
    // The tests share one keyring, so leftovers would break the exact alias lists they expect.
    // Only aliases of this application are listed here; entries stored for another one must be
    // cleared by the test itself.
    for (const std::string& alias : store_.aliases()) store_.remove(alias);
  }

  SecretServiceCredentialStore store_;
};

TEST_F(SecretServiceKeyringTest, StoredPasswordIsWhatSecretToolSees) {
  // Mixes two-byte and three-byte UTF-8, a space, both kinds of quote and $HOME, so any quoting,
  // shell expansion or re-encoding on the way would change the value.
  const std::string password = "p\xC3\xA4ss w\"ord' \xE2\x9C\x93 $HOME";
  store_.store("web", password);
  EXPECT_EQ(secretToolLookup("web"), password);
  EXPECT_EQ(store_.lookup("web"), password);

  store_.store("web", "replaced");
  EXPECT_EQ(secretToolLookup("web"), "replaced");
  // The second store must replace the first: two items for the same alias would list "web" twice.
  EXPECT_EQ(store_.aliases(), std::vector<std::string>{"web"});

  EXPECT_TRUE(store_.remove("web"));
  EXPECT_EQ(secretToolLookup("web"), std::nullopt);
  EXPECT_EQ(store_.lookup("web"), std::nullopt);
  EXPECT_FALSE(store_.remove("web"));
}

TEST_F(SecretServiceKeyringTest, SecretsFromSecretToolAreListedOnlyForThisApplication) {
  secretToolStore("ternova", "db", "from-tool");
  secretToolStore("someone-else", "other", "not-ours");
  // Aliases differing only in case must stay separate entries with their own secrets.
  store_.store("Web", "upper");
  store_.store("web", "lower");

  EXPECT_EQ(store_.lookup("db"), "from-tool");
  EXPECT_EQ(store_.lookup("other"), std::nullopt);
  EXPECT_EQ(store_.lookup("Web"), "upper");
  std::vector<std::string> aliases = store_.aliases();
  // The test relies on no listing order. Sorting compares bytes, so uppercase "Web" comes before
  // "db" and "web".
  std::sort(aliases.begin(), aliases.end());
  EXPECT_EQ(aliases, (std::vector<std::string>{"Web", "db", "web"}));
  EXPECT_EQ(store_.loadAll(),
            (std::map<std::string, std::string>{{"Web", "upper"}, {"db", "from-tool"}, {"web", "lower"}}));

  // TearDown cannot see this entry because aliases() leaves out other applications.
  testing::runProcess({"secret-tool", "clear", "application", "someone-else", "alias", "other"});
}

TEST_F(SecretServiceKeyringTest, TrelDirectorySavesToTheKeyringOnly) {
  testing::TempDir temp("trel-secret");
  TrelDirectory dir(temp / "trel", makeSecretServiceCredentialStore());
  dir.ensureInitializedSync();
  // The file holds both accepted shapes, a plain string and an object with a password field. "web"
  // will also be saved to the keyring, while "legacy" exists only here.
  testing::writeFile(dir.credentialsFile(), R"({"web": "old-file", "legacy": {"password": "kept"}})", 0600);
  const std::string fileBefore = testing::readFile(dir.credentialsFile());

  dir.saveCredentialSync("web", "in-keyring");
  dir.saveCredentialSync("fresh", "only-keyring");
  EXPECT_EQ(testing::readFile(dir.credentialsFile()), fileBefore);
  EXPECT_EQ(secretToolLookup("web"), "in-keyring");
  // With "web" in both places the keyring value wins over "old-file"; "legacy" is missing from the
  // keyring and comes from the file. Loading everything merges the two by the same precedence,
  // giving three entries.
  EXPECT_EQ(dir.getCredentialSync("web"), "in-keyring");
  EXPECT_EQ(dir.getCredentialSync("legacy"), "kept");
  EXPECT_EQ(dir.loadCredentialsSync(),
            (std::map<std::string, std::string>{
                {"fresh", "only-keyring"}, {"legacy", "kept"}, {"web", "in-keyring"}}));

  dir.deleteCredentialSync("web");
  EXPECT_EQ(secretToolLookup("web"), std::nullopt);
  // Deletion has to clear both places. If only the keyring entry went, this lookup would fall back
  // to the file and bring "old-file" back.
  EXPECT_EQ(dir.getCredentialSync("web"), std::nullopt);
  EXPECT_THAT(testing::readFile(dir.credentialsFile()), Not(HasSubstr("web")));
  EXPECT_EQ(dir.getCredentialSync("fresh"), "only-keyring");
}

TEST(SecretServiceBareBusTest, BusWithoutSecretServiceSaysNoneIsRunning) {
  if (!inMode("bare")) GTEST_SKIP() << "needs run_with_secret_service.sh";
  SecretServiceCredentialStore store;
  try {
    store.store("web", "pw-never-saved");
    // FAIL returns from the test, so this line is reached only if store() did not throw.
    FAIL() << "saved a password with no Secret Service on the bus";
  } catch (const CredentialStoreUnavailableException& e) {
    EXPECT_THAT(e.message(),
                StartsWith("Cannot save the password for \"web\": no Secret Service is running ("));
    EXPECT_THAT(e.message(), HasSubstr("never written to a file"));
    EXPECT_THAT(e.message(), Not(HasSubstr("pw-never-saved")));
  }
  // Reads throw too, so a caller can tell an unreachable service from an alias that has no
  // password, which gives nullopt.
  EXPECT_THROW(store.lookup("web"), CredentialStoreUnavailableException);
  EXPECT_THROW(store.aliases(), CredentialStoreUnavailableException);
}

}  // namespace
}  // namespace trel
