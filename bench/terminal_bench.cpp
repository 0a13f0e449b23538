// Compares the app's terminal (the trel SSH client feeding TerminalView through
// the terminal text filter on the UI thread, its pseudo-terminal written by a
// thread of its own) with OpenSSH's `ssh -tt`
// running inside a QTermWidget in its own pseudo-terminal mode: the same
// emulator, font, size and scroll-back, the same local sshd and algorithms
// (curve25519-sha256, ssh-ed25519, aes128-ctr, hmac-sha2-256), the same key.
// Only the client and the way the emulator is fed differ.
//
// Measures, each against the reference in the same run:
//   - `cat` of a generated file (SGR colours, multibyte UTF-8, fixed seed)
//     until its end marker reaches the emulator; the process's RSS growth and
//     the longest gap between ticks of a 5 ms timer on the UI thread;
//   - keys, each timed from the key press until its echo reaches the emulator;
//   - connect (start of the connect) to the first prompt.
// Informative: the same bytes fed to TerminalView from memory, and xterm running
// ssh when xterm is installed.
//
// Needs root (sshd with the test account) and an X server: without DISPLAY it
// runs itself again under `xvfb-run -a`.
//   TERNOVA_BENCH_MB (200)  size of the file
//   TERNOVA_BENCH_ROUNDS (4)  cat rounds per side of each comparison
//   TERNOVA_BENCH_KEYS (500)  keys per terminal
//   TERNOVA_BENCH_CONNECTS (10)  connects per client
//   TERNOVA_BENCH_SESSIONS (50)  live local sessions at the app start
//   TERNOVA_BENCH_PERSISTENT_ONLY  set: only the persistent-session figures
//   TERNOVA_BENCH_PLAIN_ONLY  set: only the plain tab against ssh -tt
//
// Persistent sessions: the same `cat` and keys through a local session daemon
// (attached and wired like the app's local tab) against the same shell run in a
// QTermWidget's own pseudo-terminal, and the time from attaching an existing
// session holding 256 KiB of output until its last line is on screen; the
// remote persistent tab (daemon deployed over SSH) against the plain shell tab;
// the app's start with many live local sessions against one with none.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qtermwidget5/qtermwidget.h>
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/channel_writer.h"
#include "client/ssh_client.h"
#include "core/terminal_text_filter.h"
#include "directory/trel_dir.h"
#include "goal.h"
#include "openssh_options.h"
#include "page/mux_terminal.h"
#include "page/terminal_page.h"
#include "qt_bench_support.h"
#include "remote/remote_mux_host.h"
#include "support/accept_any_host_key.h"
#include "support/process.h"
#include "support/sshd_fixture.h"
#include "terminal/mux_connection.h"
#include "terminal/mux_manager.h"
#include "terminal/terminal_flow.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"

using namespace trel;
using namespace trel::testing;
using ternova::terminalHasRoom;
using ternova::TerminalView;
using ternova::waitForTerminalRoom;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

/// The last line of the generated file; nothing else the terminals show contains it.
constexpr char kEndMarker[] = "TERMINAL-BENCH-END-7F3A";
/// Terminal widget size for every terminal of the run.
constexpr int kViewWidth = 900;
constexpr int kViewHeight = 560;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long envNumber(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  long number = std::strtol(value, nullptr, 10);
  return number > 0 ? number : fallback;
}

std::size_t rssBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double median(const std::vector<double>& values) {
  return percentile(values, 0.5);
}

