/*
 * Carries the byte stream over an asio socket, with read and write errors handed back in `ec` and
 * shutdown errors dropped.
 */
#include "transport/tcp_stream.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace trel {

SSHTcpStream::~SSHTcpStream() {
  close();
}

asio::awaitable<std::size_t> SSHTcpStream::readSome(std::span<std::uint8_t> buffer, asio::error_code& ec) {
  asio::awaitable<std::size_t> read =
      reader_.readSome(socket_, asio::buffer(buffer.data(), buffer.size()), ec);
  co_return co_await std::move(read);
}

asio::awaitable<void> SSHTcpStream::write(std::span<const asio::const_buffer> buffers, asio::error_code& ec) {
  ec.clear();
  // Completes only when every buffer is written or an error occurs, so the memory behind `buffers`
  // must stay valid until then.
  co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
}

void SSHTcpStream::shutdownReceive() {
  // On Linux this also completes a pending read (with the end of the stream).
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
}

void SSHTcpStream::shutdownSend() {
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void SSHTcpStream::close() {
  asio::error_code ignored;
  // Makes a second call harmless, such as the destructor's after an explicit close.
  if (!socket_.is_open()) return;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace trel
