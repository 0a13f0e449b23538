// The app's terminal view: a terminal emulator fed with output bytes from the
// network and producing keystroke bytes. The rest of the app depends on this
// interface only; the emulator behind it (QTermWidget) runs no program and
// reads its own pseudo-terminal, into which the view writes the output.
#pragma once

#include <QByteArray>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class QTermWidget;

namespace ternova {

class PtyWriter;

/// The terminal's font families in order of preference.
QStringList terminalFontFamilies();

/// The first of `families` that is installed and fixed-pitch, judged on the font actually
/// matched (fontconfig answers unknown names with a substitute, often proportional); else
/// the system's fixed-pitch font; else, when that is proportional too, the first installed
/// fixed-pitch family. At `pointSize` points.
QFont chooseFixedPitchFont(const QStringList& families, qreal pointSize);

/// A terminal screen with scroll-back, selection, copy and paste.
class TerminalView : public QWidget {
  Q_OBJECT

 public:
  /// Scroll-back lines unless set otherwise.
  static constexpr int kDefaultScrollback = 10000;
  /// Size of the terminal font.
  static constexpr qreal kFontPointSize = 13.5;

  explicit TerminalView(QWidget* parent = nullptr);
  ~TerminalView() override;

  /// Queues output bytes (UTF-8 text with escape sequences) for the screen.
  /// Never blocks: a writer thread hands them to the emulator's pseudo-terminal
  /// as it takes them. Bytes are shown as they are ("\n" is not turned into "\r\n").
  void write(std::string&& bytes);
  void write(std::string_view bytes) { write(std::string(bytes)); }
  void write(const QByteArray& bytes) { write(std::string_view(bytes.constData(), bytes.size())); }
  void write(const char* text) { write(std::string_view(text)); }
  /// An empty string to build the next write in (see PtyWriter::buffer()).
  std::string outputBuffer();

  /// Bytes queued and not yet handed to the emulator.
  qsizetype pendingOutputBytes() const noexcept;
  /// drained() comes once pendingOutputBytes() falls to this or below.
  static constexpr qsizetype kDrainedBytes = 128 * 1024;
  /// Whether the emulator has read everything written so far: nothing waits in
  /// the writer or in the pseudo-terminal (what the screen shows is up to date
  /// once the emulator has processed its last read).
  bool outputShown() const noexcept;

  /// The number of lines kept above the screen.
  void setScrollbackLimit(int lines);
  int scrollbackLimit() const;

  /// The screen's size in character cells.
  int columns() const;
  int rows() const;
  /// The size of the character cells in pixels (what a remote pseudo-terminal
  /// reports as its pixel size).
  int pixelWidth() const;
  int pixelHeight() const;

  /// The text on the screen, one line per row joined with "\n", trailing blanks
  /// of each row removed; the rows of a line that wrapped make one line.
  QString screenText() const;
  /// The selected text (empty without a selection).
  QString selectedText() const;
  /// Selects the whole screen and scroll-back.
  void selectAll();

  /// Erases the screen and the scroll-back.
  void clear();
  /// Copies the selection to the clipboard.
  void copySelection();
  /// Sends the clipboard's text as keyboard input.
  void paste();

  /// The font the emulator draws with.
  QFont terminalFont() const;

  /// The widget that receives key presses (for focus and tests).
  QWidget* inputWidget() const;

 signals:
  /// Bytes typed or pasted by the user, or answers of the emulator to queries.
  void keyboardOutput(const QByteArray& bytes);
  /// The screen's new size after a resize.
  void sizeChanged(int columns, int rows, int pixelWidth, int pixelHeight);
  /// Queued output was handed to the emulator: pendingOutputBytes() fell to
  /// kDrainedBytes or below, or to zero (readers that paused for a full queue
  /// read on).
  void drained();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void startEmulator();
  void scheduleSizeCheck();
  void checkSize();

  QTermWidget* term_;
  // Destroyed before the emulator (a child widget), whose descriptor it writes to.
  std::unique_ptr<PtyWriter> writer_;
  std::uint64_t bytesWritten_ = 0;  // handed to the writer
  std::uint64_t bytesRead_ = 0;     // read by the emulator
  bool sizeCheckQueued_ = false;
  int lastColumns_ = 0;
  int lastRows_ = 0;
};

}  // namespace ternova
