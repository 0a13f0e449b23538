/*
 * Runs real sshd and dropbear processes on loopback ports and supplies the accounts, login shells
 * and host keys they need. A server's constructor writes its files into a fresh directory, then
 * hands startOnFreePort a function that builds the command line for a port, and keeps the process
 * that answered. Accounts, shell wrappers and host keys hang on function-local statics, so they
 * are made on first use and shared until the process exits. SetupLock keeps processes apart during
 * account set-up, and a mutex in ShellAccounts does the same for threads.
 */
#include "support/sshd_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace trel::testing {

namespace {

// An absolute path, because sshd executes itself again for connections and refuses to start when
// called by a relative name.
const char* kSshd = "/usr/sbin/sshd";
/// Names the file in which ctest's set-up left this run's account.
const char* kAccountFileVariable = "TREL_TEST_ACCOUNT_FILE";

void check(const ProcessResult& r, const std::string& what) {
  if (r.exitCode != 0) throw std::runtime_error(what + " failed: " + r.errors + r.output);
}

// sshd does not start without its privilege separation directory and user. Whatever exists already
// is kept, so repeated calls are harmless; testAccount calls this under SetupLock, so that two
// processes do not both find the user missing and run useradd.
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
    // An answer on the port is not enough: another process may have taken it first, in which case
    // our server fails to bind and exits, hence the running() check. A failed attempt's process is
    // stopped as the pointer goes out of scope. A server that stays silent costs five waits of 10
    // s, about 50 s, before the throw.
    if (waitForPort(port, 10000) && process->running()) return process;
  }
  throw std::runtime_error(std::string(name) + " did not start: " + readLog(logFile));
}

}  // namespace

std::string readLog(const std::filesystem::path& logFile) {
  // startOnFreePort calls this while composing its error message, so an unreadable log must not
  // replace that error with its own.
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
  // flock waits until the current holder closes its descriptor or dies. O_CLOEXEC keeps programs
  // started meanwhile from inheriting the descriptor and prolonging the lock. Separately opened
  // descriptors compete even within one process, so a thread that holds a SetupLock must not
  // create another: it would wait for itself forever.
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
  // The home comes from the system's account database, not from the file, so the account must
  // really exist. getpwnam returns storage that a later lookup may overwrite, hence the copy of
  // pw_dir right below.
  const passwd* pw = account.user.empty() ? nullptr : ::getpwnam(account.user.c_str());
  if (!pw || account.password.empty()) throw std::runtime_error("no usable test account in " + file.string());
  account.home = pw->pw_dir;
  return account;
}

/// An account for this process alone (with `shell` as its login shell, or
/// /bin/sh): removed at exit, or by the script's watcher should the process die
/// first.
class ProcessAccount {
 public:
  explicit ProcessAccount(const std::filesystem::path& shell = {}) {
    std::vector<std::string> argv = {"bash", accountScript().string(), "create", file().string()};
    if (!shell.empty()) argv.push_back(shell.string());
    check(runProcess(argv), "creating a test account");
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

  // Constructed before the constructor's body and destroyed after the destructor's, so the account
  // file is in place for both the "create" and the "remove" run of the script.
  TempDir dir_{"trel-account"};
  TestAccount account_;
};

}  // namespace

