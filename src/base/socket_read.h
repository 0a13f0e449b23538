// Reads from a stream socket that skip the reactor when bytes are already there.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/socket_base.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>

namespace trel {

/// An asynchronous read whose bytes have already arrived still completes
/// through the reactor's thread and back to the caller's executor: during a
/// flood, two thread hand-offs for every read. This reader reads at once, in
/// non-blocking mode, and waits through the reactor only until the socket is
/// readable when nothing has arrived. After `kInlineReads` reads in a row
/// without a wait it lets the executor run other work first. One reader per
/// socket, used for one read at a time; the socket stays non-blocking.
class InlineSocketReader {
 public:
  static constexpr int kInlineReads = 8;

  /// Like `async_read_some`: the bytes read, or 0 and `ec` set (eof at the end).
  template <typename Socket>
  asio::awaitable<std::size_t> readSome(Socket& socket, asio::mutable_buffer buffer, asio::error_code& ec) {
    ec.clear();
    if (!nonBlocking_) {
      socket.non_blocking(true, ec);
      if (ec) co_return 0;
      nonBlocking_ = true;
    }
    if (inlineReads_ >= kInlineReads) {
      inlineReads_ = 0;
      asio::any_io_executor executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
    while (true) {
      const std::size_t n = socket.read_some(buffer, ec);
      if (!ec) {
        ++inlineReads_;
        co_return n;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return 0;
      inlineReads_ = 0;
      // Bytes that arrive after the read above are not missed: queuing a wait
      // re-arms the descriptor in the reactor (EPOLL_CTL_MOD), and the kernel
      // reports one that is already readable at once.
      co_await socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return 0;
    }
  }

 private:
  int inlineReads_ = 0;
  bool nonBlocking_ = false;
};

}  // namespace trel
