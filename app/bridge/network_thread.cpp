#include "bridge/network_thread.h"

#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <exception>

namespace ternova {

NetworkThread::NetworkThread() : guard_(asio::make_work_guard(context_)) {
  thread_ = std::thread([this] {
    // Work of the app runs on the UI thread; a failure escaping a handler here
    // must not end the process, so the loop goes on after it.
    while (true) {
      try {
        context_.run();
        std::lock_guard lock(mutex_);
        running_ = false;
        finished_.notify_all();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "ternova: network thread: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "ternova: network thread: unknown failure\n");
      }
    }
  });
}

NetworkThread::~NetworkThread() {
  shutdown();
}

void NetworkThread::shutdown(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return;
  guard_.reset();
  {
    std::unique_lock lock(mutex_);
    if (!finished_.wait_for(lock, grace, [this] { return !running_; })) {
      std::fprintf(stderr, "ternova: network thread: stopping operations still pending at shutdown\n");
      context_.stop();
    }
  }
  thread_.join();
  // Completions the network thread posted last run now, while the io_context
  // (which their I/O objects belong to) still exists.
  if (auto* app = QCoreApplication::instance(); app != nullptr && app->thread() == QThread::currentThread()) {
    QCoreApplication::sendPostedEvents();
  }
}

}  // namespace ternova
