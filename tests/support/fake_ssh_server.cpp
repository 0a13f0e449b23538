/*
 * Plays the server side of an SSH connection from a script, doing key agreement, key derivation
 * and signing here while the library's classes frame, encrypt and authenticate packets. A session
 * runs as a coroutine over one byte stream: identification lines first, then a key exchange, then
 * whatever the handler sends and receives. Outgoing packets pass through codec_ and incoming bytes
 * through decoder_, and each takes new keys just after its own direction's NEWKEYS. Both server
 * classes hand their stream to spawnSession, which runs the handler and then completes finished_.
 */
#include "support/fake_ssh_server.h"

#include <openssl/evp.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <stdexcept>

#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "protocol/buffer.h"
#include "transport/tcp_stream.h"

namespace trel::testing {

namespace {

Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// RFC 4253 section 7.2, written out here on purpose rather than taken from the client.
Bytes derive(const BigInt& k, ByteView h, char letter, ByteView sessionId, std::size_t length) {
  SSHWriter km;
  km.writeMpint(k);
  SSHWriter first;
  first.writeRawBytes(km.toBytes())
      .writeRawBytes(h)
      .writeByte(static_cast<std::uint8_t>(letter))
      .writeRawBytes(sessionId);
  Bytes key = sha256(first.toBytes());
  // Each round hashes K, H and all the key bytes so far and adds 32 bytes. A length of 16 or 32
  // needs no round; 48 would need one, giving 64 bytes that are then cut to 48.
  while (key.size() < length) {
    SSHWriter more;
    more.writeRawBytes(km.toBytes()).writeRawBytes(h).writeRawBytes(key);
    append(key, sha256(more.toBytes()));
  }
  key.resize(length);
  return key;
}

/// Throws the stream's error, as the socket operations of Asio would.
void check(const asio::error_code& ec) {
  if (ec) throw asio::system_error(ec);
}

/// Runs `serve` on a session over `stream`, then completes `finished`.
void spawnSession(asio::any_io_executor executor, std::unique_ptr<SSHByteStream> stream,
                  FakeServerHandler serve, OneShot<void> finished) {
  asio::co_spawn(
      executor,
      [stream = std::move(stream), serve = std::move(serve), finished]() mutable -> asio::awaitable<void> {
        // The session lives in this coroutine's frame, so the handler's reference to it is good
        // only until the handler's own coroutine ends.
        FakeServerSession session(std::move(stream));
        try {
          co_await serve(session);
        } catch (const std::exception&) {
          // The client ended the conversation; tests look at the client side.
        }
        // Reached after a normal return and after a std::exception alike, so a waiting test is
        // released either way. The session and its stream are destroyed only after this call.
        finished.complete();
      },
      asio::detached);
}

// Each call fills in a new random cookie, so two calls never stand for the same message: the bytes
// that are sent must also be the bytes that are hashed.
KexInitMessage serverKexInit(const FakeServerScript& script) {
  KexInitMessage m;
  secureRandomFill(m.cookie);
  m.kexAlgorithms = script.kex;
  m.serverHostKeyAlgorithms = script.hostKey;
  m.encryptionClientToServer = m.encryptionServerToClient = script.ciphers;
  m.macClientToServer = m.macServerToClient = script.macs;
  m.compressionClientToServer = m.compressionServerToClient = {"none"};
  return m;
}

}  // namespace

// Takes one line out of lineBuffer_, reading from the stream until there is an LF. Bytes after the
// LF stay in the buffer, since they may already belong to the client's first packet.
asio::awaitable<std::string> FakeServerSession::readLine() {
  while (true) {
    auto lf = std::find(lineBuffer_.begin(), lineBuffer_.end(), '\n');
    if (lf != lineBuffer_.end()) {
      std::string line(lineBuffer_.begin(), lf);
      lineBuffer_.erase(lineBuffer_.begin(), lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    std::uint8_t buf[4096];
    asio::error_code ec;
    std::size_t n = co_await stream_->readSome(buf, ec);
    check(ec);
    lineBuffer_.insert(lineBuffer_.end(), buf, buf + n);
  }
}

asio::awaitable<bool> FakeServerSession::handshake(const FakeServerScript& script) {
  // Kept because later re-keys read the same algorithm lists and signing options from it.
  script_ = script;
  asio::steady_timer pause(stream_->executor());
  std::string all;
  for (const auto& chunk : script.preamble) {
    co_await sendRaw(asBytes(chunk));
    pause.expires_after(std::chrono::milliseconds(15));
    co_await pause.async_wait(asio::use_awaitable);
    // Joined so that an identification line split over chunks is still found whole: "SSH-2." and
    // "0-X\r\n" give "SSH-2.0-X".
    all += chunk;
  }
  // V_S: the line that starts with "SSH-", without its line end.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("SSH-")) {
      serverIdentification_ = line;
      break;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (script.closeAfterPreamble) {
    close();
    co_return false;
  }
  clientIdentification_ = co_await readLine();
  // What readLine read beyond the client's line is the start of its packets; the decoder must get
  // these bytes before any that are read later.
  decoder_.addData(lineBuffer_);
  lineBuffer_.clear();
  co_await keyExchange(nullptr);
  co_return true;
}

asio::awaitable<std::vector<Bytes>> FakeServerSession::rekey(bool changeHostKey) {
  // The new key only has an effect when the script names no hostKeyPair, because keyExchange
  // prefers that one.
  if (changeHostKey) hostKey_ = Ed25519KeyPair::generate();
  std::vector<Bytes> interleaved;
  co_await keyExchange(&interleaved);
  co_return interleaved;
}

// Returns the first payload whose leading byte, the message number, is `id`. Others are kept in
// order of arrival, in skipped_ when `interleaved` is null, and a lost connection throws.
asio::awaitable<Bytes> FakeServerSession::receiveUntil(std::uint8_t id, std::vector<Bytes>* interleaved) {
  while (true) {
    auto payload = co_await receive();
    if (!payload) throw std::runtime_error("client left during the key exchange");
    if (!payload->empty() && (*payload)[0] == id) co_return *payload;
    (interleaved ? *interleaved : skipped_).push_back(*payload);
  }
}

// Runs one whole exchange, for the handshake and for re-keys alike; both identification lines must
// be known by then, as they are hashed. In a re-key, the messages up to and including NEWKEYS
// still travel under the old keys.
asio::awaitable<void> FakeServerSession::keyExchange(std::vector<Bytes>* interleaved) {
  const FakeServerScript& script = script_;
  Bytes serverKexInitPayload = serverKexInit(script).toBytes();
  co_await send(serverKexInitPayload);
  Bytes clientKexInitPayload = co_await receiveUntil(KexInitMessage::kId, interleaved);
  Bytes ecdhInit = co_await receiveUntil(30, interleaved);
  SSHReader reader(ecdhInit);
  reader.readByte();
  Bytes qc = reader.readString();
  // The fixed-size span given to scalarMult below needs exactly 32 bytes.
  if (qc.size() != 32) throw std::runtime_error("bad client public value");

  std::array<std::uint8_t, 32> secret;
  secureRandomFill(secret);
  auto qs = X25519::generatePublicKey(secret);
  auto shared = X25519::scalarMult(secret, std::span<const std::uint8_t, 32>(qc.data(), 32));
  BigInt k = BigInt::fromUnsignedBytes(shared);

  const SSHKeyPair& signer = script.hostKeyPair ? *script.hostKeyPair : hostKey_;
  Bytes hostKeyBlob = signer.publicKey()->blob();
  SSHWriter h;
  // Client and server must hash the same fields in the same order, or the signature will not
  // verify. The KEXINIT payloads go in exactly as they were sent and received, message number
  // included.
  h.writeUtf8String(clientIdentification_)
      .writeUtf8String(serverIdentification_)
      .writeString(clientKexInitPayload)
      .writeString(serverKexInitPayload)
      .writeString(hostKeyBlob)
      .writeString(qc)
      .writeString(qs)
      .writeMpint(k);
  Bytes exchangeHash = sha256(h.toBytes());
  // The first exchange hash stays the session id for the whole connection; a re-key derives its
  // keys from a new hash but with this old id.
  if (sessionId_.empty()) sessionId_ = exchangeHash;

  Bytes signature = signer.sign(exchangeHash);
  // The last byte lies in the raw signature at the end of the blob, so the blob still parses and
  // only the verification fails.
  if (script.corruptSignature) signature.back() ^= 0x01;
  // Replaces the name at the front of the blob and keeps the raw signature, including a bit
  // flipped just above.
  if (script.signatureAlgorithm) {
    SSHReader sr(signature);
    sr.readUtf8String();
    Bytes raw = sr.readString();
    SSHWriter renamed;
    renamed.writeUtf8String(*script.signatureAlgorithm).writeString(raw);
    signature = std::move(renamed).toBytes();
  }
  KexReplyMessage reply;
  reply.hostKey = hostKeyBlob;
  reply.serverPublic.assign(qs.begin(), qs.end());
  reply.signature = signature;
  co_await send(reply.toBytes());

  // The client takes the first of its own ciphers that we offer: aes256-ctr
  // before aes128-ctr; the MAC is always hmac-sha2-256.
  const bool has256 =
      std::find(script.ciphers.begin(), script.ciphers.end(), "aes256-ctr") != script.ciphers.end();
  const std::string cipher = has256 ? "aes256-ctr" : "aes128-ctr";
  const std::size_t keyLength = SSHCipher::getKeyLength(cipher);
  // A, C and E (IV, cipher key, MAC key) serve the client's direction and go to the decoder; B, D
  // and F serve the server's and go to the codec. An IV is one 16-byte AES block.
  Bytes ivC2S = derive(k, exchangeHash, 'A', sessionId_, 16);
  Bytes ivS2C = derive(k, exchangeHash, 'B', sessionId_, 16);
  Bytes keyC2S = derive(k, exchangeHash, 'C', sessionId_, keyLength);
  Bytes keyS2C = derive(k, exchangeHash, 'D', sessionId_, keyLength);
  Bytes macC2S = derive(k, exchangeHash, 'E', sessionId_, 32);
  Bytes macS2C = derive(k, exchangeHash, 'F', sessionId_, 32);

  // Encoded before the codec changes over, because NEWKEYS is the last packet under the old keys.
  // Everything encoded after setCipher and setMac is under the new ones.
  Bytes newKeys = codec_.encodePacket(NewKeysMessage().toBytes());
  codec_.setCipher(SSHCipher::create(cipher, true, ivS2C, keyS2C));
  codec_.setMac(SSHMac::fromAlgorithm("hmac-sha2-256", macS2C));
  if (script.newKeysWithNextPacket) {
    IgnoreMessage ignore;
    ignore.data = {1, 2, 3};
    // Joined to NEWKEYS in one buffer, so the client has to change keys in the middle of the data
    // it has read.
    append(newKeys, codec_.encodePacket(ignore.toBytes()));
  }
  co_await sendRaw(newKeys);

  // The client uses its old keys up to and including its own NEWKEYS, so changing the decoder any
  // earlier would garble that packet.
  co_await receiveUntil(NewKeysMessage::kId, interleaved);
  decoder_.setCipher(SSHCipher::create(cipher, false, ivC2S, keyC2S));
  decoder_.setMac(SSHMac::fromAlgorithm("hmac-sha2-256", macC2S));
}

asio::awaitable<void> FakeServerSession::send(ByteView payload) {
  // Encoding moves the cipher state and the sequence number on, so packets must be written in the
  // order in which they were encoded.
  co_await sendRaw(codec_.encodePacket(payload));
}

asio::awaitable<void> FakeServerSession::sendRaw(ByteView bytes) {
  // Refers to the caller's bytes without copying them. A temporary such as toBytes() lives long
  // enough because the callers await the send in the same expression.
  asio::const_buffer buffer(bytes.data(), bytes.size());
  asio::error_code ec;
  co_await stream_->write(std::span(&buffer, 1), ec);
  check(ec);
}

// Empties the decoder before touching the stream, since one read may bring several packets. Any
// read error, not only an orderly end, counts as the client having left.
asio::awaitable<std::optional<Bytes>> FakeServerSession::receive() {
  while (true) {
    if (auto payload = decoder_.nextPayload()) co_return payload;
    std::uint8_t buf[16384];
    asio::error_code ec;
    std::size_t n = co_await stream_->readSome(buf, ec);
    if (ec) co_return std::nullopt;
    decoder_.addData(ByteView(buf, n));
  }
}

asio::awaitable<SSHMessagePtr> FakeServerSession::receiveMessage() {
  auto payload = co_await receive();
  if (!payload) throw std::runtime_error("the client closed the connection");
  co_return parseSSHMessage(*payload);
}

// Answers by position without looking at the two messages, so the client's next two must be the
// service request and an authentication request.
asio::awaitable<void> FakeServerSession::acceptLogin() {
  co_await receiveMessage();  // service request
  co_await send(ServiceAcceptMessage("ssh-userauth").toBytes());
  co_await receiveMessage();  // authentication request
  co_await send(UserauthSuccessMessage().toBytes());
}

asio::awaitable<std::uint32_t> FakeServerSession::confirmChannel(std::uint32_t serverChannel,
                                                                 std::uint32_t window,
                                                                 std::uint32_t maxPacket) {
  SSHMessagePtr message = co_await receiveMessage();
  while (!message->as<ChannelOpenMessage>()) message = co_await receiveMessage();
  ChannelOpenConfirmationMessage confirm;
  // Each side addresses a channel by the other's number: for client channel 0 and serverChannel 7,
  // the message carries recipient 0 and sender 7, and 0 is returned.
  confirm.recipientChannel = message->as<ChannelOpenMessage>()->senderChannel;
  confirm.senderChannel = serverChannel;
  confirm.initialWindowSize = window;
  confirm.maximumPacketSize = maxPacket;
  co_await send(confirm.toBytes());
  co_return confirm.recipientChannel;
}

asio::awaitable<void> FakeServerSession::sendKexInit() {
  // The payload is not kept, so a later rekey() sends a KEXINIT of its own and does not continue
  // from this one.
  co_await send(serverKexInit(script_).toBytes());
}

// Writes whole packets in chunks of at least 64 KiB, so the total overshoots: with small packets,
// 100000 bytes take two writes and come to a little over 131072.
asio::awaitable<void> FakeServerSession::flood(ByteView payload, std::size_t bytes) {
  constexpr std::size_t kWriteSize = 64 * 1024;
  for (std::size_t written = 0; written < bytes;) {
    Bytes chunk;
    while (chunk.size() < kWriteSize) append(chunk, codec_.encodePacket(payload));
    co_await sendRaw(chunk);
    written += chunk.size();
  }
}

asio::awaitable<void> FakeServerSession::identify(std::string line) {
  co_await sendRaw(asBytes(line));
  // Cut at the first CR or LF, as the exchange hash takes the line without its end.
  serverIdentification_ = line.substr(0, line.find_first_of("\r\n"));
  clientIdentification_ = co_await readLine();
  decoder_.addData(lineBuffer_);
  lineBuffer_.clear();
}

asio::awaitable<std::vector<Bytes>> FakeServerSession::receiveUntilClosed() {
  // Ending the sending side first lets the client see the end of the stream and close, which in
  // turn ends the loop below.
  stream_->shutdownSend();
  std::vector<Bytes> payloads;
  while (auto payload = co_await receive()) payloads.push_back(std::move(*payload));
  co_return payloads;
}

void FakeServerSession::close() {
  stream_->close();
}

// Drains before closing: on TCP, a close with unread data can cause a reset, and the client could
// lose bytes it has not read yet. The first read error ends the loop.
asio::awaitable<void> FakeServerSession::closeAfterClient() {
  stream_->shutdownSend();
  asio::error_code ec;
  std::uint8_t buf[4096];
  while (!ec) co_await stream_->readSome(buf, ec);
  close();
}

FakeServer::FakeServer(asio::any_io_executor executor, Handler serve)
    : acceptor_(executor, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), finished_(executor) {
  // Port 0 lets the system choose. The acceptor already listens here, so a client may connect
  // before the coroutine below has run.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      executor,
      [this, executor, serve = std::move(serve)]() mutable -> asio::awaitable<void> {
        // Reaches acceptor_ and finished_ through `this`, so the server object must stay in place
        // until the session has been spawned.
        asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
        spawnSession(executor, std::make_unique<SSHTcpStream>(std::move(socket)), std::move(serve),
                     finished_);
      },
      asio::detached);
}

FakePipeServer::FakePipeServer(asio::any_io_executor executor, FakeServerHandler serve, std::size_t capacity)
    : finished_(executor) {
  // There is nothing to accept: the session starts on its end at once, and the client's end waits
  // in clientStream_ until it is taken.
  auto [client, server] = makeMemoryPipe(executor, capacity);
  clientStream_ = std::move(client);
  spawnSession(executor, std::move(server), std::move(serve), finished_);
}

}  // namespace trel::testing
