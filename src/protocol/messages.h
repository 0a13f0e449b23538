// The SSH-2 messages the client sends and receives (RFC 4250 numbers):
// transport (RFC 4253), user authentication (RFC 4252), connection (RFC 4254)
// and the curve25519 exchange of RFC 8731, which shares 30 and 31 with
// Diffie-Hellman. Each message is an immutable value; `toBytes` gives the
// payload (the number, then the fields in wire order) and `parseSSHMessage`
// turns a received payload into the matching object.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/bigint.h"
#include "protocol/buffer.h"

namespace trel {

/// Base of every message.
class SSHMessage {
 public:
  virtual ~SSHMessage() = default;
  /// The message number.
  virtual std::uint8_t id() const = 0;
  /// The payload: the number, then the fields in wire order.
  virtual Bytes toBytes() const = 0;

  /// This message as a `T`, or null when it is another kind.
  template <typename T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
};

/// A parsed message, shared (the field-less ones are shared constants).
using SSHMessagePtr = std::shared_ptr<const SSHMessage>;

/// Parses a decrypted packet payload. Throws SSHBufferException for an empty
/// payload ("Cannot parse empty SSH message"), an unknown number ("Unknown
/// message ID: N") or a payload shorter than its fields; FormatException for
/// text that is not UTF-8. Trailing bytes after the last field are ignored.
SSHMessagePtr parseSSHMessage(ByteView payload);

/// Whether `parseSSHMessage` knows the message number `id`.
bool isKnownMessageId(std::uint8_t id);

/// SSH_MSG_DISCONNECT (1).
struct DisconnectMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 1;
  std::uint32_t reasonCode = 0;
  std::string description;
  std::string language;

  DisconnectMessage() = default;
  DisconnectMessage(std::uint32_t reasonCode, std::string description, std::string language = "")
      : reasonCode(reasonCode), description(std::move(description)), language(std::move(language)) {}
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  /// The language is read only when at least 4 bytes remain after the description.
  static DisconnectMessage parse(SSHReader& reader);
};

/// SSH_MSG_IGNORE (2).
struct IgnoreMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 2;
  Bytes data;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static IgnoreMessage parse(SSHReader& reader);
};

/// SSH_MSG_UNIMPLEMENTED (3).
struct UnimplementedMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 3;
  std::uint32_t sequenceNumber = 0;
  UnimplementedMessage() = default;
  explicit UnimplementedMessage(std::uint32_t sequenceNumber) : sequenceNumber(sequenceNumber) {}
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static UnimplementedMessage parse(SSHReader& reader);
};

/// SSH_MSG_DEBUG (4).
struct DebugMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 4;
  bool alwaysDisplay = false;
  std::string message;
  std::string language;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  /// The language is read only when more than 3 bytes remain.
  static DebugMessage parse(SSHReader& reader);
};

/// SSH_MSG_SERVICE_REQUEST (5).
struct ServiceRequestMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 5;
  std::string serviceName;
  ServiceRequestMessage() = default;
  explicit ServiceRequestMessage(std::string serviceName) : serviceName(std::move(serviceName)) {}
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static ServiceRequestMessage parse(SSHReader& reader);
};

/// SSH_MSG_SERVICE_ACCEPT (6).
struct ServiceAcceptMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 6;
  std::string serviceName;
  ServiceAcceptMessage() = default;
  explicit ServiceAcceptMessage(std::string serviceName) : serviceName(std::move(serviceName)) {}
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static ServiceAcceptMessage parse(SSHReader& reader);
};

/// SSH_MSG_KEXINIT (20). A parsed KEXINIT keeps the payload it came from, so
/// that the exchange hash covers exactly what the peer sent.
struct KexInitMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 20;
  std::array<std::uint8_t, 16> cookie{};
  std::vector<std::string> kexAlgorithms;
  std::vector<std::string> serverHostKeyAlgorithms;
  std::vector<std::string> encryptionClientToServer;
  std::vector<std::string> encryptionServerToClient;
  std::vector<std::string> macClientToServer;
  std::vector<std::string> macServerToClient;
  std::vector<std::string> compressionClientToServer;
  std::vector<std::string> compressionServerToClient;
  std::vector<std::string> languagesClientToServer;
  std::vector<std::string> languagesServerToClient;
  bool firstKexPacketFollows = false;
  std::uint32_t reserved = 0;

  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  /// The payload this message was parsed from; empty for one built locally.
  const Bytes& rawPayload() const { return rawPayload_; }
  /// The payload as received when parsed, otherwise `toBytes()`.
  Bytes payloadForHash() const { return rawPayload_.empty() ? toBytes() : rawPayload_; }

  /// Parses the fields; `payload` is the whole payload, kept as the raw bytes.
  static KexInitMessage parse(SSHReader& reader, ByteView payload);
  /// The client's proposal: a random cookie and the client's algorithm lists.
  static KexInitMessage createClient();

 private:
  Bytes rawPayload_;
};

