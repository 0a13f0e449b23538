#include "support/sshd_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace trel::testing {

namespace {

const char* kSshd = "/usr/sbin/sshd";
/// Names the file in which ctest's set-up left this run's account.
const char* kAccountFileVariable = "TREL_TEST_ACCOUNT_FILE";

void check(const ProcessResult& r, const std::string& what) {
  if (r.exitCode != 0) throw std::runtime_error(what + " failed: " + r.errors + r.output);
}

void ensurePrivilegeSeparation() {
  std::filesystem::create_directories("/run/sshd");
  ::chmod("/run/sshd", 0755);
  if (!::getpwnam("sshd")) {
    check(runProcess({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "sshd"}),
          "useradd sshd");
  }
}

std::unique_ptr<TempDir> openDir(const std::string& prefix) {
  auto dir = std::make_unique<TempDir>(prefix);
  ::chmod(dir->path().c_str(), 0755);  // sshd reads authorized_keys as the test user
  return dir;
}

/// Starts the server that `argvFor` describes for a port, on a free loopback
/// port; retries with another port when the first was taken meanwhile (or the
/// server refused to start). Sets `port`.
std::unique_ptr<BackgroundProcess> startOnFreePort(
    int& port, const std::function<std::vector<std::string>(int port)>& argvFor,
    const std::filesystem::path& logFile, const char* name) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = freeLoopbackPort();
    auto process = std::make_unique<BackgroundProcess>(argvFor(port), logFile);
    if (waitForPort(port, 10000) && process->running()) return process;
  }
  throw std::runtime_error(std::string(name) + " did not start: " + readLog(logFile));
}

}  // namespace

std::string readLog(const std::filesystem::path& logFile) {
  try {
    return readFile(logFile);
  } catch (...) {
    return {};
  }
}

std::optional<std::string> sshdUnavailableReason() {
  if (::geteuid() != 0) return "real sshd tests need root";
  if (!haveProgram(kSshd)) return "sshd is not installed";
  if (!haveProgram("ssh-keygen")) return "ssh-keygen is not installed";
  return std::nullopt;
}

std::optional<std::string> dropbearUnavailableReason() {
  if (!haveProgram("dropbear") || !haveProgram("dropbearkey")) return "dropbear is not installed";
  return std::nullopt;
}

