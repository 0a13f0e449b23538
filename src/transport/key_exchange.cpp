/*
 * Takes the client through idle, awaitingKexInit, awaitingReply and awaitingNewKeys, then back to
 * idle for the next exchange. Each step leaves what a later one needs: both KEXINITs and our
 * public value enter the exchange hash, and session keys are derived only once the server's
 * signature over that hash has been verified. Our direction's keys come out of onReply, the
 * server's out of onNewKeys. The session id and the host key outlast the exchange and bind later
 * ones to the first.
 */
#include "transport/key_exchange.h"

#include "transport/transport.h"

namespace trel {

SSHKeyExchange::SSHKeyExchange(std::string clientIdentification)
    : clientIdentification_(std::move(clientIdentification)) {}

SSHKeyExchange::~SSHKeyExchange() = default;

void SSHKeyExchange::expect(Phase phase, const char* message) const {
  // The transport routes each message by phase, so this only guards misuse.
  if (phase_ != phase) throw SSHTransportException(message);
}

Bytes SSHKeyExchange::start() {
  expect(Phase::idle, "Key exchange already in progress");
  clientKexInit_ = KexInitMessage::createClient();
  phase_ = Phase::awaitingKexInit;
  return clientKexInit_->toBytes();
}

std::vector<Bytes> SSHKeyExchange::onServerKexInit(const KexInitMessage& serverKexInit) {
  std::vector<Bytes> toSend;
  // The server starts a re-key: our KEXINIT answers it.
  if (phase_ == Phase::idle) toSend.push_back(start());
  // start has already moved the phase on when the server began the exchange, so both paths pass
  // this check.
  expect(Phase::awaitingKexInit, "Unexpected KEXINIT");
  serverKexInit_ = serverKexInit;
  negotiated_ = SSHNegotiator::negotiate(*clientKexInit_, *serverKexInit_);
  kex_ = SSHKex::fromAlgorithm(negotiated_->kex);
  clientPublic_ = kex_->startExchange();
  toSend.push_back(kex_->initMessage(*clientPublic_)->toBytes());
  phase_ = Phase::awaitingReply;
  return toSend;
}

SSHKeyExchange::ReplyOutcome SSHKeyExchange::onReply(const KexReplyMessage& reply) {
  expect(Phase::awaitingReply, "Unexpected key exchange reply");
  SSHKexValue serverPublic = kex_->serverPublicOf(reply);
  BigInt sharedSecret = kex_->computeSharedSecret(serverPublic);
  SSHPublicKeyPtr hostKey = SSHPublicKey::parse(reply.hostKey);
  if (std::optional<std::string> weakness = keyWeakness(*hostKey)) {
    throw SSHTransportException("Server host key refused: " + *weakness);
  }
  // The stored key is null during the first exchange; from then on the blobs must match byte for
  // byte.
  if (serverHostKey_ && hostKey->blob() != serverHostKey_->blob()) {
    throw SSHTransportException("Server host key changed during re-key");
  }
  Bytes exchangeHash =
      kex_->computeExchangeHash(*clientKexInit_, *clientPublic_, clientIdentification_, reply.hostKey,
                                *serverKexInit_, serverPublic, serverIdentification_, sharedSecret);
  // The hash covers K and both KEXINITs, so a valid signature ties the host key to this very
  // exchange. The host key and session id are stored only afterwards, so a refused reply leaves
  // them unchanged.
  if (!hostKey->verifySignature(exchangeHash, reply.signature, negotiated_->hostKey)) {
    throw SSHTransportException("Server host key signature verification failed");
  }
  serverHostKey_ = hostKey;
  // Set once: a re-key derives its keys from its own new hash but with this first session id.
  if (sessionId_.empty()) sessionId_ = exchangeHash;

  const SSHNegotiatedAlgorithms& n = *negotiated_;
  derivedKeys_ = SSHKeyDerivation::deriveAll(
      exchangeHash, kex_->hash(), SSHCipher::getIvLength(n.encC2S), SSHCipher::getIvLength(n.encS2C),
      SSHCipher::getKeyLength(n.encC2S), SSHCipher::getKeyLength(n.encS2C), SSHMac::getKeyLength(n.macC2S),
      SSHMac::getKeyLength(n.macS2C), sessionId_, sharedSecret);
  ReplyOutcome outcome;
  outcome.newKeys = NewKeysMessage().toBytes();
  // Only our direction changes keys now; the server's keys wait in derivedKeys_, since it may send
  // under its old ones until its NEWKEYS.
  outcome.outgoing.cipher = SSHCipher::create(n.encC2S, true, derivedKeys_->ivClientToServer,
                                              derivedKeys_->encryptionKeyClientToServer);
  outcome.outgoing.mac = SSHMac::fromAlgorithm(n.macC2S, derivedKeys_->macKeyClientToServer);
  phase_ = Phase::awaitingNewKeys;
  return outcome;
}

SSHKeyExchange::DirectionKeys SSHKeyExchange::onNewKeys() {
  expect(Phase::awaitingNewKeys, "Unexpected NEWKEYS");
  const SSHNegotiatedAlgorithms& n = *negotiated_;
  DirectionKeys incoming;
  incoming.cipher = SSHCipher::create(n.encS2C, false, derivedKeys_->ivServerToClient,
                                      derivedKeys_->encryptionKeyServerToClient);
  incoming.mac = SSHMac::fromAlgorithm(n.macS2C, derivedKeys_->macKeyServerToClient);
  // negotiated_ is kept, because n refers to it and its accessor reports it between exchanges.
  kex_.reset();
  clientPublic_.reset();
  derivedKeys_.reset();  // both directions hold their keys now; the copies are wiped
  phase_ = Phase::idle;
  ++completed_;
  return incoming;
}

}  // namespace trel
