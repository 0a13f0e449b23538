/*
 * Turns SSH messages into payload bytes and back. An encoder begins with the message number
 * through `start`, then appends its fields in wire order; the matching parser reads the same order
 * from a reader that already stands past that number. `parseSSHMessage` takes a whole payload,
 * reads the number and hands the reader to the parser chosen by it, giving a shared immutable
 * message. Factories fill in what a client sends, such as the key exchange offer, logins and
 * channel requests. Bad input surfaces as exceptions from the reader or from the checks here.
 */
#include "protocol/messages.h"

#include "crypto/random.h"

namespace trel {

namespace client_algorithms {
// Order matters in these lists: SSH negotiation takes the first client entry that the server also
// offers, so moving a name can change what is agreed. The two curve25519 entries name the same
// method.
const std::vector<std::string> kKex = {"curve25519-sha256", "curve25519-sha256@libssh.org",
                                       "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1"};
// The three RSA names work with the same kind of key and differ in the signature hash: SHA-256,
// SHA-512 and, last, SHA-1.
const std::vector<std::string> kHostKey = {"ssh-ed25519", "rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"};
// Counter mode is listed ahead of CBC, so CBC is agreed only with a server that offers none of the
// CTR names.
const std::vector<std::string> kEncryption = {"aes256-ctr", "aes192-ctr", "aes128-ctr", "aes256-cbc",
                                              "aes128-cbc"};
const std::vector<std::string> kMac = {"hmac-sha2-256", "hmac-sha2-512", "hmac-sha1"};
const std::vector<std::string> kCompression = {"none"};
}  // namespace client_algorithms

namespace {

// The number must be the first byte, since `parseSSHMessage` picks the parser by it. The caller
// appends its fields to the returned writer and then moves the buffer out.
SSHWriter start(std::uint8_t id) {
  SSHWriter w;
  w.writeByte(id);
  return w;
}

/// Request-specific data: everything after the fixed fields, absent when nothing is left.
std::optional<Bytes> readTrailingData(SSHReader& reader) {
  // An empty remainder is reported as absent, so a present but empty value, which writes no bytes,
  // comes back as absent after a round trip.
  if (!reader.hasRemaining()) return std::nullopt;
  return reader.readRemaining();
}

// No length is written: the data runs to the end of the payload, so this must be the last write.
void writeTrailingData(SSHWriter& w, const std::optional<Bytes>& data) {
  if (data) w.writeRawBytes(*data);
}

/// Whether a trailing uint32-prefixed string may follow (more than 3 bytes left).
bool hasTrailingString(const SSHReader& reader) {
  // A string needs its 4 length bytes even when empty. With 0 to 3 bytes left the field counts as
  // missing and those bytes stay unread; with 4 or more it must be well formed, or the read
  // throws.
  return reader.remaining() > 3;
}

template <typename T, typename... Args>
SSHMessagePtr make(Args&&... args) {
  return std::make_shared<const T>(std::forward<Args>(args)...);
}

}  // namespace

Bytes DisconnectMessage::toBytes() const {
  SSHWriter w = start(kId);
  // The language is written even when empty, as four zero bytes, although the parser also takes a
  // message that ends before it.
  w.writeUint32(reasonCode).writeUtf8String(description).writeUtf8String(language);
  return std::move(w).toBytes();
}

DisconnectMessage DisconnectMessage::parse(SSHReader& reader) {
  DisconnectMessage m;
  m.reasonCode = reader.readUint32();
  m.description = reader.readUtf8String();
  if (hasTrailingString(reader)) m.language = reader.readUtf8String();
  return m;
}

Bytes IgnoreMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeString(data);
  return std::move(w).toBytes();
}

IgnoreMessage IgnoreMessage::parse(SSHReader& reader) {
  IgnoreMessage m;
  m.data = reader.readString();
  return m;
}

Bytes UnimplementedMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeUint32(sequenceNumber);
  return std::move(w).toBytes();
}

UnimplementedMessage UnimplementedMessage::parse(SSHReader& reader) {
  return UnimplementedMessage(reader.readUint32());
}

Bytes DebugMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeBool(alwaysDisplay).writeUtf8String(message).writeUtf8String(language);
  return std::move(w).toBytes();
}

DebugMessage DebugMessage::parse(SSHReader& reader) {
  DebugMessage m;
  m.alwaysDisplay = reader.readBool();
  m.message = reader.readUtf8String();
  if (hasTrailingString(reader)) m.language = reader.readUtf8String();
  return m;
}

