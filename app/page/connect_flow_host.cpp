// The page's side of the connect flow of SSH session tabs: the flow reaches the
// page's form, tabs and console through this adapter, which holds the page
// weakly, so a flow that outlives the page finds it gone instead of touching it.
#include <QPointer>
#include <algorithm>
#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "base/exception.h"
#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "keys/key_files.h"
#include "keys/keys.h"
#include "page/flows/connect_flow.h"
#include "page/terminal_page.h"
#include "widgets/floating_message.h"
#include "widgets/text_controller.h"

namespace ternova {

// Lives in the coroutine frame of connectSession() beside the flow that uses it. Apart from
// alive(), runtime(), view() and log(), the calls work on the live page, so the flow has to ask
// alive() again after a suspension before it makes one of them.
class TernovaTerminalPage::ConnectHost final : public ConnectFlow::Host {
 public:
  // app_ is bound here, once, so runtime() can answer without going through page_.
  explicit ConnectHost(TernovaTerminalPage& page) : page_(&page), app_(page.app_) {}

  // Two separate ends are covered: page_ turns null when the page object is destroyed, and
  // disposed_ is set while the object may still exist.
  bool alive() const override { return page_ && !page_->disposed_; }
  AppRuntime& runtime() override { return app_; }
  trel::TrelDirectory trelDirectory() const override { return page_->trelDirectory_; }
  std::shared_ptr<trel::CredentialStore> credentialStore() const override {
    return page_->settings_.credentialStore;
  }
  QWidget* view() override { return page_.data(); }

  // Hands over the field texts as typed. Nothing is trimmed or parsed here, so the port and the
  // keep-alive values are still text.
  ConnectFlow::FormValues formValues() const override {
    ConnectFlow::FormValues form;
    form.alias = page_->aliasController_->text();
    form.host = page_->hostController_->text();
    form.port = page_->portController_->text();
    form.user = page_->userController_->text();
    form.password = page_->passwordController_->text();
    form.identity = page_->identityController_->text();
    form.keepAliveInterval = page_->keepAliveIntervalController_->text();
    form.keepAliveCount = page_->keepAliveCountController_->text();
    form.strictHostKeyChecking = page_->strictHostKeyChecking_;
    form.editingAlias = page_->editingAlias_;
    return form;
  }

  bool isConnecting() const override { return page_->isConnecting_; }
  void setConnecting(bool on) override { page_->setConnecting(on); }
  const std::vector<std::shared_ptr<ConsoleTab>>& tabs() const override { return page_->tabs_; }
  void addTab(std::shared_ptr<ConsoleTab> tab) override { page_->addTab(std::move(tab)); }

  // The flag is cleared before the rebuild, so whatever is redrawn from it already sees the
  // attempt as over.
  void finishConnect() override {
    page_->isConnecting_ = false;
    page_->rebuild();
  }

  // Takes the tab out and keeps the selection on the tab that was active, where it still exists. A
  // tab that is no longer in the list changes no index, but the attempt still ends and the page is
  // still rebuilt.
  void dropTab(const std::shared_ptr<ConsoleTab>& tab) override {
    TernovaTerminalPage& page = *page_;
    auto it = std::find(page.tabs_.begin(), page.tabs_.end(), tab);
    if (it != page.tabs_.end()) {
      // The position is worked out first because erase() invalidates the iterator.
      const int removed = static_cast<int>(it - page.tabs_.begin());
      page.tabs_.erase(it);
      // With tabs A, B, C and C active (2), dropping A gives 1, which is again C.
      if (removed < page.activeTabIndex_) --page.activeTabIndex_;
      // With A, B and B active (1), dropping B leaves one tab and the index becomes 0. Dropping
      // the sole tab gives -1, meaning no active tab.
      if (page.activeTabIndex_ > static_cast<int>(page.tabs_.size()) - 1)
        page.activeTabIndex_ = static_cast<int>(page.tabs_.size()) - 1;
    }
    page.isConnecting_ = false;
    page.rebuild();
    page.scrollToTab(page.activeTabIndex_);
  }