/// The client's algorithm preferences, most preferred first.
namespace client_algorithms {
extern const std::vector<std::string> kKex;
extern const std::vector<std::string> kHostKey;
extern const std::vector<std::string> kEncryption;
extern const std::vector<std::string> kMac;
extern const std::vector<std::string> kCompression;
}  // namespace client_algorithms

/// SSH_MSG_NEWKEYS (21).
struct NewKeysMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 21;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override { return {kId}; }
};

/// SSH_MSG_KEXDH_INIT (30) of the Diffie-Hellman exchanges.
struct KexDhInitMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 30;
  BigInt e;
  KexDhInitMessage() = default;
  explicit KexDhInitMessage(BigInt e) : e(std::move(e)) {}
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static KexDhInitMessage parse(SSHReader& reader);
};

/// SSH_MSG_KEX_ECDH_INIT (30) of curve25519: the client's public value.
struct KexEcdhInitMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 30;
  Bytes clientPublicKey;
  KexEcdhInitMessage() = default;
  explicit KexEcdhInitMessage(Bytes clientPublicKey) : clientPublicKey(std::move(clientPublicKey)) {}
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
};

/// SSH_MSG_KEXDH_REPLY / SSH_MSG_KEX_ECDH_REPLY (31).
struct KexReplyMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 31;
  /// The host key blob K_S.
  Bytes hostKey;
  /// The bytes of f (Diffie-Hellman) or Q_S (curve25519).
  Bytes serverPublic;
  /// The signature blob over the exchange hash.
  Bytes signature;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  /// serverPublic read as a two's-complement integer (empty is 0).
  BigInt f() const { return BigInt::fromTwosComplement(serverPublic); }
  static KexReplyMessage parse(SSHReader& reader);
};

/// SSH_MSG_USERAUTH_REQUEST (50) for the "password", "publickey" and "none" methods.
struct UserauthRequestMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 50;
  std::string user;
  std::string service;
  std::string method;
  /// "password": the password (changePassword is always false).
  std::string password;
  /// "publickey": whether a signature follows.
  bool hasSignature = false;
  std::string algorithm;
  Bytes publicKey;
  std::optional<Bytes> signature;

  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static UserauthRequestMessage parse(SSHReader& reader);

  /// A "password" request.
  static UserauthRequestMessage passwordRequest(std::string user, std::string service, std::string password);
  /// A "publickey" request; a query when `signature` is absent.
  static UserauthRequestMessage publicKeyRequest(std::string user, std::string service, std::string algorithm,
                                                 Bytes publicKey, std::optional<Bytes> signature);
  /// A "none" request.
  static UserauthRequestMessage noneRequest(std::string user, std::string service);
};

/// SSH_MSG_USERAUTH_FAILURE (51).
struct UserauthFailureMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 51;
  std::vector<std::string> methods;
  bool partialSuccess = false;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static UserauthFailureMessage parse(SSHReader& reader);
};

/// SSH_MSG_USERAUTH_SUCCESS (52).
struct UserauthSuccessMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 52;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override { return {kId}; }
};

/// SSH_MSG_USERAUTH_BANNER (53).
struct UserauthBannerMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 53;
  std::string message;
  std::string language;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static UserauthBannerMessage parse(SSHReader& reader);
};

/// SSH_MSG_USERAUTH_PK_OK (60). Number 60 always parses as this message.
struct UserauthPkOkMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 60;
  std::string algorithm;
  Bytes publicKey;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static UserauthPkOkMessage parse(SSHReader& reader);
};

/// SSH_MSG_GLOBAL_REQUEST (80).
struct GlobalRequestMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 80;
  std::string requestName;
  bool wantReply = false;
  std::optional<Bytes> requestData;
  GlobalRequestMessage() = default;
  GlobalRequestMessage(std::string requestName, bool wantReply,
                       std::optional<Bytes> requestData = std::nullopt)
      : requestName(std::move(requestName)), wantReply(wantReply), requestData(std::move(requestData)) {}
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static GlobalRequestMessage parse(SSHReader& reader);
};

/// SSH_MSG_REQUEST_SUCCESS (81).
struct RequestSuccessMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 81;
  Bytes responseData;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static RequestSuccessMessage parse(SSHReader& reader);
};

/// SSH_MSG_REQUEST_FAILURE (82).
struct RequestFailureMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 82;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override { return {kId}; }
};

/// SSH_MSG_CHANNEL_OPEN (90).
struct ChannelOpenMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 90;
  std::string channelType;
  std::uint32_t senderChannel = 0;
  std::uint32_t initialWindowSize = 0;
  std::uint32_t maximumPacketSize = 0;
  std::optional<Bytes> extraData;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static ChannelOpenMessage parse(SSHReader& reader);
  /// A "session" channel with a 2 MiB window and 32 KiB packets.
  static ChannelOpenMessage session(std::uint32_t senderChannel);
};

