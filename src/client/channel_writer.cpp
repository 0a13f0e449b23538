/*
 * Gathers bytes in one buffer that a single coroutine at a time drains, which keeps them in order.
 * The buffer and the running flag have no lock, so send must not run in parallel with that
 * coroutine.
 */
#include "client/channel_writer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>

#include "connection/channel.h"

namespace trel {

ChannelWriter::ChannelWriter(std::shared_ptr<SSHChannel> channel, asio::any_io_executor executor)
    : channel_(std::move(channel)), executor_(std::move(executor)) {}

void ChannelWriter::send(ByteView bytes) {
  if (bytes.empty() || channel_->isClosed()) return;
  queued_.insert(queued_.end(), bytes.begin(), bytes.end());
  if (running_) return;
  running_ = true;
  asio::co_spawn(executor_, run(shared_from_this()), asio::detached);
}

asio::awaitable<void> ChannelWriter::run(std::shared_ptr<ChannelWriter> self) {
  while (!self->queued_.empty() && !self->channel_->isClosed()) {
    // Emptying the queue before the wait lets send refill it meanwhile: with "a" being written,
    // "b" and "c" go out next as "bc".
    Bytes chunk = std::exchange(self->queued_, Bytes());
    try {
      asio::awaitable<void> writing = self->channel_->write(std::move(chunk));
      co_await std::move(writing);
    } catch (...) {
      // The channel closed or the connection ended; what is left goes nowhere.
      self->queued_.clear();
    }
  }
  self->queued_.clear();
  self->running_ = false;
}

}  // namespace trel
