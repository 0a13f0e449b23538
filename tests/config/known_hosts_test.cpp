/*
 * Parses known_hosts text, matches and verifies hosts against it, adds and hashes entries and
 * saves the result, checking each step against literal text or against ssh-keygen. The keys come
 * from ssh-keygen once per suite and are shared by the tests through static pointers, so a test
 * may read them but must not change them. A key appears in two forms, a text line to build file
 * contents from and a parsed object to pass to addHost and verify. Tests that touch the disk work
 * in a temporary directory of their own. Without ssh-keygen the whole suite is skipped.
 */
#include "config/known_hosts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "config/ssh_config.h"
#include "crypto/base64.h"
#include "protocol/buffer.h"
#include "support/config_test_support.h"

namespace trel {
namespace {

using testing::TempDir;

/// A key pair made by ssh-keygen, with its one-line public key text.
struct GeneratedKey {
  // The ".pub" file stays on disk because the fingerprint test hands it to ssh-keygen again.
  std::filesystem::path publicFile;
  std::string line;  // "<type> <base64>"
  // Parsed from the same base64 text as the line, so a file built from the line must verify
  // against this key.
  SSHPublicKeyPtr key;
};

// Runs ssh-keygen to write the pair into the directory, then reads the public half back. A failed
// run throws with the program's error output, so no test goes on with a half-made key.
GeneratedKey generateKey(const TempDir& dir, const std::string& name, const std::string& type) {
  std::filesystem::path file = dir / name;
  auto result =
      testing::runProcess({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "test", "-f", file.string()});
  if (result.exitCode != 0) throw std::runtime_error("ssh-keygen failed: " + result.errors);
  GeneratedKey key;
  key.publicFile = file.string() + ".pub";
  std::istringstream fields(testing::readFile(key.publicFile));
  std::string keyType, base64;
  // Only the type and the base64 field are read. The trailing comment "test" is dropped, so that
  // tests can append a comment of their own or expect none.
  fields >> keyType >> base64;
  key.line = keyType + " " + base64;
  key.key = SSHPublicKey::parse(base64Decode(base64));
  return key;
}

// Holds one temporary directory and three keys for the whole suite. A null directory pointer is
// the sign that ssh-keygen was not found.
class KnownHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves all four pointers null, which SetUp turns into a skip for each test.
    if (!testing::haveProgram("ssh-keygen")) return;
    dir_ = new TempDir();
    ed25519_ = new GeneratedKey(generateKey(*dir_, "ed", "ed25519"));
    other_ = new GeneratedKey(generateKey(*dir_, "ed2", "ed25519"));
    rsa_ = new GeneratedKey(generateKey(*dir_, "rsa", "rsa"));
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works after a set-up that returned early.
    delete ed25519_;
    delete other_;
    delete rsa_;
    delete dir_;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, which is why the bodies dereference the
    // keys without a check.
    if (dir_ == nullptr) GTEST_SKIP() << "ssh-keygen is not installed";
  }

  static TempDir* dir_;
  static GeneratedKey* ed25519_;
  // Same type as the first key but a different key, which is what a changed host key looks like.
  // The RSA key adds a second type.
  static GeneratedKey* other_;
  static GeneratedKey* rsa_;
};

TempDir* KnownHostsTest::dir_ = nullptr;
GeneratedKey* KnownHostsTest::ed25519_ = nullptr;
GeneratedKey* KnownHostsTest::other_ = nullptr;
GeneratedKey* KnownHostsTest::rsa_ = nullptr;

