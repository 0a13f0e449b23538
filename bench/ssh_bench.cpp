// Compares the trel SSH client with OpenSSH's ssh against the same local sshd,
// with the same algorithms (curve25519-sha256, ssh-ed25519, aes128-ctr,
// hmac-sha2-256) and the same key: download, upload, and connect + key login +
// `true`. Needs root (it starts sshd with a test account).
//
// On loopback both clients are held back by the one sshd, so the throughput
// ratios sit near 1; the figure that tells the clients apart is the client's
// own CPU time (user + system) per GiB moved, measured for both in the same run.
//
// Each transfer runs `transfer rounds` times, trel and ssh taking turns, and
// the median of each side's wall and CPU time counts: one slow round (another
// process waking up on the same cores) does not decide a goal.
//
//   ssh_bench [download MiB (1024)] [upload MiB (256)] [login rounds (20)] [transfer rounds (5)]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/ssh_client.h"
#include "goal.h"
#include "openssh_options.h"
#include "support/accept_any_host_key.h"
#include "support/async_test.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "timing.h"

using namespace trel;
using namespace trel::testing;
using namespace trel::bench;

namespace {

struct Setup {
  int port;
  std::string user;
  std::filesystem::path key;
};

asio::awaitable<std::shared_ptr<SSHClient>> login(asio::any_io_executor ex, const Setup& s) {
  auto client = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(s.port),
                                            std::chrono::seconds(10), acceptAnyHostKey());
  std::vector<std::filesystem::path> keys = {s.key};
  if (!co_await client->authenticateWithIdentities(keys, s.user))
    throw std::runtime_error("key login failed");
  co_return client;
}

