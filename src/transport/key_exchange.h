// The client's key-exchange state machine (RFC 4253 sections 7 and 8), free of
// I/O: the transport feeds it the server's KEXINIT, key-exchange reply and
// NEWKEYS, and it answers with the payloads to send and the keys to put in
// force in each direction. One object serves a whole connection, re-keys included.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "keys/public_key.h"
#include "protocol/messages.h"
#include "transport/kex.h"
#include "transport/negotiator.h"

namespace trel {

class SSHKeyExchange {
 public:
  /// Where the machine stands: between exchanges, or waiting for one of the
  /// server's three messages.
  enum class Phase { idle, awaitingKexInit, awaitingReply, awaitingNewKeys };

  /// The cipher and MAC of one direction, to be put in force between packets.
  struct DirectionKeys {
    std::unique_ptr<SSHCipher> cipher;
    std::unique_ptr<SSHMac> mac;
  };

  /// What the reply to our exchange gives: the NEWKEYS payload to send, and
  /// the keys for our direction, in force from the packet after it.
  struct ReplyOutcome {
    Bytes newKeys;
    DirectionKeys outgoing;
  };

  /// `clientIdentification` is our identification line without CR LF.
  explicit SSHKeyExchange(std::string clientIdentification);
  ~SSHKeyExchange();
  SSHKeyExchange(const SSHKeyExchange&) = delete;
  SSHKeyExchange& operator=(const SSHKeyExchange&) = delete;

  /// The server's identification line without CR LF; needed before the reply.
  void setServerIdentification(std::string line) { serverIdentification_ = std::move(line); }

  /// Starts an exchange from our side (idle only): our KEXINIT payload.
  Bytes start();

  /// The server's KEXINIT (idle or awaitingKexInit). Negotiates and gives the
  /// payloads to send, in order: our KEXINIT first when the server started the
  /// exchange, then our public value. Throws SSHNegotiationException.
  std::vector<Bytes> onServerKexInit(const KexInitMessage& serverKexInit);

  /// The server's reply (awaitingReply): computes the shared secret and the
  /// exchange hash, checks the host key's signature over it and that the host
  /// key has not changed since the first exchange. Throws SSHTransportException,
  /// SSHKexException or the key parser's exception.
  ReplyOutcome onReply(const KexReplyMessage& reply);

  /// The server's NEWKEYS (awaitingNewKeys): the keys for its direction, in
  /// force from the next packet it sends. The exchange is complete.
  DirectionKeys onNewKeys();

  Phase phase() const { return phase_; }
  /// The algorithms of the latest exchange (absent before the first KEXINIT pair).
  const std::optional<SSHNegotiatedAlgorithms>& negotiated() const { return negotiated_; }
  /// The exchange hash of the first exchange (empty before it).
  const Bytes& sessionId() const { return sessionId_; }
  /// The server's verified host key (null before the first reply).
  const SSHPublicKeyPtr& serverHostKey() const { return serverHostKey_; }
  /// Completed exchanges.
  int completedExchanges() const { return completed_; }

 private:
  void expect(Phase phase, const char* message) const;

  std::string clientIdentification_;
  std::string serverIdentification_;
  Phase phase_ = Phase::idle;
  std::optional<KexInitMessage> clientKexInit_;
  std::optional<KexInitMessage> serverKexInit_;
  std::optional<SSHNegotiatedAlgorithms> negotiated_;
  std::unique_ptr<SSHKex> kex_;
  std::optional<SSHKexValue> clientPublic_;
  std::optional<SSHDerivedKeys> derivedKeys_;
  Bytes sessionId_;
  SSHPublicKeyPtr serverHostKey_;
  int completed_ = 0;
};

}  // namespace trel
