// The editor's small dialogs: go to line, the language picker, the indent size,
// the colour theme, and the questions a save may ask. Each is shown through a
// DialogService and read afterwards: the dialog keeps what the user chose.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QDialog>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "core/language_detection.h"
#include "editor/code_editor_theme.h"

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace ternova {

class LabeledField;

/// The monospace family list of the editor, best first.
QStringList editorFontFamilies();

/// One row of a picker: an optional colour swatch, a title, an optional grey
/// monospace subtitle below it, and a check mark on the current choice. Its
/// texts are drawn as plain text.
class PickerRow : public QAbstractButton {
  Q_OBJECT

 public:
  PickerRow(QString title, QString subtitle, bool current, QWidget* parent = nullptr);

  /// A swatch before the title: `background` with a dot in `dot`.
  void setSwatch(const QColor& background, const QColor& dot);
  QString title() const { return title_; }
  QString subtitle() const { return subtitle_; }
  bool isCurrent() const { return current_; }
  bool hasSwatch() const { return swatch_.has_value(); }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString title_;
  QString subtitle_;
  bool current_;
  bool hovered_ = false;
  std::optional<std::pair<QColor, QColor>> swatch_;
};

/// "Go to Line": one field holding the line number.
class GoToLineDialog : public QDialog {
  Q_OBJECT

 public:
  GoToLineDialog(int currentLine, int lineCount, QWidget* parent = nullptr);

  LabeledField* field() const { return field_; }
  QLineEdit* lineEdit() const;
  QPushButton* goButton() const { return go_; }
  /// The field's trimmed text as a number; none when it is not one.
  std::optional<int> line() const;

 private:
  LabeledField* field_;
  QPushButton* go_;
};

/// "Select Language Mode": a filter field over the list of languages.
class LanguagePickerDialog : public QDialog {
  Q_OBJECT

 public:
  explicit LanguagePickerDialog(const std::string& currentId, QWidget* parent = nullptr);

  /// The languages whose lower-cased display name or id contains `filter`
  /// (trimmed and lower-cased); all of them for an empty filter.
  static std::vector<CodeLanguageInfo> matching(const std::vector<CodeLanguageInfo>& languages,
                                                const QString& filter);

  QLineEdit* filterEdit() const { return filter_; }
  /// The ids of the rows listed now, top to bottom.
  std::vector<std::string> listedIds() const;
  /// The row of a language; null when there is none.
  PickerRow* rowFor(const std::string& id) const;
  /// The language picked; none until one is.
  const std::optional<std::string>& chosenId() const { return chosen_; }

 private:
  void applyFilter();
  void choose(const std::string& id);

  QLineEdit* filter_;
  std::vector<std::pair<std::string, PickerRow*>> rows_;
  std::optional<std::string> chosen_;
};

/// "Indent Size (Spaces)": 2, 4 or 8 spaces.
class TabSizeDialog : public QDialog {
  Q_OBJECT

 public:
  explicit TabSizeDialog(int current, QWidget* parent = nullptr);

  /// The sizes offered.
  static std::vector<int> sizes();
  PickerRow* rowFor(int size) const;
  std::optional<int> chosen() const { return chosen_; }

 private:
  std::vector<std::pair<int, PickerRow*>> rows_;
  std::optional<int> chosen_;
};

/// "Color Theme": one row per preset with a swatch.
class ThemePickerDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ThemePickerDialog(const std::string& currentId, QWidget* parent = nullptr);

  /// The swatch's dot: the colour of the preset's "keyword" style, else its text colour.
  static QColor dotColorOf(const CodeEditorThemePreset& preset);

  PickerRow* rowFor(const std::string& id) const;
  QPushButton* closeButton() const { return close_; }
  const std::optional<std::string>& chosenId() const { return chosen_; }

 private:
  std::vector<std::pair<std::string, PickerRow*>> rows_;
  QPushButton* close_;
  std::optional<std::string> chosen_;
};

/// A question with a row of buttons. A button's result code is its position
/// in the row plus one; dismissing the dialog gives QDialog::Rejected (0).
class EditorQuestionDialog : public QDialog {
  Q_OBJECT

 public:
  EditorQuestionDialog(const QString& title, const QString& text, const std::vector<QString>& buttons,
                       QWidget* parent = nullptr);

  /// The button labelled `label`; null when there is none.
  QPushButton* button(const QString& label) const;
  /// The result code of the button labelled `label`; Rejected when there is none.
  int codeFor(const QString& label) const;
  /// The label of the button a result code stands for; empty for Rejected.
  QString labelFor(int code) const;

 private:
  std::vector<QPushButton*> buttons_;
};

}  // namespace ternova
