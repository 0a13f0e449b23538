// The SSH client against a real OpenSSH sshd: authentication, commands,
// shells, flow control, keep-alive and the server's own keep-alive and re-keys.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "client/ssh_client.h"
#include "support/accept_any_host_key.h"
#include "support/async_test.h"
#include "support/expect_throws.h"
#include "support/process.h"
#include "support/sshd_fixture.h"

namespace trel {
namespace {

using namespace trel::testing;

/// Counts the messages of the server that `counts` picks, and completes `reached`
/// once there are `target` of them, or when the connection ends first.
struct MessageCounter {
  // Both callbacks capture this, so a counter has to stay at the address where it was built. It is
  // meant to live as a local variable of the coroutine that waits on reached.
  MessageCounter(SSHTransport& transport, std::size_t target,
                 std::function<std::size_t(const SSHMessage&)> counts)
      : reached(transport.executor()) {
    subscription = transport.messages().listen(
        [this, target, counts = std::move(counts)](const SSHMessagePtr& message) {
          // The function returns how much a message adds, so one message may count for more than
          // one. Messages past the target call complete() again, so OneShot has to accept repeated
          // completion.
          count += counts(*message);
          if (count >= target) reached.complete();
        },
        [this] { reached.complete(); });
  }
  std::size_t count = 0;
  // Completion alone does not prove that the target was met, because the end of the connection
  // completes it too. Tests therefore check count after the wait.
  OneShot<void> reached;
  // Declared last, so it is destroyed first, while the count and reached that its callbacks use
  // still exist.
  Subscription subscription;
};

/// User keys made by ssh-keygen once per test run.
struct UserKeys {
  // Has to stay the first member: the paths below are initialised from it in order of declaration,
  // and the constructor body then writes the keys to those paths.
  TempDir dir{"trel-userkeys"};
  std::filesystem::path ed25519 = dir / "id_ed25519";
  std::filesystem::path rsa = dir / "id_rsa";
  std::filesystem::path unauthorized = dir / "id_other";
  UserKeys() {
    // The empty -N argument gives the key no passphrase, so ssh-keygen does not stop to ask for
    // one.
    runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ed25519.string()});
    runProcess({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", rsa.string()});
    runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", unauthorized.string()});
  }
  // Joins the public halves of two keys, one per line as ssh-keygen writes them. The third key is
  // left out on purpose: the tests need a well-formed key that the server refuses.
  std::string authorizedKeys() const {
    return readFile(ed25519.string() + ".pub") + readFile(rsa.string() + ".pub");
  }
};

const UserKeys& userKeys() {
  // Built on the first call, so a run whose tests are skipped before they ask for keys does not
  // start ssh-keygen.
  static UserKeys keys;
  return keys;
}

class SSHClientSshdTest : public ::testing::Test {
 protected:
  // A skip in SetUp() keeps the test body from running, so the tests need no check of their own
  // for a missing sshd.
  void SetUp() override {
    if (auto reason = sshdUnavailableReason()) GTEST_SKIP() << *reason;
  }

  /// Starts sshd (with `extra` configuration), connects and logs in with the password.
  void withLoggedInClient(std::function<asio::awaitable<void>(std::shared_ptr<SSHClient>)> body,
                          std::vector<std::string> extra = {}) {
    SshdOptions options = SshdOptions::withConfig(std::move(extra));
    options.authorizedKeys = userKeys().authorizedKeys();
    SshdServer server(options);
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto client = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(server.port()),
                                                std::chrono::seconds(10), testing::acceptAnyHostKey());
      // A failed login is recorded and the body still runs. The ASSERT macros cannot be used here,
      // because they leave with a plain return, which a coroutine does not allow.
      EXPECT_TRUE(co_await client->authenticatePassword(server.account().user, server.account().password));
      // A coroutine lambda reads its captures from the lambda object each time it resumes. That
      // object lives inside body, which outlasts runAsync(), so test bodies may capture and
      // suspend freely.
      co_await body(client);
      client->close();
    });
  }
};

