/*
 * Runs the layer that joins Asio coroutines to Qt: sockets and timers wait in a NetworkThread,
 * while the code after each co_await resumes on the UI thread through a QtExecutor. The tests
 * build upwards from the executor's queueing rules to action error reporting, awaitable dialogs,
 * the file dialog channel and blocking work handed to a worker. Nothing queued on the executor
 * runs until the Qt event loop turns, so tests start work and then pump the loop with waitUntil or
 * runCoroutine. Most state is captured by reference from the test body, which therefore has to
 * wait for the work before it returns.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QObject>
#include <QThread>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "bridge/action_runner.h"
#include "bridge/dialog_service.h"
#include "bridge/file_dialogs.h"
#include "bridge/network_thread.h"
#include "bridge/platform_channels.h"
#include "bridge/qt_executor.h"
#include "qt_test_util.h"
#include "support/expect_throws.h"
#include "ternova_app.h"

namespace ternova {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing_util::runCoroutine;
using testing_util::waitUntil;

// Each onUi call checks the thread and counts itself. The final count of 7 proves that the flow
// reached every checkpoint, since a flow that ended early would otherwise leave only passing
// checks behind.
TEST(BridgeTest, CoroutineResumedByNetworkIoRunsOnTheUiThread) {
  QObject target;
  NetworkThread network;
  const auto uiThread = std::this_thread::get_id();
  ASSERT_NE(network.threadId(), uiThread);
  int checks = 0;
  auto onUi = [&] {
    EXPECT_EQ(std::this_thread::get_id(), uiThread);
    EXPECT_EQ(QThread::currentThread(), target.thread());
    ++checks;
  };

  const QtExecutor ui(&target, network.context());
  // I/O objects built on the UI executor wait in the network thread's reactor:
  // no stand-in context, so Asio starts no hidden scheduler thread of its own.
  EXPECT_EQ(&asio::query(ui, asio::execution::context), &network.context());

  auto flow = [&]() -> asio::awaitable<void> {
    onUi();
    // This is the executor the coroutine was spawned on. Building the sockets and timers from it
    // is what sends their completions back to the UI thread.
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, and local_endpoint() below reads back the one
    // chosen. The constructor also starts listening.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex);
    tcp::socket server(ex);
    // An awaitable is lazy, so no accept starts here. The connect can still complete first because
    // the listening socket queues the connection, and the accept then picks it up when it is
    // awaited.
    auto accepted = acceptor.async_accept(server, asio::use_awaitable);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    onUi();
    co_await std::move(accepted);
    onUi();
    co_await asio::async_write(client, asio::buffer("ping", 4), asio::use_awaitable);
    onUi();
    char data[4];
    // async_read completes only when the buffer is full, here after exactly 4 bytes. The array has
    // no terminator, hence the explicit length in the comparison.
    co_await asio::async_read(server, asio::buffer(data), asio::use_awaitable);
    onUi();
    EXPECT_EQ(std::string(data, 4), "ping");
    asio::steady_timer timer(ex, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    onUi();
    // A time-out race: the read never completes, the timer wins.
    asio::steady_timer limit(ex, 30ms);
    // The || operator cancels the loser and waits for it to end, so the pending read no longer
    // uses data afterwards. The variant's index follows operand order: 0 would be the read, 1 is
    // the timer.
    auto winner = co_await (asio::async_read(server, asio::buffer(data), asio::use_awaitable) ||
                            limit.async_wait(asio::use_awaitable));
    onUi();
    EXPECT_EQ(winner.index(), 1u);
  };
  runCoroutine(ui, flow());
  EXPECT_EQ(checks, 7);
}

// Even a call made on the UI thread itself must only queue the job. Code that calls execute can
// thus finish its own step before the job changes any state.
TEST(BridgeTest, ExecutorNeverRunsWorkInline) {
  QObject target;
  NetworkThread network;
  QtExecutor executor(&target, network.context());
  bool ran = false;
  executor.execute([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(waitUntil([&] { return ran; }));
  // Equality depends on target and context, not on the instance: two executors built separately
  // from the same pair are interchangeable.
  EXPECT_EQ(executor, QtExecutor(&target, network.context()));
}

// Jobs that the UI thread queues for itself run in order, never inline; one
// queued by a running job comes after an event posted before it; and a job
// that spins a nested loop (which the app never does) loses none of them.
TEST(BridgeTest, JobsQueuedOnTheUiThreadRunInOrderWithEventsBetweenTurns) {
  QObject target;
  NetworkThread network;
  QtExecutor executor(&target, network.context());
  std::vector<std::string> order;
  executor.execute([&] {
    order.push_back("a");
    // The event is posted before "c" is queued, while "b" is already waiting behind "a". So "b"
    // still runs ahead of the event, but "c" has to let the event pass, which keeps jobs that
    // requeue themselves from starving Qt's events.
    QMetaObject::invokeMethod(
        &target, [&] { order.push_back("event"); }, Qt::QueuedConnection);
    executor.execute([&] { order.push_back("c"); });
  });
  executor.execute([&] { order.push_back("b"); });
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(waitUntil([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "event", "c"}));

  order.clear();
  executor.execute([&] {
    order.push_back("outer");
    executor.execute([&] { order.push_back("inner"); });
    // The nested loop must deliver "inner" while "outer" is still on the stack, otherwise this
    // wait times out.
    EXPECT_TRUE(waitUntil([&] { return std::count(order.begin(), order.end(), "inner") == 1; }));
    order.push_back("outer done");
  });
  executor.execute([&] { order.push_back("next"); });
  EXPECT_TRUE(waitUntil([&] { return order.size() == 4; }));
  // Sorted because "next" may run inside the nested loop or after it. Only the presence of each
  // job exactly once is fixed, not its place.
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"inner", "next", "outer", "outer done"}));
}

TEST(BridgeTest, ACoroutineWaitingInTheQueueWhenTheTargetGoesIsFreed) {
  NetworkThread network;
  auto target = std::make_unique<QObject>();
  const asio::any_io_executor executor = QtExecutor(target.get(), network.context());
  // Set when the coroutine's frame is destroyed.
  auto freed = std::make_shared<bool>(false);
  // The flag is shared with the test, so it can still be read after the frame that held the Mark
  // is gone.
  struct Mark {
    std::shared_ptr<bool> flag;
    ~Mark() { *flag = true; }
  };
  int turns = 0;
  asio::co_spawn(
      executor,
      [&turns, freed]() -> asio::awaitable<void> {
        const Mark mark{freed};
        while (true) {
          ++turns;
          // Posting to its own executor sends the coroutine through the queue on every round, so
          // whenever the test has control there is a next turn waiting.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
      },
      asio::detached);
  ASSERT_TRUE(waitUntil([&] { return turns >= 3; }));
  // The coroutine's next turn is queued: dropping it ends the coroutine, whose
  // frame is then handed to the executor once more to be destroyed.
  target.reset();
  // Checked without pumping the loop: the frame must be destroyed during target.reset() itself, as
  // no later event could reach the target.
  EXPECT_TRUE(*freed);
}

// Three actions cover a failure after a suspension, a thrown value that is no std::exception, and
// a success that must still run after the other two were started.
TEST(BridgeTest, FailingActionsAreLoggedAndShownInsteadOfTerminating) {
  QObject target;
  NetworkThread network;
  QStringList logged;
  QStringList shown;
  ActionRunner runner(
      QtExecutor(&target, network.context()), [&](const QString& line) { logged << line; },
      [&](const QString& text) { shown << text; });

  runner.run([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    co_await timer.async_wait(asio::use_awaitable);
    throw trel::FormatException("bad input");
  });
  // The unreachable co_return makes this lambda a coroutine. Without it the throw would leave the
  // call itself instead of being stored and reaching whoever awaits the action.
  runner.run([]() -> asio::awaitable<void> {
    throw 42;  // not even a std::exception
    co_return;
  });
  int finished = 0;
  runner.run([&]() -> asio::awaitable<void> {
    ++finished;
    co_return;
  });
  ASSERT_TRUE(waitUntil([&] { return logged.size() == 2 && finished == 1; }));
  // People read the message, never the class name.
  EXPECT_TRUE(logged.contains("[Error] bad input"));
  EXPECT_TRUE(logged.contains("[Error] Unknown error"));
  EXPECT_TRUE(shown.contains("bad input"));
  // One text for each failure, including the unknown one; the action that finished normally shows
  // nothing.
  EXPECT_EQ(shown.size(), 2);
}

// The loop is not pumped inside the block, so the action can only pass its timer once the runner
// is destroyed. The log callback must therefore be kept alive by the action, not just by the
// runner. The empty second callback means that there is nowhere to show the text, and the error is
// still logged.
TEST(BridgeTest, ActionOutlivingItsRunnerStillReports) {
  QObject target;
  NetworkThread network;
  QStringList logged;
  {
    ActionRunner runner(QtExecutor(&target, network.context()), [&](const QString& line) { logged << line; },
                        {});
    runner.run([&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
      co_await timer.async_wait(asio::use_awaitable);
      throw std::runtime_error("late");
    });
  }
  EXPECT_TRUE(waitUntil([&] { return logged == QStringList{"[Error] late"}; }));
}

TEST(BridgeTest, QtDialogServiceWaitsWithoutANestedEventLoop) {
  QObject target;
  NetworkThread network;
  QtDialogService service;
  QDialog dialog;
  dialog.setWindowTitle("Question");
  std::optional<int> result;
  asio::co_spawn(QtExecutor(&target, network.context()), service.show(dialog),
                 [&](std::exception_ptr, int r) { result = r; });
  // The test's own loop keeps running while the dialog is open.
  ASSERT_TRUE(waitUntil([&] { return dialog.isVisible(); }));
  // Gives a show() that returned too early the time to deliver its result, so that the check below
  // means something.
  testing_util::pump(50ms);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
  dialog.done(QDialog::Accepted);
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_EQ(*result, QDialog::Accepted);

  // A dialog destroyed while asked counts as dismissed.
  auto doomed = std::make_unique<QDialog>();
  std::optional<int> second;
  asio::co_spawn(QtExecutor(&target, network.context()), service.show(*doomed),
                 [&](std::exception_ptr, int r) { second = r; });
  ASSERT_TRUE(waitUntil([&] { return doomed->isVisible(); }));
  // Destroying the dialog emits no answer of its own, yet the waiting coroutine has to be resumed,
  // or it would hang for good.
  doomed.reset();
  ASSERT_TRUE(waitUntil([&] { return second.has_value(); }));
  EXPECT_EQ(*second, QDialog::Rejected);
}

TEST(BridgeTest, ScriptedDialogServiceAnswersInOrderThenRejects) {
  QObject target;
  NetworkThread network;
  ScriptedDialogService service;
  // The script receives the dialog itself, so it can fill in fields as a user would before
  // returning the result code.
  service.enqueue([](QDialog& d) {
    d.setProperty("answer", "yes");
    return int(QDialog::Accepted);
  });
  QDialog first;
  first.setWindowTitle("First");
  QDialog second;
  second.setWindowTitle("Second");
  EXPECT_EQ(runCoroutine(QtExecutor(&target, network.context()), service.show(first)), QDialog::Accepted);
  EXPECT_EQ(first.property("answer").toString(), "yes");
  EXPECT_EQ(runCoroutine(QtExecutor(&target, network.context()), service.show(second)), QDialog::Rejected);
  // The second dialog had no scripted answer and was rejected, but its title is recorded all the
  // same.
  EXPECT_EQ(service.askedTitles(), (std::vector<QString>{"First", "Second"}));
  EXPECT_FALSE(first.isVisible());
}

// FileDialogs reaches its implementation only through the channel. With no handler registered the
// call must throw to the awaiting caller rather than return an empty choice, which would look like
// a cancel.
TEST(BridgeTest, FileDialogChannelCallsTheRegisteredService) {
  QObject target;
  NetworkThread network;
  PlatformChannels channels;
  FileDialogs dialogs(channels);
  trel::testing::expectThrowsWithMessage<PlatformChannelException>(
      [&] { return runCoroutine(QtExecutor(&target, network.context()), dialogs.openFile()); },
      "PlatformChannelException: No implementation found for method openFile on channel "
      "ternova/file_selector");

  QStringList calls;
  channels.setHandler(file_dialog_channel::kName,
                      [&](const QString& method, const QVariantMap& arguments) -> asio::awaitable<QVariant> {
                        calls << method + " " + arguments.value("initialDirectory").toString();
                        if (method == "openFile")
                          co_return QVariant(QStringLiteral("/home/u/.ssh/id_ed25519"));
                        co_return QVariant();  // cancelled
                      });
  EXPECT_EQ(runCoroutine(QtExecutor(&target, network.context()), dialogs.openFile("/home/u")),
            "/home/u/.ssh/id_ed25519");
  // The handler's null QVariant arrives as nullopt, the sign for a cancelled dialog.
  EXPECT_EQ(runCoroutine(QtExecutor(&target, network.context()), dialogs.getDirectoryPath()), std::nullopt);
  // The trailing space in "getDirectoryPath " is right: no initialDirectory was passed, so the
  // lookup gives an empty string after the separator.
  EXPECT_EQ(calls, (QStringList{"openFile /home/u", "getDirectoryPath "}));
}

}  // namespace
}  // namespace ternova

namespace ternova {
namespace {

// Both outcomes of runBlocking are covered: a value and an exception each travel from the worker
// to the co_await, and the code after it is back on the UI thread.
TEST(BridgeTest, BlockingWorkRunsOnAWorkerAndResumesOnTheUiThread) {
  TernovaApp app;
  const auto uiThread = std::this_thread::get_id();
  std::thread::id workedOn;
  std::function<std::string()> work = [&] {
    workedOn = std::this_thread::get_id();
    return std::string("unlocked");
  };
  std::function<std::string()> failing = []() -> std::string { throw std::runtime_error("keyring locked"); };
  auto flow = [&]() -> asio::awaitable<void> {
    std::string value = co_await app.runBlocking(std::move(work));
    EXPECT_EQ(value, "unlocked");
    EXPECT_EQ(std::this_thread::get_id(), uiThread);
    // Stays empty if nothing is thrown, so the comparison below also fails when the exception gets
    // lost.
    std::string error;
    try {
      co_await app.runBlocking(std::move(failing));
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "keyring locked");
    EXPECT_EQ(std::this_thread::get_id(), uiThread);
  };
  testing_util::runCoroutine(app.uiExecutor(), flow());
  EXPECT_NE(workedOn, uiThread);
  // A default id belongs to no thread. Without this check, work that never ran would pass the line
  // above.
  EXPECT_NE(workedOn, std::thread::id());
}

}  // namespace
}  // namespace ternova
