// What the benchmarks of the app's widgets share: the run count, medians,
// waiting on Qt's event loop, running a coroutine on the UI executor from
// plain code, and starting again under xvfb-run when there is no display.
#pragma once

#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trel::bench {

/// TERNOVA_BENCH_RUNS, at least 1; 3 when unset.
inline int runsFromEnvironment() {
  const char* value = std::getenv("TERNOVA_BENCH_RUNS");
  const int runs = value != nullptr ? std::atoi(value) : 3;
  return std::max(runs, 1);
}

/// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// Processes events until `done` holds; false after `limit`.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

/// Runs `work` on the UI executor, processing events until it ends; its
/// failure is thrown here.
template <typename T>
T runOnUi(asio::any_io_executor executor, asio::awaitable<T> work) {
  bool finished = false;
  std::exception_ptr failure;
  std::optional<T> result;
  asio::co_spawn(executor, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    finished = true;
  });
  if (!pumpUntil([&] { return finished; }, std::chrono::seconds(120)))
    throw std::runtime_error("a coroutine did not finish");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runOnUi(asio::any_io_executor executor, asio::awaitable<void> work) {
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(executor, std::move(work), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  if (!pumpUntil([&] { return finished; }, std::chrono::seconds(120)))
    throw std::runtime_error("a coroutine did not finish");
  if (failure) std::rethrow_exception(failure);
}

/// Runs this program again under `xvfb-run -a` when there is no X display.
inline void ensureDisplay(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if ((display != nullptr && *display != '\0') || std::getenv("TERNOVA_BENCH_UNDER_XVFB") != nullptr) return;
  setenv("TERNOVA_BENCH_UNDER_XVFB", "1", 1);
  std::string xvfb = "xvfb-run";
  std::string servernum = "-a";
  std::string screen = "--server-args=-screen 0 1600x1200x24";
  std::vector<char*> args = {xvfb.data(), servernum.data(), screen.data()};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("xvfb-run", args.data());
  std::fprintf(stderr, "%s: no DISPLAY and cannot run xvfb-run: %s\n", argv[0], std::strerror(errno));
  std::exit(1);
}

}  // namespace trel::bench
