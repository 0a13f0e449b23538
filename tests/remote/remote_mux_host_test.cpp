// Remote sessions over SSH: the texts the host sends and reads, the one command
// that every login shell hands to /bin/sh unchanged, and deploy, agent calls and
// attach against a real sshd with the daemon this tree builds (or small stand-in
// agents where a test needs an agent that misbehaves).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ssh_client.h"
#include "crypto/digest.h"
#include "remote/remote_mux_host.h"
#include "support/accept_any_host_key.h"
#include "support/async_test.h"
#include "support/expect_throws.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "terminal/mux_auth.h"

namespace trel {
namespace {

using namespace trel::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kLinuxX64Agent = TREL_VARE_LINUX_X64;

// Inside coroutine bodies (where ASSERT_* cannot return): fail and end the body.
#define CO_ASSERT_TRUE(condition)                              \
  if (!(condition)) {                                          \
    ADD_FAILURE() << #condition;                               \
    throw std::runtime_error("assertion failed: " #condition); \
  }
#define CO_ASSERT_EQ(a, b)                                       \
  if (!((a) == (b))) {                                           \
    EXPECT_EQ(a, b);                                             \
    throw std::runtime_error("assertion failed: " #a " == " #b); \
  }

std::string text(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// ---------------------------------------------------------------- texts

TEST(RemoteMuxTexts, ShellQuote) {
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("a b$c"), "'a b$c'");
}

TEST(RemoteMuxTexts, TextAfterTheLastMarker) {
  EXPECT_EQ(textAfterMarker("banner\n@@TREL-MUX1@@\nfake\n@@TREL-MUX1@@\n{\"a\":1}\n"), "{\"a\":1}\n");
  EXPECT_EQ(textAfterMarker("@@TREL-MUX1@@ no line feed"), std::nullopt);
  EXPECT_EQ(textAfterMarker("@@TREL-MUX1@@\n"), "");
}

// Standard error counts from the script's own marker on; without it (the script never
// started) all of it tells why.
TEST(RemoteMuxTexts, ErrorsAfterTheScriptsOwnMarker) {
  const std::string marker = newCallMarker("@@M@@");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"stty: 'standard input': Inappropriate ioctl for device\nHello\n" + marker + "real reason\n",
       "real reason\n"},
      {marker, ""},
      {marker + "a\n" + marker + "b\n", "a\n" + marker + "b\n"},
      {"/bin/sh: not found\n", "/bin/sh: not found\n"},
      {"noise " + marker.substr(0, marker.size() - 2) + "\n",
       "noise " + marker.substr(0, marker.size() - 2) + "\n"},
  };
  for (const auto& [errors, expected] : cases) {
    EXPECT_EQ(text(errorsAfterMarker(toBytes(errors), marker)), expected) << errors;
  }
  EXPECT_EQ(errorMarkedScript(marker, "exit 3\n"),
            "printf '%s\\n' '" + marker.substr(0, marker.size() - 1) + "' >&2\nexit 3\n");
}

TEST(RemoteMuxTexts, PlatformFromUname) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"Linux x86_64", "linux-x64"},  {"  Linux   aarch64  \n", "linux-arm64"},
      {"Darwin x86_64", "macos-x64"}, {"Darwin arm64", "macos-arm64"},
      {"LINUX AMD64", "linux-x64"},   {"Linux armv8l", "linux-arm64"},
      {"Linux armv7l", std::nullopt}, {"FreeBSD amd64", std::nullopt},
      {"Linux", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& [line, label] : cases) EXPECT_EQ(remotePlatformFromUname(line), label) << line;
}

// The bytes of the frames follow the agent's marker, which follows the call's
// own marker; a login banner before them may hold marker-like lines.
TEST(RemoteMuxTexts, MarkersAreFoundWhereverTheChunksSplit) {
  const std::string callMarker = "@@TREL-MUX1@@ 0123456789abcdef\n";
  const std::string banner = "Welcome\n@@TREL-MUX1@@\n@@TREL-MUX1@@ 0123456789abcdee\n\xe9t\xe9\n";
  const std::string frames = std::string("\x00\x00\x00\x01o!", 6);
  const std::string stream = banner + callMarker + "@@TREL-MUX1@@\n" + frames;
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    for (std::size_t second = split; second <= stream.size(); second += 7) {
      RemoteMarkerScanner scanner(callMarker);
      std::string got;
      bool found = false;
      for (auto [from, to] : {std::pair{std::size_t{0}, split}, {split, second}, {second, stream.size()}}) {
        auto rest = scanner.feed(asBytes(std::string_view(stream).substr(from, to - from)));
        if (rest) {
          found = true;
          got += text(*rest);
        } else {
          ASSERT_FALSE(found) << "a chunk after the markers was held back";
        }
      }
      ASSERT_TRUE(found) << split << "/" << second;
      ASSERT_EQ(got, frames) << split << "/" << second;
    }
  }
  RemoteMarkerScanner withoutCall(callMarker);
  EXPECT_FALSE(withoutCall.feed(asBytes(banner + "@@TREL-MUX1@@\n" + frames)));
}

