/*
 * Drives a MuxConnection through an in-memory transport, and twice through a socket pair, to pin
 * how it reads, buffers and sends frames. Bytes pushed into the transport are read on the
 * executor, cut into frames and passed to listeners or to the exit code, while input and resize
 * calls go out as frames the tests compare byte by byte. Reading runs in the background, so the
 * tests let the executor settle between a push and a check. They also cover output that arrives
 * before anyone listens, paused reading, and the ways a connection ends.
 */
#include "terminal/mux_connection.h"

#include <gtest/gtest.h>

#include "mux_test_support.h"

namespace trel {
namespace {

using testing::concat;
using testing::FakeTransport;
using testing::runAsync;
using testing::settle;
using testing::texts;

Bytes output(std::string_view text) {
  return MuxFrame::encode(MuxFrame::kOutput, asBytes(text));
}

// Keeps one item per listener call, so the tests can see how output was grouped and not just its
// text. The callbacks hold a pointer to the recorder, which must therefore stay in place while
// they can still run.
struct Recorder {
  std::vector<std::string> items;
  bool done = false;
  Subscription listen(MuxConnection& connection) {
    return connection.listenOutput([this](ByteView bytes) { items.push_back(toText(bytes)); },
                                   [this] { done = true; });
  }
};

TEST(MuxConnectionTest, OutputBeforeTheFirstListenerReachesItInOrder) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transport = std::make_shared<FakeTransport>(ex);
    auto connection =
        MuxConnection::overStream(ex, transport->close(), transport->source(), transport->send());
    transport->push(concat(output("one"), output("two")));
    transport->push(output("three"));
    // Lets the connection read the three frames while nobody listens, so that they land in its
    // pending output.
    co_await settle();
    Recorder recorder;
    auto subscription = recorder.listen(*connection);
    transport->push(output("four"));
    co_await settle();
    // The frames of one read arrive joined, in one call.
    EXPECT_EQ(recorder.items, texts("onetwo", "three", "four"));
    // A second listener only gets what comes after it joined.
    Recorder late;
    auto lateSubscription = late.listen(*connection);
    transport->push(output("five"));
    co_await settle();
    EXPECT_EQ(recorder.items.back(), "five");
    EXPECT_EQ(late.items, texts("five"));
  });
}

TEST(MuxConnectionTest, LiveOutputNeverOvertakesThePendingOutput) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transport = std::make_shared<FakeTransport>(ex);
    auto connection =
        MuxConnection::overStream(ex, transport->close(), transport->source(), transport->send());
    transport->push(output("replay"));
    co_await settle();
    Recorder recorder;
    // There is deliberately no settling between joining and the next push.
    auto subscription = recorder.listen(*connection);
    // Live output arriving before the scheduled flush ran still comes after the replay.
    transport->push(output("live"));
    co_await settle();
    EXPECT_EQ(recorder.items, texts("replay", "live"));
  });
}

// The pending output is limited to 8 MiB, so a connection nobody listens to cannot grow without
// bound. The newest output is what is kept.
TEST(MuxConnectionTest, PendingOutputIsCappedDroppingTheOldest) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transport = std::make_shared<FakeTransport>(ex);
    auto connection =
        MuxConnection::overStream(ex, transport->close(), transport->source(), transport->send());
    const std::size_t mib = 1024 * 1024;
    for (char c = 'a'; c <= 'j'; ++c) {  // 10 MiB in 1 MiB frames
      transport->push(MuxFrame::encode(MuxFrame::kOutput, Bytes(mib, static_cast<std::uint8_t>(c))));
    }
    // Ten large chunks need more rounds of the executor than the default, and the listener may
    // join only after they have been read.
    co_await settle(40);
    std::vector<Bytes> received;
    auto subscription =
        connection->listenOutput([&](ByteView bytes) { received.emplace_back(bytes.begin(), bytes.end()); });
    co_await settle();
    // Ten frames of 1 MiB against a cap of 8 MiB drop the two oldest, "a" and "b", and leave "c"
    // to "j".
    CO_ASSERT_EQ(received.size(), 8u);
    EXPECT_EQ(received.front()[0], 'c');
    EXPECT_EQ(received.back()[0], 'j');
    // One frame larger than the cap keeps only its newest 8 MiB.
    subscription.cancel();
    // The frame holds 1 MiB of "x" and then 8 MiB of "y". Cutting it from the front down to 8 MiB
    // removes exactly the "x" part.
    transport->push(MuxFrame::encode(MuxFrame::kOutput, concat(Bytes(mib, 'x'), Bytes(8 * mib, 'y'))));
    co_await settle();
    received.clear();
    auto again =
        connection->listenOutput([&](ByteView bytes) { received.emplace_back(bytes.begin(), bytes.end()); });
    co_await settle();
    CO_ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].size(), 8 * mib);
    EXPECT_EQ(received[0].front(), 'y');
  });
}

