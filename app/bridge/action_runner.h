// Runs user actions as coroutines on the UI executor. A failure of any action
// is caught at its end: it becomes an "[Error] ..." line in the debug console
// and a red floating message, and never reaches std::terminate.
#pragma once

#include <QString>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <exception>
#include <functional>

namespace ternova {

/// The one way the UI starts asynchronous work.
class ActionRunner {
 public:
  /// Writes one debug-console line.
  using Log = std::function<void(const QString&)>;
  /// Shows a failure to the user (the floating message).
  using ShowFailure = std::function<void(const QString&)>;

  ActionRunner(asio::any_io_executor ui, Log log, ShowFailure showFailure)
      : ui_(std::move(ui)), log_(std::move(log)), showFailure_(std::move(showFailure)) {}

  /// Starts `action` on the UI executor; it runs until its first suspension
  /// only after the caller returns to the event loop.
  void run(std::function<asio::awaitable<void>()> action);

  /// The text of a failure for people (`trel::describeError`).
  static QString describe(std::exception_ptr error);

  /// Reports a failure as the runner does (log line, then floating message).
  void report(std::exception_ptr error) const;

 private:
  asio::any_io_executor ui_;
  Log log_;
  ShowFailure showFailure_;
};

}  // namespace ternova
