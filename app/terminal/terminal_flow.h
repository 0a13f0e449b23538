// Flow control between a session's output and a terminal: the source is read
// only while the terminal keeps up, so a fast command is held back by its
// transport (a channel's window, a paused session stream) instead of piling
// up in memory.
#pragma once

#include <QPointer>
#include <asio/awaitable.hpp>

#include "terminal/terminal_view.h"

namespace ternova {

/// Output queued in a terminal beyond which its source is not read.
inline constexpr qsizetype kTerminalReadPauseBytes = 256 * 1024;

/// Whether the terminal can take more output now (a terminal that is gone can).
bool terminalHasRoom(const TerminalView* terminal);

/// Completes once the terminal can take more output, or is gone.
asio::awaitable<void> waitForTerminalRoom(QPointer<TerminalView> terminal);

}  // namespace ternova