TEST_F(KnownHostsTest, ParsesEntriesAndSkipsUnusableLines) {
  const std::string& k = ed25519_->line;
  // Ten lines go in and five entries come out. Dropped are the comment, the empty line, the marker
  // line with no host field (its key type is taken for the host, so the key is missing), the line
  // whose key is not base64 and the line that ends after the key type.
  KnownHostsFile file = KnownHostsFile::parse(
      "# comment\n"
      "\n"
      "web,10.0.0.1 " +
      k +
      " a  comment\r\n"
      "@revoked bad " +
      k +
      "\n"
      "@revoked " +
      k +
      "\n"
      "host ssh-ed25519 !!notbase64!!\n"
      "host ssh-ed25519\n"
      "|1|bm90|aGFzaA== " +
      k +
      "\n"
      "|1|***|aGFzaA== " +
      k +
      "\n"
      "|1|short " +
      k + "\n");
  ASSERT_EQ(file.entries.size(), 5u);
  const KnownHostEntry& web = file.entries[0];
  EXPECT_FALSE(web.marker.has_value());
  EXPECT_EQ(web.hosts, "web,10.0.0.1");
  EXPECT_EQ(web.keyType, "ssh-ed25519");
  EXPECT_EQ(web.keyBlob, ed25519_->key->blob());
  // The two blanks inside the comment come back as one, and the carriage return of the line ending
  // is not part of it.
  EXPECT_EQ(web.comment, "a comment");
  EXPECT_EQ(file.entries[1].marker, "@revoked");
  EXPECT_FALSE(file.entries[1].comment.has_value());
  EXPECT_TRUE(file.entries[2].isHashed);
  // Salt and hash are the decoded parts between the bars: "bm90" gives "not" and "aGFzaA==" gives
  // "hash".
  EXPECT_EQ(file.entries[2].salt, toBytes("not"));
  EXPECT_EQ(file.entries[2].hash, toBytes("hash"));
  // A damaged hashed name, with a salt that is not base64 or with no hash part, does not lose the
  // line. It stays as an entry that is not hashed and does not match the name inside it.
  for (std::size_t i : {3u, 4u}) {
    EXPECT_FALSE(file.entries[i].isHashed);
    EXPECT_FALSE(file.entries[i].matches("short", 22));
  }
  EXPECT_EQ(web.fingerprint(), ed25519_->key->fingerprint());
}

TEST_F(KnownHostsTest, MatchingTable) {
  KnownHostsFile hashed;
  // Added on port 22, so the bare name without brackets or port is what gets hashed.
  hashed.addHost("example.com", 22, *ed25519_->key, std::nullopt);
  hashed.hashAllHosts();
  const KnownHostEntry& hashedEntry = hashed.entries.at(0);

  struct Case {
    std::string line;  // host field and marker only; the key is appended
    std::string host;
    int port;
    bool match;
  };
  // A plain name stands for port 22 only and any other port needs the bracketed form, where the
  // port may be a pattern too. Plain names ignore case, and a negation that matches overrules a
  // wildcard in the same list. Of the markers, only @revoked still lets a line match, so that
  // verify can report the revocation.
  const std::vector<Case> cases = {
      {"[example.com]:2222", "example.com", 2222, true},
      {"[example.com]:2222", "example.com", 22, false},
      {"example.com", "example.com", 2222, false},
      {"example.com", "EXAMPLE.com", 22, true},
      {"*.example.com", "db.example.com", 22, true},
      {"[*.example.com]:*", "db.example.com", 2200, true},
      {"a,b,c", "b", 22, true},
      {"*,!bad.example.com", "bad.example.com", 22, false},
      {"*,!bad.example.com", "good.example.com", 22, true},
      // An entry of negations only names no host.
      {"!bad.example.com", "good.example.com", 22, false},
      {"!a,!b", "c", 22, false},
      {"@revoked example.com", "example.com", 22, true},
      {"@cert-authority *.example.com", "db.example.com", 22, false},
      {"@other example.com", "example.com", 22, false},
  };
  for (const Case& c : cases) {
    KnownHostsFile file = KnownHostsFile::parse(c.line + " " + ed25519_->line + "\n");
    // Every line must yield an entry, so that an expected mismatch comes from matches and not from
    // a line the parser dropped.
    ASSERT_EQ(file.entries.size(), 1u) << c.line;
    EXPECT_EQ(file.entries[0].matches(c.host, c.port), c.match)
        << c.line << " vs " << c.host << ":" << c.port;
  }
  EXPECT_TRUE(hashedEntry.matches("example.com", 22));
  // Hashed names follow other rules than plain ones: a name hashed without a port matches on port
  // 2222 as well, and the comparison is case sensitive.
  EXPECT_TRUE(hashedEntry.matches("example.com", 2222));
  EXPECT_FALSE(hashedEntry.matches("Example.com", 22));
  EXPECT_FALSE(hashedEntry.matches("example.org", 22));
}

