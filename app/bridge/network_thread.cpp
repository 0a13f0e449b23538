#include "bridge/network_thread.h"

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
  guard_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace ternova
