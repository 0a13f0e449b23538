// Helpers for tests that run Qt's event loop and coroutines on it.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLayout>
#include <QString>
#include <QWidget>
#include <QWindow>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "terminal/terminal_view.h"

/// GoogleTest prints a QString in failure messages as its text in quotes.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace ternova::testing_util {

/// Processes events until `done` holds or `timeout` passes; gives `done()`.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

/// Whether `window` is on screen at the size its layout asks for: shown, exposed
/// and not smaller than its layout's minimum. Until then the window system may
/// still be settling its geometry, and a click can land on a button squeezed to
/// nothing.
inline bool settledOnScreen(const QWidget& window) {
  const QWindow* handle = window.windowHandle();
  if (!window.isVisible() || handle == nullptr || !handle->isExposed()) return false;
  const QLayout* layout = window.layout();
  if (layout == nullptr) return true;
  const QSize least = layout->minimumSize();
  return window.width() >= least.width() && window.height() >= least.height();
}

/// The top-level window of type D once one is settled on screen (the last
/// such), or null after `timeout`.
template <typename D>
D* settledWindow(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  D* found = nullptr;
  waitUntil(
      [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          if (auto* window = qobject_cast<D*>(widget); window != nullptr && settledOnScreen(*window))
            found = window;
        }
        return found != nullptr;
      },
      timeout);
  return found;
}

/// Processes events for `duration`.
inline void pump(std::chrono::milliseconds duration) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < duration.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

/// Runs a coroutine on `executor` while processing events; gives its result or rethrows its failure.
template <typename T>
T runCoroutine(asio::any_io_executor executor, asio::awaitable<T> work,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  bool finished = false;
  std::exception_ptr failure;
  std::optional<T> result;
  asio::co_spawn(executor, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    finished = true;
  });
  if (!waitUntil([&] { return finished; }, timeout))
    throw std::runtime_error("coroutine did not finish in time");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

/// The same for a coroutine without a result.
inline void runCoroutine(asio::any_io_executor executor, asio::awaitable<void> work,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(executor, std::move(work), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  if (!waitUntil([&] { return finished; }, timeout))
    throw std::runtime_error("coroutine did not finish in time");
  if (failure) std::rethrow_exception(failure);
}

/// Why a test that types into real windows cannot run here, if it cannot: on
/// Qt's offscreen platform or without a display; `runner` is the test that runs it on one.
inline std::optional<std::string> xServerMissing(const std::string& runner) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if ((platform != nullptr && std::string(platform) == "offscreen") || std::getenv("DISPLAY") == nullptr)
    return "needs an X server: run by " + runner;
  return std::nullopt;
}

/// Waits until the emulator has read what was written to `terminal` so far (its
/// writer hands output over on a thread of its own).
inline void waitForShownOutput(TerminalView* terminal) {
  if (terminal != nullptr) waitUntil([&] { return terminal->outputShown(); });
}

/// Everything a terminal holds, scroll-back included (by selecting all of it).
inline QString allText(TerminalView* terminal) {
  if (terminal == nullptr) return {};
  waitForShownOutput(terminal);
  terminal->selectAll();
  return terminal->selectedText();
}

/// The screen of `terminal` once it shows what was written to it so far.
inline QString shownScreenText(TerminalView* terminal) {
  if (terminal == nullptr) return {};
  waitForShownOutput(terminal);
  return terminal->screenText();
}

}  // namespace ternova::testing_util