/// The middle of the values; the mean of the two middle ones for an even count.
double middle(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

/// The order of a comparison's rounds, `perSide` for each side, in pairs that
/// alternate which side goes first (app, reference, reference, app, ...): a
/// drift over the run weighs on both alike. True stands for the app's side.
std::vector<bool> alternatingRounds(long perSide) {
  std::vector<bool> order;
  for (long pair = 0; pair < perSide; ++pair) {
    order.push_back(pair % 2 == 0);
    order.push_back(pair % 2 != 0);
  }
  return order;
}

/// Processes events until `done` holds; false after `limit`. The UI watch's
/// timer keeps the loop waking.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  while (!done()) {
    if (Clock::now() - start > limit) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

/// A 5 ms timer on the UI thread: the longest gap between its ticks is the
/// longest the UI thread was held up; each tick also samples the RSS.
class UiWatch {
 public:
  UiWatch() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
    reset();
  }
  void reset() {
    last_ = Clock::now();
    longestGapMs_ = 0;
    rssBase_ = rssPeak_ = rssBytes();
  }
  /// The longest gap so far, the one still open included.
  double longestGapMs() const {
    return std::max(longestGapMs_, std::chrono::duration<double, std::milli>(Clock::now() - last_).count());
  }
  double rssGrowthMiB() const { return static_cast<double>(rssPeak_ - rssBase_) / (1 << 20); }

 private:
  void tick() {
    const auto now = Clock::now();
    longestGapMs_ = std::max(longestGapMs_, std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
    if (++ticks_ % 4 == 0) rssPeak_ = std::max(rssPeak_, rssBytes());
  }
  QTimer timer_;
  Clock::time_point last_;
  double longestGapMs_ = 0;
  std::size_t rssBase_ = 0;
  std::size_t rssPeak_ = 0;
  std::uint64_t ticks_ = 0;
};

/// What an emulator was given, as it takes it: QTermWidget reports each block
/// after its emulation has processed it. Keeps the recent text for searches,
/// which look at the text since the last clear() only.
class EmulatorTap {
 public:
  explicit EmulatorTap(QTermWidget* term) {
    QObject::connect(term, &QTermWidget::receivedData, term, [this, term](const QString& text) {
      recent_ += text.toLatin1().toStdString();
      if (recent_.size() > kKeep * 2) {
        const std::size_t dropped = recent_.size() - kKeep;
        recent_.erase(0, dropped);
        from_ = from_ > dropped ? from_ - dropped : 0;
      }
      if (!watch_.empty() && contains(watch_)) {
        seenAt_ = Clock::now();
        if (onSeen_) onSeen_();
        // Dumping the screen takes a while: after the figures are taken.
        if (checkScreen_) seenOnScreen_ = screenHas(term, watch_);
        watch_.clear();
      }
    });
  }
  /// Searches start after the text so far (which stays for lastLines()).
  void clear() { from_ = recent_.size(); }
  /// Notes the time `text` arrives from now on; with `checkScreen`, also
  /// whether the emulator's screen holds it at that moment.
  /// `onSeen` runs first when it arrives.
  void watchFor(std::string text, bool checkScreen = false, std::function<void()> onSeen = {}) {
    clear();
    onSeen_ = std::move(onSeen);
    seenAt_.reset();
    seenOnScreen_ = false;
    checkScreen_ = checkScreen;
    watch_ = std::move(text);
  }
  bool seenOnScreen() const { return seenOnScreen_; }
  std::optional<Clock::time_point> seenAt() const { return seenAt_; }
  bool contains(std::string_view text) const { return fresh().find(text) != std::string_view::npos; }
  /// Whether typed `text` came back, also when the line reached the right
  /// margin within it: readline then writes the next character, a carriage
  /// return and that character again, so that the terminal wraps.
  bool echoed(std::string_view text) const {
    std::string unwrapped(fresh());
    for (std::size_t at = unwrapped.find('\r'); at != std::string::npos; at = unwrapped.find('\r', at)) {
      if (at > 0 && at + 1 < unwrapped.size() && unwrapped[at - 1] == unwrapped[at + 1]) {
        unwrapped.erase(at, 2);
      } else {
        ++at;
      }
    }
    return unwrapped.find(text) != std::string::npos;
  }
  /// The shell's prompt ("$ " or "# ") ends the text so far.
  bool atPrompt() const {
    const std::string_view all = fresh();
    std::string_view text = all;
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text.size() < all.size() && !text.empty() && (text.back() == '$' || text.back() == '#');
  }
  /// The last `count` lines of the recent text, each on a line of its own,
  /// with every control character but the line feeds written out.
  std::string lastLines(std::size_t count = 10) const {
    const std::vector<std::string_view> lines = splitLines(recent_);
    std::string shown;
    for (std::size_t i = lines.size() - std::min(count, lines.size()); i < lines.size(); ++i)
      shown += "  | " + visible(lines[i]) + "\n";
    return shown.empty() ? "  (nothing)\n" : shown;
  }

 private:
  static constexpr std::size_t kKeep = 4096;
  std::string recent_;
  /// Where the text since the last clear() starts in `recent_`.
  std::size_t from_ = 0;
  std::string watch_;
  std::optional<Clock::time_point> seenAt_;
  std::function<void()> onSeen_;
  bool checkScreen_ = false;
  bool seenOnScreen_ = false;

  std::string_view fresh() const { return std::string_view(recent_).substr(from_); }

  static std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      lines.push_back(text.substr(0, end));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
  }

  static std::string visible(std::string_view line) {
    std::string out;
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '\x1b':
          out += "\\e";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (byte < 0x20 || byte == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            out += code;
          } else {
            out += c;
          }
      }
    }
    return out;
  }

  static bool screenHas(QTermWidget* term, const std::string& text) {
    QBuffer dump;
    dump.open(QIODevice::WriteOnly);
    term->saveHistory(&dump);
    return dump.data().contains(text.c_str());
  }
};

/// Fails with `what` and the last lines `tap` saw unless `condition` holds.
void requireSeen(const EmulatorTap& tap, bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what + "; the emulator's last lines:\n" + tap.lastLines());
}

QTermWidget* emulatorOf(TerminalView& view) {
  auto* term = view.findChild<QTermWidget*>();
  require(term != nullptr, "TerminalView has no QTermWidget");
  return term;
}

/// Presses one key on a terminal's input widget, as a user would.
void pressKey(QWidget* input, char key) {
  const QString text = QString(QLatin1Char(key));
  const int code = key >= 'a' && key <= 'z' ? Qt::Key_A + (key - 'a') : 0;
  QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
  QCoreApplication::sendEvent(input, &press);
  QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
  QCoreApplication::sendEvent(input, &release);
}

struct Setup {
  int port;
  std::string user;
  std::string password;
  std::filesystem::path key;
};

std::vector<std::string> sshArguments(const Setup& s) {
  std::vector<std::string> arguments = {"-tt", "-q"};
  for (std::string& option : trel::bench::opensshOptions(s.key, s.port))
    arguments.push_back(std::move(option));
  arguments.push_back(s.user + "@127.0.0.1");
  return arguments;
}

// ---- The app's side: SSHClient -> filter -> TerminalView, keys back. ----

/// One shell of the app's kind on a view.
struct AppShell {
  std::shared_ptr<SSHClient> client;
  std::shared_ptr<SSHChannel> channel;
  bool running = false;
  std::exception_ptr failure;
};

/// A client connected to the fixture and logged in, with the password or the key.
asio::awaitable<std::shared_ptr<SSHClient>> connectClient(Setup setup, bool withPassword) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::string host = "127.0.0.1";
  asio::awaitable<std::shared_ptr<SSHClient>> connecting = SSHClient::connect(
      executor, std::move(host), static_cast<std::uint16_t>(setup.port), 10s, acceptAnyHostKey());
  std::shared_ptr<SSHClient> client = co_await std::move(connecting);
  bool authenticated = false;
  if (withPassword) {
    asio::awaitable<bool> login = client->authenticatePassword(setup.user, setup.password);
    authenticated = co_await std::move(login);
  } else {
    std::vector<std::filesystem::path> keys = {setup.key};
    asio::awaitable<bool> login = client->authenticateWithIdentities(std::move(keys), setup.user);
    authenticated = co_await std::move(login);
  }
  require(authenticated, "login failed");
  co_return client;
}

