// The SSH file-system backend against OpenSSH's scp on the same local sshd,
// with the same algorithms and key: reading and writing one file (each timed
// from connect to done, like a whole scp run), and listing a large directory
// with python3 and on accounts without it (GNU tools, BusyBox's alone), against
// python3's listing. Needs root (it starts sshd with test accounts).
//
//   fs_bench [file MiB (100)] [directory entries (10000)]
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/ssh_client.h"
#include "crypto/random.h"
#include "fs/ssh_file_system_backend.h"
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
namespace fs = std::filesystem;

namespace {

// Races the backend against scp over one loopback sshd that main starts with a freshly generated
// key. Setup carries the port, user and key file to both sides: connectBackend logs our client in
// with them, and scpCommand turns them into scp arguments. Each transfer round runs write, scp
// write, read, scp read on the same remote path, so a later step depends on the file an earlier
// one left. timeListing then logs in with passwords on several accounts and times only the
// listings. Wrong sizes, contents or entry counts throw, while a missed goal is merely printed.
struct Setup {
  int port = 0;
  std::string user;
  fs::path key;
};

// Callers get only the backend and close the connection through its client(). A refused key throws
// here, so no caller ever holds a backend that isn't logged in.
asio::awaitable<SshFileSystemBackend> connectBackend(asio::any_io_executor ex, const Setup& s) {
  auto client = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(s.port),
                                            std::chrono::seconds(10), acceptAnyHostKey());
  std::vector<fs::path> keys = {s.key};
  if (!co_await client->authenticateWithIdentities(keys, s.user))
    throw std::runtime_error("key login failed");
  co_return SshFileSystemBackend(client, "bench");
}

/// scp (its original protocol: the fixture's sshd runs no SFTP server) with the
/// same options as ssh.
std::vector<std::string> scpCommand(const Setup& s, const std::string& from, const std::string& to) {
  std::vector<std::string> command = {"scp", "-q", "-O"};
  std::vector<std::string> options = bench::opensshOptions(s.key, s.port);
  // Translates ssh's option spelling into scp's, where -p means preserving file times and -m
  // doesn't exist. For example "-p", "2222" becomes "-P", "2222", the number being copied by the
  // last branch on the next pass, and "-m", "hmac-sha2-256" becomes "-o", "MACs=hmac-sha2-256".
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i] == "-p") {
      command.push_back("-P");  // scp's port option
    } else if (options[i] == "-m") {
      command.push_back("-o");
      // The increment consumes the value after -m, which would otherwise be copied a second time
      // as a stray argument. It relies on opensshOptions putting a value after each -m.
      command.push_back("MACs=" + options[++i]);
      continue;
    } else {
      command.push_back(options[i]);
    }
  }
  command.push_back(from);
  command.push_back(to);
  return command;
}

// Throws both for an unknown user and for a failed chown. getpwnam returns storage that a later
// lookup may overwrite, so the ids are used at once.
void chownTo(const std::string& user, const fs::path& path) {
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr || ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    throw std::runtime_error("cannot hand " + path.string() + " to " + user);
  }
}

/// The median of three listings of `directory` on one connection of `account`'s;
/// `listed` gets the number of entries.
double timeListing(const TestAccount& account, int port, const std::string& directory, std::size_t& listed) {
  std::vector<double> listings;
  timeClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = co_await SSHClient::connect(ex, "127.0.0.1", static_cast<std::uint16_t>(port),
                                              std::chrono::seconds(10), acceptAnyHostKey());
    if (!co_await client->authenticatePassword(account.user, account.password))
      throw std::runtime_error("password login failed");
    SshFileSystemBackend remote(client, "bench");
    // The clock starts after login, so connecting isn't part of a sample. `listed` is overwritten
    // each round and ends up with the last round's count.
    for (int round = 0; round < 3; ++round) {
      auto start = Clock::now();
      listed = (co_await remote.listDirectory(directory)).size();
      listings.push_back(secondsSince(start));
    }
    client->close();
  });
  std::sort(listings.begin(), listings.end());
  // Three sorted samples make this index 1, so one slow round can't shift the result.
  return listings[listings.size() / 2];
}