Bytes ServiceRequestMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeUtf8String(serviceName);
  return std::move(w).toBytes();
}

ServiceRequestMessage ServiceRequestMessage::parse(SSHReader& reader) {
  return ServiceRequestMessage(reader.readUtf8String());
}

Bytes ServiceAcceptMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeUtf8String(serviceName);
  return std::move(w).toBytes();
}

ServiceAcceptMessage ServiceAcceptMessage::parse(SSHReader& reader) {
  return ServiceAcceptMessage(reader.readUtf8String());
}

Bytes KexInitMessage::toBytes() const {
  SSHWriter w = start(kId);
  // The cookie has a fixed size and so carries no length. After the two undirected lists the
  // others come in pairs, client to server first; a swapped pair would still parse but give each
  // direction the other's algorithms.
  w.writeRawBytes(cookie)
      .writeNameList(kexAlgorithms)
      .writeNameList(serverHostKeyAlgorithms)
      .writeNameList(encryptionClientToServer)
      .writeNameList(encryptionServerToClient)
      .writeNameList(macClientToServer)
      .writeNameList(macServerToClient)
      .writeNameList(compressionClientToServer)
      .writeNameList(compressionServerToClient)
      .writeNameList(languagesClientToServer)
      .writeNameList(languagesServerToClient)
      .writeBool(firstKexPacketFollows)
      .writeUint32(reserved);
  return std::move(w).toBytes();
}

KexInitMessage KexInitMessage::parse(SSHReader& reader, ByteView payload) {
  KexInitMessage m;
  // Either exactly as many bytes as the array holds are read or the read throws, so the copy below
  // cannot overrun it.
  Bytes cookie = reader.readRawBytes(m.cookie.size());
  std::copy(cookie.begin(), cookie.end(), m.cookie.begin());
  m.kexAlgorithms = reader.readNameList();
  m.serverHostKeyAlgorithms = reader.readNameList();
  m.encryptionClientToServer = reader.readNameList();
  m.encryptionServerToClient = reader.readNameList();
  m.macClientToServer = reader.readNameList();
  m.macServerToClient = reader.readNameList();
  m.compressionClientToServer = reader.readNameList();
  m.compressionServerToClient = reader.readNameList();
  m.languagesClientToServer = reader.readNameList();
  m.languagesServerToClient = reader.readNameList();
  m.firstKexPacketFollows = reader.readBool();
  m.reserved = reader.readUint32();
  // The exchange hash covers the payload exactly as the peer sent it, message number included.
  // Encoding the fields again could give other bytes: a boolean sent as 2 would be written as 1.
  // The bytes are copied because the view does not own them.
  m.rawPayload_.assign(payload.begin(), payload.end());
  return m;
}

KexInitMessage KexInitMessage::createClient() {
  KexInitMessage m;
  // The random cookie goes into the exchange hash through the payload, so two offers with equal
  // lists still differ.
  secureRandomFill(m.cookie);
  m.kexAlgorithms = client_algorithms::kKex;
  m.serverHostKeyAlgorithms = client_algorithms::kHostKey;
  // SSH negotiates each direction on its own; both get the same offer here. The language lists and
  // the fields after them are not touched and keep their defaults.
  m.encryptionClientToServer = client_algorithms::kEncryption;
  m.encryptionServerToClient = client_algorithms::kEncryption;
  m.macClientToServer = client_algorithms::kMac;
  m.macServerToClient = client_algorithms::kMac;
  m.compressionClientToServer = client_algorithms::kCompression;
  m.compressionServerToClient = client_algorithms::kCompression;
  return m;
}

Bytes KexDhInitMessage::toBytes() const {
  SSHWriter w = start(kId);
  // An mpint gets a zero byte in front when its top bit is set, so that it does not read as
  // negative: 0x80 goes out as 00 00 00 02 00 80.
  w.writeMpint(e);
  return std::move(w).toBytes();
}

KexDhInitMessage KexDhInitMessage::parse(SSHReader& reader) {
  return KexDhInitMessage(reader.readMpint());
}

Bytes KexEcdhInitMessage::toBytes() const {
  SSHWriter w = start(kId);
  // The key is a byte sequence, not a number, so it goes as a plain string; an mpint would drop
  // leading zero bytes and change its length.
  w.writeString(clientPublicKey);
  return std::move(w).toBytes();
}