asio::awaitable<void> runAppShell(Setup setup, bool withPassword, QPointer<TerminalView> view,
                                  std::shared_ptr<AppShell> shell) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::awaitable<std::shared_ptr<SSHClient>> connecting = connectClient(setup, withPassword);
  shell->client = co_await std::move(connecting);
  asio::awaitable<std::shared_ptr<SSHChannel>> starting = shell->client->startShell(
      static_cast<std::uint32_t>(view->columns()), static_cast<std::uint32_t>(view->rows()));
  shell->channel = co_await std::move(starting);
  auto writer = std::make_shared<trel::ChannelWriter>(shell->channel, executor);
  QObject::connect(view, &TerminalView::keyboardOutput, view, [writer](const QByteArray& bytes) {
    writer->send(asBytes(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
  });
  ternova::TerminalTextFilter filter;
  while (true) {
    asio::awaitable<void> room = waitForTerminalRoom(view);
    co_await std::move(room);
    std::optional<std::string> text;
    try {
      asio::awaitable<std::optional<std::string>> next =
          ternova::nextTerminalText(shell->channel->output(), filter, ternova::kTerminalWriteRoomBytes,
                                    view ? view->outputBuffer() : std::string());
      text = co_await std::move(next);
    } catch (...) {
    }
    if (!text || !view) break;
    view->write(std::move(*text));
  }
  if (view) view->write(filter.finish());
}

/// Starts the app's shell on `view`; `shell->running` is false once it ended.
void startAppShell(asio::any_io_executor executor, const Setup& setup, bool withPassword, TerminalView& view,
                   const std::shared_ptr<AppShell>& shell) {
  shell->running = true;
  asio::co_spawn(executor, runAppShell(setup, withPassword, QPointer<TerminalView>(&view), shell),
                 [shell](std::exception_ptr failure) {
                   shell->failure = failure;
                   shell->running = false;
                 });
}

void stopAppShell(const std::shared_ptr<AppShell>& shell) {
  if (shell->client) shell->client->close();
  waitFor([&] { return !shell->running; }, 10s);
}

// ---- The reference: ssh -tt in QTermWidget's own pseudo-terminal. ----

/// A QTermWidget set up like TerminalView's emulator, that will run `program`
/// in its own pseudo-terminal.
std::unique_ptr<QTermWidget> makeOwnPtyTerminal(TerminalView& model, const std::string& program,
                                                const std::vector<std::string>& arguments) {
  QTermWidget* emulator = emulatorOf(model);
  auto term = std::make_unique<QTermWidget>(0);
  term->setTerminalFont(model.terminalFont());
  term->setHistorySize(model.scrollbackLimit());
  term->setKeyboardCursorShape(QTermWidget::KeyboardCursorShape::BlockCursor);
  term->setBlinkingCursor(false);
  term->setScrollBarPosition(QTermWidget::ScrollBarRight);
  term->setTerminalSizeHint(false);
  term->setFlowControlEnabled(false);
  term->setFlowControlWarningEnabled(false);
  term->setMargin(0);
  term->setShellProgram(QString::fromStdString(program));
  QStringList args;
  for (const std::string& arg : arguments) args << QString::fromStdString(arg);
  term->setArgs(args);
  term->resize(emulator->size());
  term->show();
  waitFor(
      [&] {
        return term->screenColumnsCount() == emulator->screenColumnsCount() &&
               term->screenLinesCount() == emulator->screenLinesCount();
      },
      5s);
  return term;
}

/// A QTermWidget set up like TerminalView's emulator, that will run `ssh -tt`.
std::unique_ptr<QTermWidget> makeReference(TerminalView& model, const Setup& setup) {
  return makeOwnPtyTerminal(model, "ssh", sshArguments(setup));
}

std::unique_ptr<TerminalView> makeView() {
  auto view = std::make_unique<TerminalView>();
  view->resize(kViewWidth, kViewHeight);
  view->show();
  waitFor([&] { return view->columns() > 0 && view->rows() > 0 && view->isVisible(); }, 5s);
  QCoreApplication::processEvents();
  return view;
}

// ---- The generated file. ----

/// Lines of text between colour changes: ASCII and multibyte words, SGR
/// sequences of the 16-colour, 256-colour and true-colour kinds, fixed seed.
void writeColouredText(const std::filesystem::path& path, std::uint64_t bytes) {
  static const char* const kWords[] = {"lorem",          "ipsum",  "grüße",    "naïve",    "Ωμέγα",  "Привет",
                                       "日本語テキスト", "한국어", "😀🚀",       "status",   "0x7f3a", "└──",
                                       "€uro",           "ñandú",  "terminal", "benchmark"};
  std::mt19937 random(20240518);
  std::string text;
  text.reserve(1 << 20);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  require(out != nullptr, "cannot write " + path.string());
  std::uint64_t written = 0;
  while (written < bytes) {
    text.clear();
    while (text.size() < (1 << 20) - 256) {
      int width = 0;
      const int lineWidth = 40 + static_cast<int>(random() % 70);
      while (width < lineWidth) {
        switch (random() % 6) {
          case 0:
            text += "\x1b[" + std::to_string(30 + random() % 8) + "m";
            break;
          case 1:
            text += "\x1b[1;" + std::to_string(90 + random() % 8) + "m";
            break;
          case 2:
            text += "\x1b[38;5;" + std::to_string(random() % 256) + "m";
            break;
          case 3:
            text += "\x1b[48;2;" + std::to_string(random() % 256) + ";" + std::to_string(random() % 256) +
                    ";" + std::to_string(random() % 256) + "m";
            break;
          case 4:
            text += "\x1b[0m";
            break;
          default:
            break;
        }
        const char* word = kWords[random() % std::size(kWords)];
        text += word;
        text += ' ';
        width += static_cast<int>(std::strlen(word)) / 2 + 2;
      }
      text += "\x1b[0m\n";
    }
    std::fwrite(text.data(), 1, text.size(), out);
    written += text.size();
  }
  const std::string end = std::string("\x1b[0m\n") + kEndMarker + "\n";
  std::fwrite(end.data(), 1, end.size(), out);
  std::fclose(out);
}

/// Reads the file once so that every run finds it in the page cache.
void warmUp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
  }
}

// ---- Measurements. ----

/// CPU time (user + system) of the calling thread so far, in seconds.
double threadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct CatResult {
  double ms = 0;
  double uiCpuSeconds = 0;
  double longestStallMs = 0;
  double rssGrowthMiB = 0;
};

