// The app's one theme: dark, with blue and green accents.
#pragma once

#include <QColor>
#include <QMargins>
#include <QPalette>
#include <QString>
#include <array>

class QHBoxLayout;
class QIcon;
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

/// The primary accent under the pointer and pressed, and a disabled primary button.
inline const QColor kPrimaryHover{0x7C, 0xC2, 0xF8};
inline const QColor kPrimaryPressed{0x4F, 0xA3, 0xE8};
inline const QColor kPrimaryDisabled{0x3B, 0x5D, 0x78};

/// Lines between panels and below bars.
inline const QColor kDivider{0x2A, 0x2A, 0x3C};
/// Outlines of buttons and list rows on the panels.
inline const QColor kOutline{0x3A, 0x3A, 0x4C};
/// A panel button under the pointer and pressed.
inline const QColor kPanelHover{0x34, 0x34, 0x4A};
inline const QColor kPanelPressed{0x3C, 0x3C, 0x56};
/// Text of a disabled panel button.
inline const QColor kPanelDisabledText{0x6C, 0x6C, 0x7C};
/// The status chip's text.
inline const QColor kChipText{0xE0, 0xE0, 0xE0};

/// The connection form: captions, outlines, the border of an idle field, the
/// advanced-options toggle, the outlined button and the delete button's border.
inline const QColor kFormMuted{0x9A, 0x9C, 0xB0};
inline const QColor kFormOutline{0x3A, 0x3C, 0x52};
inline const QColor kFieldBorder{0x6C, 0x70, 0x86};
inline const QColor kFormToggleText{0xC8, 0xCA, 0xD8};
inline const QColor kFormButtonBorder{0x5A, 0x5C, 0x72};
inline const QColor kDeleteBorder{0x7A, 0x3A, 0x44};

/// The tab strip and the file manager: bright and dimmed text, muted marks,
/// lines, and the notice colours (yellow for unsaved and tagged, pink for errors).
inline const QColor kBrightText{0xCD, 0xD6, 0xF4};
inline const QColor kDimText{0xA6, 0xAD, 0xC8};
inline const QColor kMutedText{0x7F, 0x84, 0x9C};
inline const QColor kStripLine{0x31, 0x32, 0x44};
inline const QColor kPaneButton{0x24, 0x24, 0x36};
inline const QColor kPaneBorder{0x45, 0x47, 0x5A};
inline const QColor kYellow{0xF9, 0xE2, 0xAF};
inline const QColor kPink{0xF3, 0x8B, 0xA8};
inline const QColor kPurple{0xCB, 0xA6, 0xF7};
inline const QColor kBrightCyan{0x00, 0xD2, 0xFF};

/// Marks of the profile sidebar's rows (the red one also marks the connection
/// form's delete button).
inline const QColor kMarkAmber{0xFF, 0xC1, 0x07};
inline const QColor kMarkBlue{0x21, 0x96, 0xF3};
inline const QColor kMarkCyan{0x00, 0xBC, 0xD4};
inline const QColor kMarkRed{0xEF, 0x53, 0x50};

/// Floating messages: failure, success and plain.
inline const QColor kMessageFailure{0xE5, 0x39, 0x35};
inline const QColor kMessageSuccess{0x2E, 0x7D, 0x32};
inline const QColor kMessagePlain{0x32, 0x32, 0x44};

/// The editor's chrome: mode colours (hex, view, edit), warnings, dark and light
/// text, the find panel and the search field without results.
inline const QColor kHexMode{0xB3, 0x88, 0xFF};
inline const QColor kViewMode{0x4D, 0xD0, 0xE1};
inline const QColor kWarning{0xFF, 0xB7, 0x4D};
inline const QColor kEditorText{0xCC, 0xCC, 0xCC};
inline const QColor kEditorDefaultText{0x33, 0x33, 0x33};
inline const QColor kEditorLightText{0x42, 0x42, 0x42};
inline const QColor kEditorLightMuted{0x75, 0x75, 0x75};
inline const QColor kEditorLightAccent{0x15, 0x65, 0xC0};
inline const QColor kFindBackground{0x25, 0x25, 0x26};
inline const QColor kFindBorder{0x45, 0x45, 0x45};
inline const QColor kNoResults{0xF4, 0x87, 0x71};
/// Hex inspector characters when the preset has no string colour.
inline const QColor kHexChars{0xCE, 0x91, 0x78};
/// Markdown preview headings on light and dark presets.
inline const QColor kHeadingLight{0x1F, 0x23, 0x28};
inline const QColor kHeadingDark{0xE6, 0xED, 0xF3};