// ---------------------------------------------------------------- the command through login shells

struct LocalShell {
  std::string name;
  std::vector<std::string> argv;  // the command goes after these
};

// sshd runs a command as "<login shell> -c <command>"; every shell must hand the
// script to /bin/sh byte for byte, standard input included.
TEST(RemoteShellCommand, EveryLoginShellRunsTheScriptUnchanged) {
  const std::string script =
      "printf '%s\\n' \"it's $HOME\" 'a\\\\b' \"x!y\" '%d' \"$(echo nested)\" `echo back`\n"
      "printf '%s|' caf\xc3\xa9 \"tab\there\"; echo\n"
      "# a comment with \"quotes' and ;|&<> characters\n"
      "wc -c | tr -d ' '\n"
      "exit 7\n";
  const std::string expected =
      "it's /nonexistent-home\na\\\\b\nx!y\n%d\nnested\nback\ncaf\xc3\xa9|tab\there|\n5\n";
  const std::vector<LocalShell> shells = {
      {"sh", {"/bin/sh", "-c"}},
      {"bash", {"/bin/bash", "-c"}},
      {"dash", {"/bin/dash", "-c"}},
      {"fish", {"/usr/bin/fish", "--no-config", "-c"}},
      {"tcsh", {"/usr/bin/tcsh", "-f", "-c"}},
      {"busybox ash", {"/usr/bin/busybox", "ash", "-c"}},
  };
  const std::string command = remoteShellCommand(script);
  for (const auto& shell : shells) {
    if (!fs::exists(shell.argv.front())) {
      ADD_FAILURE() << shell.name << " is not installed (scripts/install-deps.sh installs it)";
      continue;
    }
    std::vector<std::string> argv = shell.argv;
    argv.push_back(command);
    ProcessResult result = runProcess(argv, "hello", {{"HOME", "/nonexistent-home"}});
    EXPECT_EQ(result.exitCode, 7) << shell.name << ": " << result.errors;
    EXPECT_EQ(result.output, expected) << shell.name << ": " << result.errors;
  }
}

// ---------------------------------------------------------------- against a real sshd

/// A stand-in agent: a shell script that answers "version" with its own build
/// (or `build` when given) and the other commands with `cases` (sh case arms).
RemoteMuxHost::AgentTable agentsFor(const std::string& label, const fs::path& agent) {
  RemoteMuxHost::AgentTable table;
  table[label] = agent;
  return table;
}

fs::path writeFakeAgent(const TempDir& dir, const std::string& name, const std::string& cases,
                        const std::string& build = "") {
  std::string versionReply =
      build.empty() ? "printf '@@TREL-MUX1@@\\n{\"build\":\"%s\"}\\n' \"$(sha256sum \"$0\" | cut -d' ' -f1)\""
                    : "printf '@@TREL-MUX1@@\\n{\"build\":\"" + build + "\"}\\n'";
  fs::path path = dir / name;
  writeFile(path, "#!/bin/sh\ncase \"$1\" in\nversion) " + versionReply + ";;\n" + cases + "\nesac\n", 0755);
  return path;
}

std::string megabytes(std::uintmax_t bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return size;
}

std::string buildIdOf(const fs::path& file) {
  return toHex(sha256(asBytes(readFile(file))));
}

class RemoteMuxHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = sshdUnavailableReason()) GTEST_SKIP() << *reason;
  }

  /// Runs `body` with a client logged in to `account` on a fresh sshd. Each test
  /// logs in to an account of its own (its process's), so that tests running at
  /// once never share the agent directory, whose upload removes other builds.
  template <typename Body>
  void withClient(const TestAccount& account, Body body) {
    SshdServer server;
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto client = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(server.port()),
                                                10s, acceptAnyHostKey());
      EXPECT_TRUE(co_await client->authenticatePassword(account.user, account.password)) << server.log();
      std::exception_ptr failure;
      try {
        co_await body(client);
      } catch (...) {
        failure = std::current_exception();
      }
      client->close();
      if (failure) std::rethrow_exception(failure);
    });
  }

  static fs::path agentDirectory(const TestAccount& account) { return account.home / ".trel" / "bin"; }

  TempDir dir_{"trel-remote"};
};