// Runs each way of logging in on its own connection to one shared server. The outcome is reduced
// to text, either "true", "false" or the exception's message, so that success, a plain refusal and
// an error can be compared in one table.
TEST_F(SSHClientSshdTest, PasswordAndPublicKeyLogins) {
  SshdOptions options;
  options.authorizedKeys = userKeys().authorizedKeys();
  SshdServer server(options);
  const auto& account = server.account();
  struct Case {
    const char* name;
    // The second argument collects what the per-file error callback reports; just the case with
    // several bad keys fills it.
    std::function<asio::awaitable<bool>(SSHClient&, std::vector<std::string>&)> login;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"password",
       [&](SSHClient& c, std::vector<std::string>&) {
         return c.authenticatePassword(account.user, account.password);
       },
       "true"},
      {"wrong password",
       [&](SSHClient& c, std::vector<std::string>&) { return c.authenticatePassword(account.user, "wrong"); },
       "SSHAuthException: Authentication failed for user " + account.user +
           " (available: [publickey, password])"},
      {"ed25519 key",
       [&](SSHClient& c, std::vector<std::string>&) {
         return c.authenticateWithIdentities({userKeys().ed25519}, account.user);
       },
       "true"},
      {"rsa key",
       [&](SSHClient& c, std::vector<std::string>&) {
         return c.authenticateWithIdentities({userKeys().rsa}, account.user);
       },
       "true"},
      {"missing, insecure and unauthorized keys, then a good one",
       [&](SSHClient& c, std::vector<std::string>& errors) {
         // This lambda is no coroutine: it returns the awaitable and is finished before the login
         // reads the files. The directory is static so that it still exists by then.
         static TempDir loose("trel-loose");
         // Works on a copy, so the shared key keeps its strict mode. The chmod below then makes
         // the copy readable by group and others, which is what the login has to object to.
         std::filesystem::copy_file(userKeys().ed25519, loose / "id_loose",
                                    std::filesystem::copy_options::overwrite_existing);
         ::chmod((loose / "id_loose").c_str(), 0644);
         // The order matters for the checks at the end: the first three files each produce one
         // error, in this order, and the rsa key then succeeds. Four files thus give three errors
         // and the result "true".
         return c.authenticateWithIdentities(
             {loose / "absent", loose / "id_loose", userKeys().unauthorized, userKeys().rsa}, account.user,
             [&](const std::filesystem::path& file, std::exception_ptr e) {
               // An exception_ptr can be inspected only by throwing it again. The permission
               // exception is caught first, because its mode() is wanted instead of its message.
               try {
                 std::rethrow_exception(e);
               } catch (const SSHKeyPermissionException& x) {
                 errors.push_back(file.filename().string() + ": permission " + x.mode());
               } catch (const std::exception& x) {
                 errors.push_back(file.filename().string() + ": " + x.what());
               }
             });
       },
       "true"},
      {"no identities",
       [&](SSHClient& c, std::vector<std::string>&) {
         // With nothing to try, the login answers false instead of throwing, unlike a login whose
         // keys were refused.
         return c.authenticateWithIdentities({}, account.user);
       },
       "false"},
      {"the configuration directory's identities",
       [&](SSHClient& c, std::vector<std::string>&) {
         // Static for the same reason as the directory above: the awaitable runs after this lambda
         // has returned. No path to the key is passed, so the login has to find id_ed25519 through
         // the directory object.
         static TempDir trelHome("trel-home");
         std::filesystem::copy_file(userKeys().ed25519, trelHome / "id_ed25519",
                                    std::filesystem::copy_options::overwrite_existing);
         static TrelDirectory directory(trelHome.path());
         return c.authenticateWithIdentities(directory, std::nullopt, account.user);
       },
       "true"},
  };
  for (const auto& c : cases) {
    std::string result;
    std::vector<std::string> errors;
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto client = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(server.port()),
                                                std::chrono::seconds(10), testing::acceptAnyHostKey());
      try {
        // co_await binds tighter than the conditional operator, so it is the awaited bool that
        // picks the text.
        result = co_await c.login(*client, errors) ? "true" : "false";
      } catch (const std::exception& e) {
        result = e.what();
      }
      // Also covers the cases that throw: result then holds a message, so the client must not
      // count as authenticated.
      EXPECT_EQ(client->isAuthenticated(), result == "true");
      client->close();
    });
    EXPECT_EQ(result, c.expected) << c.name << "\n" << server.log();
    if (std::string(c.name).starts_with("missing")) {
      // Stops the test here if the count is wrong, since the lines below index the vector. ASSERT
      // is allowed at this point because the code is outside the coroutine.
      ASSERT_EQ(errors.size(), 3u);
      EXPECT_TRUE(errors[0].starts_with("absent: SSHKeyException: Key file does not exist: ")) << errors[0];
      EXPECT_EQ(errors[1], "id_loose: permission 0644");
      EXPECT_EQ(errors[2], "id_other: SSHAuthException: Public key authentication failed for user " +
                               account.user + " (available: [publickey, password])");
    }
  }
}