/// Types `cat <file>` and times Enter until the end marker has reached the emulator.
CatResult timeCat(QTermWidget& emulator, EmulatorTap& tap, UiWatch& watch,
                  const std::filesystem::path& file) {
  const std::string command = "cat " + file.string();
  tap.clear();
  emulator.sendText(QString::fromStdString(command));
  requireSeen(tap, waitFor([&] { return tap.echoed(file.filename().string()); }, 10s),
              "no echo of the command within 10 s");
  CatResult result;
  double cpuBefore = 0;
  tap.watchFor(kEndMarker, true, [&] {
    result.longestStallMs = watch.longestGapMs();
    result.rssGrowthMiB = watch.rssGrowthMiB();
    result.uiCpuSeconds = threadCpuSeconds() - cpuBefore;
  });
  watch.reset();
  cpuBefore = threadCpuSeconds();
  const auto start = Clock::now();
  emulator.sendText(QStringLiteral("\r"));
  requireSeen(tap, waitFor([&] { return tap.seenAt().has_value(); }, 30min), "end marker never arrived");
  requireSeen(tap, tap.seenOnScreen(), "the end marker was reported before the emulator showed it");
  result.ms = std::chrono::duration<double, std::milli>(*tap.seenAt() - start).count();
  requireSeen(tap, waitFor([&] { return tap.atPrompt(); }, 60s), "no prompt within 60 s after cat");
  return result;
}

/// Presses `count` keys, each timed until its echo has reached the emulator.
std::vector<double> timeKeys(QWidget* input, QTermWidget& emulator, EmulatorTap& tap, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && i % 60 == 0) {
      // A fresh line now and then: Ctrl+U erases the typed ones.
      // The line discipline erases with backspaces; readline may go back with a
      // carriage return and draw the prompt again instead.
      tap.watchFor("\b");
      emulator.sendText(QStringLiteral("\x15"));
      requireSeen(tap, waitFor([&] { return tap.seenAt().has_value() || tap.contains("\r"); }, 10s),
                  "no echo of Ctrl+U within 10 s");
    }
    const char key = static_cast<char>('a' + i % 26);
    tap.watchFor(std::string(1, key));
    const auto start = Clock::now();
    pressKey(input, key);
    requireSeen(tap, waitFor([&] { return tap.seenAt().has_value(); }, 10s),
                std::string("no echo of the key ") + key + " within 10 s");
    times.push_back(std::chrono::duration<double, std::milli>(*tap.seenAt() - start).count());
  }
  emulator.sendText(QStringLiteral("\x15"));
  return times;
}

/// Feeds the file to a fresh view from memory, as the channel's output would be
/// fed: with "\r\n" line ends, as the remote pseudo-terminal sends them.
double timeMemoryFeed(const std::filesystem::path& file) {
  auto view = makeView();
  QTermWidget* emulator = emulatorOf(*view);
  EmulatorTap tap(emulator);
  std::FILE* in = std::fopen(file.c_str(), "rb");
  require(in != nullptr, "cannot read " + file.string());
  ternova::TerminalTextFilter filter;
  Bytes block(SSHChannel::kLocalMaxPacket);
  Bytes lines;
  bool atEnd = false;
  auto feed = [&] {
    while (!atEnd && terminalHasRoom(view.get())) {
      const std::size_t got = std::fread(block.data(), 1, block.size(), in);
      if (got == 0) {
        view->write(filter.finish());
        atEnd = true;
        break;
      }
      lines.clear();
      for (std::size_t i = 0; i < got; ++i) {
        if (block[i] == '\n') lines.push_back('\r');
        lines.push_back(block[i]);
      }
      view->write(filter.push(lines));
    }
  };
  QObject::connect(view.get(), &TerminalView::drained, view.get(), feed);
  tap.watchFor(kEndMarker);
  const auto start = Clock::now();
  feed();
  requireSeen(tap, waitFor([&] { return tap.seenAt().has_value(); }, 30min),
              "end marker never arrived from memory");
  std::fclose(in);
  return std::chrono::duration<double, std::milli>(*tap.seenAt() - start).count();
}

/// xterm running `ssh -tt ... cat <file>` at the same size, until it exits.
std::optional<double> timeXterm(const Setup& setup, const std::filesystem::path& file, int columns,
                                int rows) {
  std::vector<std::string> args = {"xterm", "-geometry", std::to_string(columns) + "x" + std::to_string(rows),
                                   "-fa",   "Monospace", "-fs",
                                   "13",    "-sl",       "10000",
                                   "-e",    "ssh"};
  for (const std::string& arg : sshArguments(setup)) args.push_back(arg);
  args.push_back("cat " + file.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "xterm", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return msSince(start);
}

bool haveProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= dirs.size()) {
    std::size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    if (access((dirs.substr(begin, end - begin) + "/" + name).c_str(), X_OK) == 0) return true;
    begin = end + 1;
  }
  return false;
}

void printRow(const std::string& what, double app, double reference, const char* unit) {
  std::printf("%-44s app %9.2f %-4s  ssh -tt %9.2f %-4s  app/ssh %.2f\n", what.c_str(), app, unit, reference,
              unit, app / reference);
}

// ---- Persistent sessions: the local daemon against the shell's own pty. ----

/// Runs `operation` on the UI executor and processes events until it ends.
template <typename T>
T awaitOnUi(const asio::any_io_executor& executor, asio::awaitable<T> operation,
            std::chrono::milliseconds limit = 30s) {
  auto result = std::make_shared<std::optional<T>>();
  auto failure = std::make_shared<std::exception_ptr>();
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      executor,
      [](asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
        out->emplace(co_await std::move(op));
      }(std::move(operation), result),
      [failure, done](std::exception_ptr error) {
        *failure = error;
        *done = true;
      });
  require(waitFor([&] { return *done; }, limit), "a session operation took too long");
  if (*failure) std::rethrow_exception(*failure);
  return std::move(**result);
}

void awaitOnUi(const asio::any_io_executor& executor, asio::awaitable<void> operation,
               std::chrono::milliseconds limit = 30s) {
  auto failure = std::make_shared<std::exception_ptr>();
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(executor, std::move(operation), [failure, done](std::exception_ptr error) {
    *failure = error;
    *done = true;
  });
  require(waitFor([&] { return *done; }, limit), "a session operation took too long");
  if (*failure) std::rethrow_exception(*failure);
}

