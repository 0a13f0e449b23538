// The floating message: a short text that floats over the bottom of a window
// for a few seconds (red for failures) and then goes away by itself.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>
#include <chrono>

class QLabel;
class QTimer;

namespace ternova {

/// A transient message over a window. At most one is shown per window: a new
/// one replaces the one before.
class FloatingMessage : public QFrame {
  Q_OBJECT

 public:
  /// How the message looks.
  enum class Kind { kInfo, kFailure };

  /// How long a message stays unless said otherwise.
  static constexpr std::chrono::milliseconds kDefaultDuration{4000};

  /// Shows `text` (plain text) over the window of `anchor`; gives the message,
  /// which deletes itself when its time is up.
  static FloatingMessage* show(QWidget* anchor, const QString& text, Kind kind = Kind::kInfo,
                               std::chrono::milliseconds duration = kDefaultDuration);
  /// A failure: red, 4 s.
  static FloatingMessage* showFailure(QWidget* anchor, const QString& text) {
    return show(anchor, text, Kind::kFailure);
  }

  /// The message shown over the window of `anchor`, if any.
  static FloatingMessage* current(QWidget* anchor);

  /// Hides the message and deletes it soon after.
  void dismiss();

  QString text() const;
  Kind kind() const noexcept { return kind_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  FloatingMessage(QWidget* window, const QString& text, Kind kind);
  void place();

  QLabel* label_;
  Kind kind_;
};

}  // namespace ternova