Bytes KexReplyMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeString(hostKey).writeString(serverPublic).writeString(signature);
  return std::move(w).toBytes();
}

KexReplyMessage KexReplyMessage::parse(SSHReader& reader) {
  KexReplyMessage m;
  m.hostKey = reader.readString();
  // Kept as undecoded bytes: a Diffie-Hellman mpint and a curve key string share the same
  // length-prefixed framing, so this class can carry either. The user of the message must decode
  // it by the agreed method.
  m.serverPublic = reader.readString();
  m.signature = reader.readString();
  return m;
}

Bytes UserauthRequestMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeUtf8String(user).writeUtf8String(service).writeUtf8String(method);
  if (method == "password") {
    // The false flag marks a plain login; true would announce a password change, which carries a
    // further string.
    w.writeBool(false).writeUtf8String(password);
  } else if (method == "publickey") {
    w.writeBool(hasSignature).writeUtf8String(algorithm).writeString(publicKey);
    // With the flag set but no signature, the output ends after the public key. SSH has the client
    // sign exactly these bytes, preceded by the session identifier, so this form must stay
    // possible.
    if (hasSignature && signature) w.writeString(*signature);
  }
  return std::move(w).toBytes();
}

UserauthRequestMessage UserauthRequestMessage::parse(SSHReader& reader) {
  UserauthRequestMessage m;
  m.user = reader.readUtf8String();
  m.service = reader.readUtf8String();
  m.method = reader.readUtf8String();
  if (m.method == "password") {
    // A change request has a second password after the first, so it is refused rather than read as
    // a login.
    if (reader.readBool()) throw SSHBufferException("Password change request not supported");
    m.password = reader.readUtf8String();
  } else if (m.method == "publickey") {
    m.hasSignature = reader.readBool();
    m.algorithm = reader.readUtf8String();
    m.publicKey = reader.readString();
    // A set flag with nothing after the key is accepted and leaves `signature` absent, matching
    // what the encoder can produce.
    if (m.hasSignature && reader.hasRemaining()) m.signature = reader.readString();
  } else if (m.method != "none") {
    // Other methods have fields this parser cannot lay out, so the whole message is refused.
    // "none" passes because nothing follows its name.
    throw SSHBufferException("Unsupported auth method: " + m.method);
  }
  return m;
}

UserauthRequestMessage UserauthRequestMessage::passwordRequest(std::string user, std::string service,
                                                               std::string password) {
  UserauthRequestMessage m;
  m.user = std::move(user);
  m.service = std::move(service);
  m.method = "password";
  m.password = std::move(password);
  return m;
}

UserauthRequestMessage UserauthRequestMessage::publicKeyRequest(std::string user, std::string service,
                                                                std::string algorithm, Bytes publicKey,
                                                                std::optional<Bytes> signature) {
  UserauthRequestMessage m;
  m.user = std::move(user);
  m.service = std::move(service);
  m.method = "publickey";
  // Deriving the flag from the signature keeps the two in step. Without a signature the request
  // only asks whether the key would be accepted, which a server answers with a
  // `UserauthPkOkMessage` or a failure.
  m.hasSignature = signature.has_value();
  m.algorithm = std::move(algorithm);
  m.publicKey = std::move(publicKey);
  m.signature = std::move(signature);
  return m;
}

// A server that refuses this request answers with the methods that can continue, so it also serves
// to ask which logins are possible.
UserauthRequestMessage UserauthRequestMessage::noneRequest(std::string user, std::string service) {
  UserauthRequestMessage m;
  m.user = std::move(user);
  m.service = std::move(service);
  m.method = "none";
  return m;
}

Bytes UserauthFailureMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeNameList(methods).writeBool(partialSuccess);
  return std::move(w).toBytes();
}

UserauthFailureMessage UserauthFailureMessage::parse(SSHReader& reader) {
  UserauthFailureMessage m;
  m.methods = reader.readNameList();
  m.partialSuccess = reader.readBool();
  return m;
}

Bytes UserauthBannerMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeUtf8String(message).writeUtf8String(language);
  return std::move(w).toBytes();
}

UserauthBannerMessage UserauthBannerMessage::parse(SSHReader& reader) {
  UserauthBannerMessage m;
  m.message = reader.readUtf8String();
  if (hasTrailingString(reader)) m.language = reader.readUtf8String();
  return m;
}

Bytes UserauthPkOkMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeUtf8String(algorithm).writeString(publicKey);
  return std::move(w).toBytes();
}

