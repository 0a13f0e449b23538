/*
 * Runs the terminal page over a temporary directory and prepares the files, settings and sshd
 * options it works with. Settings go to the app before it is asked for its root view, and scripted
 * dialogs are installed on that same app. The console and tab helpers read the shown page, so
 * showPage must come first. Closing goes from the page to the app's background tasks and then to
 * the events still posted, and it runs after each test.
 */
#include "page_fixture.h"

#include <QCoreApplication>
#include <fstream>
#include <sstream>

#include "keys/keys.h"
#include "page/console_tab.h"
#include "qt_test_util.h"
#include "support/process.h"
#include "terminal/mux_manager.h"
#include "terminal/terminal_view.h"

namespace ternova::testing_util {

namespace fs = std::filesystem;

void writeFile(const fs::path& file, const std::string& text, fs::perms mode) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc | std::ios::binary) << text;
  // The temporary stream is closed by the end of the previous statement, so the mode is set on a
  // finished file.
  fs::permissions(file, mode);
}

std::string keyLine(const fs::path& publicKeyFile) {
  std::istringstream in(trel::testing::readFile(publicKeyFile));
  std::string type;
  std::string blob;
  in >> type >> blob;
  return type + " " + blob;
}

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // Stepping on by one character finds overlapping matches: "aa" is counted twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string hostSection(const std::string& alias, int port, const std::string& user,
                        const std::string& extra) {
  // The extra text is appended as it stands, so it must bring its own indentation and line ends.
  return "Host " + alias + "\n    HostName 127.0.0.1\n    Port " + std::to_string(port) + "\n    User " +
         user + "\n" + extra;
}

trel::testing::SshdOptions sshdLettingIn(const trel::SSHKeyPair& key, const std::string& comment) {
  trel::testing::SshdOptions options;
  options.hostKeys = {trel::testing::testHostKeys().ed25519};
  options.authorizedKeys = key.publicKey()->toOpenSSHPublicKey(comment);
  return options;
}

PageSettings pageSettingsIn(const fs::path& root, std::optional<std::string> vare) {
  PageSettings settings;
  settings.trelDirectory = root / "trel";
  settings.ternovaDirectory = (root / "ternova").string();
  settings.executableDir = root / "exe";
  settings.ternovaVare = std::move(vare);
  return settings;
}

void PageFixture::TearDown() {
  closePage();
}

ScriptedDialogService& PageFixture::scriptDialogs() {
  auto scripted = std::make_unique<ScriptedDialogService>();
  // The app takes ownership on the next line, so the plain pointer is taken first; it does not own
  // the service.
  dialogs = scripted.get();
  app.setDialogService(std::move(scripted));
  return *dialogs;
}

TernovaTerminalPage& PageFixture::showPage(PageSettings settings, QSize size) {
  app.setPageSettings(std::move(settings));
  page.reset(static_cast<TernovaTerminalPage*>(app.createRootView()));
  page->resize(size);
  page->show();
  return *page;
}

void PageFixture::waitForSampleConfig() const {
  // On a timeout the assertion marks the test failed but returns only from this function; the
  // caller's next lines still run.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(trelDir() / "config"); }));
}

void PageFixture::killLocalSessions() {
  // Needs the page for its manager, so call it before closePage(); without either it does nothing.
  if (!page || page->muxManager() == nullptr) return;
  trel::MuxManager& manager = *page->muxManager();
  for (const trel::MuxSessionInfo& session : manager.listSessionsSync())
    runCoroutine(app.uiExecutor(), manager.kill(session.name), std::chrono::seconds(30));
}

// May be called by a test and again by TearDown, since resetting an empty page pointer does
// nothing.
void PageFixture::closePage() {
  page.reset();
  app.finishBackgroundTasks();
  // The last steps of closed sessions are queued already: run them while the app is whole.
  for (int round = 0; round < 10; ++round) QCoreApplication::sendPostedEvents();
}

QString PageFixture::console() const {
  return allText(page->debugTerminal());
}

bool PageFixture::consoleShows(const QString& text, std::chrono::milliseconds timeout) const {
  // Reads the whole console anew at each check, so text that has scrolled back still counts.
  return waitUntil([&] { return console().contains(text); }, timeout);
}

std::shared_ptr<ConsoleTab> PageFixture::lastTab() const {
  // Needs at least one open tab, because back() on an empty list is undefined.
  return page->tabs().back();
}

}  // namespace ternova::testing_util
