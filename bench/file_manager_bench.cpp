// The two-pane file manager with a large directory: a listing from the start
// of the load to the first frame painted with it (the local disk against a
// plain opendir/lstat loop, a remote host against OpenSSH's `ssh host ls -la`
// on the same local sshd), and a re-sort by each column and a filter keystroke
// to the repaint, against std::sort of the names. Runs Qt offscreen; the
// remote part needs root (it starts sshd with a test account) and is skipped
// without it.
//
//   file_manager_bench [entries (10000)]
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/dialog_service.h"
#include "bridge/network_thread.h"
#include "bridge/qt_executor.h"
#include "client/ssh_client.h"
#include "file_manager/orthodox_file_manager_view.h"
#include "fs/local_file_system_backend.h"
#include "fs/ssh_file_system_backend.h"
#include "goal.h"
#include "openssh_options.h"
#include "qt_bench_support.h"
#include "support/accept_any_host_key.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "timing.h"

using namespace trel;
using namespace trel::bench;
using namespace ternova;
namespace fs = std::filesystem;

namespace {

using trel::bench::median;
using trel::bench::pumpUntil;

// Rounds for each local measurement, with the median reported; the remote part runs three rounds
// instead.
constexpr int kRounds = 5;

// Notes the paint events of a widget that come once `ready` holds.
class PaintWatch : public QObject {
 public:
  // Condition a paint must meet to count. timeToPaint replaces it for each measurement, and while
  // it is empty no paint is noted.
  std::function<bool()> ready;
  bool painted = false;
  // Runs before the widget handles the event. Returning false lets the paint go on as usual, so
  // the flag is set just ahead of the drawing, within the same event delivery.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && ready && ready()) painted = true;
    return false;
  }
};

// Seconds from `start()` until the pane's list is painted with `applied()` true.
double timeToPaint(QWidget* viewport, PaintWatch& watch, const std::function<void()>& start,
                   const std::function<bool()>& applied) {
  // Both fields are set before `start()` runs, so a paint left over from the previous measurement
  // cannot end this one.
  watch.painted = false;
  watch.ready = applied;
  const auto begin = Clock::now();
  start();
  // Asks for a paint even when `start()` changes nothing visible. It only schedules one, so the
  // drawing happens in the pump below. If `applied()` does not hold yet at that paint, the paint
  // is not counted and the wait goes on to a later one.
  viewport->update();
  if (!pumpUntil([&] { return watch.painted; })) throw std::runtime_error("no frame painted");
  return secondsSince(begin);
}

// Reads the directory and stats every entry by its full path without sorting or keeping anything,
// which makes it the lower bound that the view's load is compared with. Links are not followed.
double listFloor(const fs::path& dir) {
  const auto begin = Clock::now();
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) throw std::runtime_error("cannot open " + dir.string());
  std::size_t count = 0;
  struct stat info {};
  while (dirent* entry = ::readdir(handle)) {
    const std::string path = dir.string() + "/" + entry->d_name;
    if (::lstat(path.c_str(), &info) == 0) ++count;
  }
  ::closedir(handle);
  if (count == 0) throw std::runtime_error("empty directory");
  return secondsSince(begin);
}

// Gives the path to the user and that user's primary group. An unknown user and a refused chown
// both throw.
void chownTo(const std::string& user, const fs::path& path) {
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr || ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    throw std::runtime_error("cannot hand " + path.string() + " to " + user);
  }
}

// Makes every tenth entry a directory and the rest small text files. The multiplier steps through
// the numbers out of order: with 10000 entries, i = 1 gives entry-7919.txt, i = 2 gives
// entry-5838.txt and i = 10 gives Dir-9190. Since 7919 is prime, the numbers do not repeat unless
// the entry count is a multiple of it.
void fill(const fs::path& dir, int entries) {
  fs::create_directories(dir);
  for (int i = 0; i < entries; ++i) {
    const std::string name = (i % 10 == 0 ? "Dir-" : "entry-") + std::to_string((i * 7919) % entries);
    if (i % 10 == 0) {
      fs::create_directories(dir / name);
    } else {
      // File sizes run from 0 to 96 bytes and then start over, so i = 101 gives 4 bytes. In a
      // large directory many files share a size, and a sort by size meets many ties.
      testing::writeFile(dir / (name + ".txt"), std::string(static_cast<std::size_t>(i % 97), 'x'));
    }
  }
}