UserauthPkOkMessage UserauthPkOkMessage::parse(SSHReader& reader) {
  UserauthPkOkMessage m;
  m.algorithm = reader.readUtf8String();
  m.publicKey = reader.readString();
  return m;
}

Bytes GlobalRequestMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeUtf8String(requestName).writeBool(wantReply);
  writeTrailingData(w, requestData);
  return std::move(w).toBytes();
}

GlobalRequestMessage GlobalRequestMessage::parse(SSHReader& reader) {
  GlobalRequestMessage m;
  m.requestName = reader.readUtf8String();
  m.wantReply = reader.readBool();
  // Left undecoded because its layout depends on the request name.
  m.requestData = readTrailingData(reader);
  return m;
}

Bytes RequestSuccessMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeRawBytes(responseData);
  return std::move(w).toBytes();
}

RequestSuccessMessage RequestSuccessMessage::parse(SSHReader& reader) {
  RequestSuccessMessage m;
  // The layout depends on the request being answered, which this message does not name, so the
  // bytes are handed on as they are. Unlike trailing request data, an empty reply gives an empty
  // array, not an absent value.
  m.responseData = reader.readRemaining();
  return m;
}

Bytes ChannelOpenMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeUtf8String(channelType)
      .writeUint32(senderChannel)
      .writeUint32(initialWindowSize)
      .writeUint32(maximumPacketSize);
  writeTrailingData(w, extraData);
  return std::move(w).toBytes();
}

ChannelOpenMessage ChannelOpenMessage::parse(SSHReader& reader) {
  ChannelOpenMessage m;
  m.channelType = reader.readUtf8String();
  m.senderChannel = reader.readUint32();
  m.initialWindowSize = reader.readUint32();
  m.maximumPacketSize = reader.readUint32();
  m.extraData = readTrailingData(reader);
  return m;
}

ChannelOpenMessage ChannelOpenMessage::session(std::uint32_t senderChannel) {
  ChannelOpenMessage m;
  m.channelType = "session";
  m.senderChannel = senderChannel;
  // The window is how many data bytes the peer may send before it needs an adjustment: 0x200000 is
  // 2,097,152 bytes, or 64 full packets of 0x8000 (32,768) bytes.
  m.initialWindowSize = 0x200000;
  m.maximumPacketSize = 0x8000;
  return m;
}

Bytes ChannelOpenConfirmationMessage::toBytes() const {
  SSHWriter w = start(kId);
  // `recipientChannel` repeats the number the opener chose, so the opener can find its pending
  // channel; `senderChannel` is the answering side's own number, which the opener must address
  // from then on.
  w.writeUint32(recipientChannel)
      .writeUint32(senderChannel)
      .writeUint32(initialWindowSize)
      .writeUint32(maximumPacketSize);
  return std::move(w).toBytes();
}

ChannelOpenConfirmationMessage ChannelOpenConfirmationMessage::parse(SSHReader& reader) {
  ChannelOpenConfirmationMessage m;
  m.recipientChannel = reader.readUint32();
  m.senderChannel = reader.readUint32();
  m.initialWindowSize = reader.readUint32();
  m.maximumPacketSize = reader.readUint32();
  return m;
}

Bytes ChannelOpenFailureMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeUint32(recipientChannel)
      .writeUint32(reasonCode)
      .writeUtf8String(description)
      .writeUtf8String(language);
  return std::move(w).toBytes();
}

ChannelOpenFailureMessage ChannelOpenFailureMessage::parse(SSHReader& reader) {
  ChannelOpenFailureMessage m;
  m.recipientChannel = reader.readUint32();
  m.reasonCode = reader.readUint32();
  m.description = reader.readUtf8String();
  if (hasTrailingString(reader)) m.language = reader.readUtf8String();
  return m;
}

Bytes ChannelWindowAdjustMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeUint32(recipientChannel).writeUint32(bytesToAdd);
  return std::move(w).toBytes();
}

ChannelWindowAdjustMessage ChannelWindowAdjustMessage::parse(SSHReader& reader) {
  // Read in its own statement because C++ does not fix the order in which call arguments are
  // evaluated; two reads inside one call could swap the channel and the amount.
  std::uint32_t channel = reader.readUint32();
  return ChannelWindowAdjustMessage(channel, reader.readUint32());
}

