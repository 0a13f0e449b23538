/*
 * Holds a reader back while a terminal has too much unwritten output, and joins queued chunks into
 * one text for the next write. The wait turns Qt signals into a coroutine's resumption by
 * cancelling a timer; the joining suspends only for the first chunk.
 */
#include "terminal/terminal_flow.h"

#include <QObject>
#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

namespace ternova {

bool terminalHasRoom(const TerminalView* terminal) {
  return terminal == nullptr || terminal->pendingOutputBytes() <= kTerminalReadPauseBytes;
}

asio::awaitable<void> waitForTerminalRoom(QPointer<TerminalView> terminal) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Checked again after each wake, as more output may be queued by then; a destroyed terminal
  // reads as null, which ends the loop.
  while (!terminalHasRoom(terminal.data())) {
    // Set never to expire, so a cancel ends the wait; the error this brings is discarded.
    auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    QMetaObject::Connection drained =
        QObject::connect(terminal, &TerminalView::drained, [wake] { wake->cancel(); });
    QMetaObject::Connection gone =
        QObject::connect(terminal, &QObject::destroyed, [wake] { wake->cancel(); });
    asio::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Each pass connects anew: without this, old connections would pile up, each holding its
    // timer.
    QObject::disconnect(drained);
    QObject::disconnect(gone);
  }
}

asio::awaitable<std::optional<std::string>> nextTerminalText(trel::AsyncQueue<trel::Bytes>& queue,
                                                             TerminalTextFilter& filter, std::size_t room,
                                                             std::string buffer) {
  asio::awaitable<std::optional<trel::Bytes>> next = queue.next();
  std::optional<trel::Bytes> first = co_await std::move(next);
  if (!first) co_return std::nullopt;
  std::string text = std::move(buffer);
  text.clear();
  // Room for what is queued (chunks are alike in size), as far as it is taken.
  text.reserve(first->size() + std::min(room, first->size() * queue.size()));
  filter.push(*first, text);
  std::size_t taken = first->size();
  // The report of the first malformed input follows the text it was found in,
  // not the output after it: taking stops there.
  queue.takeReady(
      [&](const trel::Bytes& chunk) {
        // The first chunk is not charged to the room: with room 100 and chunks of 40 and 70 taken,
        // 30 more bytes fit, 31 do not.
        return !filter.hasUntakenError() && taken - first->size() + chunk.size() <= room;
      },
      [&](trel::Bytes&& chunk) {
        taken += chunk.size();
        filter.push(chunk, text);
      });
  co_return text;
}

}  // namespace ternova