TEST_F(KnownHostsTest, VerifyStatusesAndMessages) {
  const std::string& k = ed25519_->line;
  const std::string& o = other_->line;
  struct Case {
    std::string text;
    int port;
    KnownHostStatus status;
    std::string message;
  };
  // The offered key is the first Ed25519 key throughout, so a line with the other key stands for a
  // changed one. A revoked line wins over a match that comes before it, and a match wins over
  // differing keys on earlier lines. On port 2200 the plain "host" line does not apply, so its
  // different key gives notFound and not keyChanged.
  const std::vector<Case> cases = {
      {"other " + k + "\n", 22, KnownHostStatus::notFound,
       "Host key for host:22 is not in known_hosts file."},
      {"host " + k + "\n", 22, KnownHostStatus::matched,
       "Host key matches known host entry (" + ed25519_->key->fingerprint() + ")."},
      {"host " + k + "\n@revoked host " + k + "\n", 22, KnownHostStatus::revoked,
       "WARNING: The host key for host:22 is marked as REVOKED!"},
      {"host " + o + "\n", 22, KnownHostStatus::keyChanged,
       "WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! Host key for host:22 differs from the key stored in "
       "known_hosts. Someone could be eavesdropping right now (man-in-the-middle attack)!"},
      {"host " + o + "\n[host]:2200 " + k + "\n", 2200, KnownHostStatus::matched,
       "Host key matches known host entry (" + ed25519_->key->fingerprint() + ")."},
      {"host " + o + "\n", 2200, KnownHostStatus::notFound,
       "Host key for host:2200 is not in known_hosts file."},
      // Lines with other markers are kept but never count, neither as a match nor as a changed key.
      {"@cert-authority host " + o + "\n", 22, KnownHostStatus::notFound,
       "Host key for host:22 is not in known_hosts file."},
      {"@cert-authority host " + k + "\n", 22, KnownHostStatus::notFound,
       "Host key for host:22 is not in known_hosts file."},
      {"host " + o + "\nhost " + rsa_->line + "\nhost " + k + "\n", 22, KnownHostStatus::matched,
       "Host key matches known host entry (" + ed25519_->key->fingerprint() + ")."},
  };
  for (const Case& c : cases) {
    KnownHostVerificationResult result = KnownHostsFile::parse(c.text).verify("host", c.port, *ed25519_->key);
    EXPECT_EQ(result.status, c.status) << c.text;
    EXPECT_EQ(result.message, c.message) << c.text;
  }
}

