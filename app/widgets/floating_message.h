// The floating message: a short text that floats over the bottom of a window
// for a few seconds (red for failures) and then goes away by itself. A sticky
// one stays until the user closes it, and a message may offer one action.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>

class QLabel;
class QPushButton;
class QTimer;
class QToolButton;

namespace ternova {

/// A transient message over a window. At most one is shown per window: a new
/// one replaces the one before.
class FloatingMessage : public QFrame {
  Q_OBJECT

 public:
  /// How the message looks.
  enum class Kind { kInfo, kFailure, kSuccess };

  /// How long a message stays unless said otherwise.
  static constexpr std::chrono::milliseconds kDefaultDuration{4000};

  /// How a message behaves beyond its text.
  struct Options {
    Kind kind = Kind::kInfo;
    /// How long it stays; ignored when sticky.
    std::chrono::milliseconds duration = kDefaultDuration;
    /// Stays until the user closes it (or another message replaces it).
    bool sticky = false;
    /// A button with this label, when not empty; pressing it runs `action`
    /// and dismisses the message.
    QString actionLabel{};
    std::function<void()> action{};
    /// A fixed width in pixels; 0 fits the text.
    int width = 0;
  };

  /// Shows `text` (plain text) over the window of `anchor`; gives the message,
  /// which deletes itself when its time is up.
  static FloatingMessage* show(QWidget* anchor, const QString& text, Kind kind = Kind::kInfo,
                               std::chrono::milliseconds duration = kDefaultDuration);
  /// The same with an action, a sticky mode or a fixed width.
  static FloatingMessage* show(QWidget* anchor, const QString& text, const Options& options);
  /// A failure: red, 4 s.
  static FloatingMessage* showFailure(QWidget* anchor, const QString& text) {
    return show(anchor, text, Kind::kFailure);
  }
  /// A failure of a fixed width in pixels: red, 4 s.
  static FloatingMessage* showFailure(QWidget* anchor, const QString& text, int width) {
    Options options;
    options.kind = Kind::kFailure;
    options.width = width;
    return show(anchor, text, options);
  }

  /// The message shown over the window of `anchor`, if any.
  static FloatingMessage* current(QWidget* anchor);

  /// Hides the message and deletes it soon after.
  void dismiss();

  QString text() const;
  Kind kind() const noexcept { return kind_; }
  bool isSticky() const noexcept { return sticky_; }
  /// The action's button, when the message has one.
  QPushButton* actionButton() const noexcept { return actionButton_; }
  /// The close button of a sticky message.
  QToolButton* closeButton() const noexcept { return closeButton_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  FloatingMessage(QWidget* window, const QString& text, const Options& options);
  void place();

  QLabel* label_;
  Kind kind_;
  bool sticky_ = false;
  int fixedWidth_ = 0;
  QPushButton* actionButton_ = nullptr;
  QToolButton* closeButton_ = nullptr;
};

}  // namespace ternova
