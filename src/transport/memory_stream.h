// Two connected in-memory byte streams: what one end writes, the other reads.
// Each direction buffers a bounded number of bytes, so a writer waits for its
// reader the way it would on a socket. For tests and fuzzing of the transport
// without sockets.
#pragma once

#include <memory>
#include <utility>

#include "transport/byte_stream.h"

namespace trel {

/// The default number of bytes each direction holds before writers wait.
inline constexpr std::size_t kMemoryPipeCapacity = 256 * 1024;

/// Both ends of a new pipe, running on `executor` (single-threaded).
std::pair<std::unique_ptr<SSHByteStream>, std::unique_ptr<SSHByteStream>> makeMemoryPipe(
    asio::any_io_executor executor, std::size_t capacity = kMemoryPipeCapacity);

}  // namespace trel