// Joining the frames of one read spares the listener a call per frame. The cases share one
// connection and run in order, because the third completes the frame that the second leaves
// unfinished.
TEST(MuxConnectionTest, EachReadReachesTheListenerInOneCallInStreamOrder) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transport = std::make_shared<FakeTransport>(ex);
    auto connection =
        MuxConnection::overStream(ex, transport->close(), transport->source(), transport->send());
    Recorder recorder;
    auto subscription = recorder.listen(*connection);
    co_await settle();
    // The empty frame adds nothing to the joined text and must not cause a call of its own.
    const Bytes split = concat(output("ab"), output(""), output("cd"), output("efgh"));
    // The last frame has 5 header bytes and 4 payload bytes. Without its last 3 bytes the payload
    // so far is "e", which is held back until "fgh" arrives with the next read.
    const std::size_t cut = split.size() - 3;  // the last frame lacks its last 3 bytes
    struct Case {
      Bytes chunk;
      std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // Several frames in one read: one call, payloads joined.
        {concat(output("one"), output("two"), output("three")), texts("onetwothree")},
        // A frame cut by the end of a read: what is complete goes now, the rest with the next read.
        {Bytes(split.begin(), split.begin() + static_cast<std::ptrdiff_t>(cut)), texts("abcd")},
        {concat(Bytes(split.begin() + static_cast<std::ptrdiff_t>(cut), split.end()), output("i")),
         texts("efghi")},
        // Another kind of frame in between splits the output around it; unknown types are skipped.
        {concat(output("x"), MuxFrame::encode('z', asBytes("??")), output("y")), texts("x", "y")},
    };
    for (const Case& c : cases) {
      recorder.items.clear();
      transport->push(c.chunk);
      co_await settle();
      EXPECT_EQ(recorder.items, c.expected);
    }
    // The exit frame completes after the output before it reached the listener.
    recorder.items.clear();
    std::vector<std::string> seenAtExit;
    transport->push(concat(output("before"), MuxFrame::encodeExit(4), output("after")));
    co_await connection->exitCode().wait();
    // A copy of what the listener had at the moment the exit code became known. Only its first
    // item is checked, as "after" may or may not have arrived by then.
    seenAtExit = recorder.items;
    co_await settle();
    EXPECT_EQ(seenAtExit.front(), "before");
    EXPECT_EQ(recorder.items, texts("before", "after"));
  });
}

// The pause comes from inside the output callback, so the connection has to look at it again after
// delivering and before it starts another read.
TEST(MuxConnectionTest, ListenerThatPausesReadingStopsTheNextRead) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transport = std::make_shared<FakeTransport>(ex);
    auto connection =
        MuxConnection::overStream(ex, transport->close(), transport->source(), transport->send());
    std::vector<std::string> items;
    auto subscription = connection->listenOutput([&](ByteView bytes) {
      items.push_back(toText(bytes));
      connection->pauseReading();  // as a terminal without room does
    });
    co_await settle();
    transport->push(output("first"));
    transport->push(output("second"));
    co_await settle();
    // The second chunk was pushed before the pause but stays in the transport, as it belongs to a
    // later read.
    EXPECT_EQ(items, texts("first"));
    connection->resumeReading();
    co_await settle();
    EXPECT_EQ(items, texts("first", "second"));
  });
}

