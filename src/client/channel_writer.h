// Keystrokes for a channel: sent in the order typed, without making the caller
// wait. Bytes typed while a write waits for window space go out together with
// the next write; nothing is sent once the channel is closed.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>

#include "base/bytes.h"

namespace trel {

class SSHChannel;

/// One per channel. Always held by std::shared_ptr; runs on `executor`.
class ChannelWriter : public std::enable_shared_from_this<ChannelWriter> {
 public:
  ChannelWriter(std::shared_ptr<SSHChannel> channel, asio::any_io_executor executor);

  /// Queues `bytes` behind what is still being written.
  void send(ByteView bytes);

 private:
  static asio::awaitable<void> run(std::shared_ptr<ChannelWriter> self);

  std::shared_ptr<SSHChannel> channel_;
  asio::any_io_executor executor_;
  Bytes queued_;
  bool running_ = false;
};

}  // namespace trel