/// Text disabled on the page, and the frames drawn in white or black at low alpha.
inline const QColor kDisabledText{0xFF, 0xFF, 0xFF, 97};
inline const QColor kWhite{0xFF, 0xFF, 0xFF};
inline const QColor kBlack{0x00, 0x00, 0x00};

/// The colours of every terminal tab.
namespace terminal {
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
}  // namespace terminal

/// Font sizes of the chrome, in points: the app bar's title; a session's name in
/// the session picker; large text (the picker's introduction, a tab's title in
/// its header); details (the picker's times); body text (status chip, tab
/// notice, preview header); labels (badges, entries of the all-tabs menu); buttons of a notice;
/// small text (the file manager's fixed-width text); tiny text (hosts under tab
/// titles, file details).
inline constexpr qreal kTitlePointSize = 15;
inline constexpr qreal kHeadlinePointSize = 13;
inline constexpr qreal kLargePointSize = 12.5;
inline constexpr qreal kDetailPointSize = 11;
inline constexpr qreal kBodyPointSize = 10.5;
inline constexpr qreal kLabelPointSize = 10;
inline constexpr qreal kButtonPointSize = 9.5;
inline constexpr qreal kSmallPointSize = 9;
inline constexpr qreal kTinyPointSize = 8.5;
/// The connection form's header and its small hints, against the default font.
inline constexpr qreal kFormHeaderFontScale = 1.1;
inline constexpr qreal kFormHintFontScale = 0.85;
/// The close mark of a tab, in pixels (drawn as text).
inline constexpr int kCloseMarkPixelSize = 14;

/// Gaps between the items of the chrome's layouts, in pixels, from a hairline
/// to the widest; kSpacing is the usual gap between controls.
inline constexpr int kSpacingHairline = 1;
inline constexpr int kSpacing2Xs = 2;
inline constexpr int kSpacingXs = 3;
inline constexpr int kSpacingS = 4;
inline constexpr int kSpacingM = 6;
inline constexpr int kSpacing = 8;
inline constexpr int kSpacingL = 10;
inline constexpr int kSpacingXl = 12;
inline constexpr int kSpacing2Xl = 14;
inline constexpr int kSpacing3Xl = 16;

/// Corner radii: tiny (the file manager's chips), small (tool buttons, fields,
/// floating messages, panes), a badge's, the usual one of controls (buttons,
/// combo boxes, frames, notices) and a card's (rows of the session picker).
inline constexpr int kRadiusXs = 3;
inline constexpr int kRadiusS = 4;
inline constexpr int kRadiusBadge = 5;
inline constexpr int kRadius = 6;
inline constexpr int kRadiusL = 8;

/// Margins of the chrome: around a terminal inside its tab, inside a floating
/// message, of the session pickers, of the editor's larger dialogs and of its
/// small pop-ups.
inline const QMargins kTerminalMargins{16, 12, 16, 12};
inline const QMargins kMessageMargins{16, 12, 16, 12};
inline const QMargins kPickerMargins{20, 18, 20, 16};
inline const QMargins kEditorDialogMargins{20, 18, 20, 14};
inline const QMargins kEditorPopupMargins{12, 14, 12, 12};
/// The connection form: its fields, its header, its row of actions.
inline const QMargins kFormFieldsMargins{kSpacing3Xl, kSpacingS, kSpacing3Xl, kSpacing};
inline const QMargins kFormHeaderMargins{kSpacing3Xl, kSpacingXl, kSpacing3Xl, kSpacingM};
inline const QMargins kFormActionsMargins{kSpacing3Xl, kSpacingL, kSpacing3Xl, kSpacingXl};
/// The editor's find row; the bars at the top of a file manager pane (path, filter).
inline const QMargins kFindRowMargins{kSpacingM, 7, kSpacing, 7};
inline const QMargins kPaneBarMargins{kSpacingM, kSpacing2Xs, kSpacingS, kSpacing2Xs};
/// The directory manager sheet's panel.
inline const QMargins kSheetMargins{20, kSpacing2Xl, 20, 18};