// The first complete exit frame decides, and neither a later one nor the end of the stream changes
// the code.
TEST(MuxConnectionTest, ExitCodeTakesTheFirstValidExitFrame) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transport = std::make_shared<FakeTransport>(ex);
    auto connection =
        MuxConnection::overStream(ex, transport->close(), transport->source(), transport->send());
    // An exit code takes four bytes and this payload has two. The frame is skipped without closing
    // the connection, which still accepts the valid one below.
    transport->push(MuxFrame::encode(MuxFrame::kExit, fromHex("0001")));  // too short: ignored
    co_await settle();
    EXPECT_FALSE(connection->exitCode().isCompleted());
    // The value uses the top bit, so a detour through a signed or narrower number would show up
    // here.
    transport->push(concat(MuxFrame::encodeExit(0xFFFFFFFE), MuxFrame::encodeExit(3)));
    const std::uint32_t code = co_await connection->exitCode().wait();
    EXPECT_EQ(code, 0xFFFFFFFEu);
    transport->end();
    co_await connection->closed().wait();
    EXPECT_EQ(*connection->exitCode().peek(), 0xFFFFFFFEu);
  });
}

TEST(MuxConnectionTest, StreamErrorEndsOutputAndClosesWithoutExitCode) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transport = std::make_shared<FakeTransport>(ex);
    auto connection =
        MuxConnection::overStream(ex, transport->close(), transport->source(), transport->send());
    Recorder recorder;
    auto subscription = recorder.listen(*connection);
    // The output is queued before the error, so it has to reach the listener although the stream
    // fails right after it.
    transport->push(output("last words"));
    transport->fail(std::make_exception_ptr(std::runtime_error("reset")));
    co_await connection->closed().wait();
    co_await settle();
    EXPECT_EQ(recorder.items, texts("last words"));
    EXPECT_TRUE(recorder.done);
    EXPECT_EQ(connection->streamError(), std::optional<std::string>("reset"));
    // A lost connection says nothing about how the process ended. The exit code stays open, so a
    // caller waiting for it has to watch closed() as well.
    EXPECT_FALSE(connection->exitCode().isCompleted());
    EXPECT_FALSE(connection->isOpen());
    // Sending on a closed connection is silently ignored, which spares callers a check before each
    // key press.
    connection->sendInput(asBytes("ignored"));
    EXPECT_TRUE(transport->sent.empty());
  });
}

TEST(MuxConnectionTest, OutputKeptWhenTheStreamEndsBeforeAnyoneListens) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transport = std::make_shared<FakeTransport>(ex);
    auto connection =
        MuxConnection::overStream(ex, transport->close(), transport->source(), transport->send());
    transport->push(concat(output("bye"), MuxFrame::encodeExit(0)));
    transport->end();
    // The connection closes without waiting for a listener. The pending output and the end mark
    // must outlast that, and a late listener gets both.
    co_await connection->closed().wait();
    Recorder recorder;
    auto subscription = recorder.listen(*connection);
    co_await settle();
    EXPECT_EQ(recorder.items, texts("bye"));
    EXPECT_TRUE(recorder.done);
    EXPECT_FALSE(connection->streamError().has_value());  // a clean end is no error
  });
}

