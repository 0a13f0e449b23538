// The read-only hex view of a binary file: a header bar that names the file's
// size and offers to open the bytes as UTF-8 text, and the rows of the hex dump
// (offset, bytes, printable characters) in a selectable text area.
#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>
#include <functional>

#include "base/bytes.h"
#include "editor/code_editor_theme.h"

class QLabel;
class QPlainTextEdit;
class QToolButton;

namespace ternova {

class HexInspectorView : public QWidget {
  Q_OBJECT

 public:
  /// Shows the first 65,536 of `bytes` (their rows are kept, not the bytes; the rest is only counted) at
  /// `fontSize` in the colours of `preset`; the header's button calls `onOpenAsText`.
  HexInspectorView(trel::ByteView bytes, double fontSize, const CodeEditorThemePreset& preset,
                   std::function<void()> onOpenAsText, QWidget* parent = nullptr);

  /// "Binary file (<size>)", and " — showing first <size>" when cut.
  QString headerText() const;
  /// The text area holding one block per row.
  QPlainTextEdit* rows() const { return rows_; }
  QToolButton* openAsTextButton() const { return openAsText_; }

  /// Colours of a row's three runs: offset, bytes, characters.
  QColor offsetColor() const { return offsetColor_; }
  QColor bytesColor() const { return bytesColor_; }
  QColor charsColor() const { return charsColor_; }

  /// The colour of the "|characters|" runs under `preset`: its "string" style's
  /// colour, else 0xFFCE9178.
  static QColor charsColorOf(const CodeEditorThemePreset& preset);
  /// Rows are 1.4 times the font's pixel size apart.
  static qreal lineHeightOf(const QFont& font);

 private:
  std::function<void()> onOpenAsText_;
  QColor offsetColor_;
  QColor bytesColor_;
  QColor charsColor_;
  QLabel* header_ = nullptr;
  QToolButton* openAsText_ = nullptr;
  QPlainTextEdit* rows_ = nullptr;
};

}  // namespace ternova
