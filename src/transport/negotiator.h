// Algorithm negotiation (RFC 4253 section 7.1): for each list the first of the
// client's names that the server also offers.
#pragma once

#include <string>

#include "base/exception.h"
#include "protocol/messages.h"

namespace trel {

/// No name in common for one of the lists.
TREL_DECLARE_EXCEPTION(SSHNegotiationException, TrelException);

/// The eight names agreed for one key exchange.
struct SSHNegotiatedAlgorithms {
  std::string kex;
  std::string hostKey;
  std::string encC2S;
  std::string encS2C;
  std::string macC2S;
  std::string macS2C;
  std::string compC2S;
  std::string compS2C;

  /// "SSHNegotiatedAlgorithms(\n  kex: ...,\n ...\n)".
  std::string toString() const;
  friend bool operator==(const SSHNegotiatedAlgorithms&, const SSHNegotiatedAlgorithms&) = default;
};

/// Picks the algorithms of a key exchange; the client's order wins.
class SSHNegotiator {
 public:
  /// Throws SSHNegotiationException naming the first list without a common name.
  static SSHNegotiatedAlgorithms negotiate(const KexInitMessage& client, const KexInitMessage& server);
};

}  // namespace trel
