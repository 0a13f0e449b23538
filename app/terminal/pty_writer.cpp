#include "terminal/pty_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>

namespace ternova {

PtyWriter::PtyWriter(int fd, QObject* parent)
    : QObject(parent), fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // The reader of the other side may stop reading at any time: never block in a write.
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

PtyWriter::~PtyWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  const std::uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(wake_);
}

void PtyWriter::write(std::string chunk) {
  if (chunk.empty()) return;
  const std::size_t size = chunk.size();
  {
    std::lock_guard lock(mutex_);
    if (failed_.load(std::memory_order_relaxed)) return;
    queue_.push_back(std::move(chunk));
    pending_.fetch_add(size, std::memory_order_acq_rel);
  }
  queued_.notify_one();
}

void PtyWriter::run() {
  while (true) {
    std::string chunk;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      chunk = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!writeChunk(chunk)) return;
  }
}

// Writes the whole chunk; false when the writer stops (asked to, or after an error).
bool PtyWriter::writeChunk(const std::string& chunk) {
  std::size_t offset = 0;
  while (offset < chunk.size()) {
    const ssize_t count = ::write(fd_, chunk.data() + offset, chunk.size() - offset);
    if (count > 0) {
      offset += static_cast<std::size_t>(count);
      written(static_cast<std::size_t>(count));
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitWritable()) return false;
    } else if (count < 0 && errno != EINTR) {
      fail(errno);
      return false;
    }
  }
  return true;
}

// Waits until the descriptor takes more bytes; false when the writer is asked to stop.
bool PtyWriter::waitWritable() {
  pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
  while (true) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      fail(errno);
      return false;
    }
    if (fds[1].revents != 0) return false;  // only the destructor wakes it
    if (fds[0].revents != 0) return true;   // errors show in the next write
  }
}

void PtyWriter::written(std::size_t bytes) {
  pending_.fetch_sub(bytes, std::memory_order_acq_rel);
  // One notice until this object's thread has taken it, however many writes follow.
  if (!drainedPosted_.exchange(true, std::memory_order_acq_rel))
    QMetaObject::invokeMethod(this, "reportDrained", Qt::QueuedConnection);
}

void PtyWriter::fail(int error) {
  std::fprintf(stderr, "ternova: terminal output dropped (errno %d)\n", error);
  {
    // Nothing is queued after this: readers waiting for room read on, and what
    // they send is dropped.
    std::lock_guard lock(mutex_);
    failed_.store(true, std::memory_order_release);
    queue_.clear();
    pending_.store(0, std::memory_order_release);
  }
  if (!drainedPosted_.exchange(true, std::memory_order_acq_rel))
    QMetaObject::invokeMethod(this, "reportDrained", Qt::QueuedConnection);
}

void PtyWriter::reportDrained() {
  drainedPosted_.store(false, std::memory_order_release);
  emit drained();
}

}  // namespace ternova
