/*
 * Checks two primitives built on an asio io_context: OneShot, which is settled once and wakes
 * waiting coroutines, and Broadcast, which queues items for its current listeners. The tests drive
 * the context by hand, so they can look at the state before and after delivery. Work queued on the
 * context runs only inside poll(), run_one() or run(), all on one thread, so the logs have a fixed
 * order.
 */
#include "base/async.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace trel {
namespace {

TEST(OneShotTest, WakesEveryWaiterBeforeAndAfterSettling) {
  asio::io_context context;
  OneShot<int> result(context.get_executor());
  std::vector<int> seen;
  // The coroutines refer to this closure for their captures, so it has to be a named object that
  // outlives them and not a temporary.
  auto waiter = [&]() -> asio::awaitable<void> { seen.push_back(co_await result.wait()); };
  asio::co_spawn(context, waiter(), asio::detached);
  asio::co_spawn(context, waiter(), asio::detached);
  context.poll();
  EXPECT_TRUE(seen.empty());
  bool called = false;
  result.onComplete([&] { called = true; });
  EXPECT_TRUE(result.complete(42));
  EXPECT_FALSE(result.complete(7));  // the first value stays
  EXPECT_FALSE(result.fail(std::make_exception_ptr(std::runtime_error("late"))));
  asio::co_spawn(context, waiter(), asio::detached);
  // A context that ran out of work stays stopped, and run() would then return at once without
  // this.
  context.restart();
  context.run();
  EXPECT_EQ(seen, (std::vector<int>{42, 42, 42}));
  EXPECT_TRUE(called);
  EXPECT_EQ(result.peek(), 42);
}

TEST(OneShotTest, FailureIsRethrownToEveryWaiter) {
  asio::io_context context;
  OneShot<void> done(context.get_executor());
  int failures = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    try {
      co_await done.wait();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "broken");
      ++failures;
    }
  };
  asio::co_spawn(context, waiter(), asio::detached);
  context.poll();
  done.fail(std::make_exception_ptr(std::runtime_error("broken")));
  // One waiter is suspended when the failure arrives and the other starts after it; both get the
  // exception, hence the count of 2.
  asio::co_spawn(context, waiter(), asio::detached);
  context.restart();
  context.run();
  EXPECT_EQ(failures, 2);
  EXPECT_TRUE(done.hasFailed());
}

TEST(BroadcastTest, DeliversInOrderToCurrentListenersThenDone) {
  asio::io_context context;
  Broadcast<std::string> stream(context.get_executor());
  int firstListenerHooks = 0;
  stream.setOnFirstListener([&] { ++firstListenerHooks; });
  stream.add("lost");  // nobody listens
  std::vector<std::string> a, b;
  bool aDone = false, bDone = false;
  auto subA = stream.listen([&](const std::string& s) { a.push_back(s); }, [&] { aDone = true; });
  auto subB = stream.listen([&](const std::string& s) { b.push_back(s); }, [&] { bDone = true; });
  EXPECT_EQ(firstListenerHooks, 1);
  stream.add("one");
  EXPECT_TRUE(a.empty());  // delivery is asynchronous
  subB.cancel();           // cancelled before delivery: gets nothing more
  stream.add("two");
  // Closing does not discard what is queued: one and two still arrive, then the done callback,
  // while the item added afterwards is dropped.
  stream.close();
  stream.add("after close");
  context.run();
  EXPECT_EQ(a, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(aDone);
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(bDone);
  EXPECT_FALSE(stream.hasListener());

  bool lateDone = false;
  // A listener that comes after close() still gets its done callback, so it does not wait for an
  // end that has passed.
  auto late = stream.listen([](const std::string&) {}, [&] { lateDone = true; });
  context.restart();
  context.run();
  EXPECT_TRUE(lateDone);
}

TEST(BroadcastTest, DestroyedSubscriptionStopsDelivery) {
  asio::io_context context;
  Broadcast<int> stream(context.get_executor());
  int received = 0;
  {
    auto subscription = stream.listen([&](int) { ++received; });
    stream.add(1);
  }
  // The subscription ended with its scope, so the item queued while it lived is not delivered
  // either.
  stream.add(2);
  context.run();
  EXPECT_EQ(received, 0);
  EXPECT_FALSE(stream.hasListener());
}

TEST(BroadcastTest, ListenersChangedDuringDeliveryAndItemsTheyAdd) {
  // Items added together go out in one job; what listeners do meanwhile
  // follows the rules of a delivery one item at a time.
  asio::io_context context;
  Broadcast<int> stream(context.get_executor());
  std::vector<std::string> log;
  // Declared ahead of the listeners, whose closures cancel or assign them. second subscribes
  // before first, so it gets each item earlier.
  Subscription first, second, late;
  second = stream.listen([&](int i) { log.push_back("second " + std::to_string(i)); });
  first = stream.listen([&](int i) {
    log.push_back("first " + std::to_string(i));
    if (i == 1) {
      // Added now: not given what was added before it.
      late = stream.listen([&](int j) { log.push_back("late " + std::to_string(j)); });
      // Added by a listener: delivered after this call and after the items queued before it.
      stream.add(4);
      log.push_back("first added 4");
    }
    // second has received 2 by now, being ahead in the order, so 3 is the first item it misses.
    if (i == 2) second.cancel();  // no more to it, even within the same job
  });
  stream.add(1);
  stream.add(2);
  stream.add(3);
  EXPECT_TRUE(log.empty());
  // One job delivers the three; the item a listener added waits for the next.
  EXPECT_EQ(context.run_one(), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"second 1", "first 1", "first added 4", "second 2", "first 2",
                                           "first 3"}));
  context.run();
  // late was subscribed before 4 was added but after 1 to 3, so 4 is all it gets; second is
  // cancelled by then.
  EXPECT_EQ(log, (std::vector<std::string>{"second 1", "first 1", "first added 4", "second 2", "first 2",
                                           "first 3", "first 4", "late 4"}));
}

TEST(BroadcastTest, CloseAfterQueuedItemsAndListenerCount) {
  asio::io_context context;
  Broadcast<int> stream(context.get_executor());
  std::vector<std::string> log;
  EXPECT_EQ(stream.listenerCount(), 0u);
  auto a = stream.listen([&](int i) { log.push_back("a " + std::to_string(i)); },
                         [&] { log.push_back("a done"); });
  auto b = stream.listen([&](int i) { log.push_back("b " + std::to_string(i)); },
                         [&] { log.push_back("b done"); });
  EXPECT_EQ(stream.listenerCount(), 2u);
  stream.add(1);
  // b loses the item already queued for it and its done callback as well.
  b.cancel();
  EXPECT_EQ(stream.listenerCount(), 1u);
  stream.add(2);
  stream.close();
  // The count drops to 0 at close(), though a still has two items and its done callback to come.
  EXPECT_EQ(stream.listenerCount(), 0u);
  context.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a 1", "a 2", "a done"}));
}

}  // namespace
}  // namespace trel
