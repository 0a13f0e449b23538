// The client side of SSH user authentication (RFC 4252) over an active
// transport: the "ssh-userauth" service request, "password", and "publickey"
// with the query-then-sign exchange (RSA keys as "rsa-sha2-256", RFC 8332;
// Ed25519 keys as "ssh-ed25519", RFC 8709).
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/exception.h"
#include "keys/keys.h"
#include "transport/transport.h"

namespace trel {

/// A failed authentication step, with the methods the server says can continue.
class SSHAuthException : public TrelException {
 public:
  explicit SSHAuthException(std::string message, std::vector<std::string> methods = {});
  /// The methods that can continue (empty when the server named none).
  const std::vector<std::string>& methods() const { return methods_; }

 private:
  std::vector<std::string> methods_;
};

/// Runs authentication exchanges, one at a time, on the transport's executor.
class SSHAuthClient {
 public:
  /// The service every request asks for.
  static constexpr std::string_view kService = "ssh-connection";

  explicit SSHAuthClient(std::shared_ptr<SSHTransport> transport);

  /// Asks for the "ssh-userauth" service; completes when it is accepted. The
  /// request goes out once per connection: later and concurrent calls share
  /// its answer (servers may end the connection on a second request).
  asio::awaitable<void> requestService();
  /// Password authentication; true on success, SSHAuthException otherwise.
  asio::awaitable<bool> authenticatePassword(std::string user, std::string password);
  /// Public-key authentication; true on success, SSHAuthException otherwise.
  asio::awaitable<bool> authenticatePublicKey(const SSHKeyPair& keyPair, std::string user);

  /// Banner texts the server sends during authentication, made safe to show
  /// (`safePeerText`).
  Broadcast<std::string>& banners() { return banners_; }

  /// The algorithm name a key pair authenticates with.
  static std::string algorithmFor(const SSHKeyPair& keyPair);
  /// The data a public-key request signs (RFC 4252 section 7).
  static Bytes signatureData(ByteView sessionId, const std::string& user, const std::string& algorithm,
                             ByteView publicKeyBlob);

 private:
  std::shared_ptr<SSHTransport> transport_;
  Broadcast<std::string> banners_;
  // The service request, once sent: its answer and the subscription that settles it.
  std::optional<OneShot<bool>> service_;
  Subscription serviceSubscription_;
};

}  // namespace trel
