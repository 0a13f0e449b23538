/*
 * Ties a session connection to a terminal view in both directions: keys and sizes leave through Qt
 * signals, and output returns through a text filter. The signal handlers hold the connection
 * weakly and the output callbacks hold the view by QPointer, so this wiring keeps neither of them
 * alive. Reading pauses when the view runs out of room and resumes on its drained signal.
 */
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
      // The signal gives columns first while resize() takes rows first: 80 columns by 24 rows are
      // sent as resize(24, 80).
      if (auto live = weakConnection.lock()) live->resize(rows, columns);
    });
    if (terminal->columns() > 0 && terminal->rows() > 0)
      connection->resize(terminal->rows(), terminal->columns());
    // Reading goes on once the terminal has taken what was queued.
    QObject::connect(terminal, &TerminalView::drained, terminal, [weakConnection, terminal] {
      auto live = weakConnection.lock();
      // A drained signal that comes while there is still no room leaves reading paused until a
      // later one.
      if (live && live->readingPaused() && terminalHasRoom(terminal.data())) live->resumeReading();
    });
  }
  // The output of one read from the session reaches the terminal in one write,
  // right away; reading pauses while the terminal holds more than it can take.
  auto filter = std::make_shared<TerminalTextFilter>();
  // Both callbacks share one filter, so text it still holds when the output ends is released by
  // finish().
  connection
      ->listenOutput(
          [terminal, filter, weakConnection](trel::ByteView bytes) {
            if (!terminal) return;
            std::string text = terminal->outputBuffer();
            filter->push(bytes, text);
            if (!text.empty()) terminal->write(std::move(text));
            if (!terminalHasRoom(terminal.data())) {
              if (auto live = weakConnection.lock()) live->pauseReading();
            }
          },
          [terminal, filter, weakConnection] {
            std::string rest = filter->finish();
            // The error line is added after the filter's remaining text, so the last output stays
            // above it.
            if (auto ended = weakConnection.lock(); ended && ended->streamError()) {
              rest += "\x1b[31m[Error] stream: " + *ended->streamError() + "\x1b[0m\r\n";
            }
            if (terminal && !rest.empty()) terminal->write(std::move(rest));
          })
      // The listener stays for as long as the output does.
      .release();
}

// The null receiver cuts these two signals off from every receiver, including ones connected
// elsewhere. A null terminal is accepted.
void clearTerminalCallbacks(TerminalView* terminal) {
  if (terminal == nullptr) return;
  QObject::disconnect(terminal, &TerminalView::keyboardOutput, nullptr, nullptr);
  QObject::disconnect(terminal, &TerminalView::sizeChanged, nullptr, nullptr);
}

}  // namespace ternova
