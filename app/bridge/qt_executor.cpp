#include "bridge/qt_executor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace ternova {

namespace {

// Qt's posted-event queue is locked where ThreadSanitizer cannot see it. The
// event that carries a job is made before it is posted and is touched by our
// code only after the acquire on the UI thread, so these two annotations tell
// ThreadSanitizer everything the queue guarantees.
void annotateRelease([[maybe_unused]] void* address) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(address);
#endif
}

void annotateAcquire([[maybe_unused]] void* address) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(address);
#endif
}

const QEvent::Type kJobEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class JobEvent final : public QEvent {
 public:
  explicit JobEvent(std::unique_ptr<QtJob> job) : QEvent(kJobEventType), job_(std::move(job)) {}
  // Also when the receiver goes away before the job ran: Qt deletes the event
  // on the UI thread then.
  ~JobEvent() override { annotateAcquire(this); }
  void run() { job_->run(); }

 private:
  std::unique_ptr<QtJob> job_;
};

const QEvent::Type kBatchEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

/// The child of an executor's target that runs its jobs.
///
/// Jobs from other threads come one event each. Jobs that the UI thread
/// queues for itself wait in a list, and one event runs all of them that are
/// there when it comes: every posted event also wakes Qt's loop through a
/// descriptor (a write and a read), which for the continuations of a busy
/// stream would be two system calls per job for a thread that is awake anyway.
/// Jobs queued during a batch run in the next one, after the events posted
/// before it.
class JobReceiver final : public QObject {
 public:
  explicit JobReceiver(QObject* parent) : QObject(parent), owner_(std::this_thread::get_id()) {
    setObjectName(QStringLiteral("ternova_job_receiver"));
  }

  /// Jobs still waiting are dropped, not run. Dropping one can queue another
  /// (a coroutine hands the end of its frame to its executor), which is
  /// dropped in turn while the list still exists.
  ~JobReceiver() override {
    closing_ = true;
    while (!local_.empty()) {
      std::vector<std::unique_ptr<QtJob>> dropped = std::exchange(local_, {});
      dropped.clear();
    }
  }

  /// Whether the calling thread is the one that runs the jobs (safe from any thread).
  bool onOwnThread() const { return std::this_thread::get_id() == owner_; }

  /// On the receiver's thread only.
  void queueLocal(std::unique_ptr<QtJob> job) {
    local_.push_back(std::move(job));
    if (batchPosted_ || closing_) return;
    batchPosted_ = true;
    QCoreApplication::postEvent(this, new QEvent(kBatchEventType));
  }

  bool event(QEvent* event) override {
    annotateAcquire(event);
    if (event->type() == kJobEventType) {
      static_cast<JobEvent*>(event)->run();
      return true;
    }
    if (event->type() == kBatchEventType) {
      runBatch();
      return true;
    }
    return QObject::event(event);
  }

 private:
  void runBatch() {
    batchPosted_ = false;
    // A job may start a nested loop that runs the next batch: each batch is
    // a list of its own.
    std::vector<std::unique_ptr<QtJob>> batch = std::exchange(local_, std::move(spare_));
    // A job may also delete this receiver; the rest of its batch is then dropped.
    const QPointer<QObject> alive(this);
    for (std::unique_ptr<QtJob>& job : batch) {
      job->run();
      job.reset();
      if (!alive) return;
    }
    batch.clear();
    spare_ = std::move(batch);
  }

  const std::thread::id owner_;
  std::vector<std::unique_ptr<QtJob>> local_;
  std::vector<std::unique_ptr<QtJob>> spare_;  // an emptied list, kept for its memory
  bool batchPosted_ = false;
  bool closing_ = false;
};

}  // namespace

QtExecutor::QtExecutor(QObject* target, asio::io_context& reactor) : reactor_(&reactor) {
  if (target == nullptr) return;
  auto* receiver =
      target->findChild<QObject*>(QStringLiteral("ternova_job_receiver"), Qt::FindDirectChildrenOnly);
  receiver_ = receiver != nullptr ? receiver : new JobReceiver(target);
}

void QtExecutor::postJob(QObject* receiver, std::unique_ptr<QtJob> job) {
  auto* jobs = static_cast<JobReceiver*>(receiver);
  if (jobs->onOwnThread()) {
    jobs->queueLocal(std::move(job));
    return;
  }
  auto* event = new JobEvent(std::move(job));
  annotateRelease(event);
  QCoreApplication::postEvent(receiver, event);
}

}  // namespace ternova