// One view on `backend` in `dir`, with a load to the first painted frame timed.
struct Bench {
  Bench(asio::any_io_executor ui, DialogService& dialogs, std::shared_ptr<FileSystemBackend> backend,
        std::optional<std::string> alias, const std::string& dir) {
    OfmViewConfig config;
    // Both panes share one backend and start at the root, so the large directory is not read until
    // load() asks for it.
    config.left = OfmPaneEndpoint{backend, alias, "/"};
    config.right = OfmPaneEndpoint{backend, alias, "/"};
    view = std::make_unique<OrthodoxFileManagerView>(std::move(config), ui, dialogs);
    view->resize(1400, 900);
    view->show();
    // Waits for the first listings of both panes, so that their work does not run into the first
    // timed load.
    if (!pumpUntil([&] { return !view->leftPane().loading && !view->rightPane().loading; }))
      throw std::runtime_error("panes did not load");
    viewport = view->table(0)->viewport();
    // A table draws its rows on its viewport, so that is the widget whose paint events matter.
    // `watch` is declared after `view` and is destroyed first; Qt then drops it from the
    // viewport's filters.
    viewport->installEventFilter(&watch);
    many = dir;
  }

  // Goes back to the root first, untimed, so that each round is a real change of directory.
  // Otherwise the path would already match from the round before, and a paint could count before
  // the new load had begun.
  double load() {
    OfmPaneState& pane = view->leftPane();
    view->startLoadDirectory(pane, "/");
    if (!pumpUntil([&] { return pane.path == "/" && !pane.loading; })) throw std::runtime_error("no reset");
    return timeToPaint(
        viewport, watch, [&] { view->startLoadDirectory(pane, many); },
        [&] { return pane.path == many && !pane.loading; });
  }

  std::unique_ptr<OrthodoxFileManagerView> view;
  QWidget* viewport = nullptr;
  PaintWatch watch;
  std::string many;
};

}  // namespace