// Sending happens within the call itself, so the frames can be checked without letting the
// executor run first.
TEST(MuxConnectionTest, SendsInputAndResizeFramesUntilNotOpen) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transport = std::make_shared<FakeTransport>(ex);
    auto connection =
        MuxConnection::overStream(ex, transport->close(), transport->source(), transport->send());
    connection->sendInput(fromHex("6c730d"));
    connection->resize(24, 80);
    CO_ASSERT_EQ(transport->sent.size(), 2u);
    // Type byte 0x69 is "i", then comes the length 3 in four big-endian bytes, then the input
    // unchanged.
    EXPECT_EQ(toHex(transport->sent[0]), "69000000036c730d");
    // Type byte 0x77 is "w" with a payload of 4 bytes: 24 rows are 0x0018 and 80 columns are
    // 0x0050.
    EXPECT_EQ(toHex(transport->sent[1]), "770000000400180050");
    // A paste larger than the daemon's frame cap goes as several frames, in order.
    const Bytes paste(150 * 1024, 'p');
    connection->sendInput(paste);
    CO_ASSERT_EQ(transport->sent.size(), 5u);
    Bytes joined;
    for (std::size_t i = 2; i < 5; ++i) {
      EXPECT_EQ(transport->sent[i][0], 'i');
      // The limit of 64 KiB applies to the payload, and the 5 header bytes come on top.
      EXPECT_LE(transport->sent[i].size(), 5u + 64 * 1024);
      joined.insert(joined.end(), transport->sent[i].begin() + 5, transport->sent[i].end());
    }
    EXPECT_EQ(joined, paste);
    // Drops the paste frames again, so that the count at the end shows directly whether anything
    // more was sent.
    transport->sent.resize(2);
    // A failing send closes the connection silently; nothing is sent afterwards.
    transport->failSends = true;
    connection->sendInput(asBytes("x"));
    EXPECT_FALSE(connection->isOpen());
    // The transport works again from here on. If the count still does not grow, it is the
    // connection that refuses to send and not the transport.
    transport->failSends = false;
    connection->resize(1, 1);
    EXPECT_EQ(transport->sent.size(), 2u);
    co_return;
  });
}

// A failing close must not escape from detach or leave the connection half open, because callers
// use detach to let go of it for good.
TEST(MuxConnectionTest, DetachClosesTheTransportEvenWhenCloseFails) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transport = std::make_shared<FakeTransport>(ex);
    transport->failClose = true;
    auto connection =
        MuxConnection::overStream(ex, transport->close(), transport->source(), transport->send());
    Recorder recorder;
    auto subscription = recorder.listen(*connection);
    co_await connection->detach();
    EXPECT_EQ(transport->closeCalls, 1);
    // The connection already counts as closed when detach returns, without another round of the
    // executor.
    EXPECT_TRUE(connection->closed().isCompleted());
    connection->sendInput(asBytes("after detach"));
    EXPECT_TRUE(transport->sent.empty());
    // Detaching never sends anything, in particular no kill frame.
    co_await settle();
    EXPECT_TRUE(recorder.done);
    // Frames that still arrive are not processed.
    transport->push(MuxFrame::encodeExit(1));
    co_await settle();
    EXPECT_FALSE(connection->exitCode().isCompleted());
  });
}

TEST(MuxConnectionTest, PausedReadingLeavesChunksInTheTransportUntilResumed) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transport = std::make_shared<FakeTransport>(ex);
    auto connection =
        MuxConnection::overStream(ex, transport->close(), transport->source(), transport->send());
    Recorder recorder;
    auto subscription = recorder.listen(*connection);
    // Lets the connection start its read before the pause. Otherwise the pause could come first,
    // and "in flight" would be held back with the rest.
    co_await settle();
    connection->pauseReading();
    EXPECT_TRUE(connection->readingPaused());
    // The read already waiting delivers its chunk; nothing after it is taken.
    transport->push(output("in flight"));
    transport->push(output("held"));
    transport->push(MuxFrame::encodeExit(3));
    co_await settle();
    EXPECT_EQ(recorder.items, texts("in flight"));
    // The exit frame waits behind the held output. While reading is paused, even the end of the
    // process goes unnoticed.
    EXPECT_FALSE(connection->exitCode().isCompleted());
    // Pausing twice and resuming once is enough.
    connection->pauseReading();
    // Pausing is a state and not a count, so one resume ends it however often it was set.
    connection->resumeReading();
    co_await settle();
    EXPECT_EQ(recorder.items, texts("in flight", "held"));
    EXPECT_TRUE(connection->exitCode().isCompleted());
  });
}