TEST_F(SSHClientSshdTest, ExecuteCollectsOutputAndExitStatus) {
  withLoggedInClient([](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    auto result = co_await client->execute("printf x; exit 3");
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.stdoutString(), "x");
    EXPECT_EQ(result.toString(), "SSHCommandResult(exitCode: 3, stdout: 1 bytes, stderr: 0 bytes)");
    // The shell kills itself with SIGKILL after writing to stderr, so it has no exit code of its
    // own to report. The client is expected to show 128 for that and still deliver the error
    // output.
    auto err = co_await client->execute("echo oops >&2; kill -9 $$");
    EXPECT_EQ(err.exitCode, 128);
    EXPECT_EQ(err.stderrString(), "oops\n");
    // 20 MB through the window, read as fast as it comes.
    auto big = co_await client->execute("head -c 20000000 /dev/zero");
    EXPECT_EQ(big.exitCode, 0);
    // This is more than nine times the 2 MiB channel window, so the full size can arrive only if
    // the client keeps granting window while it reads.
    EXPECT_EQ(big.output.size(), 20000000u);
    EXPECT_EQ(std::count(big.output.begin(), big.output.end(), 0), 20000000);
  });
}

// sshd refuses more than ten sessions per connection by default: at most eight
// command channels are open at once, and further commands wait their turn.
TEST_F(SSHClientSshdTest, AtMostEightCommandsRunAtOnceAndTheOthersWait) {
  // The directory serves as the signal between test and commands: each command creates started.<i>
  // when it runs, then polls until a file named go appears.
  TempDir flags("trel-flags");
  // The commands run as the login account, which may differ from the user running the test, so
  // everyone must be able to create files here.
  std::filesystem::permissions(flags.path(), std::filesystem::perms::all);
  withLoggedInClient([&](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    constexpr int kCommands = 12;
    std::vector<std::string> outputs;
    for (int i = 0; i < kCommands; ++i) {
      const std::string command = "touch " + flags.path().string() + "/started." + std::to_string(i) +
                                  "; while [ ! -e " + flags.path().string() +
                                  "/go ]; do sleep 0.05; done; echo " + std::to_string(i);
      // The handler adds one entry on success and on failure alike, so the wait for twelve outputs
      // ends even if a command fails. That wait also keeps outputs alive until the last handler
      // has run.
      asio::co_spawn(executor, client->execute(command),
                     [&](std::exception_ptr error, SSHCommandResult result) {
                       outputs.push_back(error ? "failed" : result.stdoutString());
                     });
    }
    // Counts every entry in the directory, not just the started files, so go is included once it
    // exists.
    auto started = [&] {
      return static_cast<int>(std::distance(std::filesystem::directory_iterator(flags.path()),
                                            std::filesystem::directory_iterator()));
    };
    // The files prove that eight commands really run on the server, and the client's own counter
    // proves that the other 12 - 8 = 4 are queued and not lost.
    co_await waitUntil([&] { return started() == 8 && client->commandChannelsWaiting() == kCommands - 8; },
                       "eight commands running and the others waiting");
    EXPECT_EQ(client->connection()->channels().size(), 8u);
    // Releases the running commands. The queued ones find go already present when their turn
    // comes, so they finish without another signal.
    writeFile(flags / "go", "");
    co_await waitUntil([&] { return outputs.size() == kCommands; }, "every command to finish");
    EXPECT_EQ(std::count(outputs.begin(), outputs.end(), "failed"), 0);
    // Twelve started files and go itself: 13 entries.
    EXPECT_EQ(started(), kCommands + 1);
  });
}

