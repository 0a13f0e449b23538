// Plain shells: a session channel with a pseudo-terminal and a shell, wired to
// a tab's terminal. Keystrokes go out in order through one writer per channel;
// standard output and standard error are read only while the terminal keeps
// up, so a fast command is held back by the channel's window rather than
// piling up in memory. The session ends with the channel.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/channel_writer.h"
#include "client/ssh_client.h"
#include "core/terminal_text_filter.h"
#include "page/terminal_page.h"
#include "terminal/terminal_flow.h"
#include "terminal/terminal_view.h"

namespace ternova {
namespace {

constexpr char kRed[] = "\x1b[31m";
constexpr char kGrey[] = "\x1b[90m";
constexpr char kReset[] = "\x1b[0m";

/// Copies one of the channel's streams to the terminal until the channel
/// ends: decoded (malformed bytes become U+FFFD, and the first of them is
/// reported once in red), sanitized, standard error in red.
asio::awaitable<void> pumpStream(std::shared_ptr<trel::SSHChannel> channel, bool errorStream,
                                 QPointer<TerminalView> terminal) {
  TerminalTextFilter filter;
  const std::string streamName = errorStream ? "stderr" : "stdout";
  trel::AsyncQueue<trel::Bytes>& queue = errorStream ? channel->errorOutput() : channel->output();
  auto show = [&](std::string text) {
    if (terminal && !text.empty()) {
      if (errorStream) text = kRed + std::move(text) + kReset;
      terminal->write(std::move(text));
    }
    std::optional<std::string> error = filter.takeFirstError();
    if (terminal && error)
      terminal->write(kRed + ("[Error] " + streamName + ": ") + *error + kReset + "\r\n");
  };
  while (true) {
    asio::awaitable<void> room = waitForTerminalRoom(terminal);
    co_await std::move(room);
    // Everything the channel has received by now, in one write.
    std::optional<std::string> text;
    try {
      asio::awaitable<std::optional<std::string>> next = nextTerminalText(
          queue, filter, kTerminalWriteRoomBytes, terminal ? terminal->outputBuffer() : std::string());
      text = co_await std::move(next);
    } catch (...) {
      // The connection ended; the end of the session says so.
    }
    if (!text) break;
    show(std::move(*text));
  }
  show(filter.finish());
}

/// The real exit status: an "exit-status" value, or 128 after an "exit-signal";
/// none when the channel closed without either or the connection ended.
std::optional<int> realExitStatus(const trel::SSHChannel& channel) {
  if (std::optional<std::uint32_t> code = channel.exitCode()) return static_cast<int>(*code);
  std::optional<int> settled = channel.exitStatus().peek();  // none when it failed
  if (settled && *settled == 128) return 128;
  return std::nullopt;
}

/// Why the connection under the channel ended.
std::string lostReason(const trel::SSHClient& client) {
  std::optional<std::string> reason = client.closeReason();
  return reason ? *reason : std::string("Connection closed");
}

/// Runs both streams to their end, then writes how the session ended.
asio::awaitable<void> runShellOutput(QPointer<TernovaTerminalPage> page, std::weak_ptr<ConsoleTab> weakTab,
                                     std::shared_ptr<trel::SSHClient> client,
                                     std::shared_ptr<trel::SSHChannel> channel,
                                     QPointer<TerminalView> terminal, QString title) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  trel::OneShot<void> errorsDone(executor);
  asio::co_spawn(executor, pumpStream(channel, true, terminal),
                 [errorsDone](std::exception_ptr) mutable { errorsDone.complete(); });
  asio::awaitable<void> output = pumpStream(channel, false, terminal);
  co_await std::move(output);
  asio::awaitable<void> errors = errorsDone.wait();
  co_await std::move(errors);

  auto log = [&](const QString& text) {
    if (page) page->appendTerminal(QStringLiteral("[Session: %1] %2").arg(title, text));
  };
  auto writeLine = [&](const std::string& text) {
    if (terminal) terminal->write("\r\n" + (kGrey + text) + kReset + "\r\n");
  };
  if (std::optional<int> status = realExitStatus(*channel)) {
    writeLine("[Remote process exit status: " + std::to_string(*status) + "]");
    log(QStringLiteral("Remote process exit status: %1").arg(*status));
  }
  const bool lost = channel->done().hasFailed() || client->closeReason().has_value();
  if (lost) {
    const std::string reason = lostReason(*client);
    writeLine("[Connection lost: " + reason + "]");
    log(QStringLiteral("Connection lost: %1").arg(QString::fromStdString(reason)));
  } else {
    writeLine("[Session channel closed by remote host]");
    log(QStringLiteral("Session channel closed by remote host."));
  }
  std::shared_ptr<ConsoleTab> tab = weakTab.lock();
  if (tab && page) {
    tab->status = QStringLiteral("Disconnected");
    page->tabsChanged();
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<trel::SSHChannel>> TernovaTerminalPage::startPlainShell(
    std::shared_ptr<ConsoleTab> tab, std::shared_ptr<trel::SSHClient> client, QString title, int columns,
    int rows) {
  QPointer<TernovaTerminalPage> self(this);
  QPointer<TerminalView> terminal = tab->terminal;
  asio::any_io_executor executor = co_await asio::this_coro::executor;

  // The shell channel, at the terminal's size.
  asio::awaitable<std::shared_ptr<trel::SSHChannel>> opening = client->startShell(
      static_cast<std::uint32_t>(std::max(columns, 1)), static_cast<std::uint32_t>(std::max(rows, 1)));
  std::shared_ptr<trel::SSHChannel> channel = co_await std::move(opening);

  // A tab closed (or a page gone) while the shell opened keeps nothing open.
  const bool tabGone = !self || self->disposed_ || !terminal ||
                       std::find(self->tabs_.begin(), self->tabs_.end(), tab) == self->tabs_.end();
  if (tabGone) {
    channel->close();
    client->close();
    co_return channel;
  }

  // Keys go to the shell in order; a new size goes once it differs from the last one sent.
  auto writer = std::make_shared<trel::ChannelWriter>(channel, executor);
  auto sentSize = std::make_shared<std::pair<int, int>>(columns, rows);
  auto resize = [channel, sentSize](int newColumns, int newRows, int pixelWidth, int pixelHeight) {
    if (channel->isClosed() || newColumns <= 0 || newRows <= 0) return;
    if (*sentSize == std::make_pair(newColumns, newRows)) return;
    *sentSize = {newColumns, newRows};
    try {
      channel->setWindowSize(static_cast<std::uint32_t>(newColumns), static_cast<std::uint32_t>(newRows),
                             static_cast<std::uint32_t>(std::max(0, pixelWidth)),
                             static_cast<std::uint32_t>(std::max(0, pixelHeight)));
    } catch (...) {
      // The connection is going away; its end is reported by the output side.
    }
  };
  QObject::connect(terminal, &TerminalView::keyboardOutput, terminal, [writer](const QByteArray& bytes) {
    writer->send(trel::asBytes(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
  });
  QObject::connect(terminal, &TerminalView::sizeChanged, terminal, resize);

  // A resize while the shell opened.
  resize(terminal->columns(), terminal->rows(), 0, 0);

  // Its output, until the shell ends, in a background task: the app lets it write
  // the end of the session before it shuts down.
  std::weak_ptr<ConsoleTab> weakTab = tab;
  runInBackground([self, weakTab, client, channel, terminal, title]() {
    return runShellOutput(self, weakTab, client, channel, terminal, title);
  });

  co_return channel;
}

}  // namespace ternova
