/*
 * Verifies a server key through the directory and, when the policy is ask and the answer is
 * notFound, puts the key's type and fingerprint to the user. A yes leads to a second verification
 * under acceptNew, whose result replaces the first. The caller's afterWait runs after each
 * co_await and before the outcome is acted on, so an exception from it ends the check there.
 */
#include "page/host_key_check.h"

#include <QPointer>
#include <QString>
#include <utility>

#include "keys/keys.h"
#include "widgets/host_key_dialog.h"

namespace ternova {

asio::awaitable<trel::KnownHostVerificationResult> checkServerHostKey(
    trel::TrelDirectory directory, DialogService& dialogs, QWidget* parent, std::string host,
    std::uint16_t port, trel::SSHPublicKeyPtr key, trel::StrictHostKeyCheckingPolicy policy,
    std::function<void()> afterWait) {
  // The widget can be destroyed during the verification; the QPointer then turns null instead of
  // dangling.
  QPointer<QWidget> owner(parent);
  asio::awaitable<trel::KnownHostVerificationResult> checking =
      directory.verifyServerHostKey(host, port, key, policy);
  trel::KnownHostVerificationResult result = co_await std::move(checking);
  if (afterWait) afterWait();
  if (result.status != trel::KnownHostStatus::notFound || policy != trel::StrictHostKeyCheckingPolicy::ask)
    co_return result;
  // Nobody left to ask: the key stays unknown.
  if (!owner) co_return result;

  HostKeyQuestion question;
  question.host = QString::fromStdString(host);
  question.port = port;
  question.keyType = QString::fromStdString(key->type());
  question.fingerprint = QString::fromStdString(key->fingerprint());
  asio::awaitable<bool> asking = confirmHostKey(dialogs, owner.data(), question);
  const bool trusted = co_await std::move(asking);
  if (afterWait) afterWait();
  if (!trusted) co_return result;
  asio::awaitable<trel::KnownHostVerificationResult> storing =
      directory.verifyServerHostKey(host, port, key, trel::StrictHostKeyCheckingPolicy::acceptNew);
  result = co_await std::move(storing);
  if (afterWait) afterWait();
  co_return result;
}

}  // namespace ternova
