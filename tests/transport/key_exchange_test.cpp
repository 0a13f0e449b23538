/*
 * Drives the key exchange state machine by hand, without a socket: its steps return the payloads
 * to send, and the tests read the first byte of each as the message number. A KEXINIT made by the
 * client's own factory plays the server's, so both sides offer the same lists and the first choice
 * wins. No exchange is carried through to NEWKEYS here.
 */
#include "transport/key_exchange.h"

#include <gtest/gtest.h>

#include "support/expect_throws.h"
#include "transport/transport.h"

namespace trel {
namespace {

using Phase = SSHKeyExchange::Phase;

TEST(SSHKeyExchangeTest, WhoStartsDecidesWhatGoesOutFirst) {
  // We start (the first exchange): our KEXINIT alone, then our public value.
  SSHKeyExchange ours("SSH-2.0-TREL_0.1.0");
  EXPECT_EQ(ours.start()[0], KexInitMessage::kId);
  EXPECT_EQ(ours.phase(), Phase::awaitingKexInit);
  auto afterServer = ours.onServerKexInit(KexInitMessage::createClient());
  ASSERT_EQ(afterServer.size(), 1u);
  EXPECT_EQ(afterServer[0][0], 30);  // KEX_ECDH_INIT of curve25519-sha256
  EXPECT_EQ(ours.phase(), Phase::awaitingReply);
  EXPECT_EQ(ours.negotiated()->kex, "curve25519-sha256");

  // The server starts (a re-key): our KEXINIT answers it, before the public value.
  SSHKeyExchange theirs("SSH-2.0-TREL_0.1.0");
  auto answer = theirs.onServerKexInit(KexInitMessage::createClient());
  // Two payloads instead of one, because start() was not called and our KEXINIT is still owed.
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0][0], KexInitMessage::kId);
  EXPECT_EQ(answer[1][0], 30);
}

TEST(SSHKeyExchangeTest, StepsOutOfOrderAreRefused) {
  SSHKeyExchange fresh("SSH-2.0-TREL_0.1.0");
  testing::expectThrowsWithMessage<SSHTransportException>(
      [&] { fresh.onReply(KexReplyMessage()); }, "SSHTransportException: Unexpected key exchange reply");
  testing::expectThrowsWithMessage<SSHTransportException>([&] { fresh.onNewKeys(); },
                                                          "SSHTransportException: Unexpected NEWKEYS");
  fresh.start();
  testing::expectThrowsWithMessage<SSHTransportException>(
      [&] { fresh.start(); }, "SSHTransportException: Key exchange already in progress");
  // The refused second start() leaves the running exchange in its phase and counts nothing as
  // completed.
  EXPECT_EQ(fresh.phase(), Phase::awaitingKexInit);
  EXPECT_EQ(fresh.completedExchanges(), 0);
}

}  // namespace
}  // namespace trel