/// The local sessions of the run; every one started is killed when it goes.
class LocalSessions {
 public:
  LocalSessions(asio::any_io_executor executor, const std::filesystem::path& dir,
                MuxManagerOptions options = {})
      : executor_(executor), manager_(executor, dir, {TREL_VARE_EXECUTABLE}, std::move(options)) {}
  LocalSessions(const LocalSessions&) = delete;
  LocalSessions& operator=(const LocalSessions&) = delete;
  ~LocalSessions() {
    for (const std::string& name : started_) {
      try {
        awaitOnUi(executor_, manager_.kill(name));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "terminal_bench: cannot end session %s: %s\n", name.c_str(), e.what());
      }
    }
  }

  /// Attaches `view` to the session `name` (started when it does not run) as
  /// the app's local tab does.
  std::shared_ptr<MuxConnection> attach(const std::string& name, TerminalView& view) {
    MuxSessionRequest request;
    request.cols = view.columns();
    request.rows = view.rows();
    request.shell = kShell;
    request.environment["TERM"] = "xterm-256color";
    if (std::find(started_.begin(), started_.end(), name) == started_.end()) started_.push_back(name);
    auto connection = awaitOnUi(executor_, manager_.attachOrCreate(name, std::move(request)));
    ternova::wireMuxTerminal(QPointer<TerminalView>(&view), connection);
    return connection;
  }

  void detach(const std::shared_ptr<MuxConnection>& connection) {
    awaitOnUi(executor_, connection->detach());
  }

  /// Starts the session `name` with nothing attached.
  void start(const std::string& name) {
    MuxSessionRequest request;
    request.shell = kShell;
    request.environment["TERM"] = "xterm-256color";
    started_.push_back(name);
    detach(awaitOnUi(executor_, manager_.attachOrCreate(name, std::move(request))));
  }

  static constexpr char kShell[] = "/bin/bash";

 private:
  asio::any_io_executor executor_;
  MuxManager manager_;
  std::vector<std::string> started_;
};

struct PersistentFigures {
  double catRatio = 0;
  double keyMedianExcess = 0;
  double keyP99 = 0;
  double replayMs = 0;
  double remoteRatio = 0;
  double startExcessMs = 0;
  int startSessions = 0;
};

/// The local persistent tab against the shell in QTermWidget's own pty, both
/// running `LocalSessions::kShell`.
PersistentFigures runPersistentLocal(const asio::any_io_executor& executor, UiWatch& watch, long catRounds,
                                     const TempDir& dir, const std::filesystem::path& file, long megabytes,
                                     int keys) {
  std::filesystem::create_directories(dir / "mux");
  LocalSessions sessions(executor, dir / "mux");
  PersistentFigures figures;

  auto view = makeView();
  QTermWidget* muxEmulator = emulatorOf(*view);
  EmulatorTap muxTap(muxEmulator);
  auto connection = sessions.attach("bench", *view);
  requireSeen(muxTap, waitFor([&] { return muxTap.atPrompt(); }, 30s),
              "the session's shell showed no prompt within 30 s");
  auto reference = makeOwnPtyTerminal(*view, LocalSessions::kShell, {});
  EmulatorTap refTap(reference.get());
  reference->startShellProgram();
  requireSeen(refTap, waitFor([&] { return refTap.atPrompt(); }, 30s),
              "the own-pty shell showed no prompt within 30 s");

  std::vector<double> muxTimes, refTimes;
  std::string rounds;
  for (bool mux : alternatingRounds(catRounds)) {
    if (mux) {
      view->raise();
    } else {
      reference->raise();
    }
    const CatResult one =
        mux ? timeCat(*muxEmulator, muxTap, watch, file) : timeCat(*reference, refTap, watch, file);
    // A paused reader that keeps draining is never dropped by the daemon.
    require(!connection->closed().isCompleted(), "the session's connection was lost during cat");
    (mux ? muxTimes : refTimes).push_back(one.ms);
    rounds += std::string(rounds.empty() ? "" : ", ") + (mux ? "session " : "pty ") +
              bench::figure(one.ms / 1000, " s") + " (UI thread CPU " +
              bench::figure(one.uiCpuSeconds, " s") + ")";
  }
  const std::vector<double> muxKeys = timeKeys(view->inputWidget(), *muxEmulator, muxTap, keys);
  QWidget* refInput = reference->focusProxy() != nullptr ? reference->focusProxy() : reference.get();
  const std::vector<double> refKeys = timeKeys(refInput, *reference, refTap, keys);
  sessions.detach(connection);
  connection.reset();
  reference.reset();
  view.reset();

  // A session holding 256 KiB of output, attached again from a fresh view.
  const std::filesystem::path replayFile = dir / "replay.txt";
  writeColouredText(replayFile, 256 << 10);
  chmod(replayFile.c_str(), 0644);
  {
    auto first = makeView();
    EmulatorTap tap(emulatorOf(*first));
    auto writer = sessions.attach("replay", *first);
    requireSeen(tap, waitFor([&] { return tap.atPrompt(); }, 30s),
                "the replay session showed no prompt within 30 s");
    timeCat(*emulatorOf(*first), tap, watch, replayFile);
    sessions.detach(writer);
  }
  auto second = makeView();
  EmulatorTap replayTap(emulatorOf(*second));
  replayTap.watchFor(kEndMarker, true);
  const auto start = Clock::now();
  auto reader = sessions.attach("replay", *second);
  requireSeen(replayTap, waitFor([&] { return replayTap.seenAt().has_value(); }, 60s),
              "the replay did not show its end within 60 s");
  figures.replayMs = std::chrono::duration<double, std::milli>(*replayTap.seenAt() - start).count();
  const bool onScreen = replayTap.seenOnScreen();
  sessions.detach(reader);

  std::printf("persistent local tab: the daemon (%s) against %s in QTermWidget's own pty\n",
              TREL_VARE_EXECUTABLE, LocalSessions::kShell);
  auto row = [](const std::string& what, double mux, double ref, const char* unit) {
    std::printf("%-44s session %9.2f %-4s  pty %9.2f %-4s  session/pty %.2f\n", what.c_str(), mux, unit, ref,
                unit, mux / ref);
  };
  const double muxMs = middle(muxTimes);
  const double refMs = middle(refTimes);
  row("cat " + std::to_string(megabytes) + " MiB to its end marker (median of " + std::to_string(catRounds) +
          ")",
      muxMs / 1000, refMs / 1000, "s");
  std::printf("  rounds in order: %s\n", rounds.c_str());
  const std::string keysLabel = std::to_string(keys) + " keys to echo";
  row(keysLabel + ", median", median(muxKeys), median(refKeys), "ms");
  row(keysLabel + ", p99", percentile(muxKeys, 0.99), percentile(refKeys, 0.99), "ms");
  std::printf("attach to a session holding 256 KiB until its last line is on screen: %.2f ms%s\n",
              figures.replayMs, onScreen ? "" : " (the screen did not hold it yet)");
  figures.catRatio = muxMs / refMs;
  figures.keyMedianExcess = median(muxKeys) - median(refKeys);
  figures.keyP99 = percentile(muxKeys, 0.99);
  if (!onScreen) figures.replayMs = std::numeric_limits<double>::infinity();
  return figures;
}

