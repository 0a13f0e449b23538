// The SSH client against a real sshd, logged in to accounts whose login shell
// is not /bin/sh: sshd runs every command as "<login shell> -c <command>", so
// what the command sees depends on that shell.
#include <gtest/gtest.h>

#include <string>

#include "client/ssh_client.h"
#include "support/accept_any_host_key.h"
#include "support/async_test.h"
#include "support/sshd_fixture.h"

namespace trel {
namespace {

using namespace trel::testing;

struct LoginShellCase {
  TestShell shell;
  /// A command whose outcome only this login shell gives.
  std::string probe;
  std::string probeOutput;
  bool probeSucceeds;
  /// What precedes every command's output (the banner's greeting).
  std::string greeting;
};

void PrintTo(const LoginShellCase& c, std::ostream* os) {
  *os << testShellName(c.shell);
}

std::string bytesText(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

const LoginShellCase kLoginShellCases[] = {
    {TestShell::fish, "set -l x fish; echo $x", "fish\n", true, ""},
    {TestShell::tcsh, "set x = tcsh; echo $x", "tcsh\n", true, ""},
    // Not the last command: ash would exec readlink in its own place.
    {TestShell::busyboxAsh, "readlink /proc/$$/exe; true", "/usr/bin/busybox\n", true, ""},
    {TestShell::banner, "echo $0", "/bin/sh\n", true, std::string(kTestShellBanner)},
    {TestShell::bare, "command -v sha256sum", "", false, ""},
};

class LoginShellTest : public ::testing::TestWithParam<LoginShellCase> {
 protected:
  void SetUp() override {
    if (auto reason = testShellUnavailableReason(GetParam().shell)) GTEST_SKIP() << *reason;
  }
};

TEST_P(LoginShellTest, RunsCommandsThroughTheAccountsShell) {
  const LoginShellCase& c = GetParam();
  const TestAccount& account = testAccountWithShell(c.shell);
  SshdServer server;
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(server.port()),
                                              std::chrono::seconds(10), testing::acceptAnyHostKey());
    EXPECT_TRUE(co_await client->authenticatePassword(account.user, account.password)) << server.log();

    auto ok = co_await client->execute("sh -c 'echo ok'");
    EXPECT_EQ(ok.exitCode, 0) << bytesText(ok.errorOutput);
    EXPECT_EQ(bytesText(ok.output), c.greeting + "ok\n");

    auto probe = co_await client->execute(c.probe);
    EXPECT_EQ(probe.exitCode == 0, c.probeSucceeds) << probe.toString() << bytesText(probe.errorOutput);
    EXPECT_EQ(bytesText(probe.output), c.greeting + c.probeOutput);
    client->close();
  });
}

INSTANTIATE_TEST_SUITE_P(Shells, LoginShellTest, ::testing::ValuesIn(kLoginShellCases),
                         [](const ::testing::TestParamInfo<LoginShellCase>& info) {
                           return std::string(testShellName(info.param.shell));
                         });

}  // namespace
}  // namespace trel
