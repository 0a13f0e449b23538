#include "terminal/pty_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qt_test_util.h"

namespace ternova {
namespace {

using testing_util::waitUntil;

// A raw pseudo-terminal: the writer gets the slave, the test reads the master.
class PtyWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios mode{};
    ASSERT_EQ(tcgetattr(slave_, &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &mode), 0);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }

  void TearDown() override {
    writer_.reset();
    if (master_ >= 0) close(master_);
    close(slave_);
  }

  void startWriter(std::size_t lowMark = 0) {
    writer_ = std::make_unique<PtyWriter>(slave_, lowMark);
    QObject::connect(writer_.get(), &PtyWriter::drained,
                     [this] { pendingAtDrained_.push_back(writer_->pendingBytes()); });
  }

  // Reads what the master has now, without waiting.
  void readAvailable() {
    char block[65536];
    ssize_t count = 0;
    while ((count = read(master_, block, sizeof block)) > 0)
      received_.append(block, static_cast<std::size_t>(count));
  }

  // Reads until `size` bytes came, waiting on the master alone (no events are processed).
  void readBlocking(std::size_t size) {
    while (received_.size() < size) {
      pollfd fd{master_, POLLIN, 0};
      ASSERT_GE(poll(&fd, 1, 30000), 1) << "no output for 30 s";
      readAvailable();
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::unique_ptr<PtyWriter> writer_;
  std::string received_;
  std::vector<std::size_t> pendingAtDrained_;
};

// Chunks of many sizes, each numbered, the whole several times what the pseudo-terminal holds.
std::vector<std::string> numberedChunks(std::size_t count) {
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < count; ++i) {
    std::string chunk = "<" + std::to_string(i) + ">";
    chunk.append((i * 7919) % 6000, static_cast<char>('a' + i % 26));
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

TEST_F(PtyWriterTest, WritesEveryChunkInOrder) {
  startWriter();
  std::string expected;
  for (std::string& chunk : numberedChunks(2000)) {
    expected += chunk;
    writer_->write(std::move(chunk));
  }
  EXPECT_GT(writer_->pendingBytes(), 0u);
  ASSERT_TRUE(waitUntil(
      [&] {
        readAvailable();
        return received_.size() >= expected.size() && !pendingAtDrained_.empty() &&
               pendingAtDrained_.back() == 0;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(received_, expected);
  EXPECT_EQ(writer_->pendingBytes(), 0u);
  EXPECT_FALSE(writer_->failed());
}

TEST_F(PtyWriterTest, PendingBytesHoldWhileTheReaderStopsAndDrainAsItReadsOn) {
  startWriter();
  const std::string output(4 << 20, 'x');  // far more than the kernel holds
  writer_->write(std::string(output));
  // The reader stops: some goes into the pseudo-terminal, the rest stays pending,
  // and no notice comes while nothing gets near the low mark.
  ASSERT_TRUE(waitUntil([&] { return writer_->pendingBytes() < output.size(); }));
  EXPECT_GT(writer_->pendingBytes(), output.size() / 2);
  QCoreApplication::processEvents();
  EXPECT_TRUE(pendingAtDrained_.empty());
  EXPECT_LT(writer_->pendingBytes(), output.size());
  // The reader reads on: everything arrives, and a last notice says nothing is pending.
  ASSERT_TRUE(waitUntil(
      [&] {
        readAvailable();
        return received_.size() == output.size() && !pendingAtDrained_.empty() &&
               pendingAtDrained_.back() == 0;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(received_, output);
}

TEST_F(PtyWriterTest, ManyWritesBetweenTwoTurnsOfTheEventLoopGiveOneNotice) {
  startWriter();
  QSignalSpy drained(writer_.get(), &PtyWriter::drained);
  const std::string output(1 << 20, 'y');
  writer_->write(std::string(output));
  // Read it all without processing events: the writer made many writes meanwhile.
  readBlocking(output.size());
  while (writer_->pendingBytes() != 0) std::this_thread::yield();
  EXPECT_EQ(drained.count(), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(drained.count(), 1);
  EXPECT_EQ(pendingAtDrained_, std::vector<std::size_t>{0});
}

TEST_F(PtyWriterTest, NoticesComeOnlyOnceThePendingBytesFallToTheLowMark) {
  constexpr std::size_t kLowMark = 64 * 1024;
  startWriter(kLowMark);
  const std::string output(2 << 20, 'w');
  writer_->write(std::string(output));
  // The reader takes a little at a time, with the event loop turning in between.
  while (received_.size() < output.size()) {
    pollfd fd{master_, POLLIN, 0};
    ASSERT_GE(poll(&fd, 1, 30000), 1) << "no output for 30 s";
    char block[4096];
    const ssize_t count = read(master_, block, sizeof block);
    if (count > 0) received_.append(block, static_cast<std::size_t>(count));
    QCoreApplication::processEvents();
  }
  ASSERT_TRUE(waitUntil([&] { return !pendingAtDrained_.empty() && pendingAtDrained_.back() == 0; }));
  EXPECT_EQ(received_, output);
  // One notice on the way down past the mark, perhaps one more at zero.
  EXPECT_LE(pendingAtDrained_.size(), 2u);
  for (const std::size_t pending : pendingAtDrained_) EXPECT_LE(pending, kLowMark);
}

TEST_F(PtyWriterTest, WrittenChunksComeBackAsEmptyBuffersForTheNextOnes) {
  startWriter();
  constexpr std::size_t kChunk = 10000;
  EXPECT_LT(writer_->buffer().capacity(), kChunk);  // nothing written yet
  std::vector<const char*> memory;
  for (char c = 'a'; c < 'g'; ++c) {
    std::string chunk(kChunk, c);
    memory.push_back(chunk.data());
    writer_->write(std::move(chunk));
  }
  readBlocking(6 * kChunk);
  // Written chunks come back empty, in the memory they had, four of them at most.
  std::vector<std::string> spares;
  ASSERT_TRUE(waitUntil([&] {
    if (std::string spare = writer_->buffer(); spare.capacity() >= kChunk) spares.push_back(std::move(spare));
    return spares.size() == 4;
  }));
  for (const std::string& spare : spares) {
    EXPECT_TRUE(spare.empty());
    EXPECT_NE(std::find(memory.begin(), memory.end(), spare.data()), memory.end());
  }
  EXPECT_LT(writer_->buffer().capacity(), kChunk);
  // A chunk far larger than a usual write is not kept; the one after it is.
  writer_->write(std::string(1 << 20, 'z'));
  writer_->write(std::string(kChunk, 'y'));
  readBlocking(6 * kChunk + (1 << 20) + kChunk);
  std::string spare;
  ASSERT_TRUE(waitUntil([&] {
    spare = writer_->buffer();
    return spare.capacity() >= kChunk;
  }));
  EXPECT_LT(spare.capacity(), std::size_t{1} << 20);
  EXPECT_LT(writer_->buffer().capacity(), kChunk);
  EXPECT_EQ(received_, std::string(kChunk, 'a') + std::string(kChunk, 'b') + std::string(kChunk, 'c') +
                           std::string(kChunk, 'd') + std::string(kChunk, 'e') + std::string(kChunk, 'f') +
                           std::string(1 << 20, 'z') + std::string(kChunk, 'y'));
}

TEST_F(PtyWriterTest, DestroyingItWhileTheReaderStoppedReturns) {
  startWriter();
  writer_->write(std::string(4 << 20, 'z'));
  ASSERT_TRUE(waitUntil([&] { return writer_->pendingBytes() < (4u << 20); }));
  EXPECT_GT(writer_->pendingBytes(), 0u);
  writer_.reset();  // the writer waits for room that never comes; this must not hang
  SUCCEED();
}

TEST_F(PtyWriterTest, AWriteErrorDropsTheOutputAndWakesWaitingReaders) {
  startWriter();
  close(master_);  // writes to the slave fail from now on
  master_ = -1;
  writer_->write(std::string(1000, 'e'));
  ASSERT_TRUE(waitUntil([&] { return writer_->failed() && !pendingAtDrained_.empty(); }));
  EXPECT_EQ(writer_->pendingBytes(), 0u);
  writer_->write(std::string(1000, 'e'));
  EXPECT_EQ(writer_->pendingBytes(), 0u);
}

}  // namespace
}  // namespace ternova