TEST_F(KnownHostsTest, AddHashAndSerialize) {
  KnownHostsFile file = KnownHostsFile::parse("# kept\n@revoked old " + other_->line + " gone\n");
  file.addHost("example.com", 22, *ed25519_->key, "Added by test");
  file.addHost("example.com", 2222, *rsa_->key, std::nullopt);
  // Loaded lines come back unchanged and new ones follow at the end. Port 22 is written as the
  // bare name, port 2222 as "[example.com]:2222", and a missing comment leaves no trailing blank.
  EXPECT_EQ(file.serialize(), "# kept\n@revoked old " + other_->line + " gone\nexample.com " +
                                  ed25519_->line + " Added by test\n[example.com]:2222 " + rsa_->line + "\n");
  EXPECT_EQ(file.verify("example.com", 2222, *rsa_->key).status, KnownHostStatus::matched);

  KnownHostsFile multi = KnownHostsFile::parse("a,b " + ed25519_->line +
                                               "\n"
                                               "# between\n"
                                               "@revoked c,*.wild,!d " +
                                               other_->line +
                                               " note\n"
                                               "x,!x,y " +
                                               rsa_->line +
                                               "\n"
                                               "|1|bm90|aGFzaA== " +
                                               ed25519_->line + "\n");
  // Taken before hashing, to show later that an entry already hashed is not hashed again.
  std::string hashedLine = multi.entries.back().serialize();
  multi.hashAllHosts();
  // A hashed line can hold one name only, so lists are split: "a,b" gives two entries,
  // "c,*.wild,!d" gives two, "x,!x,y" gives two, and the hashed line stays one, which makes seven.
  ASSERT_EQ(multi.entries.size(), 7u);
  // "a" and "b" (two entries, in order), then "c" hashed with "*.wild,!d" left plain,
  // then "y" hashed with "x,!x" (a name its own negation excludes) left plain.
  EXPECT_TRUE(multi.entries[0].isHashed && multi.entries[0].matches("a", 22) &&
              !multi.entries[0].matches("b", 22));
  EXPECT_TRUE(multi.entries[1].isHashed && multi.entries[1].matches("b", 22));
  EXPECT_TRUE(multi.entries[2].isHashed && multi.entries[2].matches("c", 22));
  // Each entry split off a line must carry its marker along. Losing it would turn a revoked key
  // into an accepted one.
  EXPECT_EQ(multi.entries[2].marker, "@revoked");
  EXPECT_EQ(multi.entries[2].comment, "note");
  EXPECT_EQ(multi.entries[3].hosts, "*.wild,!d");
  EXPECT_EQ(multi.entries[3].marker, "@revoked");
  EXPECT_TRUE(multi.entries[4].isHashed && multi.entries[4].matches("y", 22));
  EXPECT_EQ(multi.entries[5].hosts, "x,!x");
  EXPECT_FALSE(multi.entries[5].matches("x", 22));
  EXPECT_EQ(multi.entries[6].serialize(), hashedLine);
  // Entries 3 and 5 are the lists left plain, and entry 6 keeps the short salt it was read with,
  // so only the newly hashed ones are checked.
  for (std::size_t i : {0u, 1u, 2u, 4u}) {
    EXPECT_TRUE(multi.entries[i].hosts.starts_with("|1|"));
    EXPECT_EQ(multi.entries[i].salt->size(), 20u);
  }
  std::string text = multi.serialize();
  // The split entries take the place of their old line: the hash of "b" still comes right before
  // the comment and the hash of "c" right after it.
  EXPECT_NE(text.find(multi.entries[1].serialize() + "\n# between\n" + multi.entries[2].serialize()),
            std::string::npos);
}

TEST_F(KnownHostsTest, AddHostRefusesFieldsThatWouldBreakTheLine) {
  KnownHostsFile file;
  // Each of these would be read back as something else: no host, a second field or line, a list, a
  // pattern, a marker, a hashed name, a comment or a negation.
  for (const char* host : {"", "a b", "a\nb", "a\tb", "a,b", "*", "db?", "@revoked", "|1|x", "#x", "!x"}) {
    EXPECT_THROW(file.addHost(host, 22, *ed25519_->key, std::nullopt), std::invalid_argument) << host;
  }
  SSHWriter blob;
  // The key type itself contains a line break here. Written as it is, it would add a second line
  // that starts with "*" and so names every host. Parsing the blob succeeds, so addHost has to
  // refuse it.
  blob.writeUtf8String("ssh-ed25519 AAAA\n* ssh-ed25519").writeString(Bytes(32, 1));
  SSHPublicKeyPtr odd = SSHPublicKey::parse(blob.toBytes());
  EXPECT_THROW(file.addHost("ok", 22, *odd, std::nullopt), std::invalid_argument);
  // A refused call must leave the file as it was.
  EXPECT_TRUE(file.entries.empty());
  // A line break in the comment is not refused but becomes a blank, since the comment does not
  // decide what the line means.
  file.addHost("::1", 22, *ed25519_->key, "line\nbreak");
  file.addHost("fe80::1%eth0", 2200, *ed25519_->key, std::nullopt);
  EXPECT_EQ(file.serialize(),
            "::1 " + ed25519_->line + " line break\n[fe80::1%eth0]:2200 " + ed25519_->line + "\n");
}