// A paused connection has no reason of its own to go on, so detach has to wake it. Otherwise the
// listener would never hear that the output has ended.
TEST(MuxConnectionTest, DetachWhilePausedEndsTheConnection) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transport = std::make_shared<FakeTransport>(ex);
    auto connection =
        MuxConnection::overStream(ex, transport->close(), transport->source(), transport->send());
    Recorder recorder;
    auto subscription = recorder.listen(*connection);
    transport->push(output("one"));
    co_await settle();
    connection->pauseReading();
    transport->push(output("two"));
    co_await settle();
    co_await connection->detach();
    co_await settle();
    EXPECT_TRUE(connection->closed().isCompleted());
    EXPECT_TRUE(recorder.done);
    // Pausing and detaching together still close the transport once and not twice.
    EXPECT_EQ(transport->closeCalls, 1);
  });
}

TEST(MuxConnectionTest, OversizedFrameAfterAuthenticationClosesTheConnection) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transport = std::make_shared<FakeTransport>(ex);
    auto connection =
        MuxConnection::overStream(ex, transport->close(), transport->source(), transport->send());
    // Only the header arrives. The connection has to refuse the length as announced, without first
    // collecting 16777217 bytes.
    transport->push(fromHex("6f 01000001"));  // announces 16 MiB + 1
    co_await connection->closed().wait();
    co_await settle();
    // Here the connection gives up by itself, so it must also close the transport, which is still
    // open at the other end.
    EXPECT_EQ(transport->closeCalls, 1);
    EXPECT_FALSE(connection->isOpen());
    // The reason as people read it: the message, without the exception's class name.
    EXPECT_EQ(connection->streamError().value_or("").rfind(
                  "frame of type 0x6f announces 16777217 payload bytes", 0),
              0u)
        << connection->streamError().value_or("(none)");
  });
}

// Repeats the main steps over a real socket, where writes finish in the background and the peer
// reads actual frames.
TEST(MuxConnectionTest, OverASocketPair) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::Socket client(ex), daemon(ex);
    asio::local::connect_pair(client, daemon);
    auto connection = MuxConnection::socket(std::move(client));
    Recorder recorder;
    auto subscription = recorder.listen(*connection);
    co_await testing::writeAll(daemon, concat(output("$ "), MuxFrame::encodeExit(7)));
    const std::uint32_t code = co_await connection->exitCode().wait();
    EXPECT_EQ(code, 7u);
    // The exit frame has been received by now, yet input and resize still go out. An exit code
    // alone does not close the connection.
    connection->sendInput(asBytes("ls\r"));
    connection->resize(24, 80);
    testing::FrameReader reader(daemon);
    // The two frames must arrive in the order of the calls, although neither send was awaited.
    auto input = co_await reader.next();
    auto winsize = co_await reader.next();
    const bool bothArrived = input.has_value() && winsize.has_value();
    CO_ASSERT_TRUE(bothArrived);
    EXPECT_EQ(input->type, 'i');
    EXPECT_EQ(toText(input->payload), "ls\r");
    EXPECT_EQ(toHex(winsize->payload), "00180050");
    co_await connection->detach();
    // The daemon sees the end of the stream and no kill frame.
    auto afterDetach = co_await reader.next();
    EXPECT_FALSE(afterDetach.has_value());
    EXPECT_EQ(recorder.items, texts("$ "));
    // Sending on the closed socket neither fails nor sends.
    connection->sendInput(asBytes("x"));
  });
}

// The peer disappears without sending a frame. The connection has to notice this from its own
// read, and sending afterwards must not raise an error.
TEST(MuxConnectionTest, SocketClosedByThePeerClosesTheConnection) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::Socket client(ex), daemon(ex);
    asio::local::connect_pair(client, daemon);
    auto connection = MuxConnection::socket(std::move(client));
    daemon.close();
    co_await connection->closed().wait();
    EXPECT_FALSE(connection->isOpen());
    connection->sendInput(asBytes("after close"));
  });
}

}  // namespace
}  // namespace trel
