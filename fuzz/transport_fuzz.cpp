// Fuzzes the client side of the SSH transport with what a server sends. The
// transport runs over an in-memory pipe; the input after its first byte is
// what the server writes. The first byte's low 7 bits are the size of the
// chunks the bytes arrive in: the pipe holds that many bytes, so each read of
// the transport sees at most one chunk (0 means all at once). What the
// transport writes is read and discarded. Once all is written the server ends
// its sending side, or, when the first byte's top bit is set, closes its end
// altogether, so that the transport's writes fail.
//
// The client's cookie and ephemeral key are random, so no input completes the
// key exchange; the identification, KEXINIT parsing and negotiation, the reply
// with its host key and signature blobs and the messages a server may send at
// any time are what runs. Faults: anything that escapes, a sanitizer report, a
// transport that is not closed with `ready` settled once all work has run out,
// unsent output beyond its bound, and one that never runs out of work (a hang).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/memory_stream.h"
#include "transport/transport.h"

namespace {

/// Writes `bytes` to the server's end, then ends its sending side or, when
/// `abrupt`, closes it.
asio::awaitable<void> feed(trel::SSHByteStream& server, std::span<const std::uint8_t> bytes, bool abrupt) {
  asio::const_buffer buffer(bytes.data(), bytes.size());
  asio::error_code ec;
  if (!bytes.empty()) co_await server.write(std::span(&buffer, 1), ec);
  if (abrupt) {
    server.close();
  } else {
    server.shutdownSend();
  }
}

/// Reads what the transport sends until its end of the stream.
asio::awaitable<void> drain(trel::SSHByteStream& server) {
  std::uint8_t buffer[4096];
  asio::error_code ec;
  while (!ec) co_await server.readSome(buffer, ec);
}

/// Waits for the handshake's outcome, which can only be a failure here.
asio::awaitable<void> awaitReady(std::shared_ptr<trel::SSHTransport> transport) {
  try {
    co_await transport->ready();
  } catch (const std::exception&) {
    // The handshake failed: expected.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = data[0] & 0x7f;
  const bool abrupt = (data[0] & 0x80) != 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  asio::io_context context;
  auto [client, server] =
      trel::makeMemoryPipe(context.get_executor(), chunk == 0 ? trel::kMemoryPipeCapacity : chunk);
  auto transport = trel::SSHTransport::create(std::move(client));
  transport->start();
  asio::co_spawn(context, awaitReady(transport), asio::detached);
  asio::co_spawn(context, feed(*server, bytes, abrupt), asio::detached);
  asio::co_spawn(context, drain(*server), asio::detached);
  context.run();

  if (transport->state() != trel::SSHTransportState::closed || !transport->readyState().isCompleted()) {
    std::abort();
  }
  // What was left unsent stays within the output limit plus the answers to one read.
  if (transport->unsentBytes() >
      trel::SSHTransport::kReadPauseHighWater + 2 * trel::SSHTransport::kReadBufferSize) {
    std::abort();
  }
  return 0;
}