/// Paddings inside controls (left, top, right, bottom), for style sheets through
/// cssBox(): the form's combo boxes and outlined buttons, its filled button, its
/// link-like buttons, the session picker's buttons, badges and chips, the tool
/// buttons of the editor and find bars.
inline const QMargins kComboPadding{kSpacingL, kSpacingM, kSpacingL, kSpacingM};
inline const QMargins kOutlinedButtonPadding{kSpacingXl, kSpacingM, kSpacingXl, kSpacingM};
inline const QMargins kFilledButtonPadding{kSpacingXl, 7, kSpacingXl, 7};
inline const QMargins kLinkButtonPadding{kSpacing, kSpacing2Xs, kSpacing, kSpacing2Xs};
inline const QMargins kPickerButtonPadding{kSpacing2Xl, kSpacingM, kSpacing2Xl, kSpacingM};
inline const QMargins kBadgePadding{kSpacing, kSpacing2Xs, kSpacing, kSpacing2Xs};
inline const QMargins kNoticeButtonPadding{kSpacingL, kSpacingXs, kSpacingL, kSpacingXs};
inline const QMargins kMessagePadding{kSpacingL, kSpacingS, kSpacingL, kSpacingS};
inline const QMargins kToolButtonPadding{kSpacingM, 0, kSpacingM, 0};
inline const QMargins kChipPadding{kSpacingS, kSpacingHairline, kSpacingS, kSpacingHairline};
inline const QMargins kMenuPadding{0, kSpacingS, 0, kSpacingS};
/// The directory manager sheet's buttons and its alias chips.
inline const QMargins kSheetButtonPadding{kSpacing2Xl, 5, kSpacing2Xl, 5};
inline const QMargins kAliasChipPadding{kSpacing, kSpacingXs, kSpacing, kSpacingXs};
/// The filled buttons of dialogs: most dialogs', the editor's, the profile dialogs'.
inline const QMargins kDialogButtonPadding{kSpacing2Xl, kSpacingS, kSpacing2Xl, kSpacingS};
inline const QMargins kEditorDialogButtonPadding{kSpacing3Xl, kSpacingS, kSpacing3Xl, kSpacingS};
inline const QMargins kProfileDialogButtonPadding{kSpacingXl, 5, kSpacingXl, 5};
/// Around the icon of a square icon button.
inline constexpr int kIconButtonPadding = 5;

/// A colour with another alpha (0-255).
QColor withAlpha(QColor color, int alpha);
/// A colour for a style sheet: "#rrggbb", or "rgba(r, g, b, alpha)" with an
/// alpha from 0 to 255 when it is not opaque.
QString css(const QColor& color);
/// A colour for a style sheet at an opacity from 0 to 1: "rgba(r, g, b, opacity)".
QString css(const QColor& color, qreal opacity);
/// A length for a style sheet: "6px".
QString px(int pixels);
/// Margins for a style sheet's padding or margin: "top right bottom left", each in px.
QString cssBox(const QMargins& box);

/// A dialog's filled button: black text on `background`, with `padding`.
QString filledButtonStyle(const QColor& background, const QMargins& padding);

/// Black text on the accents, white on surface and background.
QPalette palette();

/// The application's palette: the theme's with windows on the surface colour and
/// buttons a step lighter. Dialogs, menus and message boxes are windows of their
/// own and take no palette from the window they open over: they get this one.
QPalette applicationPalette();

/// Gives the whole application the theme, once at its start: the Fusion style,
/// which draws every control from the palette, and applicationPalette().
void installApplicationTheme();

/// Paints a widget's background in one colour.
void fillBackground(QWidget* widget, const QColor& color);

/// A dialog's heading: a 20-px icon and its title (plain text, larger, semi-bold).
QHBoxLayout* dialogHeading(QWidget* dialog, const QIcon& icon, const QString& title);

}  // namespace ternova::theme
