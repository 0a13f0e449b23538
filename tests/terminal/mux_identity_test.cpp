/*
 * Checks the identity side of background terminal sessions: the initiator key and the ids derived
 * from it, the pinned session record, and the JSON store that holds such records. Fixed seeds,
 * keys and timestamps make the expected strings exact, while the file tests use real directories,
 * ssh-keygen runs and forked processes to look at modes, leftovers and races. The store tests mix
 * writes through the store with text put into the file by hand, then compare what the store
 * reports with the raw bytes on disk. A test that needs a permission error runs its body in a
 * child without root rights and gets the result back as an exit code.
 */
#include "terminal/mux_identity.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "support/expect_throws.h"
#include "support/process.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that cannot be opened yields an empty string, so a comparison with expected text fails in
// the test instead of throwing here.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary: it is flushed and closed before the function returns, so the next
// read sees the full text. Existing content is truncated, but an existing file keeps its mode.
void writeText(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a match with 0600
// also shows that none of those is set. A failed stat marks the test as failed and yields 0 from
// the zeroed struct.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The constant 32-byte seed gives the same key on every run, which is what allows the literal ids
// below.
MuxInitiator seededInitiator() {
  return MuxInitiator(Ed25519KeyPair::fromSeed(Bytes(32, 0x11)));
}

TEST(MuxInitiatorTest, DerivedIds) {
  const MuxInitiator initiator = seededInitiator();
  // Checked with openssl: the public key of this seed and its SHA-256.
  EXPECT_EQ(toHex(initiator.keyPair().publicKeyBytes()),
            "d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c9778737");
  EXPECT_EQ(initiator.initiatorId(), "10ba682c8ad13513");
  // The same 32 bytes as in the hex form above: d0 4a b2 becomes "0Eqy", and the 44 characters end
  // in one padding sign.
  EXPECT_EQ(initiator.publicKeyBase64(), "0EqyMnQrtKs6E2i9RhXk5tAiSrcaAWuvhSCjMsl3hzc=");

  EXPECT_EQ(MuxInitiator::scopedStorageId("0123456789abcdef", "work"), "s_19c8b82ba95ef525");
  const std::string first = MuxInitiator::scopedStorageId("aaaaaaaaaaaaaaaa", "ABC123");
  const std::string second = MuxInitiator::scopedStorageId("bbbbbbbbbbbbbbbb", "ABC123");
  // One session name under two initiator ids must give two storage ids, or the sessions of two
  // initiators would land on the same files.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 18u);
  EXPECT_EQ(second.substr(0, 2), "s_");
  // The zero separator keeps (id, name) pairs apart that concatenate alike.
  EXPECT_NE(MuxInitiator::scopedStorageId("ab", "c"), MuxInitiator::scopedStorageId("a", "bc"));

  const MuxInitiator fresh = MuxInitiator::generate();
  // Comparing with an optional lets a missing comment fail the check instead of being
  // dereferenced. This label also ends up in the public key file.
  EXPECT_EQ(fresh.keyPair().comment(), std::optional<std::string>("trel-mux-initiator"));
  EXPECT_NE(fresh.initiatorId(), initiator.initiatorId());
}

TEST(MuxInitiatorTest, GenerateSessionId) {
  const std::string id = MuxInitiator::generateSessionId({});
  ASSERT_EQ(id.size(), 6u);
  EXPECT_EQ(id.find_first_not_of(MuxInitiator::kSessionIdAlphabet), std::string::npos);

  // Bytes 252 and above are redrawn; others map modulo 36.
  std::vector<std::uint8_t> bytes = {252, 0, 255, 25, 26, 35, 36, 251};
  std::size_t next = 0;
  auto source = [&] { return bytes[next++ % bytes.size()]; };
  // 252 is 7 * 36, so bytes 0 to 251 hit each letter equally often. Here 252 and 255 are dropped,
  // 0 gives A, 25 gives Z, 26 gives 0, 35 gives 9, 36 wraps to A, and 251 - 216 = 35 gives 9.
  EXPECT_EQ(MuxInitiator::generateSessionId({}, source), "AZ09A9");
  // Six kept bytes plus two redrawn ones: no byte is drawn beyond those needed.
  EXPECT_EQ(next, 8u);

  // All 64 candidates taken: fails after exactly 64 candidates of 6 draws.
  next = 0;
  // Byte 1 maps to B, so each candidate is "BBBBBB", the one id passed as taken.
  auto constant = [&]() -> std::uint8_t {
    ++next;
    return 1;
  };
  testing::expectThrowsWithMessage<MuxStateException>(
      [&] { return MuxInitiator::generateSessionId({"BBBBBB"}, constant); },
      "MuxStateException: failed to generate unique 6-char session ID");
  // As 1 is never redrawn, each candidate costs exactly six draws, and 384 draws prove the limit
  // of 64.
  EXPECT_EQ(next, 64u * 6);
}

TEST(MuxInitiatorTest, LoadOrCreateCreatesPrivateFilesOnceAndThenLoads) {
  TempDir temp;
  const fs::path dir = temp.path() / "home" / ".trel";
  const fs::path privateFile = dir / "mux_initiator_ed25519";
  const fs::path publicFile = dir / "mux_initiator_ed25519.pub";
  ::umask(022);
  const MuxInitiator created = MuxInitiator::loadOrCreateSync(privateFile, publicFile);
  // Under the umask of 022 a plain create would give 0644 files and 0755 directories. The private
  // modes must therefore come from the code, also for the parent directory it had to make on the
  // way.
  EXPECT_EQ(modeOf(privateFile), 0600u);
  EXPECT_EQ(modeOf(publicFile), 0644u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(temp.path() / "home"), 0700u);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(readText(publicFile).rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_NE(readText(publicFile).find(" trel-mux-initiator\n"), std::string::npos);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  // With both files present the second call must read the key back; a newly generated one would
  // change the id.
  const MuxInitiator loaded = MuxInitiator::loadOrCreateSync(privateFile, publicFile);
  EXPECT_EQ(loaded.initiatorId(), created.initiatorId());
  // ssh-keygen reads the file we wrote and derives the same public key.
  const std::string command = "ssh-keygen -y -f " + privateFile.string() + " > " +
                              (temp.path() / "derived.pub").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // 80 characters cover exactly the type and the key: "ssh-ed25519 " is 12, and the 51-byte key
  // blob takes 68 in base64. The comment that may follow is left out of the comparison.
  EXPECT_EQ(readText(temp.path() / "derived.pub").substr(0, 80), readText(publicFile).substr(0, 80));
}

TEST(MuxInitiatorTest, RsaKeyIsRefused) {
  TempDir temp;
  const fs::path privateFile = temp.path() / "mux_initiator_ed25519";
  const std::string command =
      "ssh-keygen -q -t rsa -b 2048 -N '' -f " + privateFile.string() + " > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The file is a well-formed key of the wrong type, so the refusal comes from the type check and
  // not from parsing. The message gives the signature algorithm rsa-sha2-256, not the key type
  // ssh-rsa.
  testing::expectThrowsWithMessage<MuxStateException>(
      [&] { return MuxInitiator::loadOrCreateSync(privateFile, temp.path() / "unused.pub"); },
      "MuxStateException: Initiator key " + privateFile.string() + " is rsa-sha2-256, expected ssh-ed25519");
}

TEST(MuxInitiatorTest, ConcurrentCreationEndsWithOneKey) {
  TempDir temp;
  const fs::path privateFile = temp.path() / "mux_initiator_ed25519";
  const fs::path publicFile = temp.path() / "mux_initiator_ed25519.pub";
  constexpr int kProcesses = 6;
  // The first pipe is a starting gate that holds the children until all are forked; the second
  // carries their ids back.
  int start[2], results[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit, so it never runs the parent's loop, assertions or
    // destructors on its copy of the test. The exit codes 1, 2 and 3 tell an exception, a failed
    // start and a failed write apart.
    if (pid == 0) {
      char go;
      ::close(start[1]);
      // Each child closes its own write end before this read; if the parent goes away early, the
      // read sees end of file instead of waiting for ever.
      if (::read(start[0], &go, 1) != 1) ::_exit(2);
      try {
        const std::string id = MuxInitiator::loadOrCreateSync(privateFile, publicFile).initiatorId() + "\n";
        // An id and its newline are 17 bytes. Pipe writes this small are atomic, so the lines of
        // different children cannot mix.
        if (::write(results[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(3);
        ::_exit(0);
      } catch (...) {
        ::_exit(1);
      }
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(results[1]);
  // One byte for each child, as each reads exactly one; a shorter string would leave some without
  // a start.
  const std::string go(kProcesses, 'g');
  ASSERT_EQ(::write(start[1], go.data(), go.size()), kProcesses);
  ::close(start[1]);
  // Waiting before reading cannot block the children: their 6 * 17 = 102 bytes fit into the pipe's
  // buffer.
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string output;
  char buffer[256];
  ssize_t n;
  // The loop ends only because the parent has closed its own write end and the children have
  // exited; an open writer would keep read waiting.
  while ((n = ::read(results[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<std::size_t>(n));
  ::close(results[0]);
  std::istringstream lines(output);
  std::set<std::string> ids;
  for (std::string line; std::getline(lines, line);) ids.insert(line);
  // Equal lines collapse in the set, so one element means that all reported the same id. Empty
  // output fails here too.
  ASSERT_EQ(ids.size(), 1u) << output;
  // The agreed id must also be that of the key left on disk, not of one that was later
  // overwritten.
  EXPECT_EQ(MuxInitiator::loadOrCreateSync(privateFile, publicFile).initiatorId(), *ids.begin());
}

TEST(MuxPinnedSessionTest, JsonRoundTripAndTolerantReading) {
  const Bytes key(32, 0xAB);
  const TimePoint when = *parseIsoTime("2026-03-04T05:06:07.089Z");
  const MuxPinnedSession pin(key, "10ba682c8ad13513", "s_19c8b82ba95ef525", when);
  // Comparing the dumped text fixes the order of the keys as well as their values, and the
  // milliseconds of the time.
  EXPECT_EQ(
      pin.toJson().dump(),
      "{\"sessionKey\":\"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=\",\"initiatorId\":\"10ba682c8ad13513\","
      "\"storageId\":\"s_19c8b82ba95ef525\",\"createdAt\":\"2026-03-04T05:06:07.089Z\"}");
  auto back = MuxPinnedSession::fromJson(pin.toJson());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sessionKey, key);
  EXPECT_EQ(back->createdAt, when);

  auto json = pin.toJson();
  // 07:06:07 at two hours ahead of UTC is 05:06:07 UTC, so the offset is applied and the instant
  // stays the same.
  json["createdAt"] = "2026-03-04T07:06:07.089+02:00";
  EXPECT_EQ(MuxPinnedSession::fromJson(json)->createdAt, when);
  // The creation time is the forgiving field: unreadable text or a number does not cost the
  // record, which comes back with a time no earlier than the call.
  for (const nlohmann::ordered_json& createdAt :
       {nlohmann::ordered_json("yesterday"), nlohmann::ordered_json(5)}) {
    json["createdAt"] = createdAt;
    const TimePoint before = currentTime();
    auto parsed = MuxPinnedSession::fromJson(json);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_GE(parsed->createdAt, before);
  }

  // A key has no such fallback, so a bad one drops the whole record. The first text has 44
  // characters with two padding signs: 33 - 2 = 31 bytes, one too few.
  json = pin.toJson();
  json["sessionKey"] = "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urqw==";  // 31 bytes
  EXPECT_FALSE(MuxPinnedSession::fromJson(json).has_value());
  json["sessionKey"] = "not base64!";
  EXPECT_FALSE(MuxPinnedSession::fromJson(json).has_value());
  // Starting again from a good record makes the wrongly typed storage id the only reason for the
  // refusal.
  json = pin.toJson();
  json["storageId"] = 7;
  EXPECT_FALSE(MuxPinnedSession::fromJson(json).has_value());
  EXPECT_FALSE(MuxPinnedSession::fromJson(nlohmann::ordered_json::array()).has_value());
}

TEST(MuxSessionStoreTest, PutGetRemoveAndFileLayout) {
  TempDir temp;
  const fs::path file = temp.path() / "trel" / "mux_sessions.json";
  // The parent directory does not exist yet; the first put has to create it, with mode 0700.
  MuxSessionStore store(file);
  EXPECT_FALSE(store.getSync("local", "ABC123").has_value());
  store.removeSync("local", "ABC123");
  EXPECT_FALSE(fs::exists(file));  // removing from no store creates nothing

  const TimePoint when = *parseIsoTime("2026-01-02T03:04:05.006Z");
  store.putSync("local", "ABC123", MuxPinnedSession(Bytes(32, 0xAB), "10ba682c8ad13513", "s_1", when));
  store.putSync("ssh://me@host:22", "XYZ789",
                MuxPinnedSession(Bytes(32, 0xAB), "10ba682c8ad13513", "s_2", when));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  // The full text pins the layout: two-space indent, insertion order, no final newline, and entry
  // keys that join both arguments with "::". The first argument may itself contain colons.
  EXPECT_EQ(readText(file),
            "{\n"
            "  \"version\": 1,\n"
            "  \"sessions\": {\n"
            "    \"local::ABC123\": {\n"
            "      \"sessionKey\": \"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=\",\n"
            "      \"initiatorId\": \"10ba682c8ad13513\",\n"
            "      \"storageId\": \"s_1\",\n"
            "      \"createdAt\": \"2026-01-02T03:04:05.006Z\"\n"
            "    },\n"
            "    \"ssh://me@host:22::XYZ789\": {\n"
            "      \"sessionKey\": \"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=\",\n"
            "      \"initiatorId\": \"10ba682c8ad13513\",\n"
            "      \"storageId\": \"s_2\",\n"
            "      \"createdAt\": \"2026-01-02T03:04:05.006Z\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(store.getSync("ssh://me@host:22", "XYZ789")->storageId, "s_2");

  // Removing an absent entry does not rewrite the file.
  const std::string before = readText(file);
  // The extra blank is a marker: it is still valid JSON, but a rewrite would lose it.
  writeText(file, before + " ");
  store.removeSync("local", "NOPE00");
  EXPECT_EQ(readText(file), before + " ");

  store.removeSync("local", "ABC123");
  EXPECT_FALSE(store.getSync("local", "ABC123").has_value());
  EXPECT_TRUE(store.getSync("ssh://me@host:22", "XYZ789").has_value());
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(MuxSessionStoreTest, CorruptOrOddFilesReadAsEmpty) {
  TempDir temp;
  const fs::path file = temp.path() / "mux_sessions.json";
  MuxSessionStore store(file);
  // The entry has no creation time and the file no version, so this also shows that reading needs
  // neither.
  const std::string valid =
      R"({"sessions": {"local::A": {"sessionKey": "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=",)"
      R"( "initiatorId": "i", "storageId": "s"}}})";
  writeText(file, "  \n" + valid + "\n\n");
  EXPECT_TRUE(store.getSync("local", "A").has_value());  // surrounding blanks are trimmed
  // Each text must read as "no entry" without an exception. The last is sound JSON whose only key
  // decodes to 31 bytes, so there the entry is at fault, not the file.
  for (const char* text :
       {"", "   ", "[]", "{}", R"({"version": 1})", R"({"sessions": []})", "{not json",
        R"({"sessions": {"local::A": {"sessionKey": "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urqw==",
                               "initiatorId": "i", "storageId": "s"}}})"}) {
    SCOPED_TRACE(text);
    writeText(file, text);
    EXPECT_FALSE(store.getSync("local", "A").has_value());
  }
  // The next write replaces a corrupt file with a valid one holding only the new state.
  writeText(file, "{not json");
  // A second store on the same path, with a log function that swallows the notice. That the first
  // store then finds the entry shows that it reads the file again on each call.
  MuxSessionStore quiet(file, [](const std::string&) {});
  quiet.putSync("local", "B", MuxPinnedSession(Bytes(32, 1), "i", "s"));
  EXPECT_TRUE(store.getSync("local", "B").has_value());
  EXPECT_EQ(nlohmann::json::parse(readText(file))["sessions"].size(), 1u);
}

TEST(MuxSessionStoreTest, UndecodableFileIsKeptAsBakBeforeItIsRewritten) {
  TempDir temp;
  const fs::path file = temp.path() / "mux_sessions.json";
  std::vector<std::string> logged;
  MuxSessionStore store(file, [&](const std::string& line) { logged.push_back(line); });
  const MuxPinnedSession pin(Bytes(32, 1), "i", "s");

  // One trailing comma must not cost every pin.
  const std::string corrupt =
      R"({"version": 1, "sessions": {"local::A": {"sessionKey": "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=",)"
      R"( "initiatorId": "i", "storageId": "s"},}})";
  writeText(file, corrupt);
  ::chmod(file.c_str(), 0600);
  EXPECT_FALSE(store.getSync("local", "A").has_value());
  EXPECT_TRUE(logged.empty());  // reading alone keeps no copy
  // The write is the moment the old text would be lost, so the copy is made now.
  store.putSync("local", "B", pin);
  EXPECT_EQ(readText(file.string() + ".bak"), corrupt);
  EXPECT_EQ(modeOf(file.string() + ".bak"), 0600u);
  EXPECT_TRUE(store.getSync("local", "B").has_value());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(file.string() + ".bak"), std::string::npos) << logged[0];

  // A later bad file (a wrong shape too) goes to the next free name; the first copy stays.
  writeText(file, R"({"sessions": ["local::A"]})");
  store.putSync("local", "C", pin);
  EXPECT_EQ(readText(file.string() + ".bak"), corrupt);
  // This text parses, but its sessions are an array with content, which still counts as something
  // to keep. Names run .bak, .bak.1, .bak.2.
  EXPECT_EQ(readText(file.string() + ".bak.1"), R"({"sessions": ["local::A"]})");
  writeText(file, "{not json");
  store.putSync("local", "C", pin);
  EXPECT_EQ(readText(file.string() + ".bak.2"), "{not json");
  EXPECT_EQ(logged.size(), 3u);

  // Files holding nothing that could be lost, and healthy files, are rewritten without copies.
  for (const char* text : {"", " \n", "[]", "{}", R"({"version": 1})", R"({"sessions": null})"}) {
    SCOPED_TRACE(text);
    writeText(file, text);
    store.putSync("local", "D", pin);
    // This put starts from the healthy file that the put before it wrote, so each round covers
    // both halves of the rule.
    store.putSync("local", "E", pin);
  }
  EXPECT_EQ(logged.size(), 3u);
  EXPECT_FALSE(fs::exists(file.string() + ".bak.3"));
}

// Runs `body` in a child process that cannot read files of mode 0000 (root gives up its
// rights and becomes `nobody`); gives the child's exit code, or -1 when it did not exit.
int runWithoutRootRights(const fs::path& ownDirectory, const std::function<int()>& body) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  // Must happen before the fork, while root rights are there: the child needs to write in the
  // directory, so that only the file's own mode can stop it.
  if (root && ::chown(ownDirectory.c_str(), kNobody, kNobody) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The user id goes last, because after giving it up the process may no longer change its
    // groups. Code 100 stays clear of the codes the bodies return.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MuxSessionStoreTest, FileThatCannotBeReadIsNotReplaced) {
  TempDir temp;
  const fs::path file = temp.path() / "mux_sessions.json";
  const MuxPinnedSession pin(Bytes(32, 1), "i", "s");
  const std::string pinned =
      R"({"version": 1, "sessions": {"local::A": {"sessionKey": "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=",)"
      R"( "initiatorId": "i", "storageId": "s"}}})";
  writeText(file, pinned);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);

  // Permission denied is not "missing": the write fails and the file stays as it was.
  const int exitCode = runWithoutRootRights(temp.path(), [&] {
    MuxSessionStore store(file, [](const std::string&) {});
    // Failed test assertions in the child would not reach the parent, so each broken expectation
    // has its own exit code, from 10 to 13.
    if (store.getSync("local", "A").has_value()) return 10;  // reads still never fail
    // Both changes rewrite the whole file from what was read. Taking the unreadable file for an
    // empty one would lose the entry for A.
    for (const auto& change : std::vector<std::function<void()>>{[&] { store.putSync("local", "B", pin); },
                                                                 [&] { store.removeSync("local", "A"); }}) {
      try {
        change();
        return 11;
      } catch (const fs::filesystem_error& e) {
        if (e.code() != std::errc::permission_denied) return 12;
      } catch (...) {
        return 13;
      }
    }
    return 0;
  });
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(modeOf(file), 0u);
  EXPECT_EQ(readText(file), pinned);
  EXPECT_FALSE(fs::exists(file.string() + ".bak"));

  // So does a store path that is a directory (EISDIR).
  fs::remove(file);
  // This makes the store path itself a directory; the entry inside shows at the end whether it was
  // touched.
  fs::create_directories(file / "inside");
  MuxSessionStore store(file, [](const std::string&) {});
  EXPECT_FALSE(store.getSync("local", "A").has_value());
  EXPECT_THROW(store.putSync("local", "A", pin), fs::filesystem_error);
  // Unlike with a missing file, where removing quietly does nothing, the unknown content makes
  // this an error.
  EXPECT_THROW(store.removeSync("local", "A"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(file / "inside"));
}

TEST(MuxSessionStoreTest, FailingWritePropagates) {
  TempDir temp;
  // A plain file stands where the parent directory should be, so creating the directory fails for
  // root as well, without any change of modes.
  writeText(temp.path() / "not-a-directory", "");
  MuxSessionStore store(temp.path() / "not-a-directory" / "mux_sessions.json");
  EXPECT_THROW(store.putSync("local", "A", MuxPinnedSession(Bytes(32, 1), "i", "s")), fs::filesystem_error);
}

}  // namespace
}  // namespace trel
