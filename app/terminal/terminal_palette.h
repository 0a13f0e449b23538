// The colours of every terminal tab: default foreground and background and the
// sixteen ANSI colours.
#pragma once

#include <QColor>
#include <array>

namespace ternova::terminal_palette {

inline const QColor kForeground{0xCC, 0xCC, 0xCC};
inline const QColor kBackground{0x1E, 0x1E, 0x1E};
/// Around the terminal inside its tab.
inline const QColor kFrame{0x11, 0x11, 0x1B};
/// Cursor and selection (not applied by the emulator in use, kept for reference).
inline const QColor kCursor = QColor::fromRgba(0xAAAEAFAD);

/// Black, red, green, yellow, blue, magenta, cyan, white.
inline const std::array<QColor, 8> kNormal = {
    QColor(0x00, 0x00, 0x00), QColor(0xCD, 0x31, 0x31), QColor(0x0D, 0xBC, 0x79), QColor(0xE5, 0xE5, 0x10),
    QColor(0x24, 0x72, 0xC8), QColor(0xBC, 0x3F, 0xBC), QColor(0x11, 0xA8, 0xCD), QColor(0xE5, 0xE5, 0xE5),
};
/// The bright forms; bright white keeps the emulator's usual pure white.
inline const std::array<QColor, 8> kBright = {
    QColor(0x66, 0x66, 0x66), QColor(0xF1, 0x4C, 0x4C), QColor(0x23, 0xD1, 0x8B), QColor(0xF5, 0xF5, 0x43),
    QColor(0x3B, 0x8E, 0xEA), QColor(0xD6, 0x70, 0xD6), QColor(0x29, 0xB8, 0xDB), QColor(0xFF, 0xFF, 0xFF),
};

}  // namespace ternova::terminal_palette