TEST_F(KnownHostsTest, SaveKeepsForeignLinesAndPreviousCopy) {
  TempDir dir;
  // The "sub" directory does not exist yet, so the first save has to create it.
  std::filesystem::path file = dir / "sub" / "known_hosts";
  const std::string original =
      "# my hosts\n"
      "\n"
      "web " +
      ed25519_->line +
      "\n"
      "   # indented comment\n"
      "@revoked " +
      other_->line +
      "\n"
      "broken ssh-ed25519 ###\n"
      "@cert-authority *.corp " +
      rsa_->line +
      "\n"
      "db " +
      rsa_->line +
      " last\n"
      "# trailing\n";
  KnownHostsFile first = KnownHostsFile::parse(original);
  first.saveSync(file);
  EXPECT_EQ(testing::readFile(file), original);
  // There was no earlier file, hence no ".old" copy.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".old"));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // A new file is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  KnownHostsFile second = KnownHostsFile::fromFileSync(file);
  second.addHost("new", 22, *other_->key, std::nullopt);
  second.saveSync(file);
  EXPECT_EQ(testing::readFile(file), original + "new " + other_->line + "\n");
  // The second save moves the earlier contents to ".old" and changes nothing but the added last
  // line.
  EXPECT_EQ(testing::readFile(file.string() + ".old"), original);

  ::chmod(file.c_str(), 0644);
  KnownHostsFile third = KnownHostsFile::fromFileSync(file);
  third.hashAllHosts();
  third.saveSync(file);
  // Only one earlier version is kept: ".old" now holds the second version and no longer the first.
  EXPECT_EQ(testing::readFile(file.string() + ".old"), original + "new " + other_->line + "\n");
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mode set just before is kept. The 0600 above applies only to a file that save creates.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  std::string hashed = testing::readFile(file);
  EXPECT_TRUE(hashed.starts_with("# my hosts\n\n|1|"));
  // The @revoked line has no host field and the "broken" line no valid key, so both are kept as
  // plain text. The pattern "*.corp" cannot be hashed, because a hash matches one exact name.
  EXPECT_NE(hashed.find("\n   # indented comment\n@revoked " + other_->line +
                        "\nbroken ssh-ed25519 ###\n"
                        "@cert-authority *.corp " +
                        rsa_->line + "\n|1|"),
            std::string::npos);
  // The last hashed name belongs to "new", and it must directly follow the trailing comment, so
  // added entries stay behind the lines that were loaded.
  EXPECT_TRUE(hashed.ends_with(" last\n# trailing\n|1|" + hashed.substr(hashed.rfind("|1|") + 3)));
  EXPECT_EQ(KnownHostsFile::fromFileSync(file).verify("db", 22, *rsa_->key).status, KnownHostStatus::matched);
  // A missing file loads as an empty one instead of throwing.
  EXPECT_TRUE(KnownHostsFile::fromFileSync(dir / "missing").entries.empty());
}

TEST_F(KnownHostsTest, FindsEntriesHashedBySshKeygen) {
  TempDir dir;
  std::filesystem::path file = dir / "known_hosts";
  testing::writeFile(file, "example.com " + ed25519_->line +
                               "\n"
                               "[example.com]:2222 " +
                               rsa_->line +
                               "\n"
                               "10.1.2.3 " +
                               other_->line + "\n");
  auto result = testing::runProcess({"ssh-keygen", "-H", "-f", file.string()});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  KnownHostsFile hashed = KnownHostsFile::fromFileSync(file);
  ASSERT_EQ(hashed.entries.size(), 3u);
  for (const KnownHostEntry& entry : hashed.entries) EXPECT_TRUE(entry.isHashed);
  EXPECT_EQ(hashed.verify("example.com", 22, *ed25519_->key).status, KnownHostStatus::matched);
  EXPECT_EQ(hashed.verify("example.com", 2222, *rsa_->key).status, KnownHostStatus::matched);
  // A name hashed without a port stands for the host on every port.
  EXPECT_EQ(hashed.verify("10.1.2.3", 2200, *other_->key).status, KnownHostStatus::matched);
  // Both the bracketed entry and the bare name count on port 2222. The verify call above still
  // finds the RSA key, although the bare name holds a different one.
  EXPECT_EQ(hashed.lookup("example.com", 2222).size(), 2u);
  EXPECT_EQ(hashed.lookup("example.org", 22).size(), 0u);
}

