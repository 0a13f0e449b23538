// Dialogs asked from coroutines. The service shows a dialog and completes when
// it closes, without a nested event loop (never QDialog::exec() inside a
// coroutine), so network work and other coroutines go on while it is open.
// Tests install a scripted service that answers without showing anything.
#pragma once

#include <QDialog>
#include <asio/awaitable.hpp>
#include <deque>
#include <functional>

namespace ternova {

/// Opens dialogs for coroutines.
class DialogService {
 public:
  virtual ~DialogService() = default;

  /// Shows `dialog` (window-modal) and gives its result code once it finishes;
  /// QDialog::Rejected when it is dismissed or destroyed. The caller keeps
  /// ownership and reads the dialog's fields afterwards.
  virtual asio::awaitable<int> show(QDialog& dialog) = 0;
};

/// Shows dialogs with QDialog::open() and waits for QDialog::finished.
class QtDialogService : public DialogService {
 public:
  asio::awaitable<int> show(QDialog& dialog) override;
};

/// Answers dialogs from a script, oldest answer first, without showing them.
/// Each answer may fill in the dialog's fields before giving the result code;
/// a dialog without an answer left is rejected.
class ScriptedDialogService : public DialogService {
 public:
  /// One scripted answer.
  using Answer = std::function<int(QDialog&)>;

  /// Adds an answer to the script.
  void enqueue(Answer answer) { answers_.push_back(std::move(answer)); }
  /// Window titles of the dialogs asked so far.
  const std::vector<QString>& askedTitles() const noexcept { return askedTitles_; }

  asio::awaitable<int> show(QDialog& dialog) override;

 private:
  std::deque<Answer> answers_;
  std::vector<QString> askedTitles_;
};

}  // namespace ternova