namespace {

/// Serialises account set-up between test processes that run at once.
class SetupLock {
 public:
  SetupLock() : fd_(::open("/run/trel-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~SetupLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

/// Creates and removes test accounts; writes "name\npassword\n..." files.
std::filesystem::path accountScript() {
  return std::filesystem::path(TREL_SOURCE_DIR) / "tests/support/test_account.sh";
}

TestAccount readAccount(const std::filesystem::path& file) {
  std::istringstream lines(readFile(file));
  TestAccount account;
  std::getline(lines, account.user);
  std::getline(lines, account.password);
  const passwd* pw = account.user.empty() ? nullptr : ::getpwnam(account.user.c_str());
  if (!pw || account.password.empty()) throw std::runtime_error("no usable test account in " + file.string());
  account.home = pw->pw_dir;
  return account;
}

/// An account for this process alone, when it runs without ctest: removed at
/// exit, or by the script's watcher should the process die first.
class ProcessAccount {
 public:
  ProcessAccount() {
    std::fprintf(stderr, "%s is not set (not run by ctest): creating a test account for this process\n",
                 kAccountFileVariable);
    check(runProcess({"bash", accountScript().string(), "create", file().string()}),
          "creating the test account");
    account_ = readAccount(file());
  }
  ~ProcessAccount() {
    try {
      runProcess({"bash", accountScript().string(), "remove", file().string()});
    } catch (...) {
      // the watcher removes it once this process has ended
    }
  }
  ProcessAccount(const ProcessAccount&) = delete;
  ProcessAccount& operator=(const ProcessAccount&) = delete;
  const TestAccount& account() const { return account_; }

 private:
  std::filesystem::path file() const { return dir_ / "account"; }

  TempDir dir_{"trel-account"};
  TestAccount account_;
};

}  // namespace

const TestAccount& testAccount() {
  static const TestAccount account = [] {
    {
      SetupLock lock;
      ensurePrivilegeSeparation();
    }
    if (const char* file = std::getenv(kAccountFileVariable)) {
      if (!std::filesystem::exists(file)) {
        throw std::runtime_error(
            std::string("no test account: ") + file +
            " is missing (the set-up test test_account.create makes it when run as root)");
      }
      return readAccount(file);
    }
    static const ProcessAccount own;
    return own.account();
  }();
  return account;
}

const HostKeys& testHostKeys() {
  static TempDir dir("trel-hostkeys");
  static const HostKeys keys = [] {
    HostKeys k;
    k.ed25519 = dir / "ssh_host_ed25519_key";
    k.rsa = dir / "ssh_host_rsa_key";
    check(runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k.ed25519.string()}),
          "ssh-keygen");
    check(runProcess({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", k.rsa.string()}),
          "ssh-keygen");
    return k;
  }();
  return keys;
}

SshdServer::SshdServer(SshdOptions options) {
  if (auto reason = sshdUnavailableReason()) throw std::runtime_error(*reason);
  const std::string user = testAccount().user;
  dir_ = openDir("trel-sshd");
  if (options.hostKeys.empty()) options.hostKeys = {testHostKeys().ed25519, testHostKeys().rsa};
  writeFile(*dir_ / "authorized_keys", options.authorizedKeys, 0644);
  const auto configFile = *dir_ / "sshd_config";
  process_ = startOnFreePort(
      port_,
      [&](int port) {
        std::string config = "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\n";
        for (const auto& key : options.hostKeys) config += "HostKey " + key.string() + "\n";
        config +=
            "UsePAM no\nPidFile none\nStrictModes no\nPasswordAuthentication yes\n"
            "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPermitRootLogin no\n"
            "AllowUsers " +
            user +
            "\nLogLevel VERBOSE\n"
            "AuthorizedKeysFile " +
            (*dir_ / "authorized_keys").string() + "\n";
        for (const auto& line : options.extraConfig) config += line + "\n";
        writeFile(configFile, config, 0644);
        return std::vector<std::string>{kSshd, "-D", "-e", "-f", configFile.string()};
      },
      *dir_ / "sshd.log", "sshd");
}

SshdServer::~SshdServer() {
  process_.reset();
}

std::string SshdServer::log() const {
  return readLog(*dir_ / "sshd.log");
}

DropbearServer::DropbearServer(const std::string& authorizedKeys) {
  if (auto reason = dropbearUnavailableReason()) throw std::runtime_error(*reason);
  if (!authorizedKeys.empty()) {
    const TestAccount& account = testAccount();
    SetupLock lock;
    const passwd* pw = ::getpwnam(account.user.c_str());
    const auto sshDir = account.home / ".ssh";
    std::filesystem::create_directories(sshDir);
    writeFile(sshDir / "authorized_keys", authorizedKeys, 0600);
    ::chmod(sshDir.c_str(), 0700);
    if (::chown(sshDir.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
        ::chown((sshDir / "authorized_keys").c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      throw std::runtime_error("cannot hand ~/.ssh to the test account");
    }
  }
  dir_ = openDir("trel-dropbear");
  auto key = *dir_ / "dropbear_ed25519_host_key";
  check(runProcess({"dropbearkey", "-t", "ed25519", "-f", key.string()}), "dropbearkey");
  ProcessResult pub = runProcess({"dropbearkey", "-y", "-f", key.string()});
  check(pub, "dropbearkey -y");
  for (std::size_t start = 0; start < pub.output.size();) {
    std::size_t end = pub.output.find('\n', start);
    std::string line = pub.output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.rfind("ssh-ed25519 ", 0) == 0) publicKeyLine_ = line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  process_ = startOnFreePort(
      port_,
      [&](int port) {
        return std::vector<std::string>{
            "dropbear", "-F", "-E", "-w", "-p", "127.0.0.1:" + std::to_string(port), "-r", key.string()};
      },
      *dir_ / "dropbear.log", "dropbear");
}

DropbearServer::~DropbearServer() {
  process_.reset();
}

std::string DropbearServer::log() const {
  return readLog(*dir_ / "dropbear.log");
}

}  // namespace trel::testing