/// SSH_MSG_CHANNEL_OPEN_CONFIRMATION (91).
struct ChannelOpenConfirmationMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 91;
  std::uint32_t recipientChannel = 0;
  std::uint32_t senderChannel = 0;
  std::uint32_t initialWindowSize = 0;
  std::uint32_t maximumPacketSize = 0;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static ChannelOpenConfirmationMessage parse(SSHReader& reader);
};

/// SSH_MSG_CHANNEL_OPEN_FAILURE (92).
struct ChannelOpenFailureMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 92;
  std::uint32_t recipientChannel = 0;
  std::uint32_t reasonCode = 0;
  std::string description;
  std::string language;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  /// The language is read only when more than 3 bytes remain.
  static ChannelOpenFailureMessage parse(SSHReader& reader);
};

/// SSH_MSG_CHANNEL_WINDOW_ADJUST (93).
struct ChannelWindowAdjustMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 93;
  std::uint32_t recipientChannel = 0;
  std::uint32_t bytesToAdd = 0;
  ChannelWindowAdjustMessage() = default;
  ChannelWindowAdjustMessage(std::uint32_t recipientChannel, std::uint32_t bytesToAdd)
      : recipientChannel(recipientChannel), bytesToAdd(bytesToAdd) {}
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static ChannelWindowAdjustMessage parse(SSHReader& reader);
};

/// SSH_MSG_CHANNEL_DATA (94).
struct ChannelDataMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 94;
  std::uint32_t recipientChannel = 0;
  Bytes data;
  ChannelDataMessage() = default;
  ChannelDataMessage(std::uint32_t recipientChannel, Bytes data)
      : recipientChannel(recipientChannel), data(std::move(data)) {}
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  /// The payload of a data message without building one (the write path).
  static Bytes encode(std::uint32_t recipientChannel, ByteView data);
  static ChannelDataMessage parse(SSHReader& reader);
};

/// SSH_MSG_CHANNEL_EXTENDED_DATA (95).
struct ChannelExtendedDataMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 95;
  std::uint32_t recipientChannel = 0;
  std::uint32_t dataTypeCode = 0;
  Bytes data;
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static ChannelExtendedDataMessage parse(SSHReader& reader);
};

/// Messages whose only field is the recipient channel.
template <std::uint8_t Id>
struct ChannelNumberMessage final : SSHMessage {
  static constexpr std::uint8_t kId = Id;
  std::uint32_t recipientChannel = 0;
  ChannelNumberMessage() = default;
  explicit ChannelNumberMessage(std::uint32_t recipientChannel) : recipientChannel(recipientChannel) {}
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override {
    SSHWriter w;
    w.writeByte(kId).writeUint32(recipientChannel);
    return std::move(w).toBytes();
  }
  static ChannelNumberMessage parse(SSHReader& reader) { return ChannelNumberMessage(reader.readUint32()); }
};

/// SSH_MSG_CHANNEL_EOF (96).
using ChannelEofMessage = ChannelNumberMessage<96>;
/// SSH_MSG_CHANNEL_CLOSE (97).
using ChannelCloseMessage = ChannelNumberMessage<97>;
/// SSH_MSG_CHANNEL_SUCCESS (99).
using ChannelSuccessMessage = ChannelNumberMessage<99>;
/// SSH_MSG_CHANNEL_FAILURE (100).
using ChannelFailureMessage = ChannelNumberMessage<100>;

/// SSH_MSG_CHANNEL_REQUEST (98).
struct ChannelRequestMessage final : SSHMessage {
  static constexpr std::uint8_t kId = 98;
  std::uint32_t recipientChannel = 0;
  std::string requestType;
  bool wantReply = false;
  std::optional<Bytes> requestData;
  ChannelRequestMessage() = default;
  ChannelRequestMessage(std::uint32_t recipientChannel, std::string requestType, bool wantReply,
                        std::optional<Bytes> requestData = std::nullopt)
      : recipientChannel(recipientChannel),
        requestType(std::move(requestType)),
        wantReply(wantReply),
        requestData(std::move(requestData)) {}
  std::uint8_t id() const override { return kId; }
  Bytes toBytes() const override;
  static ChannelRequestMessage parse(SSHReader& reader);

  /// "pty-req" for an "xterm-256color" terminal of the given size, no modes.
  static ChannelRequestMessage pty(std::uint32_t recipientChannel, std::uint32_t columns, std::uint32_t rows);
  /// "exec" of a command.
  static ChannelRequestMessage exec(std::uint32_t recipientChannel, std::string_view command);
  /// "window-change" (no reply wanted).
  static ChannelRequestMessage windowChange(std::uint32_t recipientChannel, std::uint32_t columns,
                                            std::uint32_t rows, std::uint32_t pixelWidth,
                                            std::uint32_t pixelHeight);
};

}  // namespace trel
