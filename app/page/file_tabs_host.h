// The page as its file-manager and editor tabs see it: the one host of both
// flows, owned by the page together with the flows, so that neither outlives it.
#pragma once

#include <QStackedWidget>
#include <algorithm>

#include "page/flows/file_editor_tab_flow.h"
#include "page/flows/file_manager_tab_flow.h"
#include "page/terminal_page.h"
#include "widgets/text_controller.h"

namespace ternova {

// Answers the flows' questions straight from the page's private members and keeps no copy of the
// page's state. Where both bases declare the same virtual function, the one override here serves
// both.
class TernovaTerminalPage::FileTabs final : public FileManagerTabFlow::Host, public FileEditorTabFlow::Host {
 public:
  // The flows receive this object while it is still being built. page_ is declared before them and
  // so is set first; moving it below them would leave it unset while they are constructed.
  explicit FileTabs(TernovaTerminalPage& page) : page_(page), manager(*this), editor(*this) {}

  AppRuntime& runtime() override { return page_.app_; }
  // Follows the page's disposed_ flag, which can be set while the page object still exists.
  bool alive() const override { return !page_.disposed_; }
  void log(const QString& line) override { page_.appendTerminal(line); }

  std::size_t tabCount() const override { return page_.tabs_.size(); }
  // A reference to the page's live list: adding or closing a tab can invalidate iterators into it.
  const std::vector<std::shared_ptr<ConsoleTab>>& tabs() const override { return page_.tabs_; }
  void addTab(std::shared_ptr<ConsoleTab> tab) override { page_.addTab(std::move(tab)); }
  // Compares pointers, so another tab with the same title or id does not count.
  bool hasTab(const std::shared_ptr<ConsoleTab>& tab) const override {
    return std::find(page_.tabs_.begin(), page_.tabs_.end(), tab) != page_.tabs_.end();
  }
  void selectTab(const std::shared_ptr<ConsoleTab>& tab) override { page_.selectTab(tab); }
  void tabsChanged() override { page_.rebuild(); }
  void closeTabById(const QString& id) override { page_.closeTabById(id); }
  // Being the current widget of the stack is not enough: the page itself must be visible too.
  bool isShownBody(const QWidget* body) const override {
    return page_.bodies_->currentWidget() == body && page_.isVisible();
  }

  asio::awaitable<std::shared_ptr<trel::SSHClient>> connectSshClient(
      std::string alias, FileManagerTabFlow::ProgressLog log) override {
    return page_.connectSshClientForAlias(std::move(alias), std::move(log));
  }
  std::vector<std::string> hostAliases() const override { return page_.hostAliases_; }
  std::vector<ConfigHostItem> configHosts() const override { return page_.configHosts_; }

  std::string defaultShell() const override { return TernovaTerminalPage::defaultShell(); }
  void openLocalTerminal(LocalTerminalProfile profile) override {
    page_.startOpenLocalTerminal(std::move(profile));
  }
  void connect(std::optional<ConfigHostItem> profile) override { page_.startConnect(std::move(profile)); }
  void setFormAlias(const QString& alias) override { page_.aliasController_->setText(alias); }
  // Goes to the editor flow beside it, so a file opened from a file manager takes the same path as
  // one opened through the page.
  void openFileEditorTab(std::function<void()> onSaved, std::shared_ptr<FileEditorSession> session) override {
    editor.openFileEditorTab(std::move(onSaved), std::move(session));
  }

 private:
  TernovaTerminalPage& page_;

 public:
  FileManagerTabFlow manager;
  FileEditorTabFlow editor;
};

}  // namespace ternova
