// The app's start-up on an X server (xvfb-run, started here when there is no
// display): the time from starting the program to its window being mapped,
// against a bare Qt window program started the same way in the same run, with
// an empty TREL_HOME and a large one (300 aliases, 5,000 hashed known_hosts
// entries, 50 local and 20 file-manager profiles). In this process: the time
// from creating the page to the sidebar showing every row, and the longest
// stall of the UI thread meanwhile. And "Hash All Hosts" on 5,000 entries
// against ssh-keygen -H on the same file. Informative: the same bare window with
// raster surfaces only, as the app's are (it then loads no OpenGL driver either).
//   TERNOVA_BENCH_STARTS (15)  starts of each program per home
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/known_hosts.h"
#include "directory/trel_dir.h"
#include "goal.h"
#include "keys/keys.h"
#include "page/profile_sidebar.h"
#include "page/terminal_page.h"
#include "qt_bench_support.h"
#include "ternova_app.h"

// Xlib defines macros (Bool, Status, None) that Qt's headers must not see: last.
#include <X11/Xlib.h>

extern char** environ;

namespace {

using trel::bench::ensureDisplay;
using trel::bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;
// Starts of each program per home: TERNOVA_BENCH_STARTS, 15 unless set.
int startRuns() {
  const char* text = std::getenv("TERNOVA_BENCH_STARTS");
  const int runs = text != nullptr ? std::atoi(text) : 0;
  return runs > 0 ? runs : 15;
}
constexpr int kAliases = 300;
constexpr int kKnownHosts = 5000;
constexpr int kLocalProfiles = 50;
constexpr int kFileManagers = 20;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// A plain known_hosts text with `count` entries, every tenth for one of the aliases.
std::string knownHostsText(int count) {
  trel::KnownHostsFile file;
  const trel::SSHPublicKeyPtr key = trel::Ed25519KeyPair::generate().publicKey();
  for (int i = 0; i < count; ++i) {
    std::string host = i % 10 == 0 && i / 10 < kAliases
                           ? "10.1." + std::to_string(i / 10 / 250) + "." + std::to_string(i / 10 % 250 + 1)
                           : "other-" + std::to_string(i) + ".example";
    file.addHost(host, i % 3 == 0 ? 2222 : 22, *key, std::nullopt);
  }
  return file.serialize();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

/// A home with `~/.trel` and `~/.ternova` filled as a heavy user's would be.
void fillLargeHome(const fs::path& home) {
  std::string config;
  for (int i = 0; i < kAliases; ++i) {
    config += "Host host-" + std::to_string(i) + "\n    HostName 10.1." + std::to_string(i / 250) + "." +
              std::to_string(i % 250 + 1) + "\n    Port " + std::to_string(i % 3 == 0 ? 2222 : 22) +
              "\n    User deploy\n\n";
  }
  config += std::string(
      trel::TrelDirectory::kSampleConfig.substr(trel::TrelDirectory::kSampleConfig.find("Host *")));
  writeFile(home / ".trel" / "config", config);
  trel::KnownHostsFile known = trel::KnownHostsFile::parse(knownHostsText(kKnownHosts));
  known.hashAllHosts();
  writeFile(home / ".trel" / "known_hosts", known.serialize());
  std::string profiles = "{\"profiles\": [";
  for (int i = 0; i < kLocalProfiles; ++i) {
    profiles += std::string(i ? ", " : "") + "{\"name\": \"local-" + std::to_string(i) +
                "\", \"shell\": \"/bin/sh\", \"workingDirectory\": \"/tmp\"}";
  }
  writeFile(home / ".ternova" / "profiles.json", profiles + "]}");
  std::string managers = "{\"fileManagers\": [";
  for (int i = 0; i < kFileManagers; ++i) {
    managers += std::string(i ? ", " : "") + "{\"name\": \"files-" + std::to_string(i) +
                "\", \"left\": {\"type\": \"ssh\", \"sshProfileAlias\": \"host-" + std::to_string(i) +
                "\", \"initialPath\": \"\"}, \"right\": {\"type\": \"local\", \"sshProfileAlias\": \"\","
                " \"initialPath\": \"\"}}";
  }
  writeFile(home / ".ternova" / "file_managers.json", managers + "]}");
}

/// Milliseconds from starting `program` (HOME and TREL_HOME in `home`) to a
/// window of it being mapped on the display; the program is then ended.
double timeToWindow(Display* display, const std::string& program, const fs::path& home,
                    const char* option = nullptr) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.starts_with("HOME=") || text.starts_with("TREL_HOME=") || text.starts_with("TERNOVA_VARE="))
      continue;
    environment.push_back(text);
  }
  environment.push_back("HOME=" + home.string());
  environment.push_back("TREL_HOME=" + (home / ".trel").string());
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string path = program;
  std::string argument = option != nullptr ? option : "";
  char* argv[] = {path.data(), option != nullptr ? argument.data() : nullptr, nullptr};

  XSync(display, True);  // drop earlier events
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", path.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  double elapsed = -1;
  while (elapsed < 0 && msSince(start) < 60000) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify) {
        elapsed = msSince(start);
        break;
      }
    }
    if (elapsed < 0) usleep(200);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  XSync(display, True);
  return elapsed;
}

