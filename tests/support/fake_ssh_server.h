// A small SSH server for transport tests, built from the library's own pieces,
// for what a real sshd cannot be made to do: split or odd identification
// lines, bad host key signatures, NEWKEYS and the next packet in one write,
// unknown message types, server-initiated re-keys, malformed packets.
// It speaks curve25519-sha256 with an Ed25519 host key and computes the
// exchange hash and keys on its own, independently of the client code.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "keys/keys.h"
#include "protocol/messages.h"
#include "protocol/packet.h"
#include "transport/byte_stream.h"
#include "transport/memory_stream.h"

namespace trel::testing {

/// What the fake server does during the handshake.
struct FakeServerScript {
  /// Raw chunks written before the KEXINIT, each in its own write with a short
  /// pause between them (banner lines and the identification line).
  std::vector<std::string> preamble = {"SSH-2.0-FakeServer_1.0\r\n"};
  /// Stop after the preamble and close the connection.
  bool closeAfterPreamble = false;
  /// Server algorithm lists (defaults: what the fake server implements).
  std::vector<std::string> kex = {"curve25519-sha256"};
  std::vector<std::string> hostKey = {"ssh-ed25519"};
  std::vector<std::string> ciphers = {"aes128-ctr", "aes256-ctr"};
  std::vector<std::string> macs = {"hmac-sha2-256"};
  /// Flip a bit of the host key signature.
  bool corruptSignature = false;
  /// Name the signature with this algorithm instead of "ssh-ed25519".
  std::optional<std::string> signatureAlgorithm;
  /// Write NEWKEYS and an encrypted IGNORE in the same write.
  bool newKeysWithNextPacket = false;
  /// Sign with this key instead of the server's own Ed25519 key.
  std::shared_ptr<const SSHKeyPair> hostKeyPair;
};

/// The server side of one connection after (or during) the handshake.
class FakeServerSession {
 public:
  explicit FakeServerSession(std::unique_ptr<SSHByteStream> stream) : stream_(std::move(stream)) {}

  /// Runs the handshake as scripted. Returns false when the script ends it early.
  asio::awaitable<bool> handshake(const FakeServerScript& script);
  /// Sends one payload as a packet.
  asio::awaitable<void> send(ByteView payload);
  /// Writes raw bytes as they are.
  asio::awaitable<void> sendRaw(ByteView bytes);
  /// The next received payload; nothing when the client closed the connection.
  asio::awaitable<std::optional<Bytes>> receive();
  /// The next received message, parsed; throws when the client closed the connection.
  asio::awaitable<SSHMessagePtr> receiveMessage();
  /// Accepts the service request and the first authentication request that follows.
  asio::awaitable<void> acceptLogin();
  /// Confirms the next channel open (messages before it are skipped) as
  /// `serverChannel` with the given window and maximum packet size; returns
  /// the client's channel id.
  asio::awaitable<std::uint32_t> confirmChannel(std::uint32_t serverChannel, std::uint32_t window = 0x200000,
                                                std::uint32_t maxPacket = 32768);
  /// Starts a re-key from the server side and completes it; returns the
  /// client payloads that arrived during it which are not part of it.
  asio::awaitable<std::vector<Bytes>> rekey(bool changeHostKey = false);
  /// Starts a re-key from the server side by sending KEXINIT, and goes no further.
  asio::awaitable<void> sendKexInit();
  /// Sends copies of one payload as packets, gathered into large writes, until
  /// at least `bytes` bytes are written; never reads.
  asio::awaitable<void> flood(ByteView payload, std::size_t bytes);
  /// Sends `line` (with its line end) as the server identification and reads
  /// the client's, without a key exchange.
  asio::awaitable<void> identify(std::string line = "SSH-2.0-FakeServer_1.0\r\n");
  /// Ends the server's sending side and gives the payloads the client sends
  /// until it closes the connection.
  asio::awaitable<std::vector<Bytes>> receiveUntilClosed();
  /// Closes the connection.
  void close();
  /// Ends the server's side of the connection (the client reads its end) and
  /// waits until the client has closed its own; what it sends is dropped.
  asio::awaitable<void> closeAfterClient();

  /// The client's identification line as received (without CR LF).
  const std::string& clientIdentification() const { return clientIdentification_; }
  /// The host key the server signs with.
  const Ed25519KeyPair& hostKey() const { return hostKey_; }
  /// Client payloads the handshake read past while waiting for another message.
  const std::vector<Bytes>& skipped() const { return skipped_; }
  /// The executor of the connection.
  asio::any_io_executor executor() { return stream_->executor(); }
  /// Sequence number of the next packet the server sends.
  std::uint32_t sendSequence() const { return codec_.sequenceNumber(); }

 private:
  asio::awaitable<void> keyExchange(std::vector<Bytes>* interleaved);
  asio::awaitable<Bytes> receiveUntil(std::uint8_t id, std::vector<Bytes>* interleaved);
  asio::awaitable<std::string> readLine();

  std::unique_ptr<SSHByteStream> stream_;
  SSHPacketCodec codec_;
  SSHPacketDecoder decoder_;
  Bytes lineBuffer_;
  std::string clientIdentification_;
  std::string serverIdentification_;
  Ed25519KeyPair hostKey_ = Ed25519KeyPair::generate();
  Bytes sessionId_;
  FakeServerScript script_;
  std::vector<Bytes> skipped_;
};

/// Serves one session with a handler.
using FakeServerHandler = std::function<asio::awaitable<void>(FakeServerSession&)>;

/// Listens on 127.0.0.1 (a free port) and serves one connection with `serve`.
class FakeServer {
 public:
  using Handler = FakeServerHandler;
  FakeServer(asio::any_io_executor executor, Handler serve);
  int port() const { return port_; }
  /// Completes when the handler has returned (or thrown).
  const OneShot<void>& finished() const { return finished_; }

 private:
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  OneShot<void> finished_;
};

/// Serves one in-memory connection with `serve`: the client takes the other
/// end of the pipe with `takeClientStream`.
class FakePipeServer {
 public:
  FakePipeServer(asio::any_io_executor executor, FakeServerHandler serve,
                 std::size_t capacity = kMemoryPipeCapacity);
  /// The client's end of the pipe (once).
  std::unique_ptr<SSHByteStream> takeClientStream() { return std::move(clientStream_); }
  /// Completes when the handler has returned (or thrown).
  const OneShot<void>& finished() const { return finished_; }

 private:
  std::unique_ptr<SSHByteStream> clientStream_;
  OneShot<void> finished_;
};

}  // namespace trel::testing
