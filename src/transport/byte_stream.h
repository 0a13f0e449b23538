// The byte stream an SSH transport runs over: a TCP connection in production,
// an in-memory pipe in tests, a child process's pipes when SSH is tunnelled
// through another program. Reliable and ordered, both directions independent.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace trel {

/// One end of a bidirectional byte stream. One read and one write may be
/// pending at a time; everything runs on `executor()`, which must be
/// single-threaded. Failures come back in the error code, never as exceptions.
class SSHByteStream {
 public:
  virtual ~SSHByteStream() = default;

  /// The executor every operation of the stream completes on.
  virtual asio::any_io_executor executor() const = 0;

  /// Reads at least one byte into `buffer` and gives how many; on failure sets
  /// `ec` (asio::error::eof once the peer has ended its side) and gives 0.
  virtual asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> buffer, asio::error_code& ec) = 0;

  /// Writes all of `buffers`, in order; on failure sets `ec`.
  virtual asio::awaitable<void> write(std::span<const asio::const_buffer> buffers, asio::error_code& ec) = 0;

  /// Stops receiving: a pending read completes, later reads fail. Writing goes on.
  virtual void shutdownReceive() = 0;

  /// Ends the sending direction once what was written is out: the peer reads
  /// the end of the stream. Reading goes on.
  virtual void shutdownSend() = 0;

  /// Ends both directions: pending operations complete with an error and the
  /// peer reads the end of the stream. Harmless when repeated.
  virtual void close() = 0;
};

}  // namespace trel
