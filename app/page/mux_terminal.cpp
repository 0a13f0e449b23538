#include "page/mux_terminal.h"

#include <QByteArray>
#include <QObject>
#include <string>
#include <string_view>
#include <utility>

#include "core/terminal_text_filter.h"
#include "terminal/mux_connection.h"
#include "terminal/terminal_flow.h"

namespace ternova {

void wireMuxTerminal(QPointer<TerminalView> terminal,
                     const std::shared_ptr<trel::MuxConnection>& connection) {
  std::weak_ptr<trel::MuxConnection> weakConnection = connection;
  if (terminal) {
    QObject::connect(
        terminal, &TerminalView::keyboardOutput, terminal, [weakConnection](const QByteArray& bytes) {
          if (auto live = weakConnection.lock())
            live->sendInput(
                trel::asBytes(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
        });
    QObject::connect(terminal, &TerminalView::sizeChanged, terminal, [weakConnection](int columns, int rows) {
      if (columns <= 0 || rows <= 0) return;
      if (auto live = weakConnection.lock()) live->resize(rows, columns);
    });
    if (terminal->columns() > 0 && terminal->rows() > 0)
      connection->resize(terminal->rows(), terminal->columns());
    // Reading goes on once the terminal has taken what was queued.
    QObject::connect(terminal, &TerminalView::drained, terminal, [weakConnection, terminal] {
      auto live = weakConnection.lock();
      if (live && live->readingPaused() && terminalHasRoom(terminal.data())) live->resumeReading();
    });
  }
  // The frames that arrive in one turn of the event loop (a socket read holds
  // many) reach the terminal in one write, after the last of them.
  struct Output {
    TerminalTextFilter filter;
    std::string batch;
    bool flushPosted = false;
  };
  auto output = std::make_shared<Output>();
  auto flush = [terminal, output, weakConnection] {
    output->flushPosted = false;
    const std::string text = std::exchange(output->batch, std::string());
    if (!terminal) return;
    if (!text.empty()) terminal->write(text);
    if (!terminalHasRoom(terminal.data())) {
      if (auto live = weakConnection.lock()) live->pauseReading();
    }
  };
  connection
      ->listenOutput(
          [terminal, output, flush](const trel::Bytes& bytes) {
            if (!terminal) return;
            std::string text = output->filter.push(bytes);
            if (output->batch.empty()) {
              output->batch = std::move(text);
            } else {
              output->batch += text;
            }
            if (output->flushPosted) return;
            output->flushPosted = true;
            QMetaObject::invokeMethod(terminal.data(), flush, Qt::QueuedConnection);
          },
          [terminal, output, weakConnection] {
            // The end may come before the batch's flush: the batch goes first.
            std::string rest = std::exchange(output->batch, std::string()) + output->filter.finish();
            if (auto ended = weakConnection.lock(); ended && ended->streamError()) {
              rest += "\x1b[31m[Error] stream: " + *ended->streamError() + "\x1b[0m\r\n";
            }
            if (terminal && !rest.empty()) terminal->write(rest);
          })
      // The listener stays for as long as the output does.
      .release();
}

void clearTerminalCallbacks(TerminalView* terminal) {
  if (terminal == nullptr) return;
  QObject::disconnect(terminal, &TerminalView::keyboardOutput, nullptr, nullptr);
  QObject::disconnect(terminal, &TerminalView::sizeChanged, nullptr, nullptr);
}

}  // namespace ternova
