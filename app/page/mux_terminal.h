// A session stream shown in a terminal: what is typed goes to the session as
// input, the terminal's size as window changes, and the session's output comes
// back decoded (malformed bytes replaced) and sanitized, the frames of one
// turn of the event loop in one write. The stream is not read while the
// terminal lags behind, so a flood slows the shell down instead of piling up
// in memory.
#pragma once

#include <QPointer>
#include <chrono>
#include <memory>

#include "terminal/terminal_view.h"

namespace trel {
class MuxConnection;
}

namespace ternova {

/// How long a session's end waits before it is reported, so that an exit code
/// that comes right after a lost connection still wins.
inline constexpr std::chrono::milliseconds kLostReportDelay{200};

/// Connects `connection` to `terminal`; sends the terminal's size at once
/// when it has one. The wiring lasts until clearTerminalCallbacks().
void wireMuxTerminal(QPointer<TerminalView> terminal, const std::shared_ptr<trel::MuxConnection>& connection);

/// Nothing typed or resized in the terminal goes anywhere any more.
void clearTerminalCallbacks(TerminalView* terminal);

}  // namespace ternova
