/*
 * Runs the client side of SSH user authentication over a transport: the service request, then
 * password or public key attempts. Each step is an exchange, which listens to the transport's
 * messages, sends one request and waits on a one-shot result that a handler settles from the
 * replies. The authentication methods do not request the service themselves, so requestService has
 * to be awaited first. Refusals and disconnects reach the caller as exceptions, and banners
 * received during an attempt go to a shared stream as made-safe text.
 */
#include "auth/auth_client.h"

#include <functional>

#include "base/utf8.h"
#include "protocol/buffer.h"

namespace trel {

namespace {

/// The server's method names as shown in a message: made safe and capped as one text.
std::string methodList(const std::vector<std::string>& methods) {
  std::string names;
  for (std::size_t i = 0; i < methods.size(); ++i) {
    if (i) names += ", ";
    names += methods[i];
  }
  return "[" + safePeerText(names) + "]";
}

/// An exception for a server DISCONNECT during an exchange.
std::exception_ptr disconnectedDuring(const std::string& what, const DisconnectMessage& disconnect) {
  // The description is the server's own text, so it passes through safePeerText before it enters
  // the message.
  return std::make_exception_ptr(
      SSHAuthException("Disconnected during " + what + ": " + safePeerText(disconnect.description)));
}

/// One exchange in progress: the subscription to the transport's messages and
/// the result that the first deciding message settles. The transport ending
/// fails the result at once.
struct Exchange {
  OneShot<bool> result;
  Subscription subscription;
};

using Decide = std::function<void(const SSHMessage&, OneShot<bool>&)>;

/// Subscribes, then sends `request`. (A plain function on purpose: the
/// decision callback is stored before any coroutine frame sees it.)
Exchange startExchange(const std::shared_ptr<SSHTransport>& transport, const SSHMessage& request,
                       Decide decide) {
  Exchange exchange{OneShot<bool>(transport->executor()), Subscription()};
  // The listeners are held by the transport's own message stream, so a strong pointer in them
  // could keep the transport alive through itself.
  std::weak_ptr<SSHTransport> weak = transport;
  // The handlers settle this copy while the caller waits on the one in the returned exchange, so
  // both must stand for the same outcome.
  OneShot<bool> result = exchange.result;
  exchange.subscription = transport->messages().listen(
      [result, decide = std::move(decide)](const SSHMessagePtr& message) mutable {
        // Messages keep arriving after the outcome is known, and this guard keeps them from
        // deciding it a second time.
        if (!result.isCompleted()) decide(*message, result);
      },
      [result, weak]() mutable {
        auto t = weak.lock();
        result.fail(t ? t->connectionLostError()
                      : std::make_exception_ptr(SSHTransportException("Connection lost")));
      });
  // Sending comes after listening so that no reply can arrive before there is a handler for it.
  transport->sendMessage(request);
  return exchange;
}

}  // namespace

// The base class is initialised before `methods_`, so methodList reads the names before they are
// moved away. Swapping that order would leave the message without them.
SSHAuthException::SSHAuthException(std::string message, std::vector<std::string> methods)
    : TrelException("SSHAuthException", std::move(message) + " (available: " + methodList(methods) + ")"),
      methods_(std::move(methods)) {}

SSHAuthClient::SSHAuthClient(std::shared_ptr<SSHTransport> transport)
    : transport_(std::move(transport)), banners_(transport_->executor()) {}

asio::awaitable<void> SSHAuthClient::requestService() {
  // The request is sent once per client. Later calls, also those made while the first is still
  // waiting, find `service_` set and wait on the same stored result, whether it succeeded or
  // failed.
  if (!service_) {
    Exchange exchange = startExchange(transport_, ServiceRequestMessage("ssh-userauth"),
                                      [](const SSHMessage& message, OneShot<bool>& result) {
                                        if (auto accept = message.as<ServiceAcceptMessage>()) {
                                          if (accept->serviceName == "ssh-userauth") result.complete(true);
                                        } else if (auto d = message.as<DisconnectMessage>()) {
                                          result.fail(disconnectedDuring("service request", *d));
                                        }
                                      });
    service_ = exchange.result;
    // The subscription moves into a member because the local exchange ends with this block, while
    // the answer is still to come.
    serviceSubscription_ = std::move(exchange.subscription);
  }
  OneShot<bool> service = *service_;  // this object may be gone when the wait ends
  co_await service.wait();
}

// The result is true or an exception, never false: success is the only message that completes it,
// and a refusal, a demand for a password change or a disconnect fails it.
asio::awaitable<bool> SSHAuthClient::authenticatePassword(std::string user, std::string password) {
  // The handler captures this copy instead of the client object, so it does not depend on the
  // client still existing when a banner arrives.
  auto banners = banners_;
  Exchange exchange = startExchange(
      transport_, UserauthRequestMessage::passwordRequest(user, std::string(kService), password),
      [user, banners](const SSHMessage& message, OneShot<bool>& result) mutable {
        if (auto banner = message.as<UserauthBannerMessage>()) {
          banners.add(safePeerText(banner->message));
        } else if (message.as<UserauthSuccessMessage>()) {
          result.complete(true);
        } else if (auto failure = message.as<UserauthFailureMessage>()) {
          // The exception carries the methods the server still accepts, so a caller can choose
          // what to try next.
          result.fail(std::make_exception_ptr(
              SSHAuthException("Authentication failed for user " + user, failure->methods)));
        } else if (message.as<UserauthPkOkMessage>()) {
          // Number 60 during a password attempt is SSH_MSG_USERAUTH_PASSWD_CHANGEREQ.
          result.fail(std::make_exception_ptr(
              SSHAuthException("The server requires a password change for user " + user +
                               ", which is not supported; change the password with another client")));
        } else if (auto d = message.as<DisconnectMessage>()) {
          result.fail(disconnectedDuring("auth", *d));
        }
      });
  co_return co_await exchange.result.wait();
}

// An RSA key keeps the type name "ssh-rsa" in its blob, but the signature is requested with
// SHA-256 under the name "rsa-sha2-256". Other keys use their type as the algorithm, so
// "ssh-ed25519" stays as it is.
std::string SSHAuthClient::algorithmFor(const SSHKeyPair& keyPair) {
  return keyPair.publicKey()->type() == "ssh-rsa" ? "rsa-sha2-256" : keyPair.publicKey()->type();
}

// Builds the bytes that RFC 4252 has the client sign: the session identifier, then the fields of
// the signed request in their order on the wire. The server rebuilds the same bytes to verify, so
// a changed order, algorithm name or blob makes the signature invalid. The session identifier ties
// the signature to this connection.
Bytes SSHAuthClient::signatureData(ByteView sessionId, const std::string& user, const std::string& algorithm,
                                   ByteView publicKeyBlob) {
  SSHWriter w;
  w.writeString(sessionId)
      .writeByte(UserauthRequestMessage::kId)
      .writeUtf8String(user)
      .writeUtf8String(kService)
      .writeUtf8String("publickey")
      .writeBool(true)
      .writeUtf8String(algorithm)
      .writeString(publicKeyBlob);
  return std::move(w).toBytes();
}

// Works in two rounds under one subscription. The first request carries no signature and asks
// whether the key is acceptable; on the server's PK_OK the handler signs and sends the request
// again, and the same handler then receives the verdict. `keyPair` is held by reference
// throughout, so the caller must keep it alive until the wait ends.
asio::awaitable<bool> SSHAuthClient::authenticatePublicKey(const SSHKeyPair& keyPair, std::string user) {
  const std::string algorithm = algorithmFor(keyPair);
  const Bytes blob = keyPair.publicKey()->blob();
  auto banners = banners_;
  std::weak_ptr<SSHTransport> weak = transport_;
  Exchange exchange = startExchange(
      transport_,
      UserauthRequestMessage::publicKeyRequest(user, std::string(kService), algorithm, blob, std::nullopt),
      [user, algorithm, blob, banners, weak, &keyPair](const SSHMessage& message,
                                                       OneShot<bool>& result) mutable {
        if (message.as<UserauthPkOkMessage>()) {
          auto transport = weak.lock();
          // Without a transport there is nothing to sign for or send on; the result is settled by
          // the listener for the transport's end.
          if (!transport) return;
          try {
            Bytes signature = keyPair.sign(signatureData(transport->sessionId(), user, algorithm, blob));
            transport->sendMessage(UserauthRequestMessage::publicKeyRequest(
                user, std::string(kService), algorithm, blob, std::move(signature)));
          } catch (...) {
            // A failure to sign or send is handed to the waiting caller instead of escaping into
            // the transport's message delivery.
            result.fail(std::current_exception());
          }
        } else if (auto banner = message.as<UserauthBannerMessage>()) {
          banners.add(safePeerText(banner->message));
        } else if (message.as<UserauthSuccessMessage>()) {
          result.complete(true);
        } else if (auto failure = message.as<UserauthFailureMessage>()) {
          result.fail(std::make_exception_ptr(
              SSHAuthException("Public key authentication failed for user " + user, failure->methods)));
        } else if (auto d = message.as<DisconnectMessage>()) {
          result.fail(disconnectedDuring("publickey auth", *d));
        }
      });
  co_return co_await exchange.result.wait();
}

}  // namespace trel
