// Deploying the session daemon to a host over SSH (sshd on loopback, the test
// account): from scratch (probe, upload with the remote SHA-256 check, version
// check) and when the build is already there (probe only). Login is not counted.
//   remote_deploy_bench [rounds]
#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/ssh_client.h"
#include "remote/remote_mux_host.h"
#include "support/accept_any_host_key.h"
#include "support/async_test.h"
#include "support/sshd_fixture.h"

using namespace trel;
using namespace trel::testing;
namespace fs = std::filesystem;

namespace {

// Times pairs of deployments over a single login: one right after the account's .trel directory is
// deleted, and one that finds what the first left behind. uploaded() tells which case really ran,
// and a mismatch throws before the sample is stored under the wrong heading. Samples are in
// milliseconds and end in this median, which needs at least one value (main clamps the rounds to 1
// or more) and takes the upper middle one for an even count.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (auto reason = sshdUnavailableReason()) {
    std::printf("remote_deploy_bench skipped: %s\n", reason->c_str());
    return 0;
  }
  const fs::path agent = TREL_VARE_LINUX_X64;
  const TestAccount& account = testAccount();
  SshdServer server;
  RemoteMuxHost::AgentTable agents;
  agents["linux-x64"] = agent;
  std::vector<double> scratch;
  std::vector<double> present;
  runAsync(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto client = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(server.port()),
                                                  std::chrono::seconds(10), acceptAnyHostKey());
        co_await client->authenticatePassword(account.user, account.password);
        // Only the deploy call lies between the two clock readings; the check on uploaded() comes
        // after them.
        auto timeDeploy = [&](bool expectUpload) -> asio::awaitable<double> {
          auto start = std::chrono::steady_clock::now();
          auto host = co_await RemoteMuxHost::deploy(client, agents, std::nullopt, {}, std::nullopt, "bench");
          std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
          if (host.uploaded() != expectUpload) throw std::runtime_error("unexpected upload state");
          co_return took.count();
        };
        for (int i = 0; i < rounds; ++i) {
          // Deleting through the local file system works because sshd serves this machine, and it
          // stays outside the timing. The order matters: the first deployment must find nothing,
          // and the second needs its result.
          fs::remove_all(account.home / ".trel");
          scratch.push_back(co_await timeDeploy(true));
          present.push_back(co_await timeDeploy(false));
        }
        client->close();
      },
      std::chrono::minutes(10));
  // The size is bytes divided by 1048576, so a file of 5242880 bytes prints as 5.0.
  std::printf("remote_deploy_bench: %s (%.1f MB) to sshd on 127.0.0.1, median of %d rounds\n",
              agent.filename().c_str(), static_cast<double>(fs::file_size(agent)) / 1048576.0, rounds);
  std::printf("deploy from scratch (probe, upload, check, version)  %8.1f ms\n", median(scratch));
  std::printf("deploy with the build already present (probe)        %8.1f ms\n", median(present));
  // The last round leaves a deployed build in the account's home; this removes it.
  fs::remove_all(account.home / ".trel");
  return 0;
}
