// The question asked before a host whose key known_hosts does not list yet is
// trusted (host-key policy "ask"). It names the host and port, the key type
// and the key's SHA-256 fingerprint, all shown as plain text since they come
// from the network. Refusing is the safe answer: it is the default button,
// and Escape or closing the dialog refuse too.
#pragma once

#include <QDialog>
#include <QString>
#include <asio/awaitable.hpp>

class QPushButton;

namespace ternova {

class DialogService;

/// What the dialog shows.
struct HostKeyQuestion {
  QString host;
  int port = 22;
  /// The key type name ("ssh-ed25519").
  QString keyType;
  /// "SHA256:..." of the key.
  QString fingerprint;
};

/// "Unknown host key" with "Don't Trust" (default) and "Trust Host".
class HostKeyDialog : public QDialog {
  Q_OBJECT

 public:
  /// The result code of "Trust Host"; every other code refuses.
  static constexpr int kTrust = QDialog::Accepted;

  explicit HostKeyDialog(const HostKeyQuestion& question, QWidget* parent = nullptr);

  QPushButton* refuseButton() const noexcept { return refuse_; }
  QPushButton* trustButton() const noexcept { return trust_; }

 private:
  QPushButton* refuse_;
  QPushButton* trust_;
};

/// Asks through `dialogs` over `parent`'s window; true only when the user
/// chose to trust the key (false also when `parent` goes away first).
asio::awaitable<bool> confirmHostKey(DialogService& dialogs, QWidget* parent, HostKeyQuestion question);

}  // namespace ternova
