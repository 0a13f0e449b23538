/*
 * Settles one name per algorithm list from the two sides' KEXINIT messages. Each list goes through
 * the same search on its own, and the first without a match ends the negotiation with an
 * exception, so a caller gets a complete result or none. The exception text quotes both lists, the
 * server's in shortened form.
 */
#include "transport/negotiator.h"

#include <algorithm>

#include "base/utf8.h"

namespace trel {

namespace {

/// Most of the server's names shown in a message; the rest are counted.
constexpr std::size_t kShownServerNames = 8;

/// A name list as shown in a message. The server's names are made safe to
/// show and only the first few appear, so that a hostile list of thousands of
/// names makes a short message.
std::string listText(const std::vector<std::string>& names, bool fromServer = false) {
  const std::size_t shown = fromServer ? std::min(names.size(), kShownServerNames) : names.size();
  std::string out = "[";
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += fromServer ? safePeerText(names[i]) : names[i];
  }
  // Only a server list can be cut: 10 names show the first 8 and then ", ... (2 more)".
  if (shown < names.size()) out += ", ... (" + std::to_string(names.size() - shown) + " more)";
  return out + "]";
}

// Client a, b, c against server c, b gives b: the outer loop follows the client's order, and
// swapping the loops would let the server's order win. Names must match exactly, and an empty list
// on either side throws.
std::string pick(const char* listName, const std::vector<std::string>& client,
                 const std::vector<std::string>& server) {
  for (const auto& name : client) {
    if (std::find(server.begin(), server.end(), name) != server.end()) return name;
  }
  throw SSHNegotiationException(std::string("Algorithm negotiation failed for ") + listName +
                                ": Client: " + listText(client) + " vs Server: " + listText(server, true));
}

}  // namespace

std::string SSHNegotiatedAlgorithms::toString() const {
  return "SSHNegotiatedAlgorithms(\n  kex: " + kex + ",\n  hostKey: " + hostKey + ",\n  encC2S: " + encC2S +
         ",\n  encS2C: " + encS2C + ",\n  macC2S: " + macC2S + ",\n  macS2C: " + macS2C +
         ",\n  compC2S: " + compC2S + ",\n  compS2C: " + compS2C + "\n)";
}

SSHNegotiatedAlgorithms SSHNegotiator::negotiate(const KexInitMessage& client, const KexInitMessage& server) {
  SSHNegotiatedAlgorithms result;
  // The order of these calls decides which list the exception names when several have no match.
  result.kex = pick("kex_algorithms", client.kexAlgorithms, server.kexAlgorithms);
  result.hostKey =
      pick("server_host_key_algorithms", client.serverHostKeyAlgorithms, server.serverHostKeyAlgorithms);
  // Each direction is picked separately, so the two may end up with different ciphers.
  result.encC2S = pick("encryption_algorithms_client_to_server", client.encryptionClientToServer,
                       server.encryptionClientToServer);
  result.encS2C = pick("encryption_algorithms_server_to_client", client.encryptionServerToClient,
                       server.encryptionServerToClient);
  result.macC2S = pick("mac_algorithms_client_to_server", client.macClientToServer, server.macClientToServer);
  result.macS2C = pick("mac_algorithms_server_to_client", client.macServerToClient, server.macServerToClient);
  result.compC2S = pick("compression_algorithms_client_to_server", client.compressionClientToServer,
                        server.compressionClientToServer);
  result.compS2C = pick("compression_algorithms_server_to_client", client.compressionServerToClient,
                        server.compressionServerToClient);
  return result;
}

}  // namespace trel
