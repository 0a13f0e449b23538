#include "editor/hex_inspector_view.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/hex_dump.h"
#include "widgets/glyphs.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

/// Colours each row in three runs. The rows are fixed-width, so the runs are
/// columns: the offset and its blanks, the bytes and one blank, the characters.
/// The plain-text layout has no line height of its own: the first blank after
/// the offset is drawn in a taller font, which makes every row's line
/// `lineHeight` pixels high.
class HexRowColors : public QSyntaxHighlighter {
 public:
  HexRowColors(QTextDocument* document, const QFont& font, qreal lineHeight, QColor offset, QColor bytes,
               QColor chars)
      : QSyntaxHighlighter(document) {
    offset_.setForeground(offset);
    spacer_ = offset_;
    const qreal natural = QFontMetricsF(font).height();
    if (natural > 0 && lineHeight > natural) {
      QFont taller = font;
      // Glyphs come in whole pixel sizes, and line heights do not grow in
      // proportion: take the size whose line is closest.
      const int guess = qRound(QFontInfo(font).pixelSize() * lineHeight / natural);
      qreal bestError = -1;
      for (int size = std::max(1, guess - 2); size <= guess + 3; ++size) {
        QFont candidate = font;
        candidate.setPixelSize(size);
        const qreal error = std::abs(QFontMetricsF(candidate).height() - lineHeight);
        if (bestError < 0 || error < bestError) {
          bestError = error;
          taller = candidate;
        }
      }
      spacer_.setFont(taller);
    }
    bytes_.setForeground(bytes);
    chars_.setForeground(chars);
  }

 protected:
  void highlightBlock(const QString& text) override {
    const int length = static_cast<int>(text.size());
    const int spacer = 8;
    const int bytesStart = static_cast<int>(kHexOffsetWidth);
    const int charsStart = static_cast<int>(kHexOffsetWidth + kHexBytesWidth);
    if (length <= spacer) return;
    setFormat(0, bytesStart, offset_);
    setFormat(spacer, 1, spacer_);
    setFormat(bytesStart, std::min(length, charsStart) - bytesStart, bytes_);
    if (length > charsStart) setFormat(charsStart, length - charsStart, chars_);
  }

 private:
  QTextCharFormat offset_;
  QTextCharFormat spacer_;
  QTextCharFormat bytes_;
  QTextCharFormat chars_;
};

QFont hexFont(double fontSize) {
  QFont font;
  font.setFamilies({QStringLiteral("SF Mono"), QStringLiteral("Menlo"), QStringLiteral("Monaco"),
                    QStringLiteral("monospace")});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  // The editor's sizes are logical pixels of the desktop's point grid.
  font.setPointSizeF(fontSize);
  return font;
}

QString headerTextOf(std::size_t length) {
  QString text =
      QStringLiteral("Binary file (") + QString::fromStdString(formatSize(length)) + QLatin1Char(')');
  const std::size_t shown = hexDumpShownCount(length);
  if (shown < length)
    text += QStringLiteral(" \u2014 showing first ") + QString::fromStdString(formatSize(shown));
  return text;
}

}  // namespace

qreal HexInspectorView::lineHeightOf(const QFont& font) {
  return 1.4 * QFontInfo(font).pixelSize();
}

QColor HexInspectorView::charsColorOf(const CodeEditorThemePreset& preset) {
  auto style = preset.highlightStyles.find("string");
  if (style != preset.highlightStyles.end() && style->second.color) return *style->second.color;
  return theme::kHexChars;
}

HexInspectorView::HexInspectorView(trel::ByteView bytes, double fontSize, const CodeEditorThemePreset& preset,
                                   std::function<void()> onOpenAsText, QWidget* parent)
    : QWidget(parent),
      onOpenAsText_(std::move(onOpenAsText)),
      offsetColor_(preset.activeLineNumber),
      bytesColor_(preset.foreground),
      charsColor_(charsColorOf(preset)) {
  theme::fillBackground(this, preset.background);

  // Header: chip, size, and the way out to the text view.
  auto* headerBar = new QWidget(this);
  theme::fillBackground(headerBar, preset.gutterBackground);
  auto* headerLayout = new QHBoxLayout(headerBar);
  headerLayout->setContentsMargins(theme::kSpacingL, theme::kSpacingS, theme::kSpacingM, theme::kSpacingS);
  headerLayout->setSpacing(theme::kSpacing);
  auto* chip = new QLabel(headerBar);
  chip->setPixmap(glyphIcon(Glyph::chip, preset.foreground, 16).pixmap(16, 16));
  headerLayout->addWidget(chip);
  header_ = new QLabel(headerTextOf(bytes.size()), headerBar);
  header_->setTextFormat(Qt::PlainText);
  QPalette headerPalette = header_->palette();
  headerPalette.setColor(QPalette::WindowText, preset.foreground);
  header_->setPalette(headerPalette);
  headerLayout->addWidget(header_, 1);
  openAsText_ = new QToolButton(headerBar);
  openAsText_->setText(QStringLiteral("Open as UTF-8 Text"));
  openAsText_->setIcon(glyphIcon(Glyph::document, preset.foreground, 14));
  openAsText_->setIconSize(QSize(14, 14));
  openAsText_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  openAsText_->setAutoRaise(true);
  QPalette buttonPalette = openAsText_->palette();
  buttonPalette.setColor(QPalette::ButtonText, preset.foreground);
  openAsText_->setPalette(buttonPalette);
  connect(openAsText_, &QToolButton::clicked, this, [this] {
    if (onOpenAsText_) onOpenAsText_();
  });
  headerLayout->addWidget(openAsText_);

  auto* rule = new QFrame(this);
  rule->setFixedHeight(1);
  theme::fillBackground(rule, preset.divider);

  // Rows: the whole dump is one buffer; the text area lays out only the rows in view.
  rows_ = new QPlainTextEdit(this);
  rows_->setReadOnly(true);
  rows_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  rows_->setLineWrapMode(QPlainTextEdit::NoWrap);
  rows_->setFrameShape(QFrame::NoFrame);
  const QFont font = hexFont(fontSize);
  rows_->setFont(font);
  QPalette rowsPalette = rows_->palette();
  rowsPalette.setColor(QPalette::Base, preset.background);
  rowsPalette.setColor(QPalette::Text, preset.foreground);
  rowsPalette.setColor(QPalette::Highlight, preset.selection);
  rowsPalette.setColor(QPalette::HighlightedText, preset.foreground);
  rows_->setPalette(rowsPalette);
  std::string dump = formatHexDump(bytes.first(hexDumpShownCount(bytes.size())));
  if (!dump.empty()) dump.pop_back();  // no empty block after the last row
  // Through the text area, which puts its cursor at the start: it opens at offset 0.
  rows_->setPlainText(QString::fromLatin1(dump.data(), static_cast<int>(dump.size())));
  auto* colors =
      new HexRowColors(rows_->document(), font, lineHeightOf(font), offsetColor_, bytesColor_, charsColor_);
  colors->rehighlight();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(headerBar);
  layout->addWidget(rule);
  layout->addWidget(rows_, 1);
}

QString HexInspectorView::headerText() const {
  return header_->text();
}

}  // namespace ternova
