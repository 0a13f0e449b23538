#include "bridge/action_runner.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdio>

#include "base/exception.h"

namespace ternova {

QString ActionRunner::describe(std::exception_ptr error) {
  return QString::fromStdString(trel::describeError(error));
}

namespace {

void reportFailure(const ActionRunner::Log& log, const ActionRunner::ShowFailure& showFailure,
                   std::exception_ptr error) {
  QString text = ActionRunner::describe(error);
  try {
    if (log) log(QStringLiteral("[Error] ") + text);
    if (showFailure) showFailure(text);
  } catch (...) {
    // Reporting must not fail in turn; the standard error stream is the last resort.
    std::fprintf(stderr, "ternova: [Error] %s\n", text.toUtf8().constData());
  }
}

}  // namespace

void ActionRunner::report(std::exception_ptr error) const {
  reportFailure(log_, showFailure_, error);
}

void ActionRunner::run(std::function<asio::awaitable<void>()> action) {
  // The completion owns copies of the reporters, so it may outlive the runner.
  asio::co_spawn(
      ui_, [action = std::move(action)]() -> asio::awaitable<void> { co_await action(); },
      [log = log_, showFailure = showFailure_](std::exception_ptr error) {
        if (error) reportFailure(log, showFailure, error);
      });
}

}  // namespace ternova
