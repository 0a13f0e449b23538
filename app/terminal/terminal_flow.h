// Flow control between a session's output and a terminal: the source is read
// only while the terminal keeps up, so a fast command is held back by its
// transport (a channel's window, a paused session stream) instead of piling
// up in memory.
#pragma once

#include <QPointer>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/async_queue.h"
#include "base/bytes.h"
#include "core/terminal_text_filter.h"
#include "terminal/terminal_view.h"

namespace ternova {

/// Output queued in a terminal beyond which its source is not read.
inline constexpr qsizetype kTerminalReadPauseBytes = 256 * 1024;
// A reader that waits for room is woken by drained(), which comes below this.
static_assert(TerminalView::kDrainedBytes <= kTerminalReadPauseBytes);

/// How much more output one terminal write takes after its first chunk. Writes
/// then fit the buffers that the terminal's writer hands back for reuse, where
/// a larger text would be new memory, mapped afresh for each write.
inline constexpr std::size_t kTerminalWriteRoomBytes = 64 * 1024;

/// Whether the terminal can take more output now (a terminal that is gone can).
bool terminalHasRoom(const TerminalView* terminal);

/// Completes once the terminal can take more output, or is gone.
asio::awaitable<void> waitForTerminalRoom(QPointer<TerminalView> terminal);

/// Waits for the next output in `queue`, then takes what else is queued by then
/// as far as it fits in `room` more bytes (all of it by default): the text of all
/// of it through `filter`, for
/// one write to the terminal (it may be empty while a character or sequence waits
/// for more). Taking stops after a chunk with the stream's first malformed input,
/// so that its report follows that text. The text is built in `buffer` (emptied
/// first), such as TerminalView::outputBuffer(). Nothing once the queue has
/// ended; rethrows the queue's error.
asio::awaitable<std::optional<std::string>> nextTerminalText(trel::AsyncQueue<trel::Bytes>& queue,
                                                             TerminalTextFilter& filter,
                                                             std::size_t room = SIZE_MAX,
                                                             std::string buffer = {});

}  // namespace ternova
