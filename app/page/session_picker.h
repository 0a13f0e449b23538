// The session picker: the running sessions of a host (or of a local group),
// one row each with its badges, duration and last traffic; a tap on a row
// re-attaches to that session, "New Session" starts another. Also the
// question asked before a session is restarted.
#pragma once

#include <QColor>
#include <QDialog>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/iso_time.h"
#include "terminal/mux_identity.h"
#include "terminal/mux_manager.h"

class QPushButton;

namespace ternova {

/// What the picker gave: a listed session's name, or a new session.
struct RemoteSessionChoice {
  std::optional<std::string> name;
  bool isNew = false;
};

/// The small pictures of the picker.
enum class PickerIcon { terminal, layers, openInNew, logIn, plus };

/// One of those pictures as a widget of fixed size.
class PickerIconView : public QWidget {
 public:
  PickerIconView(PickerIcon icon, const QColor& color, int size, QWidget* parent = nullptr);
  PickerIcon icon() const { return icon_; }
  QColor color() const { return color_; }
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PickerIcon icon_;
  QColor color_;
  int size_;
};

/// The picker dialog. It finishes with kChoseSession after a row was chosen,
/// kNewSession after "New Session", QDialog::Rejected after "Cancel" or when
/// dismissed.
class SessionPickerDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kChoseSession = 2;
  static constexpr int kNewSession = 3;
  /// The content's width and the list's greatest height.
  static constexpr int kContentWidth = 500;
  static constexpr int kListMaxHeight = 320;

  /// Whether a session name is open in a tab.
  using OpenInTabTest = std::function<bool(const std::string& name)>;

  /// `target` is the pin scope ("local" for local sessions); `store` tells
  /// which sessions have a pinned key (none: every session is unverified).
  /// Durations are counted up to `now`.
  SessionPickerDialog(const QString& label, OpenInTabTest isOpenInTab,
                      std::vector<trel::MuxSessionInfo> sessions, const std::string& target,
                      const std::optional<trel::MuxSessionStore>& store, QWidget* parent = nullptr,
                      trel::TimePoint now = trel::currentTime());

  /// What a tap on the row of `name` does.
  void chooseSession(const std::string& name);
  /// What "New Session" does.
  void chooseNew();

  /// The choice once the dialog finished with kChoseSession or kNewSession.
  std::optional<RemoteSessionChoice> choice() const { return choice_; }
  const std::vector<trel::MuxSessionInfo>& sessions() const { return sessions_; }

  /// The row of a session (object name "sessionRow"), or null.
  QWidget* rowFor(const std::string& name) const;
  PickerIconView* titleIcon() const { return titleIcon_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* newSessionButton() const { return newSession_; }

 private:
  std::vector<trel::MuxSessionInfo> sessions_;
  std::optional<RemoteSessionChoice> choice_;
  std::vector<std::pair<std::string, QWidget*>> rows_;
  PickerIconView* titleIcon_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* newSession_ = nullptr;
};

/// The question before a restart: "Cancel" (the default, also Escape) rejects,
/// "Restart" accepts.
class RestartSessionDialog : public QDialog {
  Q_OBJECT

 public:
  explicit RestartSessionDialog(const QString& tabTitle, QWidget* parent = nullptr);

  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* restartButton() const { return restart_; }

 private:
  QPushButton* cancel_;
  QPushButton* restart_;
};

}  // namespace ternova
