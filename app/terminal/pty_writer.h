// Writes a terminal's output into its pseudo-terminal from a thread of its own,
// so that the thread that reads the other side (the emulator, on the UI thread)
// never spends its time in the write. The writer thread owns nothing but the
// queue of chunks and the writes to the descriptor; everything else of this
// object stays on the thread that made it.
#pragma once

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class QSocketNotifier;

namespace ternova {

/// A writer of whole chunks, in order, to one non-blocking descriptor.
class PtyWriter : public QObject {
  Q_OBJECT

 public:
  /// Starts writing to `fd` (not owned; it must outlive this object), which is
  /// made non-blocking. drained() comes when the bytes still to write fall to
  /// `lowMark` or below.
  explicit PtyWriter(int fd, std::size_t lowMark = 0, QObject* parent = nullptr);
  /// Stops the thread, even while it waits for room in the descriptor, and
  /// drops what it has not written.
  ~PtyWriter() override;

  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;

  /// Queues a chunk; never blocks. Ignored once a write has failed.
  void write(std::string chunk);
  void write(std::string_view chunk) { write(std::string(chunk)); }
  /// An empty string to build the next chunk in: one that was written already
  /// when there is one. Steady output then goes through the same few buffers
  /// instead of new allocations spread among the reader's own.
  std::string buffer();

  /// Bytes queued and not yet written.
  std::size_t pendingBytes() const noexcept { return pending_.load(std::memory_order_acquire); }

  /// Whether a write failed (the writer then drops all output).
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

 signals:
  /// Written bytes took pendingBytes() to the low mark or below (from above it,
  /// or to zero), or a write failed. Emitted on this object's thread, once for
  /// any number of such writes since the last one.
  void drained();

 private:
  void reportDrained();
  void run();
  bool writeChunk(const std::string& chunk);
  bool waitWritable();
  void written(std::size_t bytes);
  void notify();
  void fail(int error);

  const int fd_;
  const std::size_t lowMark_;
  const int wake_;    // eventfd that interrupts a wait for room
  const int notice_;  // eventfd that tells this object's thread that bytes were written
  QSocketNotifier* noticed_ = nullptr;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::string> queue_;   // guarded by mutex_
  std::vector<std::string> spare_;  // written chunks for buffer(); guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> noticeSent_{false};
  std::thread thread_;
};

}  // namespace ternova