TEST_F(RemoteMuxHostTest, FirstDeployUploadsPrivatelyAndTheSecondReusesTheBuild) {
  const TestAccount& account = testAccountWithShell(TestShell::sh);
  const std::string build = buildIdOf(kLinuxX64Agent);
  const std::string fileName = "trel-vare-" + build.substr(0, 16);
  withClient(account, [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    // An older build left behind goes once the new one is in place.
    co_await client->execute("mkdir -p ~/.trel/bin && echo old > ~/.trel/bin/trel-vare-0000000000000000");
    std::vector<std::string> progress;
    auto host = co_await RemoteMuxHost::deploy(
        client, agentsFor("linux-x64", kLinuxX64Agent), std::nullopt,
        [&](const std::string& message) { progress.push_back(message); }, std::nullopt, "remote");
    EXPECT_TRUE(host.uploaded());
    EXPECT_EQ(host.platform(), "linux-x64");
    EXPECT_EQ(host.remotePath(), account.home.string() + "/.trel/bin/" + fileName);
    const std::string size = megabytes(fs::file_size(kLinuxX64Agent));
    CO_ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0], "Uploading linux-x64 agent (" + size + " MB) to ~/.trel/bin/" + fileName + "...");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(agentDirectory(account))) {
      files.push_back(entry.path().filename());
    }
    CO_ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], fileName);
    const std::vector<fs::path> privatePaths = {account.home / ".trel", agentDirectory(account),
                                                agentDirectory(account) / fileName};
    for (const fs::path& path : privatePaths) {
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all) << path;
    }
    EXPECT_EQ(buildIdOf(agentDirectory(account) / fileName), build);

    progress.clear();
    auto again = co_await RemoteMuxHost::deploy(
        client, agentsFor("linux-x64", kLinuxX64Agent), std::nullopt,
        [&](const std::string& message) { progress.push_back(message); }, std::nullopt, "remote");
    EXPECT_FALSE(again.uploaded());
    EXPECT_EQ(again.remotePath(), host.remotePath());
    EXPECT_TRUE(progress.empty());
  });
}

/// An upload whose bytes do not match their digest is refused by the remote side's check.
asio::awaitable<void> expectCorruptedUploadRefused(const std::shared_ptr<SSHClient>& client) {
  Bytes bytes = toBytes("#!/bin/sh\necho hi\n");
  std::string wrong = toHex(sha256(toBytes("something else")));
  co_await expectThrowsWithMessage<RemoteMuxException>(
      RemoteMuxHost::upload(client, bytes, "trel-vare-" + wrong.substr(0, 16), wrong),
      "agent upload failed (exit 3): agent upload corrupted: got " + toHex(sha256(bytes)) + ", want " +
          wrong);
}

TEST_F(RemoteMuxHostTest, DeployFailuresSayWhy) {
  const TestAccount& account = testAccountWithShell(TestShell::sh);
  fs::path liar = writeFakeAgent(dir_, "liar", "", "00ff");
  withClient(account, [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    // Bytes altered on the way: the remote side's check refuses them and keeps nothing.
    co_await expectCorruptedUploadRefused(client);
    std::error_code ignored;
    EXPECT_TRUE(fs::is_empty(agentDirectory(account), ignored));

    // An agent that reports another build.
    co_await expectThrowsWithMessage<RemoteMuxException>(
        RemoteMuxHost::deploy(client, agentsFor("linux-x64", liar), std::nullopt, {}, std::nullopt, "remote"),
        "deployed agent reports build 00ff, expected " + buildIdOf(liar));

    // No build for the host's platform.
    co_await expectThrowsWithMessage<RemoteMuxException>(
        RemoteMuxHost::deploy(client, agentsFor("linux-arm64", liar), std::nullopt, {}, std::nullopt,
                              "remote"),
        "agent for linux-x64 is not bundled with this build");
    co_await expectThrowsWithMessage<RemoteMuxException>(
        RemoteMuxHost::deploy(client, agentsFor("linux-x64", dir_ / "missing"), std::nullopt, {},
                              std::nullopt, "remote"),
        "agent for linux-x64 is not bundled with this build");
  });
}

