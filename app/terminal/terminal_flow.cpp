#include "terminal/terminal_flow.h"

#include <QObject>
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
  while (!terminalHasRoom(terminal.data())) {
    auto wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    QMetaObject::Connection drained =
        QObject::connect(terminal, &TerminalView::drained, [wake] { wake->cancel(); });
    QMetaObject::Connection gone =
        QObject::connect(terminal, &QObject::destroyed, [wake] { wake->cancel(); });
    asio::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    QObject::disconnect(drained);
    QObject::disconnect(gone);
  }
}

}  // namespace ternova
