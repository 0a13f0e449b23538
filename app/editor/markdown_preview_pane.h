// The live preview beside a markdown file's code: a header bar and the text
// drawn as blocks (headings, paragraphs, highlighted code, quotes, list items
// with task boxes, rules, tables) in the colours of the editor's theme. The
// blocks come from the preview's own small parser (core/markdown_blocks.h)
// and are built with plain-text inserts only: markup the parser does not know,
// raw HTML included, shows as text, and nothing is ever loaded. While shown,
// changes are gathered and the preview is rebuilt once they pause.
#pragma once

#include <QString>
#include <QWidget>

#include "editor/code_editor_theme.h"

class QLabel;
class QTextBrowser;
class QTimer;

namespace ternova {

class MarkdownPreviewPane : public QWidget {
  Q_OBJECT

 public:
  /// Changes this close together are drawn in one rebuild.
  static constexpr int kRebuildDelayMs = 150;

  MarkdownPreviewPane(const CodeEditorThemePreset& preset, double fontSize, QWidget* parent = nullptr);
  ~MarkdownPreviewPane() override;

  /// The markdown source: the editor's full text.
  void setText(const QString& text);
  void setPreset(const CodeEditorThemePreset& preset);
  /// The editor's font size; body text is drawn at it.
  void setFontSize(double fontSize);

  const QString& text() const { return text_; }
  const CodeEditorThemePreset& preset() const { return preset_; }
  double fontSize() const { return fontSize_; }

  /// Draws the current text now if a change has not been drawn yet.
  void rebuildNow();
  /// A change waits to be drawn.
  bool rebuildPending() const { return dirty_; }

  /// The read-only area holding the blocks.
  QTextBrowser* browser() const { return browser_; }
  QLabel* headerLabel() const { return headerLabel_; }

 signals:
  /// The blocks were drawn again.
  void rebuilt();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void changed();
  void applyChrome();
  void rebuild();

  QString text_;
  CodeEditorThemePreset preset_;
  double fontSize_;
  bool dirty_ = true;
  QWidget* headerBar_ = nullptr;
  QWidget* headerRule_ = nullptr;
  QLabel* headerLabel_ = nullptr;
  QTextBrowser* browser_ = nullptr;
  QTimer* rebuildTimer_ = nullptr;
};

}  // namespace ternova