const TestAccount& testAccount() {
  static const TestAccount account = [] {
    {
      // Held for this block only.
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
    std::fprintf(stderr, "%s is not set (not run by ctest): creating a test account for this process\n",
                 kAccountFileVariable);
    // Static, because the account is removed when its ProcessAccount is destroyed; as a plain
    // local it would be gone before the caller could log in.
    static const ProcessAccount own;
    return own.account();
  }();
  return account;
}

namespace {

/// The tools the bare shell finds on its PATH.
constexpr std::array kBareTools = {"sh",    "cat", "mkdir", "chmod", "mv",   "rm", "ls",
                                   "uname", "wc",  "tr",    "cut",   "head", "od", "printf",
                                   "sleep", "id",  "env",   "cp",    "ln"};

/// The installed program that runs as `shell`.
const char* shellProgram(TestShell shell) {
  // For the wrapped shells this is the program the wrapper finally executes, which lets
  // testShellUnavailableReason check them without building any wrapper. A new enumerator needs a
  // case here, in loginShell and in testShellName.
  switch (shell) {
    case TestShell::fish:
      return "/usr/bin/fish";
    case TestShell::tcsh:
      return "/usr/bin/tcsh";
    case TestShell::busyboxAsh:
    case TestShell::busyboxTools:
      return "/usr/bin/busybox";
    case TestShell::sh:
    case TestShell::banner:
    case TestShell::bare:
    case TestShell::noPython:
      return "/bin/sh";
  }
  throw std::logic_error("unknown test shell");
}

/// `program` in /usr/bin or /bin.
std::filesystem::path systemProgram(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin"}) {
    std::filesystem::path path = std::filesystem::path(dir) / program;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  throw std::runtime_error(program + " is not installed");
}

/// A printf format that prints `text` as it is: bytes that the shell or printf
/// would take apart, and all that are not printable ASCII, as octal escapes.
std::string printfFormat(std::string_view text) {
  std::string format;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '%' && c != '\\' && c != '\'') {
      format += static_cast<char>(c);
    } else {
      char escape[8];
      // Always three digits, the most that printf reads, so a digit that follows in the text stays
      // separate: a newline and "1" become \0121, read as \012 and "1". Likewise '%' becomes \045
      // and byte 0xe9 becomes \351. Escaping the single quote as \047 lets the banner script put
      // the result between single quotes.
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      format += escape;
    }
  }
  return format;
}

/// Throws unless every user can reach `dir` (search permission on it and on
/// every directory above it): the shell accounts run the wrappers in it.
void requireReachableByEveryone(const std::filesystem::path& dir) {
  // Climbs from dir to the root, which is its own parent and ends the loop: /tmp/x is checked as
  // /tmp/x, /tmp and /. The path must be absolute, since a relative one ends in an empty path, for
  // which stat fails.
  for (std::filesystem::path p = dir;; p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) {
      throw std::runtime_error("the login shells in " + dir.string() +
                               " are out of the test accounts' reach: " + p.string() +
                               " is not searchable by everyone (set TMPDIR elsewhere)");
    }
    if (p == p.parent_path()) return;
  }
}

/// A login shell wrapper that runs `shell` with `bin` as the whole PATH.
std::string pathShell(const std::filesystem::path& bin, const std::string& shell, const std::string& what) {
  // The shell is inserted unquoted so that it may carry an argument: "/usr/bin/busybox ash" gives
  // exec /usr/bin/busybox ash "$@". The quoted "$@" hands on sshd's -c and the command as
  // separate, unchanged words, and exec leaves no wrapper process between sshd and the shell.
  return "#!/bin/sh\n# A shell that finds " + what + ".\nPATH=" + bin.string() + "\nexport PATH\nexec " +
         shell + " \"$@\"\n";
}

