// The page as the local terminal flow sees it: its tabs, its console, its
// dialogs and its session manager, nothing else.
#include <algorithm>
#include <memory>

#include "page/flows/local_terminal_flow.h"
#include "page/terminal_page.h"
#include "widgets/floating_message.h"

namespace ternova {

// Forwards the flow's requests to the page's own members. It holds the page by plain reference and
// does not extend its life; localTerminalFlow() creates it for the page and gives it to the flow,
// which owns it from then on.
class LocalTerminalPageHost final : public LocalTerminalFlow::Host {
 public:
  explicit LocalTerminalPageHost(TernovaTerminalPage& page) : page_(page) {}

  // Reads the flag through page_, so the page object itself must still exist when this is called.
  bool alive() const override { return !page_.disposed_; }
  AppRuntime& runtime() override { return page_.app_; }
  std::shared_ptr<trel::MuxManager> muxManager() override { return page_.muxManager_; }
  const std::vector<std::shared_ptr<ConsoleTab>>& tabs() const override { return page_.tabs(); }
  void addTab(std::shared_ptr<ConsoleTab> tab) override { page_.addTab(std::move(tab)); }
  void selectTab(const std::shared_ptr<ConsoleTab>& tab) override { page_.selectTab(tab); }
  void log(const QString& line) override { page_.appendTerminal(line); }
  void showFailure(const QString& text, int width) override {
    FloatingMessage::showFailure(&page_, text, width);
  }
  void tabsChanged() override { page_.tabsChanged(); }
  void refreshLiveSessions() override { page_.refreshLiveSessions(); }

  // The page closes tabs by index, so the tab is looked up first: the third tab in the list is
  // closed as index 2. The index is taken right before the call because the list may change during
  // a wait. A tab that is no longer listed is ignored.
  asio::awaitable<void> closeTab(std::shared_ptr<ConsoleTab> tab) override {
    const auto& tabs = page_.tabs();
    const auto it = std::find(tabs.begin(), tabs.end(), tab);
    if (it == tabs.end()) co_return;
    asio::awaitable<void> closing = page_.closeTab(static_cast<int>(it - tabs.begin()));
    co_await std::move(closing);
  }

  asio::awaitable<std::optional<RemoteSessionChoice>> pickSession(
      QString label, SessionPickerDialog::OpenInTabTest isOpenInTab,
      std::vector<trel::MuxSessionInfo> sessions, std::string target) override {
    return page_.pickSessionDialog(std::move(label), std::move(isOpenInTab), std::move(sessions),
                                   std::move(target));
  }

  asio::awaitable<bool> confirmRestart(std::shared_ptr<ConsoleTab> tab) override {
    return page_.confirmRestart(std::move(tab));
  }

 private:
  TernovaTerminalPage& page_;
};

// Builds the flow on the first call and returns the same one afterwards, so the page's open, stop
// and restart calls share one flow and whatever state it keeps.
LocalTerminalFlow& TernovaTerminalPage::localTerminalFlow() {
  if (!localTerminalFlow_)
    localTerminalFlow_ = std::make_shared<LocalTerminalFlow>(std::make_unique<LocalTerminalPageHost>(*this));
  return *localTerminalFlow_;
}

}  // namespace ternova