std::vector<std::string> sshCommand(const Setup& s, const std::string& remote) {
  std::vector<std::string> command = {"ssh", "-q"};
  for (std::string& option : trel::bench::opensshOptions(s.key, s.port)) command.push_back(std::move(option));
  command.push_back(s.user + "@127.0.0.1");
  command.push_back(remote);
  return command;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// The median wall time and the median CPU time of the runs.
Timing medianTiming(const std::vector<Timing>& runs) {
  std::vector<double> walls, cpus;
  for (const Timing& run : runs) {
    walls.push_back(run.wall);
    cpus.push_back(run.cpu);
  }
  return {median(walls), median(cpus)};
}

/// Runs `trel` and `ssh` in turn `rounds` times; the median timing of each.
std::pair<Timing, Timing> alternate(int rounds, const std::function<Timing()>& trel,
                                    const std::function<Timing()>& ssh) {
  std::vector<Timing> trelRuns, sshRuns;
  for (int i = 0; i < rounds; ++i) {
    trelRuns.push_back(trel());
    sshRuns.push_back(ssh());
  }
  return {medianTiming(trelRuns), medianTiming(sshRuns)};
}

void printRow(const char* what, double trelValue, double sshValue, const char* unit, bool higherIsBetter) {
  double ratio = higherIsBetter ? trelValue / sshValue : sshValue / trelValue;
  std::printf("%-38s trel %9.2f %-5s  ssh %9.2f %-5s  ratio %.2f (>= 1.00 is as good as ssh)\n", what,
              trelValue, unit, sshValue, unit, ratio);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t downloadMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t uploadMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
  const int transferRounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 5);
  if (auto reason = sshdUnavailableReason()) {
    std::printf("ssh_bench skipped: %s\n", reason->c_str());
    return 0;
  }
  TempDir dir("trel-bench");
  Setup setup{0, testAccount().user, dir / "id_ed25519"};
  runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", setup.key.string()});
  SshdOptions options = SshdOptions::withConfig(sshdAlgorithms());
  options.authorizedKeys = readFile(setup.key.string() + ".pub");
  SshdServer server(options);
  setup.port = server.port();

  const std::uint64_t downloadBytes = downloadMiB << 20;
  const std::uint64_t uploadBytes = uploadMiB << 20;
  std::printf("ssh_bench: curve25519-sha256, ssh-ed25519, aes128-ctr, hmac-sha2-256 on 127.0.0.1\n");

  // Download: the whole session, connect to exit status, for both.
  const std::string download = "head -c " + std::to_string(downloadBytes) + " /dev/zero";
  const auto [trelDownload, sshDownload] = alternate(
      transferRounds,
      [&] {
        return timeClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto client = co_await login(ex, setup);
          auto channel = co_await client->exec(download);
          std::uint64_t received = 0;
          while (auto chunk = co_await channel->output().next()) received += chunk->size();
          co_await channel->exitStatus().wait();
          client->close();
          if (received != downloadBytes) throw std::runtime_error("short download");
        });
      },
      [&] { return timeProgram(sshCommand(setup, download)); });
  printRow(("download " + std::to_string(downloadMiB) + " MiB").c_str(),
           downloadBytes / 1e6 / trelDownload.wall, downloadBytes / 1e6 / sshDownload.wall, "MB/s", true);
  const double downloadGiB = static_cast<double>(downloadBytes) / (1 << 30);
  printRow("download CPU (user+system) per GiB", trelDownload.cpu / downloadGiB,
           sshDownload.cpu / downloadGiB, "s", false);

  // Upload: the same bytes into `cat > /dev/null`.
  auto zeros = dir / "upload";
  {
    std::FILE* f = std::fopen(zeros.c_str(), "wb");
    std::vector<char> block(1 << 20, 0);
    for (std::uint64_t sent = 0; sent < uploadBytes; sent += block.size())
      std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  const auto [trelUpload, sshUpload] = alternate(
      transferRounds,
      [&] {
        return timeClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto client = co_await login(ex, setup);
          auto channel = co_await client->exec("cat > /dev/null");
          const Bytes block(1 << 20, 0);
          for (std::uint64_t sent = 0; sent < uploadBytes; sent += block.size())
            co_await channel->write(block);
          channel->sendEof();
          co_await channel->exitStatus().wait();
          client->close();
        });
      },
      [&] { return timeProgram(sshCommand(setup, "cat > /dev/null"), zeros.c_str()); });
  printRow(("upload " + std::to_string(uploadMiB) + " MiB").c_str(), uploadBytes / 1e6 / trelUpload.wall,
           uploadBytes / 1e6 / sshUpload.wall, "MB/s", true);
  const double uploadGiB = static_cast<double>(uploadBytes) / (1 << 30);
  printRow("upload CPU (user+system) per GiB", trelUpload.cpu / uploadGiB, sshUpload.cpu / uploadGiB, "s",
           false);

  // Connect + key login + `true`.
  std::vector<double> trelLogins, sshLogins;
  for (int i = 0; i < rounds; ++i) {
    trelLogins.push_back(1000 * timeClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
                                  auto client = co_await login(ex, setup);
                                  auto result = co_await client->execute("true");
                                  client->close();
                                  if (result.exitCode != 0) throw std::runtime_error("true failed");
                                }).wall);
    sshLogins.push_back(1000 * timeProgram(sshCommand(setup, "true")).wall);
  }
  double trelMs = median(trelLogins), sshMs = median(sshLogins);
  std::printf("%-38s trel %9.1f %-5s  ssh %9.1f %-5s  ratio %.2f (>= 1.00 is as good as ssh)\n",
              ("connect + login + true (median of " + std::to_string(rounds) + ")").c_str(), trelMs, "ms",
              sshMs, "ms", sshMs / trelMs);

  const double downloadRatio = trelDownload.cpu / sshDownload.cpu;
  const double uploadRatio = trelUpload.cpu / sshUpload.cpu;
  // Throughput as trel's rate over ssh's: the same bytes, so ssh's wall time over trel's.
  const double downloadRate = sshDownload.wall / trelDownload.wall;
  const double uploadRate = sshUpload.wall / trelUpload.wall;
  bench::printGoal("download CPU per GiB at most ssh's", downloadRatio <= 1.0,
                   "trel/ssh " + bench::figure(downloadRatio));
  bench::printGoal("upload CPU per GiB at most ssh's", uploadRatio <= 1.0,
                   "trel/ssh " + bench::figure(uploadRatio));
  bench::printGoal("download throughput at least ssh's", downloadRate >= 1.0,
                   "trel/ssh " + bench::figure(downloadRate));
  bench::printGoal("upload throughput at least ssh's", uploadRate >= 1.0,
                   "trel/ssh " + bench::figure(uploadRate));
  return 0;
}
