#include "terminal/pty_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>

namespace ternova {
namespace {
// Written chunks kept for reuse, and the largest buffer worth keeping.
constexpr std::size_t kSpareBuffers = 4;
constexpr std::size_t kSpareCapacity = 128 * 1024;
}  // namespace

PtyWriter::PtyWriter(int fd, std::size_t lowMark, QObject* parent)
    : QObject(parent),
      fd_(fd),
      lowMark_(lowMark),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      notice_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0 || notice_ < 0) {
    const int error = errno;
    if (wake_ >= 0) ::close(wake_);
    if (notice_ >= 0) ::close(notice_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  // The notice crosses threads through a descriptor, not a posted event: nothing
  // is allocated on one thread and freed on the other.
  noticed_ = new QSocketNotifier(notice_, QSocketNotifier::Read, this);
  connect(noticed_, &QSocketNotifier::activated, this, &PtyWriter::reportDrained);
  // The reader of the other side may stop reading at any time: never block in a write.
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  spare_.reserve(kSpareBuffers);  // the writer thread never allocates for it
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
  delete noticed_;
  ::close(wake_);
  ::close(notice_);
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

std::string PtyWriter::buffer() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::string spare = std::move(spare_.back());
  spare_.pop_back();
  return spare;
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
    if (chunk.capacity() <= kSpareCapacity) {
      chunk.clear();
      std::lock_guard lock(mutex_);
      if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(chunk));
    }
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
  // A notice for every write would wake the other thread for each few kilobytes
  // the reader takes; readers only wait for the queue to get short.
  const std::size_t before = pending_.fetch_sub(bytes, std::memory_order_acq_rel);
  const std::size_t left = before - bytes;
  if (left == 0 || (left <= lowMark_ && before > lowMark_)) notify();
}

// One notice until this object's thread has taken it, however many writes follow.
void PtyWriter::notify() {
  if (noticeSent_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  while (::write(notice_, &one, sizeof one) < 0 && errno == EINTR) {
  }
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
  notify();
}

void PtyWriter::reportDrained() {
  std::uint64_t count = 0;
  while (::read(notice_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  // Cleared before the signal: a write after this point sends a new notice, and
  // the receivers of this one see every write before it in pendingBytes().
  noticeSent_.store(false, std::memory_order_release);
  emit drained();
}

}  // namespace ternova
