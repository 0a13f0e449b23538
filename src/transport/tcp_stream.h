// A connected TCP socket as the byte stream of an SSH transport.
#pragma once

#include <asio/ip/tcp.hpp>

#include "base/socket_read.h"
#include "transport/byte_stream.h"

namespace trel {

// Takes ownership of the socket, which is closed at the latest when this object is destroyed.
class SSHTcpStream final : public SSHByteStream {
 public:
  explicit SSHTcpStream(asio::ip::tcp::socket socket)
      : executor_(socket.get_executor()), socket_(std::move(socket)) {}
  ~SSHTcpStream() override;

  asio::any_io_executor executor() const override { return executor_; }
  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> buffer, asio::error_code& ec) override;
  asio::awaitable<void> write(std::span<const asio::const_buffer> buffers, asio::error_code& ec) override;
  void shutdownReceive() override;
  void shutdownSend() override;
  void close() override;

 private:
  // Must stay declared above `socket_`: members are initialised in this order, so the executor is
  // read before the constructor moves its argument away.
  asio::any_io_executor executor_;
  asio::ip::tcp::socket socket_;
  InlineSocketReader reader_;
};

}  // namespace trel