// Ratios below 1 mean our client was faster; 2.0 s against scp's 1.6 s gives 1.25, just inside the
// goal. The verdict itself is printed at the end of main.
void printRow(const std::string& what, double trelSeconds, double scpSeconds) {
  std::printf("%-30s trel %8.3f s  scp %8.3f s  ratio trel/scp %.2f (<= 1.25 is the goal)\n", what.c_str(),
              trelSeconds, scpSeconds, trelSeconds / scpSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t fileMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const int entries = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (auto reason = sshdUnavailableReason()) {
    std::printf("fs_bench skipped: %s\n", reason->c_str());
    // Without a usable sshd the run counts as skipped, not failed, hence exit status 0.
    return 0;
  }
  TempDir dir("trel-fs-bench");
  const TestAccount& account = testAccount();
  // Before the server starts, which lets them in.
  const TestAccount& gnuAccount = testAccountWithShell(TestShell::noPython);
  const TestAccount& busyboxAccount = testAccountWithShell(TestShell::busyboxTools);
  // The port stays 0 until the server is up, so nothing may connect with this Setup before it is
  // filled in below.
  Setup setup{0, account.user, dir / "id_ed25519"};
  // Must run before the server options are built, because the public half is read from disk as the
  // account's authorized key.
  runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", setup.key.string()});
  // The server offers a single choice for each kind of algorithm, so our client and scp can only
  // agree on the same ones.
  SshdOptions options = SshdOptions::withConfig(sshdAlgorithms());
  options.authorizedKeys = readFile(setup.key.string() + ".pub");
  SshdServer server(options);
  setup.port = server.port();
  std::printf("fs_bench: curve25519-sha256, ssh-ed25519, aes128-ctr, hmac-sha2-256 on 127.0.0.1\n");

  const fs::path remoteDir = account.home / "fs-bench";
  fs::remove_all(remoteDir);
  fs::create_directories(remoteDir);
  // The directory was created by root; the test account has to own it before either client can
  // write there.
  chownTo(account.user, remoteDir);
  // Shifting by 20 turns MiB into bytes: 100 becomes 104857600.
  const std::uint64_t fileBytes = fileMiB << 20;
  Bytes content;
  content.reserve(fileBytes);
  while (content.size() < fileBytes) append(content, secureRandomBytes(1 << 20));
  // Cuts off anything the last chunk added past fileBytes, so the size check on the remote file is
  // exact.
  content.resize(fileBytes);
  const fs::path localFile = dir / "file";
  // scp needs its source on disk; our client sends the same bytes straight from `content`.
  writeFile(localFile, toText(content));
  const std::string remoteFile = (remoteDir / "file").string();
  const std::string remoteTarget = account.user + "@127.0.0.1:" + remoteFile;

  // Write (the bytes from memory to the remote file) and read (the remote file
  // into memory), each against scp, taking turns; the median of the rounds.
  constexpr int kRounds = 3;
  std::vector<double> trelWrites, scpWrites, trelReads, scpReads;
  for (int round = 0; round < kRounds; ++round) {
    trelWrites.push_back(timeClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
                           SshFileSystemBackend remote = co_await connectBackend(ex, setup);
                           co_await remote.writeFile(remoteFile, content);
                           remote.client()->close();
                         }).wall);
    // The remote file can be checked through the local file system because sshd runs on this
    // machine. This has to happen before scp overwrites the same path.
    if (fs::file_size(remoteFile) != fileBytes) throw std::runtime_error("short write");
    scpWrites.push_back(timeProgram(scpCommand(setup, localFile.string(), remoteTarget)).wall);
    trelReads.push_back(timeClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
                          SshFileSystemBackend remote = co_await connectBackend(ex, setup);
                          // By now scp has rewritten the remote file with the same bytes, so this
                          // reads what scp delivered.
                          Bytes bytes = co_await remote.readFile(remoteFile);
                          remote.client()->close();
                          if (bytes != content) throw std::runtime_error("read back other bytes");
                        }).wall);
    scpReads.push_back(timeProgram(scpCommand(setup, remoteTarget, (dir / "downloaded").string())).wall);
  }
  // Takes its vector by value, so sorting leaves the caller's samples in round order. It needs at
  // least one value, which kRounds provides.
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double trelWrite = median(trelWrites);
  const double scpWrite = median(scpWrites);
  const double trelRead = median(trelReads);
  const double scpRead = median(scpReads);

  printRow("write " + std::to_string(fileMiB) + " MiB", trelWrite, scpWrite);
  printRow("read " + std::to_string(fileMiB) + " MiB", trelRead, scpRead);

  // Listing: a directory of many small files that every account may read, on a
  // connection already up; python3's listing (the test account's PATH has it)
  // beside those of hosts without it.
  TempDir listedDir("trel-fs-bench-list");
  ::chmod(listedDir.path().c_str(), 0755);
  for (int i = 0; i < entries; ++i) writeFile(listedDir / ("entry-" + std::to_string(i) + ".txt"), "x");
  struct Listing {
    std::string what;
    const TestAccount* account;
    double seconds = 0;
    std::size_t listed = 0;
  };
  // python3 must stay first: front() is the baseline for the printed ratios and for the goals
  // below.
  std::vector<Listing> listingsByHost = {{"python3", &account},
                                         {"GNU tools, no python3", &gnuAccount},
                                         {"BusyBox, no python3", &busyboxAccount}};
  for (Listing& l : listingsByHost) {
    // Stored before the printf reads front(), so the first row divides by its own time and shows
    // 1.00.
    l.seconds = timeListing(*l.account, setup.port, listedDir.path().string(), l.listed);
    std::printf("%-34s trel %8.3f s  (%zu entries, median of 3)  ratio to python3 %.2f\n",
                ("list " + std::to_string(entries) + ", " + l.what).c_str(), l.seconds, l.listed,
                l.seconds / listingsByHost.front().seconds);
  }
  // Cleans the account's home before the count check, which may throw.
  fs::remove_all(remoteDir);
  for (const Listing& l : listingsByHost) {
    // Demands the exact count, so surplus entries fail as well as missing ones.
    if (l.listed != static_cast<std::size_t>(entries))
      throw std::runtime_error("listing missed entries: " + l.what);
  }
  const double listing = listingsByHost.front().seconds;

  const double readRatio = trelRead / scpRead;
  const double writeRatio = trelWrite / scpWrite;
  bench::printGoal("read within 1.25x of scp", readRatio <= 1.25, "trel/scp " + bench::figure(readRatio));
  bench::printGoal("write within 1.25x of scp", writeRatio <= 1.25, "trel/scp " + bench::figure(writeRatio));
  bench::printGoal("listing of " + std::to_string(entries) + " entries under 1 s", listing < 1.0,
                   bench::figure(listing, " s"));
  // Starts at 1 to skip the python3 baseline. With 0.50 s against its 0.30 s the ratio is 1.67,
  // which meets the goal.
  for (std::size_t i = 1; i < listingsByHost.size(); ++i) {
    const double ratio = listingsByHost[i].seconds / listing;
    bench::printGoal("listing with " + listingsByHost[i].what + " within 2x of python3", ratio <= 2.0,
                     "ratio " + bench::figure(ratio));
  }
  return 0;
}