int main(int argc, char** argv) {
  // The last argument keeps a platform already set in the environment. This has to come before
  // QApplication, which picks its platform plugin when it is constructed.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  const int entries = argc > 1 ? std::atoi(argv[1]) : 10000;
  testing::TempDir dir("ofm-bench");
  const fs::path many = dir / "many";
  fill(many, entries);

  // These two are declared ahead of the views and the client that use the executor, so they are
  // destroyed after them.
  QObject target;
  NetworkThread network;
  asio::any_io_executor ui = uiExecutor(&target, network.context());
  ScriptedDialogService dialogs;
  std::printf("file_manager_bench: %d entries, Qt offscreen\n", entries);

  double localLoad = 0;
  double sortWorst = 0;
  double keystroke = 0;
  {
    // Local: load to paint against the opendir/lstat floor.
    Bench bench(ui, dialogs, std::make_shared<LocalFileSystemBackend>(), std::nullopt, many.string());
    std::vector<double> loads;
    std::vector<double> floors;
    for (int round = 0; round < kRounds; ++round) {
      // View and floor take turns within a round, so both medians are drawn from the same stretch
      // of time.
      loads.push_back(bench.load());
      floors.push_back(listFloor(many));
    }
    localLoad = median(loads);
    // What the backend's listing alone takes, and a repaint without changes.
    auto local = bench.view->leftPane().backend;
    std::vector<double> listings;
    for (int round = 0; round < kRounds; ++round) {
      bool listed = false;
      const auto begin = Clock::now();
      // The coroutine and its handler refer to locals of this round, so they have to finish before
      // the round ends.
      asio::co_spawn(
          ui, [&]() -> asio::awaitable<void> { co_await local->listDirectory(many.string()); },
          [&](std::exception_ptr) { listed = true; });
      pumpUntil([&] { return listed; });
      listings.push_back(secondsSince(begin));
    }
    std::vector<double> repaints;
    for (int round = 0; round < kRounds; ++round) {
      // With nothing to start and a condition that is true at once, this times only the update
      // that timeToPaint itself requests.
      repaints.push_back(timeToPaint(
          bench.viewport, bench.watch, [] {}, [] { return true; }));
    }
    std::printf("%-34s %8.1f ms; a repaint alone %6.2f ms\n", "backend listing alone", median(listings) * 1e3,
                median(repaints) * 1e3);
    const double floor = median(floors);
    std::printf("%-34s view %8.1f ms  opendir/lstat %8.1f ms  ratio %.1f\n", "local load to first frame",
                localLoad * 1e3, floor * 1e3, localLoad / floor);

    // Re-sorts and a filter keystroke to the repaint, against std::sort of the names.
    OfmPaneState& pane = bench.view->leftPane();
    std::vector<std::string> names;
    for (const FsEntry& entry : pane.entries()) names.push_back(entry.name);
    std::vector<double> sorts;
    for (int round = 0; round < kRounds; ++round) {
      // A fresh unsorted copy for each round, made before the clock starts; sorting the same
      // vector again would time input already in order. The same median serves as the reference
      // for all three columns and for the filter.
      std::vector<std::string> copy = names;
      const auto begin = Clock::now();
      std::sort(copy.begin(), copy.end());
      sorts.push_back(secondsSince(begin));
    }
    const double reference = median(sorts);
    QHeaderView* header = bench.view->table(0)->horizontalHeader();
    const char* titles[] = {"name", "size", "modified"};
    for (int section = 0; section < 3; ++section) {
      std::vector<double> times;
      for (int round = 0; round < kRounds; ++round) {
        // Relies on the header sections having the same order as the values of OfmSortField, which
        // `titles` follows too.
        const OfmSortField field = static_cast<OfmSortField>(section);
        // Worked out before the click, because the click changes the pane. A click on the column
        // already sorted ascending should turn it to descending, and any other click should give
        // ascending. Starting from another column, five rounds expect ascending, descending,
        // ascending, descending, ascending.
        const bool ascending = !(pane.sortField == field && pane.sortAscending);
        // Emits the header's signal directly, so the connected slots run without the cost of mouse
        // handling.
        times.push_back(timeToPaint(
            bench.viewport, bench.watch, [&] { emit header->sectionClicked(section); },
            [&] { return pane.sortField == field && pane.sortAscending == ascending; }));
      }
      const double time = median(times);
      sortWorst = std::max(sortWorst, time);
      std::printf("re-sort by %-23s view %8.2f ms  std::sort %8.2f ms  ratio %.1f\n", titles[section],
                  time * 1e3, reference * 1e3, time / reference);
    }
    std::vector<double> keys;
    QLineEdit* filter = bench.view->filterField(0);
    for (int round = 0; round < kRounds; ++round) {
      // Emptied outside the timing, and the pane is given time to follow, so that each insert
      // takes the filter from nothing to "7" and not to "77".
      filter->clear();
      pumpUntil([&] { return pane.filterText.empty(); });
      keys.push_back(timeToPaint(
          bench.viewport, bench.watch, [&] { filter->insert(QStringLiteral("7")); },
          [&] { return pane.filterText == "7"; }));
    }
    keystroke = median(keys);
    std::printf("%-34s view %8.2f ms  std::sort %8.2f ms  ratio %.1f\n", "filter keystroke", keystroke * 1e3,
                reference * 1e3, keystroke / reference);
  }

  // Remote: the same load through the SSH backend, against ssh ... ls -la.
  std::optional<double> remoteLoad;
  if (auto reason = testing::sshdUnavailableReason()) {
    std::printf("remote part skipped: %s\n", reason->c_str());
  } else {
    const testing::TestAccount& account = testing::testAccount();
    const fs::path key = dir / "id_ed25519";
    testing::runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
    testing::SshdOptions options = testing::SshdOptions::withConfig(sshdAlgorithms());
    // The public key must be in the options before the server is built from them.
    options.authorizedKeys = testing::readFile(key.string() + ".pub");
    testing::SshdServer server(options);
    const fs::path remoteDir = account.home / "ofm-bench";
    // Clears what an earlier interrupted run may have left, since this directory is in the
    // account's home and not in the temporary one.
    fs::remove_all(remoteDir);
    fill(remoteDir, entries);
    // The iterator yields what is below the directory but not the directory itself, which is
    // handed over separately.
    for (const auto& item : fs::recursive_directory_iterator(remoteDir)) chownTo(account.user, item.path());
    chownTo(account.user, remoteDir);

    std::shared_ptr<SSHClient> client;
    bool connected = false;
    std::exception_ptr failure;
    const int port = server.port();
    const std::string user = account.user;
    // The handler sets `connected` on failure as well, so the wait ends either way and `failure`
    // tells the two apart. `client` is assigned only after the login has succeeded.
    asio::co_spawn(
        ui,
        [&]() -> asio::awaitable<void> {
          auto c = co_await SSHClient::connect(ui, "127.0.0.1", static_cast<std::uint16_t>(port),
                                               std::chrono::seconds(10), testing::acceptAnyHostKey());
          std::vector<fs::path> keys = {key};
          if (!co_await c->authenticateWithIdentities(keys, user))
            throw std::runtime_error("key login failed");
          client = c;
        },
        [&](std::exception_ptr error) {
          failure = error;
          connected = true;
        });
    if (!pumpUntil([&] { return connected; }) || failure) throw std::runtime_error("cannot connect");
    {
      auto backend = std::make_shared<SshFileSystemBackend>(client, "bench");
      // This scope destroys the view and the backend before the client is closed below.
      Bench bench(ui, dialogs, backend, std::string("bench"), remoteDir.string());
      std::vector<double> loads;
      std::vector<double> references;
      // Each reference run starts a new ssh process, while the view's loads reuse the client that
      // is already logged in.
      std::vector<std::string> ssh = {"ssh"};
      for (const std::string& option : opensshOptions(key, port)) ssh.push_back(option);
      ssh.push_back(user + "@127.0.0.1");
      ssh.push_back("ls -la " + remoteDir.string());
      for (int round = 0; round < 3; ++round) {
        loads.push_back(bench.load());
        references.push_back(timeProgram(ssh).wall);
      }
      remoteLoad = median(loads);
      const double reference = median(references);
      std::printf("%-34s view %8.1f ms  ssh ls -la %8.1f ms  ratio %.2f\n", "remote load to first frame",
                  *remoteLoad * 1e3, reference * 1e3, *remoteLoad / reference);
    }
    client->close();
    // Gives other holders of the client up to five seconds to let go; a count of one means that
    // only this pointer is left.
    pumpUntil([&] { return client.use_count() == 1; }, std::chrono::seconds(5));
    client.reset();
    fs::remove_all(remoteDir);
  }
  QCoreApplication::processEvents();
  network.shutdown();

  printGoal("local load to first frame under 200 ms", localLoad < 0.2, figure(localLoad * 1e3, " ms"));
  // Empty when the remote part was skipped, and then its goal is not printed.
  if (remoteLoad)
    printGoal("remote load to first frame under 1 s", *remoteLoad < 1.0, figure(*remoteLoad, " s"));
  // One goal covers the slowest column's median and the filter's median.
  const double worst = std::max(sortWorst, keystroke);
  printGoal("re-sort or filter keystroke under 50 ms", worst < 0.05, figure(worst * 1e3, " ms"));
  return 0;
}