// Takes a view, so data can be encoded without first being copied into a message. The payload is 9
// bytes longer than the data (number 1, channel 4, length 4): 5 bytes of data give 14.
Bytes ChannelDataMessage::encode(std::uint32_t recipientChannel, ByteView data) {
  SSHWriter w = start(kId);
  w.writeUint32(recipientChannel).writeString(data);
  return std::move(w).toBytes();
}

Bytes ChannelDataMessage::toBytes() const {
  return encode(recipientChannel, data);
}

ChannelDataMessage ChannelDataMessage::parse(SSHReader& reader) {
  std::uint32_t channel = reader.readUint32();
  return ChannelDataMessage(channel, reader.readString());
}

Bytes ChannelExtendedDataMessage::toBytes() const {
  SSHWriter w = start(kId);
  // The type code tells the extra streams apart; SSH defines 1 as standard error.
  w.writeUint32(recipientChannel).writeUint32(dataTypeCode).writeString(data);
  return std::move(w).toBytes();
}

ChannelExtendedDataMessage ChannelExtendedDataMessage::parse(SSHReader& reader) {
  ChannelExtendedDataMessage m;
  m.recipientChannel = reader.readUint32();
  m.dataTypeCode = reader.readUint32();
  m.data = reader.readString();
  return m;
}

Bytes ChannelRequestMessage::toBytes() const {
  SSHWriter w = start(kId);
  w.writeUint32(recipientChannel).writeUtf8String(requestType).writeBool(wantReply);
  writeTrailingData(w, requestData);
  return std::move(w).toBytes();
}

ChannelRequestMessage ChannelRequestMessage::parse(SSHReader& reader) {
  ChannelRequestMessage m;
  m.recipientChannel = reader.readUint32();
  m.requestType = reader.readUtf8String();
  m.wantReply = reader.readBool();
  m.requestData = readTrailingData(reader);
  return m;
}

ChannelRequestMessage ChannelRequestMessage::pty(std::uint32_t recipientChannel, std::uint32_t columns,
                                                 std::uint32_t rows) {
  SSHWriter data;
  const std::uint8_t endOfModes[] = {0};
  // Pixel sizes of 0 tell the server to go by columns and rows. The modes string holds only the
  // end marker, so no terminal modes are requested. The data is 39 bytes: 18 for the terminal name
  // with its length, 16 for the four numbers and 5 for the modes.
  data.writeUtf8String("xterm-256color")
      .writeUint32(columns)
      .writeUint32(rows)
      .writeUint32(0)
      .writeUint32(0)
      .writeString(endOfModes);
  return ChannelRequestMessage(recipientChannel, "pty-req", true, std::move(data).toBytes());
}

ChannelRequestMessage ChannelRequestMessage::exec(std::uint32_t recipientChannel, std::string_view command) {
  SSHWriter data;
  // The command travels as one string with its own length; it is not split into arguments here.
  data.writeUtf8String(command);
  return ChannelRequestMessage(recipientChannel, "exec", true, std::move(data).toBytes());
}

ChannelRequestMessage ChannelRequestMessage::windowChange(std::uint32_t recipientChannel,
                                                          std::uint32_t columns, std::uint32_t rows,
                                                          std::uint32_t pixelWidth,
                                                          std::uint32_t pixelHeight) {
  SSHWriter data;
  data.writeUint32(columns).writeUint32(rows).writeUint32(pixelWidth).writeUint32(pixelHeight);
  // No reply is asked for, as SSH treats a size change as a notification.
  return ChannelRequestMessage(recipientChannel, "window-change", false, std::move(data).toBytes());
}

// Has to stay in step with the cases of `parseSSHMessage`: a message added there needs its number
// here too. For example, 53 is known and 54 is not. The body is not considered, so a known number
// can still fail to parse.
bool isKnownMessageId(std::uint8_t id) {
  return (id >= 1 && id <= 6) || id == 20 || id == 21 || id == 30 || id == 31 || (id >= 50 && id <= 53) ||
         id == 60 || (id >= 80 && id <= 82) || (id >= 90 && id <= 100);
}