TEST_F(KnownHostsTest, SshKeygenFindsWhatWeWrite) {
  TempDir dir;
  std::filesystem::path file = dir / "known_hosts";
  KnownHostsFile plain = KnownHostsFile::parse("a.example.com,b.example.com " + rsa_->line + "\n");
  plain.addHost("plain.example.com", 2222, *ed25519_->key, "added");
  plain.saveSync(file);
  // ssh-keygen -F exits with 0 when it finds the name and with another status when it does not.
  auto find = [&](const std::string& name) {
    return testing::runProcess({"ssh-keygen", "-F", name, "-f", file.string()});
  };
  EXPECT_EQ(find("[plain.example.com]:2222").exitCode, 0);
  EXPECT_EQ(find("a.example.com").exitCode, 0);

  KnownHostsFile hashed = KnownHostsFile::fromFileSync(file);
  hashed.addHost("web.example.com", 22, *other_->key, std::nullopt);
  hashed.hashAllHosts();
  hashed.saveSync(file);
  // Hashing must leave no readable host name in the file.
  EXPECT_EQ(testing::readFile(file).find("example.com"), std::string::npos);
  // The names a and b shared one line before hashing and must each be found on their own now.
  for (const char* name : {"[plain.example.com]:2222", "a.example.com", "b.example.com", "web.example.com"}) {
    testing::ProcessResult result = find(name);
    EXPECT_EQ(result.exitCode, 0) << name;
    EXPECT_NE(result.output.find("found"), std::string::npos) << name;
  }
  EXPECT_NE(find("c.example.com").exitCode, 0);
}

TEST_F(KnownHostsTest, FingerprintsEqualSshKeygen) {
  for (const GeneratedKey* key : {ed25519_, other_, rsa_}) {
    auto result = testing::runProcess({"ssh-keygen", "-lf", key->publicFile.string()});
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream fields(result.output);
    std::string bits, fingerprint;
    // ssh-keygen -l prints the key size first and the fingerprint second.
    fields >> bits >> fingerprint;
    KnownHostsFile file = KnownHostsFile::parse("h " + key->line + "\n");
    EXPECT_EQ(file.entries.at(0).fingerprint(), fingerprint);
  }
}

TEST_F(KnownHostsTest, AsynchronousLoadAndSave) {
  TempDir dir;
  std::filesystem::path file = dir / "known_hosts";
  std::filesystem::path config = dir / "config";
  testing::writeFile(config, "Host a\n    Port 9\n");
  asio::io_context context;
  // The detached coroutine drops its exceptions. If it throws, these stay empty and the checks
  // after run() fail.
  std::optional<KnownHostVerificationResult> result;
  std::optional<int> port;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        KnownHostsFile known = co_await KnownHostsFile::fromFile(file);
        known.addHost("a", 9, *ed25519_->key, std::nullopt);
        co_await known.save(file);
        // The file is missing at first, so the first save has nothing to copy. The second one
        // copies identical contents to ".old", which the last check relies on.
        co_await known.save(file);
        result = (co_await KnownHostsFile::fromFile(file)).verify("a", 9, *ed25519_->key);
        port = (co_await SSHConfigFile::fromFile(config)).resolve("a", dir.path().string()).port;
      },
      asio::detached);
  context.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, KnownHostStatus::matched);
  EXPECT_EQ(port, 9);
  EXPECT_EQ(testing::readFile(file.string() + ".old"), testing::readFile(file));
}

}  // namespace
}  // namespace trel