/// Runs `action` when it goes out of scope, whatever happened before.
class AtExit {
 public:
  explicit AtExit(std::function<void()> action) : action_(std::move(action)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() {
    try {
      action_();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "terminal_bench: cleanup failed: %s\n", e.what());
    }
  }

 private:
  std::function<void()> action_;
};

struct RemoteFigures {
  double persistentMs = 0;
  double plainMs = 0;
};

/// The remote persistent tab (the daemon deployed over the fixture's SSH, the
/// session attached and wired like the app's remote tab) against the app's plain
/// shell tab on the same server.
RemoteFigures runPersistentRemote(const asio::any_io_executor& executor, UiWatch& watch, long catRounds,
                                  const Setup& setup, const std::filesystem::path& file, long megabytes) {
  auto plainView = makeView();
  QTermWidget* plainEmulator = emulatorOf(*plainView);
  EmulatorTap plainTap(plainEmulator);
  auto shell = std::make_shared<AppShell>();
  AtExit stopShell([&] { stopAppShell(shell); });
  startAppShell(executor, setup, false, *plainView, shell);
  requireSeen(plainTap,
              waitFor([&] { return plainTap.atPrompt() || !shell->running; }, 30s) && plainTap.atPrompt(),
              "the plain shell tab showed no prompt");

  std::shared_ptr<SSHClient> client = awaitOnUi(executor, connectClient(setup, false));
  AtExit closeClient([&] { client->close(); });
  // This tree's daemon serves as the build for this machine's platform.
  const RemoteMuxHost::AgentTable agents = {{"linux-x64", TREL_VARE_EXECUTABLE},
                                            {"linux-arm64", TREL_VARE_EXECUTABLE}};
  auto host = std::make_shared<RemoteMuxHost>(awaitOnUi(
      executor, RemoteMuxHost::deploy(client, agents, std::nullopt, {}, std::nullopt, "bench"), 300s));
  auto view = makeView();
  QTermWidget* emulator = emulatorOf(*view);
  EmulatorTap tap(emulator);
  AtExit killSession([&] { awaitOnUi(executor, host->kill("terminal-bench")); });
  auto connection = awaitOnUi(executor, host->attach("terminal-bench", view->rows(), view->columns()));
  ternova::wireMuxTerminal(QPointer<TerminalView>(view.get()), connection);
  requireSeen(tap, waitFor([&] { return tap.atPrompt(); }, 30s),
              "the remote session showed no prompt within 30 s");

  RemoteFigures figures;
  std::vector<double> persistentTimes, plainTimes;
  std::string rounds;
  for (bool persistent : alternatingRounds(catRounds)) {
    (persistent ? view->raise() : plainView->raise());
    const CatResult one =
        persistent ? timeCat(*emulator, tap, watch, file) : timeCat(*plainEmulator, plainTap, watch, file);
    require(!connection->closed().isCompleted(), "the remote session's connection was lost during cat");
    (persistent ? persistentTimes : plainTimes).push_back(one.ms);
    rounds += std::string(rounds.empty() ? "" : ", ") + (persistent ? "persistent " : "plain ") +
              bench::figure(one.ms / 1000, " s");
  }
  awaitOnUi(executor, connection->detach());
  figures.persistentMs = middle(persistentTimes);
  figures.plainMs = middle(plainTimes);

  std::printf("remote persistent tab (daemon deployed to %s) against the plain shell tab, same sshd\n",
              host->remotePath().c_str());
  std::printf("%-44s persistent %9.2f s  plain %9.2f s  persistent/plain %.2f\n",
              ("cat " + std::to_string(megabytes) + " MiB to its end marker (median of " +
               std::to_string(catRounds) + ")")
                  .c_str(),
              figures.persistentMs / 1000, figures.plainMs / 1000, figures.persistentMs / figures.plainMs);
  std::printf("  rounds in order: %s\n", rounds.c_str());
  return figures;
}

/// Time from creating the app's main page on the trel directory `trelDir` until
/// its window is shown and painted; the page is gone again afterwards.
double timeAppStart(ternova::TernovaApp& app, const std::filesystem::path& trelDir,
                    const std::filesystem::path& ternovaDir) {
  ternova::PageSettings settings;
  settings.trelDirectory = trelDir;
  settings.ternovaDirectory = ternovaDir.string();
  settings.executableDir = std::filesystem::path(TREL_VARE_EXECUTABLE).parent_path();
  settings.ternovaVare = TREL_VARE_EXECUTABLE;
  const auto start = Clock::now();
  auto page = std::make_unique<ternova::TernovaTerminalPage>(app, std::move(settings));
  page->resize(1280, 800);
  page->show();
  require(waitFor([&] { return page->windowHandle() != nullptr && page->windowHandle()->isExposed(); }, 30s),
          "the page's window was never shown");
  QCoreApplication::processEvents();
  const double ms = msSince(start);
  page.reset();
  app.finishBackgroundTasks();
  return ms;
}

struct StartFigures {
  double emptyMs = 0;
  double busyMs = 0;
  int sessions = 0;
};

