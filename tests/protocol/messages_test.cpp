/*
 * Checks the SSH message classes against parseSSHMessage in both directions: objects are
 * serialised and parsed back, and hand-written payloads are parsed to reach errors and optional
 * fields. The first payload byte is the message ID, which selects the class; the remaining bytes
 * are read as that class's fields. Other tests pin the exact bytes that the factory functions
 * produce, and the rule that a received KEXINIT keeps its original bytes for hashing.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/expect_throws.h"

namespace trel {
namespace {

// Hex text makes a mismatch readable in the test output, and lets expected payloads be written
// field by field.
std::string hexOf(const SSHMessage& m) {
  return toHex(m.toBytes());
}

// Every message kind, built with non-trivial fields: parse(toBytes()) must give
// back the same payload and the same class.
TEST(SSHMessagesTest, EveryMessageRoundTrips) {
  // Each lambda returns a pointer to its own class, which std::function converts to SSHMessagePtr.
  // A new message kind needs an entry here to be covered.
  std::vector<std::function<SSHMessagePtr()>> makers = {
      [] { return std::make_shared<DisconnectMessage>(11, "bye", "en"); },
      [] {
        auto m = std::make_shared<IgnoreMessage>();
        m->data = {1, 2, 3};
        return m;
      },
      [] { return std::make_shared<UnimplementedMessage>(77); },
      [] {
        auto m = std::make_shared<DebugMessage>();
        m->alwaysDisplay = true;
        m->message = "dbg";
        m->language = "en";
        return m;
      },
      [] { return std::make_shared<ServiceRequestMessage>("ssh-userauth"); },
      [] { return std::make_shared<ServiceAcceptMessage>("ssh-userauth"); },
      [] {
        auto m = std::make_shared<KexInitMessage>(KexInitMessage::createClient());
        // createClient() leaves the languages empty, the flag false and the reserved field 0, so
        // these values would expose a field that was dropped or reset on the way.
        m->languagesServerToClient = {"en"};
        m->firstKexPacketFollows = true;
        m->reserved = 5;
        return m;
      },
      [] { return std::make_shared<NewKeysMessage>(); },
      [] { return std::make_shared<KexDhInitMessage>(BigInt::fromHex("-80ff")); },
      [] {
        auto m = std::make_shared<KexReplyMessage>();
        m->hostKey = {1};
        // The leading zero must survive: the key is carried as raw bytes, not as a number that
        // would be re-encoded.
        m->serverPublic = {0x00, 0x80};
        m->signature = {2, 3};
        return m;
      },
      [] {
        return std::make_shared<UserauthRequestMessage>(
            UserauthRequestMessage::passwordRequest("alice", "ssh-connection", "s3cret"));
      },
      [] {
        // With a signature given, the request carries it as a further field; the next entry passes
        // std::nullopt to cover the form without one.
        return std::make_shared<UserauthRequestMessage>(UserauthRequestMessage::publicKeyRequest(
            "alice", "ssh-connection", "ssh-ed25519", {9, 9}, Bytes{7, 7, 7}));
      },
      [] {
        return std::make_shared<UserauthRequestMessage>(UserauthRequestMessage::publicKeyRequest(
            "alice", "ssh-connection", "rsa-sha2-256", {9, 9}, std::nullopt));
      },
      [] { return std::make_shared<UserauthRequestMessage>(UserauthRequestMessage::noneRequest("a", "b")); },
      [] {
        auto m = std::make_shared<UserauthFailureMessage>();
        m->methods = {"publickey", "password"};
        m->partialSuccess = true;
        return m;
      },
      [] { return std::make_shared<UserauthSuccessMessage>(); },
      [] {
        auto m = std::make_shared<UserauthBannerMessage>();
        m->message = "Welcome\n";
        m->language = "en";
        return m;
      },
      [] {
        auto m = std::make_shared<UserauthPkOkMessage>();
        m->algorithm = "ssh-ed25519";
        m->publicKey = {4, 5};
        return m;
      },
      [] { return std::make_shared<GlobalRequestMessage>("keepalive@openssh.com", true); },
      [] {
        return std::make_shared<GlobalRequestMessage>("tcpip-forward", true, Bytes{0, 0, 0, 0, 0, 0, 0, 22});
      },
      [] {
        auto m = std::make_shared<RequestSuccessMessage>();
        m->responseData = {0, 0, 0x10, 0};
        return m;
      },
      [] { return std::make_shared<RequestFailureMessage>(); },
      [] { return std::make_shared<ChannelOpenMessage>(ChannelOpenMessage::session(3)); },
      [] {
        auto m = std::make_shared<ChannelOpenMessage>(ChannelOpenMessage::session(3));
        m->channelType = "x11";
        m->extraData = Bytes{1, 2};
        return m;
      },
      [] {
        auto m = std::make_shared<ChannelOpenConfirmationMessage>();
        m->recipientChannel = 1;
        m->senderChannel = 2;
        // The largest uint32 shows that the window size isn't narrowed or treated as signed.
        m->initialWindowSize = 0xffffffff;
        m->maximumPacketSize = 32768;
        return m;
      },
      [] {
        auto m = std::make_shared<ChannelOpenFailureMessage>();
        m->recipientChannel = 1;
        m->reasonCode = 2;
        m->description = "no";
        m->language = "en";
        return m;
      },
      [] { return std::make_shared<ChannelWindowAdjustMessage>(4, 65536); },
      [] {
        return std::make_shared<ChannelDataMessage>(4, Bytes{'h', 'i'});
      },
      [] {
        auto m = std::make_shared<ChannelExtendedDataMessage>();
        m->recipientChannel = 4;
        m->dataTypeCode = 1;
        m->data = {'e'};
        return m;
      },
      [] { return std::make_shared<ChannelEofMessage>(4); },
      [] { return std::make_shared<ChannelCloseMessage>(4); },
      [] { return std::make_shared<ChannelRequestMessage>(ChannelRequestMessage::exec(4, "uname -a")); },
      [] { return std::make_shared<ChannelRequestMessage>(4, "shell", true); },
      [] { return std::make_shared<ChannelSuccessMessage>(4); },
      [] { return std::make_shared<ChannelFailureMessage>(4); },
  };
  for (const auto& maker : makers) {
    SSHMessagePtr original = maker();
    Bytes payload = original->toBytes();
    // The ID has to lead the payload, because the parser has nothing else to choose a class by.
    ASSERT_EQ(payload[0], original->id());
    SSHMessagePtr parsed = parseSSHMessage(payload);
    // typeid on the dereferenced pointers compares the dynamic classes; on the pointers themselves
    // it would compare only the static type.
    EXPECT_EQ(typeid(*parsed), typeid(*original)) << toHex(payload);
    // Comparing the bytes covers the serialised fields without needing an equality operator for
    // each class.
    EXPECT_EQ(toHex(parsed->toBytes()), toHex(payload));
  }
}

TEST(SSHMessagesTest, ParseErrors) {
  // IDs are hex in the payload but decimal in the message, so 16 is reported as 22. In the 5e case
  // two uint32 values are read first, then the declared length of 5 meets the two bytes left. The
  // hostbase payload ends right after the method name, so the name must be refused before any
  // method fields are read.
  struct Case {
    const char* payload;
    const char* message;
  } cases[] = {
      {"", "Cannot parse empty SSH message"},
      {"00", "Unknown message ID: 0"},
      {"07", "Unknown message ID: 7"},
      {"16", "Unknown message ID: 22"},
      {"36", "Unknown message ID: 54"},
      {"65", "Unknown message ID: 101"},
      {"ff", "Unknown message ID: 255"},
      {"5e 00000001 00000005 6869", "Unexpected end of buffer: requested 5 bytes, available 2"},
      // password request with changePassword set
      {"32 00000001 61 00000001 62 00000008 70617373776f7264 01 00000000",
       "Password change request not supported"},
      {"32 00000001 61 00000001 62 00000008 686f7374626173 65", "Unsupported auth method: hostbase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Bytes payload = fromHex(c.payload);
    // The exception text starts with its class name, which the table leaves out.
    testing::expectThrowsWithMessage<SSHBufferException>([&] { return parseSSHMessage(payload); },
                                                         std::string("SSHBufferException: ") + c.message);
  }
}

TEST(SSHMessagesTest, KnownIdsAreExactlyTheParsedOnes) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int id = 0; id < 256; ++id) {
    // Zero filler reads as zero numbers and empty strings, which gives most layouts enough bytes
    // to get past the ID. The payload need not be valid as a whole, since the test only asks
    // whether the ID was recognised.
    Bytes payload(64, 0);
    payload[0] = static_cast<std::uint8_t>(id);
    bool unknown = false;
    try {
      parseSSHMessage(payload);
    } catch (const SSHBufferException& e) {
      // Other buffer errors, such as an unsupported auth method, mean the ID was recognised and a
      // later field failed. message() is matched without the class name prefix that the full
      // exception text has.
      unknown = e.message().starts_with("Unknown message ID");
    } catch (const std::exception&) {
    }
    // This ties isKnownMessageId() to the parser: adding an ID to one and not the other fails here
    // with that ID.
    EXPECT_EQ(isKnownMessageId(static_cast<std::uint8_t>(id)), !unknown) << id;
  }
}

TEST(SSHMessagesTest, OptionalTrailingFields) {
  // Disconnect ending right after the description: empty language.
  auto disconnect = parseSSHMessage(fromHex("01 00000002 00000003 627965"));
  // as<> gives null when the message is of another class, so this assertion guards the
  // dereferences below.
  ASSERT_NE(disconnect->as<DisconnectMessage>(), nullptr);
  EXPECT_EQ(disconnect->as<DisconnectMessage>()->description, "bye");
  EXPECT_EQ(disconnect->as<DisconnectMessage>()->language, "");

  // Open failure, banner and debug with fewer than 4 trailing bytes: the language is skipped.
  auto failure = parseSSHMessage(fromHex("5c 00000001 00000002 00000000 000000"));
  EXPECT_EQ(failure->as<ChannelOpenFailureMessage>()->language, "");
  auto banner = parseSSHMessage(fromHex("35 00000002 6869"));
  EXPECT_EQ(banner->as<UserauthBannerMessage>()->message, "hi");

  // Request data is absent when nothing follows the fixed fields, present otherwise.
  auto request = parseSSHMessage(ChannelRequestMessage(1, "shell", true).toBytes());
  // Absent data must come back as an empty optional, not as a present but empty byte string; the
  // two are different states for a caller.
  EXPECT_FALSE(request->as<ChannelRequestMessage>()->requestData.has_value());
  auto global = parseSSHMessage(fromHex("50 00000001 78 01 ab"));
  // The data has no length prefix: whatever follows the reply flag is taken as it is, here the
  // single byte ab.
  EXPECT_EQ(global->as<GlobalRequestMessage>()->requestData, Bytes{0xab});

  // Trailing bytes after the last field are ignored.
  auto eof = parseSSHMessage(fromHex("60 00000009 deadbeef"));
  EXPECT_EQ(eof->as<ChannelEofMessage>()->recipientChannel, 9u);

  // A public-key request flagged as signed but without the signature bytes.
  auto unsignedRequest = parseSSHMessage(
      fromHex("32 00000001 61 00000001 62 00000009 7075626c69636b6579 01 00000001 78 00000000"));
  // hasSignature repeats the flag from the wire, while signature tells whether the bytes were
  // there. Code that needs the signature has to test the optional, not the flag.
  EXPECT_TRUE(unsignedRequest->as<UserauthRequestMessage>()->hasSignature);
  EXPECT_FALSE(unsignedRequest->as<UserauthRequestMessage>()->signature.has_value());
}

TEST(SSHMessagesTest, SharedConstantsAndNumber60) {
  // The comparison is between pointers, so both calls must return the same object. A change made
  // through one holder would be seen by the others.
  EXPECT_EQ(parseSSHMessage(fromHex("15")), parseSSHMessage(fromHex("15")));
  EXPECT_NE(parseSSHMessage(fromHex("34"))->as<UserauthSuccessMessage>(), nullptr);
  EXPECT_NE(parseSSHMessage(fromHex("52"))->as<RequestFailureMessage>(), nullptr);
  // 0x3c is 60. The parser gets only the payload and no state of the exchange, so this number maps
  // to one fixed class.
  EXPECT_NE(parseSSHMessage(fromHex("3c 00000001 61 00000000"))->as<UserauthPkOkMessage>(), nullptr);
  EXPECT_NE(parseSSHMessage(fromHex("1e 00000001 05"))->as<KexDhInitMessage>(), nullptr);
}

TEST(SSHMessagesTest, KexReplyF) {
  // f() reads the raw bytes as a signed big-endian number with no length prefix. The top bit of 80
  // makes it -128, a leading 00 turns it into 128, and no bytes at all give 0.
  struct Case {
    const char* bytes;
    std::int64_t value;
  } cases[] = {{"0080", 128}, {"80", -128}, {"", 0}, {"7f", 127}};
  for (const auto& c : cases) {
    KexReplyMessage m;
    m.serverPublic = fromHex(c.bytes);
    EXPECT_EQ(m.f(), BigInt(c.value)) << c.bytes;
  }
}

TEST(SSHMessagesTest, KexInitKeepsTheReceivedPayload) {
  KexInitMessage client = KexInitMessage::createClient();
  Bytes payload = client.toBytes();
  SSHMessagePtr parsedMessage = parseSSHMessage(payload);
  auto parsed = parsedMessage->as<KexInitMessage>();
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->toBytes(), payload);
  // For a payload in its usual form the kept bytes and a fresh serialisation agree, so the altered
  // payload below is needed to tell them apart.
  EXPECT_EQ(parsed->rawPayload(), payload);

  // A boolean of 2 and bytes after the reserved field do not survive a
  // re-serialisation, but the kept payload is what was received.
  Bytes odd = payload;
  // The message ends with the boolean and a four-byte reserved field, so the boolean is the fifth
  // byte from the end. This index must be used before the extra byte is appended, which would
  // shift it.
  odd[odd.size() - 5] = 2;
  odd.push_back(0xee);
  SSHMessagePtr parsedOddMessage = parseSSHMessage(odd);
  auto parsedOdd = parsedOddMessage->as<KexInitMessage>();
  EXPECT_TRUE(parsedOdd->firstKexPacketFollows);
  // toBytes() rebuilds the payload from the fields, which writes the boolean as 1 and drops the
  // trailing ee.
  EXPECT_NE(parsedOdd->toBytes(), odd);
  // Both peers hash the KEXINIT payloads as they were sent. Hashing a rebuilt one would give a
  // different exchange hash, and the key exchange would fail.
  EXPECT_EQ(parsedOdd->payloadForHash(), odd);
  // A message built locally has no received bytes, so payloadForHash() falls back to serialising
  // the fields. The result equals the earlier toBytes(), which also shows that the cookie stays
  // the same between calls.
  EXPECT_TRUE(client.rawPayload().empty());
  EXPECT_EQ(client.payloadForHash(), payload);
}

TEST(SSHMessagesTest, ClientKexInitLists) {
  KexInitMessage a = KexInitMessage::createClient();
  KexInitMessage b = KexInitMessage::createClient();
  // The cookie must differ between calls, so that each key exchange contributes fresh data to the
  // hash.
  EXPECT_NE(a.cookie, b.cookie);
  // Order matters in these lists: SSH negotiation favours the client's earlier entries, so moving
  // a name changes what is agreed with a server that supports several.
  EXPECT_EQ(a.kexAlgorithms,
            (std::vector<std::string>{"curve25519-sha256", "curve25519-sha256@libssh.org",
                                      "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1"}));
  EXPECT_EQ(a.serverHostKeyAlgorithms,
            (std::vector<std::string>{"ssh-ed25519", "rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"}));
  std::vector<std::string> ciphers = {"aes256-ctr", "aes192-ctr", "aes128-ctr", "aes256-cbc", "aes128-cbc"};
  EXPECT_EQ(a.encryptionClientToServer, ciphers);
  EXPECT_EQ(a.encryptionServerToClient, ciphers);
  std::vector<std::string> macs = {"hmac-sha2-256", "hmac-sha2-512", "hmac-sha1"};
  EXPECT_EQ(a.macClientToServer, macs);
  EXPECT_EQ(a.macServerToClient, macs);
  EXPECT_EQ(a.compressionClientToServer, std::vector<std::string>{"none"});
  EXPECT_EQ(a.compressionServerToClient, std::vector<std::string>{"none"});
  EXPECT_TRUE(a.languagesClientToServer.empty());
  EXPECT_TRUE(a.languagesServerToClient.empty());
  EXPECT_FALSE(a.firstKexPacketFollows);
  EXPECT_EQ(a.reserved, 0u);
}

TEST(SSHMessagesTest, FactoryPayloads) {
  ChannelRequestMessage pty = ChannelRequestMessage::pty(5, 80, 24);
  EXPECT_EQ(pty.requestType, "pty-req");
  EXPECT_TRUE(pty.wantReply);
  // The terminal name is 14 (0e) bytes long, then come 80 (50) columns and 24 (18) rows. The eight
  // zero bytes are the two pixel sizes, which were not given, and the modes are a one-byte string
  // holding 00.
  EXPECT_EQ(toHex(*pty.requestData), "0000000e" + toHex(asBytes("xterm-256color")) +
                                         "00000050"
                                         "00000018"
                                         "0000000000000000"
                                         "0000000100");
  // The byte after the type is 00 because a window change asks for no reply, unlike the pty and
  // exec requests. The sizes follow in argument order: 132 is 84, 43 is 2b, 640 is 280 and 480 is
  // 1e0.
  EXPECT_EQ(hexOf(ChannelRequestMessage::windowChange(2, 132, 43, 640, 480)),
            "62"
            "00000002"
            "0000000d" +
                toHex(asBytes("window-change")) +
                "00"
                "00000084"
                "0000002b"
                "00000280"
                "000001e0");
  EXPECT_EQ(hexOf(ChannelRequestMessage::exec(1, "ls")),
            "62"
            "00000001"
            "00000004" +
                toHex(asBytes("exec")) +
                "01"
                "00000002"
                "6c73");
  // The two 00000007 fields are unrelated: the first is the length of "session", the second the
  // channel number passed in. After them come the initial window, 0x200000 or 2097152 bytes, and
  // the largest packet, 0x8000 or 32768 bytes.
  EXPECT_EQ(hexOf(ChannelOpenMessage::session(7)),
            "5a"
            "00000007" +
                toHex(asBytes("session")) +
                "00000007"
                "00200000"
                "00008000");
  // The 00 after the method name is the password change flag, which the parser refuses when it is
  // set. The password follows as an ordinary length-prefixed string.
  EXPECT_EQ(hexOf(UserauthRequestMessage::passwordRequest("u", "ssh-connection", "pw")),
            "32"
            "00000001"
            "75"
            "0000000e" +
                toHex(asBytes("ssh-connection")) + "00000008" + toHex(asBytes("password")) +
                "00"
                "00000002"
                "7077");
}

}  // namespace
}  // namespace trel
