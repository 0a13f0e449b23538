#include "bridge/qt_executor.h"

#include <QCoreApplication>
#include <QEvent>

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

/// The child of an executor's target that runs its jobs.
class JobReceiver final : public QObject {
 public:
  explicit JobReceiver(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("ternova_job_receiver"));
  }

  bool event(QEvent* event) override {
    annotateAcquire(event);
    if (event->type() != kJobEventType) return QObject::event(event);
    static_cast<JobEvent*>(event)->run();
    return true;
  }
};

}  // namespace

QtExecutor::QtExecutor(QObject* target, asio::io_context& reactor) : reactor_(&reactor) {
  if (target == nullptr) return;
  auto* receiver =
      target->findChild<QObject*>(QStringLiteral("ternova_job_receiver"), Qt::FindDirectChildrenOnly);
  receiver_ = receiver != nullptr ? receiver : new JobReceiver(target);
}

void QtExecutor::postJob(QObject* receiver, std::unique_ptr<QtJob> job) {
  auto* event = new JobEvent(std::move(job));
  annotateRelease(event);
  QCoreApplication::postEvent(receiver, event);
}

}  // namespace ternova