/// The login shells that are not installed as such, in a directory of root's
/// that everyone can read: a link "ash" to BusyBox, and the banner and bare
/// wrappers with the bare shell's tools. Removed at exit, after the accounts.
class ShellWrappers {
 public:
  ShellWrappers() {
    ::chmod(dir_.path().c_str(), 0755);
    requireReachableByEveryone(dir_.path());
    // BusyBox runs the applet its link is named after.
    std::filesystem::create_symlink(shellProgram(TestShell::busyboxAsh), dir_ / "ash");

    std::string banner = "#!/bin/sh\n# Greets every login, as some hosts do, then runs the shell.\n";
    banner += "printf '" + printfFormat(kTestShellBanner) + "'\n";
    banner += "exec /bin/sh \"$@\"\n";
    writeFile(dir_ / "banner", banner, 0755);

    const auto bin = dir_ / "bare-bin";
    std::filesystem::create_directory(bin);
    ::chmod(bin.c_str(), 0755);
    for (const char* tool : kBareTools) std::filesystem::create_symlink(systemProgram(tool), bin / tool);
    writeFile(dir_ / "bare", pathShell(bin, "/bin/sh", "no more than basic tools"), 0755);

    // A host without python3: every other program of the system's directories.
    const auto noPythonBin = dir_ / "no-python-bin";
    std::filesystem::create_directory(noPythonBin);
    ::chmod(noPythonBin.c_str(), 0755);
    for (const char* system : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
      // With an error code, a directory that does not exist yields an empty iteration instead of
      // an exception.
      std::error_code error;
      for (const auto& program : std::filesystem::directory_iterator(system, error)) {
        const std::string name = program.path().filename();
        // The first directory that has a name wins, as in a PATH search. Names do repeat, for
        // instance where /bin is a link to /usr/bin, and create_symlink throws if the link exists.
        // The prefix test also drops names such as python3-config.
        if (name.starts_with("python") || std::filesystem::exists(noPythonBin / name)) continue;
        std::filesystem::create_symlink(program.path(), noPythonBin / name);
      }
    }
    writeFile(dir_ / "no-python", pathShell(noPythonBin, "/bin/sh", "every program but python"), 0755);

    // A BusyBox host: its applets are all the tools there are.
    const auto busyboxBin = dir_ / "busybox-bin";
    std::filesystem::create_directory(busyboxBin);
    ::chmod(busyboxBin.c_str(), 0755);
    const std::string busybox = shellProgram(TestShell::busyboxTools);
    // The applets differ between BusyBox builds, so the installed one is asked for its list, one
    // name per line.
    ProcessResult applets = runProcess({busybox, "--list"});
    check(applets, "busybox --list");
    std::istringstream names(applets.output);
    for (std::string name; std::getline(names, name);) {
      if (!name.empty()) std::filesystem::create_symlink(busybox, busyboxBin / name);
    }
    writeFile(dir_ / "busybox-tools", pathShell(busyboxBin, busybox + " ash", "BusyBox's applets alone"),
              0755);
  }

  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_{"trel-shells"};
};

/// The accounts of testAccountWithShell: one per shell, made on first use.
class ShellAccounts {
 public:
  const TestAccount& account(TestShell shell) {
    // Held while the account is created, so threads asking for the same shell get one account. The
    // returned reference stays valid until exit, as entries are never erased.
    std::lock_guard lock(mutex_);
    auto found = accounts_.find(shell);
    if (found == accounts_.end()) {
      if (auto reason = testShellUnavailableReason(shell)) throw std::runtime_error(*reason);
      const auto path = loginShell(shell);
      SetupLock setup;
      // The account is made before the map changes; if that throws, no entry is left and a later
      // call tries again.
      found = accounts_.emplace(shell, std::make_unique<ProcessAccount>(path)).first;
    }
    return found->second->account();
  }

  std::vector<std::string> users() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> users;
    for (const auto& [shell, account] : accounts_) users.push_back(account->account().user);
    return users;
  }

 private:
  std::filesystem::path loginShell(TestShell shell) {
    switch (shell) {
      case TestShell::sh:
      case TestShell::fish:
      case TestShell::tcsh:
        return shellProgram(shell);
      case TestShell::busyboxAsh:
        return wrappers() / "ash";
      case TestShell::banner:
        return wrappers() / "banner";
      case TestShell::bare:
        return wrappers() / "bare";
      case TestShell::noPython:
        return wrappers() / "no-python";
      case TestShell::busyboxTools:
        return wrappers() / "busybox-tools";
    }
    throw std::logic_error("unknown test shell");
  }

  const ShellWrappers& wrappers() {
    if (!wrappers_) wrappers_ = std::make_unique<ShellWrappers>();
    return *wrappers_;
  }

  std::mutex mutex_;
  std::unique_ptr<ShellWrappers> wrappers_;  // declared first: outlives the accounts that use it
  std::map<TestShell, std::unique_ptr<ProcessAccount>> accounts_;
};

ShellAccounts& shellAccounts() {
  static ShellAccounts accounts;
  return accounts;
}

}  // namespace

