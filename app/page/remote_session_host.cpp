// The page's side of persistent remote sessions: what the session flow needs
// of the page, and the page's entry points that hand over to the flow.
#include <QPointer>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "page/flows/remote_session_flow.h"
#include "page/terminal_page.h"

namespace ternova {

/// The page as the session flow sees it; once the page is gone every call
/// does nothing or answers "none".
class TernovaTerminalPage::RemoteSessionHost final : public RemoteSessionFlow::Host {
 public:
  // Keeps the page through a QPointer but the runtime as a plain reference taken now, so runtime()
  // can still answer after the page is destroyed. The runtime therefore has to outlive every host
  // made from it.
  explicit RemoteSessionHost(TernovaTerminalPage& page) : page_(&page), app_(page.app_) {}

  // A page can be disposed while its object still exists, so both states count as not alive. The
  // calls below test only the pointer and still reach a page that is disposed but not yet
  // destroyed.
  bool alive() const override { return page_ && !page_->disposed_; }
  AppRuntime& runtime() override { return app_; }
  std::vector<std::shared_ptr<ConsoleTab>> tabs() const override {
    if (!page_) return {};
    return page_->tabs_;
  }
  void selectTab(const std::shared_ptr<ConsoleTab>& tab) override {
    if (page_) page_->selectTab(tab);
  }
  void tabsChanged() override {
    if (page_) page_->rebuild();
  }
  void log(const QString& line) override {
    if (page_) page_->appendTerminal(line);
  }
  // The qualified name is needed: a plain closeClient would find this member and call it again. No
  // page is involved, so a client is still closed after the page has gone.
  void closeClient(const std::shared_ptr<trel::SSHClient>& client) override { ternova::closeClient(client); }
  std::map<std::string, std::filesystem::path> remoteAgents() const override {
    if (!page_) return {};
    return page_->remoteAgents_;
  }
  std::optional<trel::MuxInitiator> muxInitiator() const override {
    if (!page_) return std::nullopt;
    return page_->muxInitiator_;
  }
  std::optional<trel::MuxSessionStore> muxSessionStore() const override {
    if (!page_) return std::nullopt;
    return page_->muxSessionStore_;
  }
  // The arguments come by value, so they live in the coroutine's frame across the wait. The
  // pointer is tested once, before the page's coroutine starts; what happens if the page goes
  // while the dialog is open is handled inside pickSessionDialog.
  asio::awaitable<std::optional<RemoteSessionChoice>> pickSession(
      QString label, SessionPickerDialog::OpenInTabTest isOpenInTab,
      std::vector<trel::MuxSessionInfo> sessions, std::string target) override {
    if (!page_) co_return std::nullopt;
    co_return co_await page_->pickSessionDialog(std::move(label), std::move(isOpenInTab), std::move(sessions),
                                                std::move(target));
  }
  asio::awaitable<bool> confirmRestart(std::shared_ptr<ConsoleTab> tab) override {
    if (!page_) co_return false;
    co_return co_await page_->confirmRestart(std::move(tab));
  }
  // A null channel is the answer when the page has already gone, so the caller has to test the
  // result before using it.
  asio::awaitable<std::shared_ptr<trel::SSHChannel>> startPlainShell(std::shared_ptr<ConsoleTab> tab,
                                                                     std::shared_ptr<trel::SSHClient> client,
                                                                     QString title, int columns,
                                                                     int rows) override {
    if (!page_) co_return nullptr;
    co_return co_await page_->startPlainShell(std::move(tab), std::move(client), std::move(title), columns,
                                              rows);
  }

 private:
  QPointer<TernovaTerminalPage> page_;
  AppRuntime& app_;
};

// Runs the flow to its end and translates its outcome into the page's own enum. After the await
// only the local outcome is read, not a member, because the page may have been destroyed
// meanwhile.
asio::awaitable<TernovaTerminalPage::PersistentOutcome> TernovaTerminalPage::attachRemotePersistent(
    std::shared_ptr<ConsoleTab> tab, std::shared_ptr<trel::SSHClient> client, QString label, int columns,
    int rows, std::string target, std::optional<std::string> explicitSessionName) {
  // The flow lives in this coroutine's frame and so lasts as long as the await on it.
  RemoteSessionFlow flow(std::make_shared<RemoteSessionHost>(*this));
  const RemoteSessionFlow::Outcome outcome =
      co_await flow.attach(std::move(tab), std::move(client), std::move(label), columns, rows,
                           std::move(target), std::move(explicitSessionName));
  switch (outcome) {
    case RemoteSessionFlow::Outcome::attached:
      co_return PersistentOutcome::attached;
    case RemoteSessionFlow::Outcome::cancelled:
      co_return PersistentOutcome::cancelled;
    // Leaves the switch for the final return, which also gives a result for a value that no case
    // lists.
    case RemoteSessionFlow::Outcome::unavailable:
      break;
  }
  co_return PersistentOutcome::unavailable;
}

asio::awaitable<void> TernovaTerminalPage::restartRemoteSession(std::shared_ptr<ConsoleTab> tab) {
  RemoteSessionFlow flow(std::make_shared<RemoteSessionHost>(*this));
  co_await flow.restart(std::move(tab));
}

// Picks the kind of restart from the tab's state at the time of the call. A local tab with a
// session name counts as local even if remote fields are set too; a remote one needs both a
// session name and a mux host. A tab that fits neither is ignored without a message.
void TernovaTerminalPage::startRestartSession(std::shared_ptr<ConsoleTab> tab) {
  if (!tab) return;
  const bool local = tab->type == ConsoleTabType::local && tab->localSessionName.has_value();
  const bool remote = !local && tab->remoteSessionName.has_value() && tab->remoteMuxHost != nullptr;
  if (!local && !remote) return;
  // The coroutine may start after the page has gone, hence the QPointer and the test at its start.
  // Its captures live in the lambda object, not in the coroutine frame, so the body relies on the
  // runner keeping the lambda until the coroutine ends.
  app_.actions().run([self = QPointer<TernovaTerminalPage>(this), tab, local]() -> asio::awaitable<void> {
    if (!self) co_return;
    if (local) {
      co_await self->restartLocalSession(tab);
    } else {
      co_await self->restartRemoteSession(tab);
    }
  });
}

}  // namespace ternova
