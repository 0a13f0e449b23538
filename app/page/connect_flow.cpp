#include "page/terminal_page.h"

namespace ternova {

asio::awaitable<TernovaTerminalPage::PersistentOutcome> TernovaTerminalPage::attachRemotePersistent(
    std::shared_ptr<ConsoleTab>, std::shared_ptr<trel::SSHClient>, QString, int, int, std::string) {
  // Persistent remote sessions come with the remote session picker.
  co_return PersistentOutcome::unavailable;
}

}  // namespace ternova