TEST_F(RemoteMuxHostTest, AgentRepliesAndFailures) {
  const TestAccount& account = testAccountWithShell(TestShell::sh);
  fs::path agent =
      writeFakeAgent(dir_, "agent",
                     "list) printf 'noise\\n@@TREL-MUX1@@\\n{\"sessions\":[\"a\",\"b\",3]}\\n';;\n"
                     "status) printf '@@TREL-MUX1@@\\n{\"alive\":true,\"outdated\":\"yes\"}\\n';;\n"
                     "kill) echo 'Bad state: no such session' >&2; exit 1;;\n"
                     "attach) echo 'cannot attach' >&2; exit 5;;");
  withClient(account, [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    auto host = co_await RemoteMuxHost::deploy(client, agentsFor("linux-x64", agent), std::nullopt, {},
                                               std::nullopt, "remote");
    auto sessions = co_await host.listSessions();
    CO_ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].name, "a");
    EXPECT_EQ(sessions[0].storageId, "a");
    EXPECT_EQ(sessions[1].name, "b");
    EXPECT_EQ(sessions[1].attachedClients, 0);

    auto status = co_await host.status("it's");
    EXPECT_TRUE(status.alive);
    EXPECT_FALSE(status.outdated);

    co_await expectThrowsWithMessage<RemoteMuxException>(
        host.kill("x"), "agent \"kill --force -- 'x'\" failed (exit 1): Bad state: no such session");
    co_await expectThrowsWithMessage<RemoteMuxException>(
        host.attach("x", 24, 80), "remote agent exited before attaching (exit 5): cannot attach");
  });
}

/// A start-up file in the account's home, owned by the account, removed again when
/// the guard goes.
class StartupFile {
 public:
  StartupFile(const TestAccount& account, const std::string& name, const std::string& content)
      : path_(account.home / name) {
    writeFile(path_, content, 0644);
    const passwd* pw = ::getpwnam(account.user.c_str());
    EXPECT_TRUE(pw != nullptr && ::chown(path_.c_str(), pw->pw_uid, pw->pw_gid) == 0) << path_;
  }
  ~StartupFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  StartupFile(const StartupFile&) = delete;
  StartupFile& operator=(const StartupFile&) = delete;

 private:
  fs::path path_;
};

// An account whose start-up file complains and greets on standard error for every
// command: the messages of failed calls hold only what the command itself wrote.
TEST_F(RemoteMuxHostTest, ErrorMessagesLeaveOutWhatTheLoginWritesToStandardError) {
  if (auto reason = testShellUnavailableReason(TestShell::tcsh)) GTEST_SKIP() << *reason;
  const TestAccount& account = testAccountWithShell(TestShell::tcsh);
  const std::string greeting = "Welcome back, tester: 3 updates can be applied";
  StartupFile tcshrc(account, ".tcshrc", "stty -echo\n/bin/sh -c 'echo \"" + greeting + "\" >&2'\n");
  fs::path agent = writeFakeAgent(dir_, "agent",
                                  "kill) echo 'Bad state: no such session' >&2; exit 1;;\n"
                                  "attach) echo 'cannot attach' >&2; exit 5;;");
  withClient(account, [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    // The login does write its noise: a plain command shows it.
    auto plain = co_await client->execute("true");
    const std::string noise = text(plain.errorOutput);
    EXPECT_NE(noise.find(greeting), std::string::npos) << noise;
    EXPECT_NE(noise.find("stty"), std::string::npos) << noise;

    auto host = co_await RemoteMuxHost::deploy(client, agentsFor("linux-x64", agent), std::nullopt, {},
                                               std::nullopt, "remote");
    co_await expectThrowsWithMessage<RemoteMuxException>(
        host.kill("x"), "agent \"kill --force -- 'x'\" failed (exit 1): Bad state: no such session");
    co_await expectThrowsWithMessage<RemoteMuxException>(
        host.attach("x", 24, 80), "remote agent exited before attaching (exit 5): cannot attach");
    co_await expectCorruptedUploadRefused(client);
  });
}