TEST_F(SSHClientSshdTest, SlowReaderHoldsTheServerBack) {
  withLoggedInClient([](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    // What the server sends on each channel, taken by a reader or not; counted from
    // before the command starts, whose output may come with the answer to "exec".
    std::map<std::uint32_t, std::size_t> arrived;
    OneShot<void> windowUsed(co_await asio::this_coro::executor);
    // Listens on the transport, below the channels, so data is counted when it arrives even though
    // nobody reads it from the channel. The second callback ends the wait if the connection is
    // lost.
    auto subscription = client->transport()->messages().listen(
        [&](const SSHMessagePtr& m) {
          auto data = m->as<ChannelDataMessage>();
          // The size is added before the comparison, and only when the message is channel data.
          // The key is the recipient's channel number, which is the client's local id, as used in
          // the lookup below.
          if (data && (arrived[data->recipientChannel] += data->data.size()) >= SSHChannel::kLocalWindow) {
            windowUsed.complete();
          }
        },
        [&] { windowUsed.complete(); });
    auto channel = co_await client->exec("head -c 50000000 /dev/zero");
    auto first = co_await channel->output().next();
    EXPECT_TRUE(first.has_value());
    // Taking one chunk grants nothing yet, so the server stops once it has sent the
    // window the channel opened with (2 MiB) ...
    co_await windowUsed.wait();
    // ... and a whole command on another channel later it has sent no more.
    EXPECT_EQ((co_await client->execute("echo other")).stdoutString(), "other\n");
    // Exact equality checks both sides: the server used the whole window, and it sent nothing
    // beyond it although 50000000 bytes were waiting.
    EXPECT_EQ(arrived[channel->localId()], SSHChannel::kLocalWindow);
    // The first chunk was already taken from the output, so the sum starts with it. Reading on
    // grants window again and lets the command finish.
    std::size_t total = first->size();
    while (auto chunk = co_await channel->output().next()) total += chunk->size();
    EXPECT_EQ(total, 50000000u);
    EXPECT_EQ(co_await channel->exitStatus().wait(), 0);
  });
}

TEST_F(SSHClientSshdTest, ShellWithTerminal) {
  withLoggedInClient([](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    auto shell = co_await client->startShell(100, 30);
    // The shell opens with 100 columns and 30 rows, and the change goes out before the command.
    // stty prints rows first, so 120 by 40 must show up as "40 120".
    shell->setWindowSize(120, 40);
    // The terminal may echo the typed line, which holds the unevaluated $((6*7)). Searching for
    // hello-42 therefore matches what the shell computed and not the echo.
    co_await shell->write(toBytes("stty size; echo hello-$((6*7)); exit 7\n"));
    std::string seen;
    while (auto chunk = co_await shell->output().next()) seen += toText(*chunk);
    EXPECT_NE(seen.find("40 120"), std::string::npos) << seen;
    EXPECT_NE(seen.find("hello-42"), std::string::npos) << seen;
    EXPECT_EQ(co_await shell->exitStatus().wait(), 7);
  });
}

TEST_F(SSHClientSshdTest, KeepAliveIsAnswered) {
  withLoggedInClient([](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    // sshd answers each keep-alive (a global request it does not know) with a failure.
    MessageCounter answers(*client->transport(), 3, [](const SSHMessage& m) {
      return m.as<RequestFailureMessage>() || m.as<RequestSuccessMessage>() ? 1 : 0;
    });
    // Started after the counter is listening, so the first answer cannot be missed.
    client->startKeepAlive(std::chrono::milliseconds(500), 3);
    co_await answers.reached.wait();
    EXPECT_GE(answers.count, 3u);
    // An answer resets the count; the next keep-alive may be out already.
    EXPECT_LE(client->unansweredKeepAlives(), 1);
    EXPECT_EQ(client->transport()->state(), SSHTransportState::active);
    client->stopKeepAlive();
  });
}

TEST_F(SSHClientSshdTest, ServerKeepAliveDoesNotDropAnIdleClient) {
  withLoggedInClient(
      [](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
        // sshd asks every 2 seconds while the client is idle and ends the connection
        // instead of sending a fourth request when three went unanswered.
        MessageCounter requests(*client->transport(), 4, [](const SSHMessage& m) {
          // Filters by name because the server may send other global requests, which say nothing
          // about its keep-alive.
          auto request = m.as<GlobalRequestMessage>();
          return request && request->requestName == "keepalive@openssh.com" ? 1 : 0;
        });
        // At one request every 2 seconds this takes about 8 seconds. The fourth request is the
        // evidence: sshd sends it only if the earlier ones did not all go unanswered.
        co_await requests.reached.wait();
        EXPECT_GE(requests.count, 4u);
        EXPECT_EQ(client->transport()->state(), SSHTransportState::active);
        auto result = co_await client->execute("echo still here");
        EXPECT_EQ(result.stdoutString(), "still here\n");
      },
      {"ClientAliveInterval 2", "ClientAliveCountMax 3"});
}

