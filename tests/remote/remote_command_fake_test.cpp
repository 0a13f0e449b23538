// Remote scripts against a fake server over the in-memory pipe, for servers
// that misbehave in ways a real sshd cannot be made to on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/ssh_client.h"
#include "remote/remote_command.h"
#include "support/fake_ssh_server.h"
#include "support/pipe_client.h"

namespace trel {
namespace {

using testing::FakeServerSession;
using testing::withPipeClient;

TEST(RemoteScriptTest, LimitCoversStartingTheCommand) {
  // A server that never answers the channel open, or never answers the "exec"
  // request, times out like a command that never finishes.
  for (bool confirmOpen : {false, true}) {
    SCOPED_TRACE(confirmOpen ? "exec request never answered" : "channel open never answered");
    RemoteScriptResult result;
    withPipeClient(
        [&](FakeServerSession& s) -> asio::awaitable<void> {
          if (confirmOpen) co_await s.confirmChannel(7);
          while (co_await s.receive()) {
          }
        },
        [&](std::shared_ptr<SSHClient>& c) -> asio::awaitable<void> {
          result = co_await runRemoteScript(c, "true\n", std::chrono::milliseconds(100));
        });
    EXPECT_TRUE(result.timedOut);
    EXPECT_TRUE(result.output.empty());
    EXPECT_TRUE(result.errorOutput.empty());
  }
}

}  // namespace
}  // namespace trel