// A kill has ended the session even when the pin store cannot be read: it succeeds,
// leaves the store as it is and reports the pin it could not remove.
TEST_F(RemoteMuxHostTest, KillSucceedsWhenThePinStoreCannotBeRead) {
  const TestAccount& account = testAccountWithShell(TestShell::sh);
  fs::path agent = writeFakeAgent(dir_, "agent", "kill) printf '@@TREL-MUX1@@\\n{\"killed\":true}\\n';;");
  const fs::path pins = dir_ / "sessions.json";
  fs::create_directory(pins);
  writeFile(pins / "keep", "x");
  std::vector<std::string> logged;
  MuxSessionStore store(pins, [&](const std::string& line) { logged.push_back(line); });
  withClient(account, [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    auto host = co_await RemoteMuxHost::deploy(client, agentsFor("linux-x64", agent),
                                               MuxInitiator::generate(), {}, store, "scope");
    co_await host.kill("work");
  });
  EXPECT_TRUE(fs::is_directory(pins));
  EXPECT_EQ(readFile(pins / "keep"), "x");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("warning: ")) << logged[0];
  EXPECT_NE(logged[0].find("\"work\""), std::string::npos) << logged[0];
}

// A command that hangs ends after the limit, with its channel closed.
TEST_F(RemoteMuxHostTest, AHangingCommandTimesOutWithItsChannelClosed) {
  const TestAccount& account = testAccountWithShell(TestShell::sh);
  fs::path agent = writeFakeAgent(dir_, "agent", "list) exec sleep 100;;");
  withClient(account, [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    auto host = co_await RemoteMuxHost::deploy(client, agentsFor("linux-x64", agent), std::nullopt, {},
                                               std::nullopt, "remote");
    co_await expectThrowsWithMessage<RemoteMuxException>(host.listSessions(), "remote command timed out");
    // Closed on our side; sshd lets the channel go once the command has ended.
    EXPECT_FALSE(client->connection()->channels().empty());
    for (const auto& [id, channel] : client->connection()->channels()) EXPECT_TRUE(channel->isClosed()) << id;
  });
}

asio::awaitable<std::string> readUntil(const std::shared_ptr<MuxConnection>& connection,
                                       const std::string& wanted) {
  auto seen = std::make_shared<std::string>();
  auto subscription = connection->listenOutput([seen](ByteView output) { *seen += toText(output); });
  co_await waitUntil([&] { return seen->find(wanted) != std::string::npos || !connection->isOpen(); },
                     "\"" + wanted + "\" in the session's output");
  EXPECT_NE(seen->find(wanted), std::string::npos) << *seen;
  co_return *seen;
}

// The whole life of a remote session, authenticated and pinned: create,
// detach, list and status, re-attach with the replay, kill.
TEST_F(RemoteMuxHostTest, AttachDetachReattachListAndKill) {
  const TestAccount& account = testAccountWithShell(TestShell::sh);
  MuxSessionStore store(dir_ / "sessions.json");
  MuxInitiator initiator = MuxInitiator::generate();
  const std::string name = "work it's";
  withClient(account, [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    auto host = co_await RemoteMuxHost::deploy(client, agentsFor("linux-x64", kLinuxX64Agent), initiator, {},
                                               store, "me@host:22");
    auto connection = co_await host.attach(name, 30, 100);
    CO_ASSERT_TRUE(connection->sessionPublicKey());
    auto pin = store.getSync("me@host:22", name);
    CO_ASSERT_TRUE(pin);
    EXPECT_EQ(pin->sessionKey, *connection->sessionPublicKey());
    connection->sendInput(asBytes("stty size; echo remote-$((6*7))\n"));
    co_await readUntil(connection, "remote-42");
    co_await connection->detach();

    auto status = co_await host.status(name);
    EXPECT_TRUE(status.alive);
    auto sessions = co_await host.listSessions();
    CO_ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].name, name);
    EXPECT_EQ(sessions[0].storageId, MuxInitiator::scopedStorageId(initiator.initiatorId(), name));
    auto again = co_await host.attach(name, 30, 100);
    std::string replay = co_await readUntil(again, "remote-42");
    EXPECT_NE(replay.find("30 100"), std::string::npos) << replay;
    again->sendInput(asBytes("echo second-$((2*3))\n"));
    co_await readUntil(again, "second-6");
    co_await again->detach();
    co_await host.kill(name);
    EXPECT_FALSE((co_await host.status(name)).alive);
    EXPECT_FALSE(store.getSync("me@host:22", name));
  });
}