SSHMessagePtr parseSSHMessage(ByteView payload) {
  if (payload.empty()) throw SSHBufferException("Cannot parse empty SSH message");
  SSHReader reader(payload);
  const std::uint8_t id = reader.readByte();
  // These three messages are built without any data from the payload, so one immutable instance of
  // each can be shared by all callers. Function-local statics are initialised once even when
  // threads race.
  static const SSHMessagePtr kNewKeys = std::make_shared<const NewKeysMessage>();
  static const SSHMessagePtr kUserauthSuccess = std::make_shared<const UserauthSuccessMessage>();
  static const SSHMessagePtr kRequestFailure = std::make_shared<const RequestFailureMessage>();
  // The reader now stands on the first body byte. Bytes a parser leaves over are not reported
  // here; a truncated body throws SSHBufferException, and text that is not UTF-8 throws
  // FormatException.
  switch (id) {
    case DisconnectMessage::kId:
      return make<DisconnectMessage>(DisconnectMessage::parse(reader));
    case IgnoreMessage::kId:
      return make<IgnoreMessage>(IgnoreMessage::parse(reader));
    case UnimplementedMessage::kId:
      return make<UnimplementedMessage>(UnimplementedMessage::parse(reader));
    case DebugMessage::kId:
      return make<DebugMessage>(DebugMessage::parse(reader));
    case ServiceRequestMessage::kId:
      return make<ServiceRequestMessage>(ServiceRequestMessage::parse(reader));
    case ServiceAcceptMessage::kId:
      return make<ServiceAcceptMessage>(ServiceAcceptMessage::parse(reader));
    case KexInitMessage::kId:
      // The whole payload goes along because the parser stores it, and the reader has already
      // moved past the number.
      return make<KexInitMessage>(KexInitMessage::parse(reader, payload));
    case NewKeysMessage::kId:
      return kNewKeys;
    case KexDhInitMessage::kId:
      return make<KexDhInitMessage>(KexDhInitMessage::parse(reader));
    case KexReplyMessage::kId:
      return make<KexReplyMessage>(KexReplyMessage::parse(reader));
    case UserauthRequestMessage::kId:
      return make<UserauthRequestMessage>(UserauthRequestMessage::parse(reader));
    case UserauthFailureMessage::kId:
      return make<UserauthFailureMessage>(UserauthFailureMessage::parse(reader));
    case UserauthSuccessMessage::kId:
      return kUserauthSuccess;
    case UserauthBannerMessage::kId:
      return make<UserauthBannerMessage>(UserauthBannerMessage::parse(reader));
    case UserauthPkOkMessage::kId:
      return make<UserauthPkOkMessage>(UserauthPkOkMessage::parse(reader));
    case GlobalRequestMessage::kId:
      return make<GlobalRequestMessage>(GlobalRequestMessage::parse(reader));
    case RequestSuccessMessage::kId:
      return make<RequestSuccessMessage>(RequestSuccessMessage::parse(reader));
    case RequestFailureMessage::kId:
      return kRequestFailure;
    case ChannelOpenMessage::kId:
      return make<ChannelOpenMessage>(ChannelOpenMessage::parse(reader));
    case ChannelOpenConfirmationMessage::kId:
      return make<ChannelOpenConfirmationMessage>(ChannelOpenConfirmationMessage::parse(reader));
    case ChannelOpenFailureMessage::kId:
      return make<ChannelOpenFailureMessage>(ChannelOpenFailureMessage::parse(reader));
    case ChannelWindowAdjustMessage::kId:
      return make<ChannelWindowAdjustMessage>(ChannelWindowAdjustMessage::parse(reader));
    case ChannelDataMessage::kId:
      return make<ChannelDataMessage>(ChannelDataMessage::parse(reader));
    case ChannelExtendedDataMessage::kId:
      return make<ChannelExtendedDataMessage>(ChannelExtendedDataMessage::parse(reader));
    case ChannelEofMessage::kId:
      return make<ChannelEofMessage>(ChannelEofMessage::parse(reader));
    case ChannelCloseMessage::kId:
      return make<ChannelCloseMessage>(ChannelCloseMessage::parse(reader));
    case ChannelRequestMessage::kId:
      return make<ChannelRequestMessage>(ChannelRequestMessage::parse(reader));
    case ChannelSuccessMessage::kId:
      return make<ChannelSuccessMessage>(ChannelSuccessMessage::parse(reader));
    case ChannelFailureMessage::kId:
      return make<ChannelFailureMessage>(ChannelFailureMessage::parse(reader));
    // The exception type is the same as for a truncated body, so a caller that wants to answer an
    // unknown number with `UnimplementedMessage` can tell the cases apart with `isKnownMessageId`.
    default:
      throw SSHBufferException("Unknown message ID: " + std::to_string(id));
  }
}

}  // namespace trel
