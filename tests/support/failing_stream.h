// A byte stream that breaks after a given number of reads or writes, for
// tests that cut a connection at every point of a conversation.
#pragma once

#include <memory>
#include <optional>

#include "transport/byte_stream.h"

namespace trel::testing {

/// What a FailingStream did; shared so that a test can read it after the
/// stream is gone.
struct FailingStreamLog {
  int reads = 0;   // reads that went through
  int writes = 0;  // writes that went through
  bool failed = false;
};

/// Passes operations through to `inner` until `reads` reads (or `writes`
/// writes) have gone through; from then on each read (or write) fails with
/// connection_reset, as on a socket whose peer vanished. Reads give at most
/// `maxRead` bytes, so that a failure can fall inside a packet.
class FailingStream final : public SSHByteStream {
 public:
  struct Limits {
    std::optional<int> reads;
    std::optional<int> writes;
    std::size_t maxRead = 64 * 1024;
  };

  FailingStream(std::unique_ptr<SSHByteStream> inner, Limits limits, std::shared_ptr<FailingStreamLog> log)
      : inner_(std::move(inner)), limits_(limits), log_(std::move(log)) {}

  asio::any_io_executor executor() const override { return inner_->executor(); }

  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> buffer, asio::error_code& ec) override {
    if (limits_.reads && log_->reads >= *limits_.reads) {
      log_->failed = true;
      ec = asio::error::connection_reset;
      co_return 0;
    }
    std::size_t n = co_await inner_->readSome(buffer.first(std::min(buffer.size(), limits_.maxRead)), ec);
    if (!ec) ++log_->reads;
    co_return n;
  }

  asio::awaitable<void> write(std::span<const asio::const_buffer> buffers, asio::error_code& ec) override {
    if (limits_.writes && log_->writes >= *limits_.writes) {
      log_->failed = true;
      ec = asio::error::connection_reset;
      co_return;
    }
    co_await inner_->write(buffers, ec);
    if (!ec) ++log_->writes;
  }

  void shutdownReceive() override { inner_->shutdownReceive(); }
  void shutdownSend() override { inner_->shutdownSend(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<SSHByteStream> inner_;
  Limits limits_;
  std::shared_ptr<FailingStreamLog> log_;
};

}  // namespace trel::testing