  void log(const QString& line) override {
    if (alive()) page_->appendTerminal(line);
  }
  void reloadTrelData() override { page_->startLoadTrelData(); }

  void offerKeyPermissionFix(const std::filesystem::path& key, const std::string& mode) override {
    using namespace std::chrono_literals;
    FloatingMessage::Options options;
    options.kind = FloatingMessage::Kind::kFailure;
    options.duration = 8s;
    options.sticky = true;
    options.width = 560;
    options.actionLabel = QStringLiteral("Fix (chmod 600)");
    // Captures the weak page pointer and a copy of the key path, not the host, whose frame may
    // have ended by the time the button is pressed. The permissions are changed even if the page
    // is gone; then just the console line is left out.
    options.action = [self = page_, key] {
      try {
        trel::KeyPermissionCheck::fixPermissions(key);
        if (self) {
          self->appendTerminal(QStringLiteral("[Info] Set permissions 600 on ") +
                               QString::fromStdString(key.string()) +
                               QStringLiteral(". Reconnect to retry."));
        }
      } catch (const std::exception& e) {
        if (self)
          self->appendTerminal(QStringLiteral("[Error] ") + QString::fromStdString(trel::describeError(e)));
      }
    };
    FloatingMessage::show(page_.data(),
                          QStringLiteral("Private key has insecure permissions (") +
                              QString::fromStdString(mode) +
                              QStringLiteral("). It must not be readable by others."),
                          options);
  }

  asio::awaitable<ConnectFlow::Handover> attachPersistent(std::shared_ptr<ConsoleTab> tab,
                                                          std::shared_ptr<trel::SSHClient> client,
                                                          QString label, int columns, int rows,
                                                          std::string target) override {
    // The page is used for this call alone. It may be gone when the coroutine resumes, so what
    // follows works from the outcome.
    asio::awaitable<PersistentOutcome> attaching =
        page_->attachRemotePersistent(tab, client, label, columns, rows, target);
    const PersistentOutcome outcome = co_await std::move(attaching);
    // Translates the page's result into the flow's own type. The unavailable case leaves the
    // switch and shares the final return.
    switch (outcome) {
      case PersistentOutcome::attached:
        co_return ConnectFlow::Handover::attached;
      case PersistentOutcome::cancelled:
        co_return ConnectFlow::Handover::cancelled;
      case PersistentOutcome::unavailable:
        break;
    }
    co_return ConnectFlow::Handover::unavailable;
  }

  asio::awaitable<std::shared_ptr<trel::SSHChannel>> startPlainShell(std::shared_ptr<ConsoleTab> tab,
                                                                     std::shared_ptr<trel::SSHClient> client,
                                                                     QString title, int columns,
                                                                     int rows) override {
    // Not a coroutine itself: the page is reached at the moment of the call, and the caller awaits
    // the page's own awaitable.
    return page_->startPlainShell(std::move(tab), std::move(client), std::move(title), columns, rows);
  }

 private:
  QPointer<TernovaTerminalPage> page_;
  AppRuntime& app_;
};

// The action may get its turn after the page is destroyed, so the weak pointer is tested before
// `this` is used. The profile is captured by value because the caller's argument is gone by then.
void TernovaTerminalPage::startConnect(std::optional<ConfigHostItem> profile) {
  app_.actions().run([this, self = QPointer<TernovaTerminalPage>(this), profile]() -> asio::awaitable<void> {
    if (self) co_await connectSession(profile);
  });
}

asio::awaitable<void> TernovaTerminalPage::connectSession(std::optional<ConfigHostItem> profile) {
  // Both live in this frame, which may outlive the page: the host checks for it.
  ConnectHost host(*this);
  // Declared after the host it refers to, so it is destroyed before it.
  ConnectFlow flow(host);
  asio::awaitable<void> running = flow.run(std::move(profile));
  co_await std::move(running);
}

}  // namespace ternova