// Names that look like options are names: the client ends the options before each.
TEST_F(RemoteMuxHostTest, SessionNamesThatBeginWithDashes) {
  const TestAccount& account = testAccountWithShell(TestShell::sh);
  MuxSessionStore store(dir_ / "sessions.json");
  MuxInitiator initiator = MuxInitiator::generate();
  const std::vector<std::string> names = {"--force", "-x", "--"};
  withClient(account, [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    auto host = co_await RemoteMuxHost::deploy(client, agentsFor("linux-x64", kLinuxX64Agent), initiator, {},
                                               store, "scope");
    for (const std::string& name : names) {
      auto connection = co_await host.attach(name, 24, 80);
      connection->sendInput(asBytes("echo in-$((40+2))\n"));
      co_await readUntil(connection, "in-42");
      co_await connection->detach();
      EXPECT_TRUE((co_await host.status(name)).alive) << name;
      EXPECT_TRUE(store.getSync("scope", name)) << name;
    }
    std::vector<std::string> listed;
    for (const auto& session : co_await host.listSessions()) listed.push_back(session.name);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"--", "--force", "-x"}));
    for (const std::string& name : names) {
      co_await host.kill(name);
      EXPECT_FALSE((co_await host.status(name)).alive) << name;
      EXPECT_FALSE(store.getSync("scope", name)) << name;
    }
  });
}

// A running session this device holds no pin for is not trusted.
TEST_F(RemoteMuxHostTest, ARunningSessionWithoutAPinIsRefused) {
  const TestAccount& account = testAccountWithShell(TestShell::sh);
  MuxSessionStore store(dir_ / "sessions.json");
  MuxInitiator initiator = MuxInitiator::generate();
  withClient(account, [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    auto host = co_await RemoteMuxHost::deploy(client, agentsFor("linux-x64", kLinuxX64Agent), initiator, {},
                                               store, "scope");
    auto connection = co_await host.attach("pinned", 24, 80);
    co_await connection->detach();
    store.removeSync("scope", "pinned");
    try {
      co_await host.attach("pinned", 24, 80);
      ADD_FAILURE() << "attached without a pin";
    } catch (const MuxAuthException& error) {
      EXPECT_EQ(error.reason(), MuxAuthFailureReason::unknownExistingSession);
      EXPECT_EQ(
          error.message(),
          "Remote background session \"pinned\" is already running, but this device has no pinned session "
          "key to verify its identity. Restart the session to start a freshly authenticated one.");
    }
    co_await host.kill("pinned");
  });
}

// Whatever the account's login shell prints or lacks, deploying, the agent's
// replies and attaching work the same: a banner with marker lines and bytes that
// are not UTF-8, a PATH without SHA-256 tools (the upload is checked by size),
// fish, tcsh and BusyBox ash.
class RemoteMuxHostShellTest : public RemoteMuxHostTest, public ::testing::WithParamInterface<TestShell> {
 protected:
  void SetUp() override {
    RemoteMuxHostTest::SetUp();
    if (IsSkipped()) return;
    if (auto reason = testShellUnavailableReason(GetParam())) GTEST_SKIP() << *reason;
  }
};

TEST_P(RemoteMuxHostShellTest, DeployAndAttachThroughTheLoginShell) {
  const TestAccount& account = testAccountWithShell(GetParam());
  MuxSessionStore store(dir_ / "sessions.json");
  MuxInitiator initiator = MuxInitiator::generate();
  const std::string name = "it's $(touch /tmp/no) `x` \\ \"!\"";
  withClient(account, [&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    auto host = co_await RemoteMuxHost::deploy(client, agentsFor("linux-x64", kLinuxX64Agent), initiator, {},
                                               store, "s");
    EXPECT_TRUE(host.uploaded());
    auto connection = co_await host.attach(name, 24, 80);
    // The session runs the login shell: a command that reads the same in all of them.
    connection->sendInput(asBytes("printf '%s-%s\\n' shell 42\n"));
    co_await readUntil(connection, "shell-42");
    co_await connection->detach();
    auto sessions = co_await host.listSessions();
    CO_ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].name, name);
    EXPECT_TRUE((co_await host.status(name)).alive);
    co_await host.kill(name);
    EXPECT_FALSE((co_await host.status(name)).alive);
    auto again = co_await RemoteMuxHost::deploy(client, agentsFor("linux-x64", kLinuxX64Agent), initiator, {},
                                                store, "s");
    EXPECT_FALSE(again.uploaded());
  });
  EXPECT_FALSE(fs::exists("/tmp/no"));
}

INSTANTIATE_TEST_SUITE_P(Shells, RemoteMuxHostShellTest,
                         ::testing::Values(TestShell::banner, TestShell::bare, TestShell::fish,
                                           TestShell::tcsh, TestShell::busyboxAsh),
                         [](const ::testing::TestParamInfo<TestShell>& info) {
                           return std::string(testShellName(info.param));
                         });

}  // namespace
}  // namespace trel
