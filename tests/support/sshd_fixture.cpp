#include "support/sshd_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "crypto/random.h"
#include "protocol/bytes.h"

namespace trel::testing {

namespace {

constexpr const char* kUser = "trel-test";
const char* kSshd = "/usr/sbin/sshd";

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

/// The password of this run, shared by every test process: drawn at random by
/// the first one and kept in a root-only file.
std::string sharedPassword() {
  const std::filesystem::path file = "/run/trel-test-password";
  if (std::filesystem::exists(file)) return readFile(file);
  std::string password = "t-" + toHex(secureRandomBytes(12));
  writeFile(file, password, 0600);
  return password;
}

}  // namespace

const TestAccount& testAccount() {
  static const TestAccount account = [] {
    SetupLock lock;
    ensurePrivilegeSeparation();
    if (!::getpwnam(kUser)) {
      check(runProcess({"useradd", "--create-home", "--shell", "/bin/sh", kUser}), "useradd");
    }
    TestAccount a;
    a.user = kUser;
    a.password = sharedPassword();
    check(runProcess({"chpasswd"}, a.user + ":" + a.password + "\n"), "chpasswd");
    a.home = ::getpwnam(kUser)->pw_dir;
    return a;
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
  testAccount();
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
            std::string(kUser) +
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
            "dropbear", "-F", "-E", "-p", "127.0.0.1:" + std::to_string(port), "-r", key.string()};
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
