// The transport against real servers: OpenSSH's sshd with one algorithm forced
// at a time, and dropbear.
#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>

#include "support/async_test.h"
#include "support/sshd_fixture.h"
#include "transport/transport.h"

namespace trel {
namespace {

using namespace trel::testing;

// Plain results copied out of the coroutine, since the transport does not outlive it. When error
// is set, negotiated stays empty, so tests must check error before they dereference it.
struct Handshake {
  std::string error;
  std::optional<SSHNegotiatedAlgorithms> negotiated;
  std::string fingerprint;
  bool serviceAccepted = false;
};

/// Connects, completes the handshake and asks for the user-authentication
/// service over the encrypted transport.
Handshake handshake(int port) {
  Handshake result;
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
                                  asio::use_awaitable);
    auto transport = SSHTransport::create(std::move(socket));
    transport->start();
    try {
      co_await transport->ready();
    } catch (const std::exception& e) {
      // A failed handshake becomes text rather than an exception, which lets a test compare the
      // exact message.
      result.error = e.what();
      co_return;
    }
    result.negotiated = transport->negotiated();
    result.fingerprint = transport->serverHostKey()->fingerprint();
    OneShot<void> accepted(ex);
    // Listening starts before the request is sent, so the answer cannot slip past. The second
    // callback runs when the message stream ends; without it, a server that hangs up would leave
    // the wait below pending.
    auto sub = transport->messages().listen(
        [&](const SSHMessagePtr& m) {
          if (m->as<ServiceAcceptMessage>()) accepted.complete();
        },
        [&] { accepted.complete(); });
    transport->sendMessage(ServiceRequestMessage("ssh-userauth"));
    co_await accepted.wait();
    // Both callbacks complete the same wait, so the state has to tell a real acceptance from a
    // connection that ended.
    result.serviceAccepted = transport->state() == SSHTransportState::active;
    transport->close();
  });
  return result;
}

std::string keygenFingerprint(const std::filesystem::path& publicKey) {
  ProcessResult r = runProcess({"ssh-keygen", "-lf", publicKey.string()});
  // "256 SHA256:... comment (ED25519)"
  auto start = r.output.find("SHA256:");
  // Keeps the "SHA256:" prefix and stops at the next space. If the tool printed no fingerprint,
  // start is npos and substr throws std::out_of_range, which fails the test.
  return r.output.substr(start, r.output.find(' ', start) - start);
}

class SSHTransportSshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so a machine without a usable sshd
    // reports skipped tests, not failures.
    if (auto reason = sshdUnavailableReason()) GTEST_SKIP() << *reason;
  }
};

TEST_F(SSHTransportSshdTest, EachAlgorithmForcedAlone) {
  struct Case {
    std::string option;
    std::string name;
    // A pointer to member names the negotiated field that the option controls, so one loop can
    // check all four kinds of algorithm.
    std::string SSHNegotiatedAlgorithms::*field;
  };
  const auto kex = &SSHNegotiatedAlgorithms::kex;
  const auto hostKey = &SSHNegotiatedAlgorithms::hostKey;
  const auto cipher = &SSHNegotiatedAlgorithms::encC2S;
  const auto mac = &SSHNegotiatedAlgorithms::macC2S;
  std::vector<Case> cases = {
      {"KexAlgorithms", "curve25519-sha256", kex},
      {"KexAlgorithms", "curve25519-sha256@libssh.org", kex},
      {"KexAlgorithms", "diffie-hellman-group14-sha256", kex},
      {"KexAlgorithms", "diffie-hellman-group14-sha1", kex},
      {"HostKeyAlgorithms", "ssh-ed25519", hostKey},
      {"HostKeyAlgorithms", "rsa-sha2-256", hostKey},
      {"HostKeyAlgorithms", "rsa-sha2-512", hostKey},
      {"HostKeyAlgorithms", "ssh-rsa", hostKey},
      {"Ciphers", "aes256-ctr", cipher},
      {"Ciphers", "aes192-ctr", cipher},
      {"Ciphers", "aes128-ctr", cipher},
      {"Ciphers", "aes256-cbc", cipher},
      {"Ciphers", "aes128-cbc", cipher},
      {"MACs", "hmac-sha2-256", mac},
      {"MACs", "hmac-sha2-512", mac},
      {"MACs", "hmac-sha1", mac},
  };
  for (const auto& c : cases) {
    // Each case gets a new server whose extra configuration line is, for example, "Ciphers
    // aes192-ctr". With a single algorithm on offer, the handshake succeeds only if the client
    // really supports it.
    SshdServer server(SshdOptions::withConfig({c.option + " " + c.name}));
    Handshake h = handshake(server.port());
    ASSERT_EQ(h.error, "") << c.name << "\n" << server.log();
    EXPECT_EQ((*h.negotiated).*c.field, c.name);
    // Directions agree, and what was not forced is the client's first choice.
    EXPECT_EQ(h.negotiated->encS2C, h.negotiated->encC2S);
    EXPECT_EQ(h.negotiated->macS2C, h.negotiated->macC2S);
    // The forced field is left out of these checks, because its value need not be the first
    // choice: forcing aes128-ctr must not be compared with aes256-ctr.
    if (c.field != kex) {
      EXPECT_EQ(h.negotiated->kex, "curve25519-sha256");
    }
    if (c.field != cipher) {
      EXPECT_EQ(h.negotiated->encC2S, "aes256-ctr");
    }
    if (c.field != mac) {
      EXPECT_EQ(h.negotiated->macC2S, "hmac-sha2-256");
    }
    // The names ssh-rsa, rsa-sha2-256 and rsa-sha2-512 differ in the signature hash but use the
    // same RSA key, so they share one fingerprint. In all other cases the Ed25519 key is expected.
    const bool rsa = c.field == hostKey && c.name != "ssh-ed25519";
    const auto& key = rsa ? testHostKeys().rsa : testHostKeys().ed25519;
    EXPECT_EQ(h.fingerprint, keygenFingerprint(key.string() + ".pub")) << c.name;
    EXPECT_TRUE(h.serviceAccepted) << c.name;
  }
}

// The client offers no GCM cipher, so the two lists have nothing in common. The message names the
// client-to-server direction and shows both lists in full.
TEST_F(SSHTransportSshdTest, GcmOnlyServerFailsNegotiation) {
  SshdServer server(SshdOptions::withConfig({"Ciphers aes128-gcm@openssh.com"}));
  EXPECT_EQ(
      handshake(server.port()).error,
      "SSHNegotiationException: Algorithm negotiation failed for encryption_algorithms_client_to_server: "
      "Client: [aes256-ctr, aes192-ctr, aes128-ctr, aes256-cbc, aes128-cbc] vs Server: "
      "[aes128-gcm@openssh.com]");
}

TEST(SSHTransportDropbearTest, HandshakeCompletes) {
  if (auto reason = dropbearUnavailableReason()) GTEST_SKIP() << *reason;
  DropbearServer server;
  Handshake h = handshake(server.port());
  ASSERT_EQ(h.error, "") << server.log();
  EXPECT_TRUE(h.serviceAccepted);
  TempDir dir;
  // ssh-keygen reads the key from a file, so the server's public key line is written to a
  // temporary one first.
  writeFile(dir / "key.pub", server.publicKeyLine() + "\n");
  EXPECT_EQ(h.fingerprint, keygenFingerprint(dir / "key.pub"));
}

}  // namespace
}  // namespace trel