std::string_view testShellName(TestShell shell) {
  switch (shell) {
    case TestShell::sh:
      return "sh";
    case TestShell::fish:
      return "fish";
    case TestShell::tcsh:
      return "tcsh";
    case TestShell::busyboxAsh:
      return "busyboxAsh";
    case TestShell::banner:
      return "banner";
    case TestShell::bare:
      return "bare";
    case TestShell::noPython:
      return "noPython";
    case TestShell::busyboxTools:
      return "busyboxTools";
  }
  return "unknown";
}

std::optional<std::string> testShellUnavailableReason(TestShell shell) {
  if (auto reason = sshdUnavailableReason()) return reason;
  const std::string program = shellProgram(shell);
  if (::access(program.c_str(), X_OK) != 0) return program + " is not installed";
  return std::nullopt;
}

const TestAccount& testAccountWithShell(TestShell shell) {
  return shellAccounts().account(shell);
}

const HostKeys& testHostKeys() {
  // Static like the keys, since the key files must still exist whenever a later server starts.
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
  // testAccount also prepares sshd's privilege separation, so it has to run before the server
  // starts. The names are joined by spaces for AllowUsers; an account made later is not in this
  // list and is refused.
  std::string users = testAccount().user;
  for (const auto& user : shellAccounts().users()) users += " " + user;
  dir_ = openDir("trel-sshd");
  if (options.hostKeys.empty()) options.hostKeys = {testHostKeys().ed25519, testHostKeys().rsa};
  writeFile(*dir_ / "authorized_keys", options.authorizedKeys, 0644);
  const auto configFile = *dir_ / "sshd_config";
  process_ = startOnFreePort(
      port_,
      [&](int port) {
        std::string config = "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\n";
        for (const auto& key : options.hostKeys) config += "HostKey " + key.string() + "\n";
        // With StrictModes on, sshd would reject an authorized_keys file below a directory that
        // others can write to, such as /tmp.
        config +=
            "UsePAM no\nPidFile none\nStrictModes no\nPasswordAuthentication yes\n"
            "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPermitRootLogin no\n"
            "AllowUsers " +
            users +
            "\nLogLevel VERBOSE\n"
            "AuthorizedKeysFile " +
            (*dir_ / "authorized_keys").string() + "\n";
        // For keywords like PasswordAuthentication sshd keeps the first value it reads, so an
        // extra line can add a setting but not override one written above.
        for (const auto& line : options.extraConfig) config += line + "\n";
        writeFile(configFile, config, 0644);
        // -D keeps sshd in the foreground, so the process id held by BackgroundProcess is the
        // server's own; -e sends its log to standard error and thus into sshd.log.
        return std::vector<std::string>{kSshd, "-D", "-e", "-f", configFile.string()};
      },
      *dir_ / "sshd.log", "sshd");
}

SshdServer::~SshdServer() {
  // Stopped before dir_ is deleted, because the server's configuration and log are in there.
  process_.reset();
}

std::string SshdServer::log() const {
  return readLog(*dir_ / "sshd.log");
}

DropbearServer::DropbearServer(const std::string& authorizedKeys) {
  if (auto reason = dropbearUnavailableReason()) throw std::runtime_error(*reason);
  if (!authorizedKeys.empty()) {
    // Fetched before the lock is taken: the first call of testAccount takes a SetupLock itself and
    // would block on ours.
    const TestAccount& account = testAccount();
    SetupLock lock;
    const passwd* pw = ::getpwnam(account.user.c_str());
    const auto sshDir = account.home / ".ssh";
    std::filesystem::create_directories(sshDir);
    writeFile(sshDir / "authorized_keys", authorizedKeys, 0600);
    ::chmod(sshDir.c_str(), 0700);
    // Root has just created these, and with mode 0600 the account could not read its own key file
    // until it owns it.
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
  // Picks the key out of the lines dropbearkey prints around it. For "a\nb" the first pass takes
  // "a" and moves start to 2; the second finds no newline, takes "b" and breaks. After a final
  // newline start equals the size and the loop ends. Without a matching line publicKeyLine_ stays
  // empty.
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
        // -F and -E do for dropbear what -D and -e do for sshd: foreground, and logging to
        // standard error.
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
