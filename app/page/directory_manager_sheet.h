// The ".trel" directory manager: a sheet that slides up over the bottom of the
// main window on a dimmed backdrop. It shows the configuration directory at a
// glance (its path, the configured host aliases, the known-hosts count, the
// identity keys) and offers four maintenance actions: take a configured host
// into the connection form, hash every host name of known_hosts, generate a
// new Ed25519 identity key, and set a global keep-alive for all hosts.
//
// The content is built once; after an action or a reload of the page's data
// the counts, the alias chips (a list view over a string model) and the
// buttons' state are brought up to date in place.
//
// Escape, a click on the backdrop or the close button closes it; it never runs
// an event loop of its own.
#pragma once

#include <QPointer>
#include <QWidget>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <vector>

#include "config/known_hosts.h"

class QLabel;
class QListView;
class QPushButton;
class QStringListModel;
class QToolButton;
class QVBoxLayout;
class QVariantAnimation;

namespace ternova {

class TernovaTerminalPage;

/// The sheet; it deletes itself once closed.
class DirectoryManagerSheet : public QWidget {
  Q_OBJECT

 public:
  /// Reads known_hosts and the identity files of the page's directory, then
  /// slides up over `window`.
  DirectoryManagerSheet(TernovaTerminalPage& page, QWidget* window);
  ~DirectoryManagerSheet() override;

  /// Slides the sheet away and deletes it.
  void dismiss();
  bool isClosing() const { return closing_; }

  /// The number of known-hosts entries the sheet holds.
  int knownHostsCount() const { return static_cast<int>(knownHosts_.entries.size()); }
  /// The identity files read when the sheet opened.
  const std::vector<std::filesystem::path>& identityFiles() const { return identities_; }

  // The actions, as the buttons run them.
  /// Fills the connection form from the configured host `alias` and closes the
  /// sheet.
  void pickAlias(const QString& alias);
  /// Re-reads known_hosts, hashes every plain host name and saves it (with a
  /// ".old" copy).
  asio::awaitable<void> hashAllHosts();
  /// Generates id_ed25519 (asking first when a pair exists; the old pair is
  /// kept as ".old").
  asio::awaitable<void> generateKey();
  /// Sets ServerAliveInterval `seconds` and ServerAliveCountMax 3 in "Host *".
  asio::awaitable<void> setGlobalKeepAlive(int seconds);

  // The parts, for tests.
  QWidget* panel() const { return panel_; }
  QToolButton* closeButton() const { return closeButton_; }
  /// The alias chips (one row of its model per alias), or null when there is
  /// none.
  QListView* aliasChips() const;
  QPushButton* button(const QString& text) const;
  QLabel* label(const QString& objectName) const;

 signals:
  /// The content was brought up to date (after opening, an action or a reload
  /// of the page's data).
  void rebuilt();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  /// Builds the content once, section by section.
  void buildContent();
  QLayout* buildTitleRow();
  void buildHostsSection(QVBoxLayout* column);
  void buildCountsSection(QVBoxLayout* column);
  void buildKeepAliveSection(QVBoxLayout* column);
  QPushButton* addActionButton(const QString& label, const char* name,
                               std::function<asio::awaitable<void>(DirectoryManagerSheet&)> action);
  /// Brings the counts, the chips and the buttons up to date.
  void rebuild();
  void fitChips();
  void place();
  /// Reports a failed action: an "[Error]" line and a red floating message.
  void reportFailure(const QString& what, const std::exception_ptr& error);
  void runAction(std::function<asio::awaitable<void>(DirectoryManagerSheet&)> action);

  QPointer<TernovaTerminalPage> page_;
  trel::KnownHostsFile knownHosts_;
  std::vector<std::filesystem::path> identities_;
  QWidget* panel_;
  QVBoxLayout* panelLayout_;
  QWidget* content_ = nullptr;
  QToolButton* closeButton_ = nullptr;
  QLabel* noHosts_ = nullptr;
  QListView* chips_ = nullptr;
  QStringListModel* chipModel_ = nullptr;
  QLabel* knownHostsCount_ = nullptr;
  QLabel* identitiesCount_ = nullptr;
  std::vector<QPushButton*> actionButtons_;
  QVariantAnimation* slide_;
  bool closing_ = false;
  bool busy_ = false;
};

}  // namespace ternova