TEST_F(SSHClientSshdTest, RekeysCarryDataEachWayIntact) {
  // sshd re-keys after every 64 KiB it sends or receives: 2 MiB each way make a
  // few dozen re-keys in the middle of channel data.
  constexpr std::size_t kRekeyBytes = 64 * 1024;
  withLoggedInClient(
      [](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
        // Also sets the bound checked at the end: 2097152 / 131072 = 16 re-keys plus the first
        // exchange, so at least 17.
        constexpr std::size_t kSize = 2 * 1024 * 1024;
        Bytes data(kSize);
        // The product alone would repeat every 256 bytes. The shifted index changes the pattern
        // every 2048 bytes, so byte 0 is 0 but byte 2048 is 1, and lost or swapped blocks show up
        // in the comparison.
        for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
        auto channel = co_await client->exec("cat");
        auto ex = co_await asio::this_coro::executor;
        // Write and read at once: the window would stall a write that waits for the echo.
        asio::co_spawn(
            ex,
            [channel, &data]() -> asio::awaitable<void> {
              // Eight writes of 256 KiB. kSize has to stay a multiple of that step, or the end
              // iterator of the last piece would run past the data.
              for (std::size_t offset = 0; offset < data.size(); offset += 1 << 18) {
                co_await channel->write(Bytes(data.begin() + offset, data.begin() + offset + (1 << 18)));
              }
              // Ends the input of cat, which then exits; that closes the output and lets the
              // reading loop below finish. As the loop waits for this, data outlives the writer
              // that borrows it.
              channel->sendEof();
            },
            asio::detached);
        Bytes echoed;
        while (auto chunk = co_await channel->output().next()) append(echoed, *chunk);
        EXPECT_EQ(co_await channel->exitStatus().wait(), 0);
        EXPECT_EQ(echoed.size(), kSize);
        EXPECT_TRUE(echoed == data);
        // The first exchange, then a re-key whenever one direction has carried 64 KiB
        // (and a packet more): at least one for every 128 KiB that the server sent.
        EXPECT_GE(client->transport()->completedKeyExchanges(),
                  1 + static_cast<int>(kSize / (2 * kRekeyBytes)));
        EXPECT_EQ(client->transport()->state(), SSHTransportState::active);
      },
      {"RekeyLimit 64K"});
}

TEST_F(SSHClientSshdTest, MoreIdentitiesThanMaxAuthTriesFailCleanly) {
  SshdOptions options = SshdOptions::withConfig({"MaxAuthTries 2"});
  options.authorizedKeys = userKeys().authorizedKeys();
  SshdServer server(options);
  std::vector<std::string> errors;
  std::string result;
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(server.port()),
                                              std::chrono::seconds(10), testing::acceptAnyHostKey());
    // The same refused key five times: more attempts than the two that the server allows.
    std::vector<std::filesystem::path> files(5, userKeys().unauthorized);
    try {
      result = co_await client->authenticateWithIdentities(
                   files, server.account().user,
                   [&](const std::filesystem::path&, std::exception_ptr) { errors.push_back("refused"); })
                   ? "true"
                   : "false";
    } catch (const std::exception& e) {
      result = e.what();
    }
    client->close();
  });
  // sshd disconnects after too many failures; the attempt ends with that instead of hanging.
  EXPECT_EQ(result,
            "SSHAuthException: Disconnected during publickey auth: Too many authentication failures "
            "(available: [])");
  // The error callback must not have run for every file, which shows that the disconnect cut the
  // list short.
  EXPECT_LT(errors.size(), 5u);
}

