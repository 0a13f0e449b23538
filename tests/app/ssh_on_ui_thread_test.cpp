// The app's thread rule, end to end: an SSH client driven from a coroutine on
// the UI executor, with its I/O waiting on the network thread, calls back and
// delivers every stream item on the UI thread.
#include <gtest/gtest.h>

#include <QObject>
#include <QThread>
#include <asio/this_coro.hpp>
#include <thread>

#include "bridge/network_thread.h"
#include "bridge/qt_executor.h"
#include "client/ssh_client.h"
#include "qt_test_util.h"
#include "support/sshd_fixture.h"

namespace ternova {
namespace {

using namespace std::chrono_literals;

std::string text(const trel::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

trel::Bytes bytesOf(std::string_view text) {
  return trel::Bytes(text.begin(), text.end());
}

TEST(SshOnUiThreadTest, EveryCallbackAndStreamItemRunsOnTheUiThread) {
  if (auto reason = trel::testing::sshdUnavailableReason()) GTEST_SKIP() << *reason;
  trel::testing::SshdServer server;
  const auto& account = server.account();

  QObject target;
  NetworkThread network;
  const auto uiThread = std::this_thread::get_id();
  int checks = 0;
  auto onUi = [&](const char* where) {
    EXPECT_EQ(std::this_thread::get_id(), uiThread) << where;
    EXPECT_NE(std::this_thread::get_id(), network.threadId()) << where;
    ++checks;
  };

  auto flow = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await trel::SSHClient::connect(
        ex, "127.0.0.1", static_cast<std::uint16_t>(server.port()), 10s,
        [&](std::string, std::uint16_t, trel::SSHPublicKeyPtr) -> asio::awaitable<void> {
          onUi("host key verifier");
          co_return;
        });
    onUi("connected");
    // A missing identity file reaches the error callback, then the password logs in.
    std::vector<std::filesystem::path> missing = {"/nonexistent/id_ed25519"};
    bool identityErrorSeen = false;
    EXPECT_FALSE(co_await client->authenticateWithIdentities(
        missing, account.user, [&](const std::filesystem::path&, std::exception_ptr) {
          onUi("identity error handler");
          identityErrorSeen = true;
        }));
    EXPECT_TRUE(identityErrorSeen);
    EXPECT_TRUE(co_await client->authenticatePassword(account.user, account.password));
    onUi("authenticated");

    auto result = co_await client->execute("printf ui-thread; printf err >&2; exit 4");
    onUi("execute");
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(result.stdoutString(), "ui-thread");
    EXPECT_EQ(result.stderrString(), "err");

    auto shell = co_await client->startShell(80, 24);
    onUi("shell started");
    shell->setWindowSize(100, 30);
    co_await shell->write(bytesOf("stty size; exit 5\n"));
    std::string seen;
    while (auto chunk = co_await shell->output().next()) {
      onUi("shell output");
      seen += text(*chunk);
    }
    EXPECT_NE(seen.find("30 100"), std::string::npos) << seen;
    EXPECT_EQ(co_await shell->exitStatus().wait(), 5);
    onUi("exit status");
    client->close();
    try {
      co_await client->transport()->closed().wait();
    } catch (const std::exception&) {
      // Closed on purpose; only the thread it resumes on matters.
    }
    onUi("closed");
  };
  testing_util::runCoroutine(QtExecutor(&target, network.context()), flow(), 60s);
  EXPECT_GE(checks, 9);
}

}  // namespace
}  // namespace ternova