/// App start with no local session against app start with `count` live ones.
StartFigures runAppStart(ternova::TernovaApp& app, const asio::any_io_executor& executor, const TempDir& dir,
                         int count, int rounds) {
  const std::filesystem::path emptyDir = dir / "start-empty";
  const std::filesystem::path busyDir = dir / "start-busy";
  std::filesystem::create_directories(emptyDir);
  std::filesystem::create_directories(busyDir);
  // The sessions belong to the identity the page loads from the same directory.
  TrelDirectory trelDirectory(busyDir / "trel");
  std::filesystem::create_directories(trelDirectory.path());
  MuxManagerOptions options;
  options.initiator = trelDirectory.loadOrCreateMuxInitiatorSync();
  options.store = trelDirectory.openMuxSessionStore();
  options.scope = std::string(MuxSessionStore::kLocalScope);
  LocalSessions sessions(executor, trelDirectory.path() / "mux", std::move(options));
  for (int i = 0; i < count; ++i) sessions.start("bench-" + std::to_string(i));

  timeAppStart(app, emptyDir / "trel", emptyDir / "ternova");  // warm-up
  timeAppStart(app, busyDir / "trel", busyDir / "ternova");
  std::vector<double> empty, busy;
  for (int round = 0; round < rounds; ++round) {
    empty.push_back(timeAppStart(app, emptyDir / "trel", emptyDir / "ternova"));
    busy.push_back(timeAppStart(app, busyDir / "trel", busyDir / "ternova"));
  }
  StartFigures figures{median(empty), median(busy), count};
  std::printf(
      "app start to first shown window (median of %d): %d live local sessions %.2f ms, none %.2f ms\n",
      rounds, count, figures.busyMs, figures.emptyMs);
  return figures;
}

void printPersistentGoals(const PersistentFigures& f) {
  bench::printGoal("persistent local cat at most 1.10x the own pty's time", f.catRatio <= 1.10,
                   "session/pty " + bench::figure(f.catRatio));
  bench::printGoal("persistent key echo median at most the own pty's + 1 ms", f.keyMedianExcess <= 1.0,
                   "+" + bench::figure(f.keyMedianExcess, " ms"));
  bench::printGoal("persistent key echo p99 at most 5 ms", f.keyP99 <= 5, bench::figure(f.keyP99, " ms"));
  bench::printGoal("attach to a 256 KiB replay on screen within 300 ms", f.replayMs <= 300,
                   bench::figure(f.replayMs, " ms"));
  bench::printGoal("remote persistent cat at most 1.15x the plain shell tab's time", f.remoteRatio <= 1.15,
                   "persistent/plain " + bench::figure(f.remoteRatio));
  bench::printGoal("app start with " + std::to_string(f.startSessions) +
                       " live local sessions at most 100 ms more than with none",
                   f.startExcessMs <= 100, "+" + bench::figure(f.startExcessMs, " ms"));
}