struct InProcess {
  double windowShownMs = 0;
  double sidebarFilledMs = 0;
  double longestStallMs = 0;
  int rows = 0;
};

/// The page in this process on `home`: time to the first shown frame, to the
/// sidebar's last row, and the longest gap between ticks of a 5 ms timer.
InProcess measureInProcess(ternova::TernovaApp& app, const fs::path& home, int expectedRows) {
  ternova::PageSettings settings;
  settings.trelDirectory = home / ".trel";
  settings.ternovaDirectory = (home / ".ternova").string();
  settings.executableDir = home / "exe";
  settings.ternovaVare = std::string("/nonexistent/trel-vare");
  app.setPageSettings(std::move(settings));

  InProcess result;
  QElapsedTimer clock;
  qint64 lastTick = 0;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(5);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    qint64 now = clock.elapsed();
    result.longestStallMs = std::max(result.longestStallMs, static_cast<double>(now - lastTick));
    lastTick = now;
  });
  clock.start();
  ticker.start();
  std::unique_ptr<ternova::TernovaTerminalPage> page(
      static_cast<ternova::TernovaTerminalPage*>(app.createRootView()));
  page->resize(1280, 820);
  page->show();
  QApplication::processEvents();
  result.windowShownMs = clock.nsecsElapsed() / 1e6;
  ternova::ProfileSidebar* sidebar = page->profileSidebar();
  while (!(sidebar->isSettled() && sidebar->rows().size() == expectedRows) && clock.elapsed() < 60000) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  result.sidebarFilledMs = clock.nsecsElapsed() / 1e6;
  result.rows = static_cast<int>(sidebar->rows().size());
  // One more tick closes the last gap.
  QApplication::processEvents(QEventLoop::AllEvents, 10);
  ticker.stop();
  page.reset();
  app.finishBackgroundTasks();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  ensureDisplay(argc, argv);
  QApplication application(argc, argv);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

  QTemporaryDir emptyHome;
  QTemporaryDir largeHome;
  fs::create_directories(fs::path(emptyHome.path().toStdString()) / ".trel");
  std::printf("preparing the large home...\n");
  fillLargeHome(largeHome.path().toStdString());

  // "--in-process": only the second part (for profiling).
  const bool inProcessOnly = argc > 1 && std::string(argv[1]) == "--in-process";
  // 1. Start to window shown: the app against a bare Qt window, both as programs.
  const int starts = startRuns();
  std::printf("start to window mapped, median of %d runs (ms):\n", starts);
  double worstRatio = 0;
  for (const auto& [name, home] : {std::pair{"empty", fs::path(emptyHome.path().toStdString())},
                                   std::pair{"large", fs::path(largeHome.path().toStdString())}}) {
    std::vector<double> bare;
    std::vector<double> rasterBare;
    std::vector<double> app;
    for (int run = 0; run < starts && !inProcessOnly; ++run) {
      bare.push_back(timeToWindow(display, TERNOVA_BARE_WINDOW_PROGRAM, home));
      app.push_back(timeToWindow(display, TERNOVA_PROGRAM, home));
      rasterBare.push_back(timeToWindow(display, TERNOVA_BARE_WINDOW_PROGRAM, home, "--raster"));
    }
    if (inProcessOnly) break;
    const double ratio = median(app) / median(bare);
    worstRatio = std::max(worstRatio, ratio);
    std::printf("  %s TREL_HOME: bare Qt window %.1f, ternova %.1f, ratio %.2fx\n", name, median(bare),
                median(app), ratio);
    // The app's windows are raster surfaces and load no OpenGL driver; against a bare
    // window that does the same, what is left is the app's own start.
    std::printf("    informative: bare Qt window with raster surfaces as the app's %.1f, ratio %.2fx\n",
                median(rasterBare), median(app) / median(rasterBare));
  }

  // 2. In this process: the page to its sidebar filled, and UI stalls meanwhile.
  double worstSidebar = 0;
  double worstStall = 0;
  {
    ternova::TernovaApp app;
    for (const auto& [name, home, rows] : {std::tuple{"empty", fs::path(emptyHome.path().toStdString()), 0},
                                           std::tuple{"large", fs::path(largeHome.path().toStdString()),
                                                      kAliases + kLocalProfiles + kFileManagers}}) {
      std::vector<double> shown;
      std::vector<double> filled;
      std::vector<double> stalls;
      for (int run = 0; run < kRuns; ++run) {
        InProcess result = measureInProcess(app, home, rows);
        if (result.rows != rows) std::printf("  %s: only %d of %d rows\n", name, result.rows, rows);
        shown.push_back(result.windowShownMs);
        filled.push_back(result.sidebarFilledMs);
        stalls.push_back(result.longestStallMs);
      }
      std::printf(
          "  %s TREL_HOME in process: page shown %.1f ms, sidebar filled (%d rows) %.1f ms, "
          "longest UI stall %.1f ms (worst run %.1f)\n",
          name, median(shown), rows, median(filled), median(stalls),
          *std::max_element(stalls.begin(), stalls.end()));
      worstSidebar = std::max(worstSidebar, median(filled));
      worstStall = std::max(worstStall, median(stalls));
    }
  }

  if (inProcessOnly) return 0;
  // 3. "Hash All Hosts" on 5,000 plain entries against ssh-keygen -H on the same file.
  QTemporaryDir hashDir;
  const fs::path plain = fs::path(hashDir.path().toStdString()) / "plain";
  writeFile(plain, knownHostsText(kKnownHosts));
  std::vector<double> ours;
  std::vector<double> keygen;
  for (int run = 0; run < kRuns; ++run) {
    const fs::path mine = fs::path(hashDir.path().toStdString()) / "mine";
    const fs::path theirs = fs::path(hashDir.path().toStdString()) / "theirs";
    fs::copy_file(plain, mine, fs::copy_options::overwrite_existing);
    fs::copy_file(plain, theirs, fs::copy_options::overwrite_existing);
    auto start = Clock::now();
    trel::KnownHostsFile file = trel::KnownHostsFile::fromFileSync(mine);
    file.hashAllHosts();
    file.saveSync(mine);
    ours.push_back(msSince(start));
    start = Clock::now();
    const std::string command = "ssh-keygen -H -f '" + theirs.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) std::printf("  ssh-keygen -H failed\n");
    keygen.push_back(msSince(start));
  }
  const double hashRatio = median(ours) / median(keygen);
  std::printf("Hash All Hosts on %d entries: ours %.1f ms, ssh-keygen -H %.1f ms, ratio %.2fx\n", kKnownHosts,
              median(ours), median(keygen), hashRatio);

  XCloseDisplay(display);
  trel::bench::printGoal("window shown <= 1.3x bare Qt window", worstRatio <= 1.3,
                         trel::bench::figure(worstRatio, "x"));
  trel::bench::printGoal("sidebar filled <= 1 s", worstSidebar <= 1000,
                         trel::bench::figure(worstSidebar, " ms"));
  trel::bench::printGoal("no UI stall above 50 ms while loading", worstStall <= 50,
                         trel::bench::figure(worstStall, " ms"));
  trel::bench::printGoal("Hash All Hosts <= 2x ssh-keygen -H", hashRatio <= 2,
                         trel::bench::figure(hashRatio, "x"));
  return 0;
}
