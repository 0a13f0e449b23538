// The find-and-replace panel under the code editor: a find row (mode arrow,
// pattern field, case and regular-expression pills, the match counter, previous
// and next, close) and, in replace mode, a replace row. It shows and drives a
// FindController; nothing is shown while the controller is closed.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;

namespace ternova {

class FindController;

/// The find panel of one editor view.
class FindPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kFindRowHeight = 42;
  static constexpr int kBothRowsHeight = 78;

  /// `controller` must outlive the panel.
  FindPanel(FindController& controller, bool readOnly, QWidget* parent = nullptr);
  ~FindPanel() override;

  FindController& controller() const { return *controller_; }
  /// A read-only file has no replace row and no mode arrow.
  void setReadOnly(bool readOnly);
  bool readOnly() const { return readOnly_; }
  /// Where the focus goes when the panel closes.
  void setFocusReturnTarget(QWidget* target) { focusReturn_ = target; }
  /// Colours that match the editor's theme.
  void setColors(const QColor& background, const QColor& foreground, const QColor& border);

  /// Focuses the find field with its text selected.
  void focusFindField();

  /// The counter's text for a state of the controller: "" without a pattern,
  /// "No results", or "<current> of <count>" (what is counted so far while
  /// the scan runs).
  static QString counterText(const FindController& controller);
  /// Whether the replace row shows.
  bool replaceRowShown() const;

  // Parts (tests).
  QToolButton* modeButton() const { return modeButton_; }
  QLineEdit* findField() const { return findField_; }
  QToolButton* caseButton() const { return caseButton_; }
  QToolButton* regexButton() const { return regexButton_; }
  QLabel* counter() const { return counter_; }
  QToolButton* previousButton() const { return previous_; }
  QToolButton* nextButton() const { return next_; }
  QToolButton* closeButton() const { return close_; }
  QWidget* replaceRow() const { return replaceRow_; }
  QLineEdit* replaceField() const { return replaceField_; }
  QToolButton* replaceButton() const { return replace_; }
  QToolButton* replaceAllButton() const { return replaceAll_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  void closePanel();
  void restyle();

  QPointer<FindController> controller_;
  bool readOnly_;
  QPointer<QWidget> focusReturn_;
  QColor background_;
  QColor foreground_;
  QColor border_;
  QIcon expandedIcon_;
  QIcon collapsedIcon_;
  QToolButton* modeButton_ = nullptr;
  QLineEdit* findField_ = nullptr;
  QToolButton* caseButton_ = nullptr;
  QToolButton* regexButton_ = nullptr;
  QLabel* counter_ = nullptr;
  QToolButton* previous_ = nullptr;
  QToolButton* next_ = nullptr;
  QToolButton* close_ = nullptr;
  QWidget* replaceRow_ = nullptr;
  QLineEdit* replaceField_ = nullptr;
  QToolButton* replace_ = nullptr;
  QToolButton* replaceAll_ = nullptr;
};

}  // namespace ternova