int runBench(int argc, char** argv) {
  const long megabytes = envNumber("TERNOVA_BENCH_MB", 200);
  const long catRounds = envNumber("TERNOVA_BENCH_ROUNDS", 4);
  const int keys = static_cast<int>(envNumber("TERNOVA_BENCH_KEYS", 500));
  const int connects = static_cast<int>(envNumber("TERNOVA_BENCH_CONNECTS", 10));
  const int sessionCount = static_cast<int>(envNumber("TERNOVA_BENCH_SESSIONS", 50));

  QApplication application(argc, argv);
  ternova::TernovaApp app;
  const asio::any_io_executor executor = app.uiExecutor();
  UiWatch watch;

  TempDir dir("trel-terminal-bench");
  chmod(dir.path().c_str(), 0755);
  Setup setup{0, testAccount().user, testAccount().password, dir / "id_ed25519"};
  runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", setup.key.string()});
  SshdOptions options = SshdOptions::withConfig(trel::bench::sshdAlgorithms());
  options.authorizedKeys = readFile(setup.key.string() + ".pub");
  SshdServer server(options);
  setup.port = server.port();

  const std::filesystem::path file = dir / "terminal-bench.txt";
  writeColouredText(file, static_cast<std::uint64_t>(megabytes) << 20);
  chmod(file.c_str(), 0644);
  warmUp(file);
  const double fileMB = static_cast<double>(std::filesystem::file_size(file)) / 1e6;

  // With TERNOVA_BENCH_PLAIN_ONLY, only the plain tab against ssh -tt runs.
  const bool plainOnly = std::getenv("TERNOVA_BENCH_PLAIN_ONLY") != nullptr;
  PersistentFigures persistent;
  if (!plainOnly) {
    persistent = runPersistentLocal(executor, watch, catRounds, dir, file, megabytes, keys);
    const RemoteFigures remote = runPersistentRemote(executor, watch, catRounds, setup, file, megabytes);
    persistent.remoteRatio = remote.persistentMs / remote.plainMs;
    const StartFigures start = runAppStart(app, executor, dir, sessionCount, 5);
    persistent.startExcessMs = start.busyMs - start.emptyMs;
    persistent.startSessions = start.sessions;
  }
  if (std::getenv("TERNOVA_BENCH_PERSISTENT_ONLY") != nullptr) {
    printPersistentGoals(persistent);
    std::fflush(stdout);
    app.finishBackgroundTasks();
    return 0;
  }

  // Connect to the first prompt, alternating the clients; new terminals each round.
  std::vector<double> appConnects, appPasswordConnects, refConnects;
  int columns = 0, rows = 0;
  for (int round = 0; round < connects; ++round) {
    for (int kind = 0; kind < 2; ++kind) {
      auto view = makeView();
      columns = view->columns();
      rows = view->rows();
      EmulatorTap tap(emulatorOf(*view));
      auto shell = std::make_shared<AppShell>();
      const auto start = Clock::now();
      startAppShell(executor, setup, kind == 1, *view, shell);
      requireSeen(tap, waitFor([&] { return tap.atPrompt() || !shell->running; }, 30s) && tap.atPrompt(),
                  "the app's shell showed no prompt");
      (kind == 1 ? appPasswordConnects : appConnects).push_back(msSince(start));
      stopAppShell(shell);
    }
    auto model = makeView();
    auto reference = makeReference(*model, setup);
    EmulatorTap tap(reference.get());
    const auto start = Clock::now();
    reference->startShellProgram();
    requireSeen(tap, waitFor([&] { return tap.atPrompt(); }, 30s), "ssh -tt showed no prompt within 30 s");
    refConnects.push_back(msSince(start));
  }

  // One terminal of each kind for the rest.
  auto view = makeView();
  QTermWidget* appEmulator = emulatorOf(*view);
  EmulatorTap appTap(appEmulator);
  auto shell = std::make_shared<AppShell>();
  startAppShell(executor, setup, false, *view, shell);
  requireSeen(appTap, waitFor([&] { return appTap.atPrompt(); }, 30s),
              "the app's shell showed no prompt within 30 s");
  auto reference = makeReference(*view, setup);
  EmulatorTap refTap(reference.get());
  reference->startShellProgram();
  requireSeen(refTap, waitFor([&] { return refTap.atPrompt(); }, 30s),
              "ssh -tt showed no prompt within 30 s");

  // The app goes first, so that its RSS growth starts from a process that has not grown yet.
  CatResult appCat, refCat;  // middle time and CPU, longest stall, largest growth
  std::vector<double> appTimes, refTimes, appCpu, refCpu;
  std::string roundTimes;
  for (bool app : alternatingRounds(catRounds)) {
    if (app) {
      view->raise();
    } else {
      reference->raise();
    }
    const CatResult one =
        app ? timeCat(*appEmulator, appTap, watch, file) : timeCat(*reference, refTap, watch, file);
    CatResult& total = app ? appCat : refCat;
    (app ? appTimes : refTimes).push_back(one.ms);
    (app ? appCpu : refCpu).push_back(one.uiCpuSeconds);
    total.longestStallMs = std::max(total.longestStallMs, one.longestStallMs);
    total.rssGrowthMiB = std::max(total.rssGrowthMiB, one.rssGrowthMiB);
    roundTimes += std::string(roundTimes.empty() ? "" : ", ") + (app ? "app " : "ssh ") +
                  bench::figure(one.ms / 1000, " s");
  }
  appCat.ms = middle(appTimes);
  refCat.ms = middle(refTimes);
  appCat.uiCpuSeconds = middle(appCpu);
  refCat.uiCpuSeconds = middle(refCpu);

  const std::vector<double> appKeys = timeKeys(view->inputWidget(), *appEmulator, appTap, keys);
  QWidget* refInput = reference->focusProxy() != nullptr ? reference->focusProxy() : reference.get();
  const std::vector<double> refKeys = timeKeys(refInput, *reference, refTap, keys);

  stopAppShell(shell);
  reference.reset();
  view.reset();

  const double memoryMs = timeMemoryFeed(file);
  std::optional<double> xtermMs;
  const bool haveXterm = haveProgram("xterm");
  if (haveXterm) xtermMs = timeXterm(setup, file, columns, rows);

  std::printf(
      "terminal_bench: %d x %d cells, curve25519-sha256, ssh-ed25519, aes128-ctr, hmac-sha2-256, "
      "key login, 127.0.0.1\n",
      columns, rows);
  const std::string catLabel = "cat " + std::to_string(megabytes) + " MiB to its end marker (median of " +
                               std::to_string(catRounds) + ")";
  printRow(catLabel, appCat.ms / 1000, refCat.ms / 1000, "s");
  std::printf("  rounds in order: %s\n", roundTimes.c_str());
  printRow("  throughput", fileMB / (appCat.ms / 1000), fileMB / (refCat.ms / 1000), "MB/s");
  printRow("  longest UI stall (5 ms timer)", appCat.longestStallMs, refCat.longestStallMs, "ms");
  printRow("  UI thread CPU (user+system)", appCat.uiCpuSeconds, refCat.uiCpuSeconds, "s");
  printRow("  RSS growth", appCat.rssGrowthMiB, refCat.rssGrowthMiB, "MiB");
  std::printf("  informative: the same output fed to TerminalView from memory: %.2f s (%.1f MB/s)\n",
              memoryMs / 1000, fileMB / (memoryMs / 1000));
  if (xtermMs) {
    std::printf("  informative: xterm running ssh -tt cat: %.2f s (%.1f MB/s)\n", *xtermMs / 1000,
                fileMB / (*xtermMs / 1000));
  } else {
    std::printf("  informative: xterm %s\n", haveXterm ? "run failed" : "not installed, skipped");
  }
  const std::string keysLabel = std::to_string(keys) + " keys to echo";
  printRow(keysLabel + ", median", median(appKeys), median(refKeys), "ms");
  printRow(keysLabel + ", p99", percentile(appKeys, 0.99), percentile(refKeys, 0.99), "ms");
  printRow(keysLabel + ", max", percentile(appKeys, 1.0), percentile(refKeys, 1.0), "ms");
  const std::string connectLabel = "connect to first prompt (median of " + std::to_string(connects) + ")";
  printRow(connectLabel, median(appConnects), median(refConnects), "ms");
  std::printf("  informative: the app's connect with a password login: median %.1f ms\n",
              median(appPasswordConnects));

  const double catRatio = appCat.ms / refCat.ms;
  bench::printGoal("cat at most 1.05x ssh -tt's time", catRatio <= 1.05,
                   "app/ssh " + bench::figure(catRatio));
  bench::printGoal("cat RSS growth at most 64 MiB", appCat.rssGrowthMiB <= 64,
                   bench::figure(appCat.rssGrowthMiB, " MiB"));
  bench::printGoal("no UI stall over 50 ms during cat", appCat.longestStallMs <= 50,
                   bench::figure(appCat.longestStallMs, " ms"));
  const double keyMedianExcess = median(appKeys) - median(refKeys);
  bench::printGoal("key echo median at most ssh -tt's + 1 ms", keyMedianExcess <= 1.0,
                   "+" + bench::figure(keyMedianExcess, " ms"));
  const double keyP99 = percentile(appKeys, 0.99);
  bench::printGoal("key echo p99 at most 10 ms", keyP99 <= 10, bench::figure(keyP99, " ms"));
  const double connectRatio = median(appConnects) / median(refConnects);
  bench::printGoal("connect to first prompt at most 1.3x ssh -tt's", connectRatio <= 1.3,
                   "app/ssh " + bench::figure(connectRatio));
  if (!plainOnly) printPersistentGoals(persistent);
  std::fflush(stdout);
  app.finishBackgroundTasks();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto reason = sshdUnavailableReason()) {
    std::printf("terminal_bench skipped: %s\n", reason->c_str());
    return 0;
  }
  trel::bench::ensureDisplay(argc, argv);
  try {
    return runBench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "terminal_bench failed: %s\n", e.what());
    return 1;
  }
}
