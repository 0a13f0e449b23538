// The app's one theme: dark, with blue and green accents.
#pragma once

#include <QColor>
#include <QPalette>

class QHBoxLayout;
class QIcon;
class QString;
class QWidget;

namespace ternova::theme {

inline const QColor kPrimary{0x64, 0xB5, 0xF6};
inline const QColor kSecondary{0x81, 0xC7, 0x84};
inline const QColor kError{0xCF, 0x66, 0x79};
inline const QColor kSurface{0x1E, 0x1E, 0x2E};
inline const QColor kBackground{0x12, 0x12, 0x12};
/// Text and icons on the page's panels.
inline const QColor kText{0xE0, 0xE0, 0xE8};
/// Behind the page's panels.
inline const QColor kPageBackground{0x18, 0x18, 0x25};
/// State dots: connected, connecting, idle.
inline const QColor kConnected{0x4C, 0xAF, 0x50};
inline const QColor kConnecting{0xFF, 0x98, 0x00};
inline const QColor kIdle{0x9E, 0x9E, 0x9E};

/// Black text on the accents, white on surface and background.
QPalette palette();

/// Gives a dialog the theme on the surface colour. A dialog is a window of its
/// own and takes no palette from the window it opens over.
void applyDialogTheme(QWidget& dialog);

/// Paints a widget's background in one colour.
void fillBackground(QWidget* widget, const QColor& color);

/// A dialog's heading: a 20-px icon and its title (plain text, larger, semi-bold).
QHBoxLayout* dialogHeading(QWidget* dialog, const QIcon& icon, const QString& title);

}  // namespace ternova::theme