TEST_F(SSHClientSshdTest, DroppedConnectionIsNotASuccess) {
  withLoggedInClient([](std::shared_ptr<SSHClient> client) -> asio::awaitable<void> {
    // Stays empty if execute() returns normally, and the prefix check below then fails, so a
    // result made up for a lost connection is noticed.
    std::string error;
    try {
      // Kills the server process of this session: the TCP connection ends without a channel close.
      co_await client->execute("kill -9 $PPID; sleep 5");
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_TRUE(error.starts_with("SSHTransportException: Connection lost")) << error;
  });
}

TEST(SSHClientKeepAliveTest, ReplyTimeoutFollowsTheInterval) {
  // The expected timeout is half the interval, held between 5 and 30 seconds: 60 s gives 30 s and
  // 10 s gives 5 s, while 3 s is raised from 1.5 s to 5 s and 100 s is lowered from 50 s to 30 s.
  EXPECT_EQ(SSHClient::keepAliveReplyTimeout(std::chrono::seconds(60)), std::chrono::seconds(30));
  EXPECT_EQ(SSHClient::keepAliveReplyTimeout(std::chrono::seconds(10)), std::chrono::seconds(5));
  // The sub-second interval does not follow that rule: its half, 250 ms, would be raised to 5 s,
  // but 10 s is expected.
  EXPECT_EQ(SSHClient::keepAliveReplyTimeout(std::chrono::milliseconds(500)), std::chrono::seconds(10));
  EXPECT_EQ(SSHClient::keepAliveReplyTimeout(std::chrono::seconds(3)), std::chrono::seconds(5));
  EXPECT_EQ(SSHClient::keepAliveReplyTimeout(std::chrono::seconds(100)), std::chrono::seconds(30));
}

TEST_F(SSHClientSshdTest, RefusedHostKeyStopsBeforeAuthentication) {
  SshdServer server;
  std::string seenFingerprint;
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The exception thrown by the host key callback has to come out of connect() with its type and
    // message unchanged.
    co_await expectThrowsWithMessage<SSHTransportException>(
        SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(server.port()),
                           std::chrono::seconds(10),
                           [&](std::string, std::uint16_t, SSHPublicKeyPtr key) -> asio::awaitable<void> {
                             // Recorded before the throw, so the test can tell that the callback
                             // was really given the server's key.
                             seenFingerprint = key->fingerprint();
                             throw SSHTransportException("Host key refused");
                             // Not reached, but needed: without a co_ keyword the lambda would be
                             // an ordinary function that throws when called, not a coroutine that
                             // throws when awaited.
                             co_return;
                           }),
        "SSHTransportException: Host key refused");
  });
  EXPECT_TRUE(seenFingerprint.starts_with("SHA256:"));
  // sshd logs "Accepted" for a successful login, so its absence shows that none took place.
  EXPECT_EQ(server.log().find("Accepted"), std::string::npos);
}

}  // namespace
}  // namespace trel

namespace trel {
namespace {

TEST(SSHClientDropbearTest, KeyLoginPasswordLoginAndExecute) {
  if (auto reason = dropbearUnavailableReason()) GTEST_SKIP() << *reason;
  if (auto reason = sshdUnavailableReason()) GTEST_SKIP() << *reason;  // the test account needs root
  DropbearServer server(userKeys().authorizedKeys());
  const TestAccount& account = testAccount();
  // One server takes all three logins, each over a new connection, and runs the same command after
  // each.
  for (const char* method : {"ed25519", "rsa", "password"}) {
    // Stays empty when the login returns false, so the comparison after the run fails for that
    // method without a separate check.
    std::string outcome;
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto client = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(server.port()),
                                                std::chrono::seconds(10), testing::acceptAnyHostKey());
      bool ok = false;
      if (std::string(method) == "password") {
        ok = co_await client->authenticatePassword(account.user, account.password);
      } else {
        std::vector<std::filesystem::path> keys = {std::string(method) == "rsa" ? userKeys().rsa
                                                                                : userKeys().ed25519};
        ok = co_await client->authenticateWithIdentities(keys, account.user);
      }
      if (ok) {
        auto result = co_await client->execute("printf x; exit 3");
        // Joins the summary and the actual output, so one comparison covers the exit code, both
        // sizes and the text "x".
        outcome = result.toString() + " " + result.stdoutString();
      }
      client->close();
    });
    EXPECT_EQ(outcome, "SSHCommandResult(exitCode: 3, stdout: 1 bytes, stderr: 0 bytes) x") << method << "\n"
                                                                                            << server.log();
  }
}

}  // namespace
}  // namespace trel
