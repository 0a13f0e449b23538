// The ".trel" directory manager sheet on Qt's offscreen platform: what it shows
// of the configuration directory, the ways to close it, and its four actions
// against real files (known_hosts checked with ssh-keygen).
#include "page/directory_manager_sheet.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/dialog_service.h"
#include "page/terminal_page.h"
#include "page_fixture.h"
#include "qt_test_util.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/floating_message.h"
#include "widgets/text_controller.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using testing_util::runCoroutine;
using testing_util::waitUntil;

// Key fields for known_hosts lines. kKey1 goes with the hosts written before the page opens, kKey2
// with the host added while the sheet is already open.
constexpr char kKey1[] = "AAAAC3NzaC1lZDI1NTE5AAAAIKl6wK4KxvPFG3sS2yQqXK2b2oJXbEoUP8m0m1hK1x0r";
constexpr char kKey2[] = "AAAAC3NzaC1lZDI1NTE5AAAAIB3xkJ7iK1m4qVJ0QeGgkV1cZ2O3tD5n6y7W8e9f0a1b";

// A file that is missing or cannot be opened gives an empty string, the same as an empty file. A
// test that cares about the difference has to check for existence as well.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The exit status of a shell command.
int run(const std::string& command) {
  // The command's output is thrown away because the tests look at success alone: they compare the
  // result with 0 and read nothing else from it.
  return std::system((command + " >/dev/null 2>&1").c_str());
}

class SheetTest : public testing_util::PageFixture {
 protected:
  void write(const fs::path& file, const std::string& text) {
    testing_util::writeFile(file, text, fs::perms(0644));
  }

  // Tests write their own files into trelDir() before this call, because the page's data is loaded
  // here. The dialogs are scripted before the page is shown, so that a question asked later is
  // answered by the test instead of waiting for a user.
  void openPage() {
    scriptDialogs();
    showPage(settingsHere(), QSize(1100, 800));
    runCoroutine(app.uiExecutor(), page->loadTrelData());
  }

  /// Opens the sheet with the app bar's button.
  DirectoryManagerSheet& openSheet() {
    // Goes through the real button, so its connection to the sheet is tested too. Once a sheet has
    // closed, trelManager() is null, and a test has to call this again for a new reference.
    QTest::mouseClick(page->directoryManagerButton(), Qt::LeftButton);
    DirectoryManagerSheet* sheet = page->trelManager();
    EXPECT_NE(sheet, nullptr);
    return *sheet;
  }

  QString console() const { return testing_util::shownScreenText(page->debugTerminal()); }
  bool logged(const QString& line) const {
    // Polls the text shown in the debug terminal, since the actions finish some time after the
    // click. It looks for a part of the text anywhere on the screen, so a message that was already
    // logged matches at once; waiting for a repeat needs a count.
    return waitUntil([&] { return console().contains(line); }, std::chrono::seconds(20));
  }
  QString labelText(DirectoryManagerSheet& sheet, const char* name) const {
    // A missing label gives an empty string, so the comparison in the test fails with a readable
    // message instead of dereferencing null.
    QLabel* label = sheet.label(QString::fromLatin1(name));
    return label ? label->text() : QString();
  }
  /// Whether the sheet's last button is shown inside the window (once the slide is over).
  bool showsAllOf(DirectoryManagerSheet& sheet) const {
    // isVisible() is also true for a widget that lies outside the window, so the button's bottom
    // edge is converted to page coordinates and compared with the page's height. The button is
    // looked up again on each poll because the panel's content can be rebuilt in the meantime.
    return waitUntil([&] {
      QPushButton* last = sheet.button("60s (max 3)");
      return last != nullptr && last->isVisible() &&
             last->mapTo(page.get(), QPoint(0, last->height())).y() <= page->height();
    });
  }
  bool closed() const {
    // Closing takes a while, so the end is recognised by the page no longer having a sheet.
    return waitUntil([&] { return page->trelManager() == nullptr; }, std::chrono::seconds(10));
  }
};

TEST_F(SheetTest, ShowsTheDirectoryAtAGlance) {
  // The second Host line names two aliases, so two sections have to give three chips. One alias is
  // written as markup to show that names from the file are displayed literally.
  write(trelDir() / "config", "Host web\n    HostName 10.0.0.5\nHost db <i>x</i>\n    User ops\n");
  write(trelDir() / "known_hosts", std::string("a.example,b.example ssh-ed25519 ") + kKey1 + "\n");
  // The key files hold just "k", so they are counted without being valid keys. The ".old" file
  // must not be counted, which leaves two.
  write(trelDir() / "id_ed25519", "k");
  write(trelDir() / "id_rsa", "k");
  write(trelDir() / "id_rsa.old", "k");
  openPage();
  DirectoryManagerSheet& sheet = openSheet();
  EXPECT_EQ(labelText(sheet, "sheetTitle"), ".trel Configuration Manager");
  EXPECT_EQ(labelText(sheet, "directoryPath"),
            QStringLiteral("Directory: ") + QString::fromStdString(trelDir().string()));
  QListView* chips = sheet.aliasChips();
  ASSERT_NE(chips, nullptr);
  QStringList aliases;
  for (int i = 0; i < chips->model()->rowCount(); ++i)
    aliases << chips->model()->index(i, 0).data().toString();
  EXPECT_EQ(aliases, (QStringList{"web", "db", "<i>x</i>"}));
  // One line with two hosts is one entry.
  EXPECT_EQ(labelText(sheet, "knownHostsCount"), "Known Hosts: 1 hosts saved");
  EXPECT_EQ(labelText(sheet, "identitiesCount"), "Identities: 2 keys in directory");
  QStringList identities;
  for (QLabel* label : sheet.findChildren<QLabel*>("identityFile")) identities << label->text();
  // Sorted so that the comparison does not depend on the order in which the labels are found.
  identities.sort();
  EXPECT_EQ(identities, (QStringList{"\u2022 id_ed25519", "\u2022 id_rsa"}));
  for (const char* text : {"Hash All Hosts", "Generate Ed25519 Key", "30s (max 3)", "60s (max 3)"}) {
    EXPECT_NE(sheet.button(QString::fromLatin1(text)), nullptr) << text;
  }
  // The whole panel fits in the window once it has slid up.
  EXPECT_TRUE(showsAllOf(sheet));
  QDir().mkpath(QStringLiteral(TERNOVA_SCREENSHOT_DIR));
  ASSERT_TRUE(
      sheet.panel()->grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/directory_manager_sheet.png")));
  // By default a QLabel guesses from the text whether it is rich text. File names, paths and
  // aliases come from outside, so each label with text must be fixed to plain text.
  for (QLabel* label : sheet.findChildren<QLabel*>()) {
    if (label->text().isEmpty()) continue;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
}

TEST_F(SheetTest, WithoutHostsOrKnownHostsSaysSo) {
  openPage();  // the sample config has only Host *
  DirectoryManagerSheet& sheet = openSheet();
  // A configuration with nothing but "Host *" has no alias to pick, so the list is not created at
  // all and a sentence stands in its place.
  EXPECT_EQ(sheet.aliasChips(), nullptr);
  EXPECT_EQ(labelText(sheet, "noConfiguredHosts"), "No specific host profiles defined in config");
  EXPECT_EQ(labelText(sheet, "knownHostsCount"), "Known Hosts: 0 hosts saved");
  EXPECT_EQ(labelText(sheet, "identitiesCount"), "Identities: 0 keys in directory");
}

TEST_F(SheetTest, EscapeTheBackdropAndTheCloseButtonCloseIt) {
  openPage();
  for (int way = 0; way < 3; ++way) {
    DirectoryManagerSheet& sheet = openSheet();
    // The clicks and the key press below go to a sheet that has to be on screen first. Each turn
    // opens a new one, since the previous turn closed its own.
    ASSERT_TRUE(waitUntil([&] { return sheet.isVisible(); }));
    if (way == 0) {
      QTest::keyClick(&sheet, Qt::Key_Escape);
    } else if (way == 1) {
      // Five pixels below the sheet's top edge lies the backdrop, above the panel.
      QTest::mouseClick(&sheet, Qt::LeftButton, {}, QPoint(sheet.width() / 2, 5));
    } else {
      QTest::mouseClick(sheet.closeButton(), Qt::LeftButton);
    }
    EXPECT_TRUE(closed()) << way;
  }
  // A click inside the panel leaves it open.
  DirectoryManagerSheet& sheet = openSheet();
  QTest::mouseClick(sheet.panel(), Qt::LeftButton, {}, QPoint(5, 5));
  // isClosing() tells at once whether the click started the closing; trelManager() would still be
  // set for a while either way.
  EXPECT_FALSE(sheet.isClosing());
}

TEST_F(SheetTest, PickingAnAliasFillsTheFormWithoutSelectingTheProfile) {
  write(trelDir() / "config",
        "Host web\n    HostName 10.0.0.5\n    Port 2200\n    User deploy\nHost db\n    HostName db.local\n");
  openPage();
  // Typed in before the pick, to see what happens to it when the chosen section has no User.
  page->userController().setText("admin");
  DirectoryManagerSheet& sheet = openSheet();
  QListView* chips = sheet.aliasChips();
  ASSERT_NE(chips, nullptr);
  // match() returns an empty list when no alias is exactly "db", and value(0) then gives an
  // invalid index, which the next line catches.
  const QModelIndex db =
      chips->model()->match(chips->model()->index(0, 0), Qt::DisplayRole, "db", 1, Qt::MatchExactly).value(0);
  ASSERT_TRUE(db.isValid());
  // Item views receive mouse events on their viewport, and visualRect() is in viewport
  // coordinates, so the click has to go there and not to the view itself.
  QTest::mouseClick(chips->viewport(), Qt::LeftButton, {}, chips->visualRect(db).center());
  // The "db" section has no Port, so the message and the form show 22.
  ASSERT_TRUE(logged("[Info] Selected profile \"db\" (db.local:22)"));
  EXPECT_TRUE(closed());
  EXPECT_EQ(page->aliasController().text(), "db");
  EXPECT_EQ(page->hostController().text(), "db.local");
  EXPECT_EQ(page->portController().text(), "22");
  EXPECT_EQ(page->userController().text(), "admin");  // no User in the section
  // The form is filled, but no profile counts as being edited, so the values stand as unsaved
  // changes.
  EXPECT_FALSE(page->editingAlias().has_value());
  EXPECT_TRUE(page->hasChanges());

  DirectoryManagerSheet& again = openSheet();
  again.pickAlias("web");
  // Read without waiting, so pickAlias() has to fill the form before it returns. This section has
  // a User, which replaces the "admin" that the first pick had left alone.
  EXPECT_EQ(page->portController().text(), "2200");
  EXPECT_EQ(page->userController().text(), "deploy");
}

TEST_F(SheetTest, HashAllHostsRereadsHashesAndKeepsTheOldFile) {
  const fs::path knownHosts = trelDir() / "known_hosts";
  write(knownHosts, std::string("a.example,b.example ssh-ed25519 ") + kKey1 + "\n");
  openPage();
  DirectoryManagerSheet& sheet = openSheet();
  EXPECT_EQ(labelText(sheet, "knownHostsCount"), "Known Hosts: 1 hosts saved");
  // A host added after the sheet opened is kept too.
  std::ofstream(knownHosts, std::ios::app) << "[c.example]:2222 ssh-ed25519 " << kKey2 << "\n";
  // The temporary stream above is closed at the end of its statement, so the added line is already
  // on disk. This text is what the backup must match byte for byte.
  const std::string before = read(knownHosts);
  // The content is brought up to date in place, not built anew.
  QPointer<QLabel> countLabel = sheet.label("knownHostsCount");
  // A QPointer turns null when its widget is deleted. If the panel were rebuilt, the comparisons
  // below would see null against a new widget and fail.
  QPointer<QPushButton> hash = sheet.button("Hash All Hosts");

  QTest::mouseClick(hash, Qt::LeftButton);
  ASSERT_TRUE(logged("[Info] Hashed all hostnames in ~/.trel/known_hosts (backup created)"));
  // Hashing gives each host a line of its own: the two names that shared one line become two
  // entries, and the host added later is the third.
  EXPECT_EQ(labelText(sheet, "knownHostsCount"), "Known Hosts: 3 hosts saved");
  EXPECT_EQ(sheet.label("knownHostsCount"), countLabel.data());
  EXPECT_EQ(sheet.button("Hash All Hosts"), hash.data());
  EXPECT_EQ(read(fs::path(knownHosts.string() + ".old")), before);
  std::istringstream lines(read(knownHosts));
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    // rfind() with position 0 tests for a prefix without searching further. "|1|" opens a hashed
    // host name in known_hosts, so no line may still start with a readable name.
    EXPECT_EQ(line.rfind("|1|", 0), 0u) << line;
    ++count;
  }
  EXPECT_EQ(count, 3);
  for (const char* host : {"a.example", "b.example", "[c.example]:2222"}) {
    // ssh-keygen has to find each host by its readable name in the hashed file. The quotes keep
    // the shell from treating the brackets as a pattern.
    EXPECT_EQ(run("ssh-keygen -F '" + std::string(host) + "' -f '" + knownHosts.string() + "'"), 0) << host;
  }
  // The counter-check: a host that was never listed must not be found.
  EXPECT_NE(run("ssh-keygen -F d.example -f '" + knownHosts.string() + "'"), 0);
}

TEST_F(SheetTest, HashAllHostsWithoutAFileCreatesAnEmptyOne) {
  openPage();
  DirectoryManagerSheet& sheet = openSheet();
  QTest::mouseClick(sheet.button("Hash All Hosts"), Qt::LeftButton);
  ASSERT_TRUE(logged("[Info] Hashed all hostnames"));
  // Checked separately because read() also returns an empty string for a missing file. There was
  // nothing to keep, so no ".old" file may appear either.
  EXPECT_TRUE(fs::exists(trelDir() / "known_hosts"));
  EXPECT_EQ(read(trelDir() / "known_hosts"), "");
  EXPECT_FALSE(fs::exists(trelDir() / "known_hosts.old"));
  EXPECT_EQ(labelText(sheet, "knownHostsCount"), "Known Hosts: 0 hosts saved");
}

TEST_F(SheetTest, KeepAlivePresetsKeepHostStarsOwnSettings) {
  write(trelDir() / "config",
        "Host web\n    HostName 10.0.0.5\n\nHost *\n    HostName gateway\n    Port 2222\n    User ops\n"
        "    StrictHostKeyChecking yes\n    IdentityFile ~/.trel/id_ed25519\n");
  openPage();
  DirectoryManagerSheet& sheet = openSheet();
  QTest::mouseClick(sheet.button("30s (max 3)"), Qt::LeftButton);
  ASSERT_TRUE(logged("[Info] Configured global keepalive: 30s / 3 tries (Host *) in ~/.trel/config"));
  // The whole file is compared, so the new lines may not move or reformat anything else. They go
  // into the existing "Host *" section, between StrictHostKeyChecking and IdentityFile, and "web"
  // stays as it was.
  EXPECT_EQ(read(trelDir() / "config"),
            "Host web\n    HostName 10.0.0.5\n\nHost *\n    HostName gateway\n    Port 2222\n    User ops\n"
            "    StrictHostKeyChecking yes\n    ServerAliveInterval 30\n    ServerAliveCountMax 3\n"
            "    IdentityFile ~/.trel/id_ed25519\n");
  FloatingMessage* message = FloatingMessage::current(page.get());
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "Global keepalive set to 30s in ~/.trel/config");
  EXPECT_EQ(message->kind(), FloatingMessage::Kind::kSuccess);
  EXPECT_FALSE(sheet.isClosing());
  // Built anew, the panel still shows all of it.
  EXPECT_TRUE(showsAllOf(sheet));

  ASSERT_TRUE(
      waitUntil([&] { return sheet.button("60s (max 3)") && sheet.button("60s (max 3)")->isEnabled(); }));
  // The button is enabled again by now; a click on a disabled button would be ignored and the wait
  // below would run out.
  QTest::mouseClick(sheet.button("60s (max 3)"), Qt::LeftButton);
  ASSERT_TRUE(logged("[Info] Configured global keepalive: 60s / 3 tries (Host *) in ~/.trel/config"));
  // The second preset has to replace the interval while the section keeps its own HostName.
  EXPECT_NE(read(trelDir() / "config").find("ServerAliveInterval 60\n"), std::string::npos);
  EXPECT_NE(read(trelDir() / "config").find("HostName gateway\n"), std::string::npos);
}

TEST_F(SheetTest, KeepAlivePresetAppendsHostStarWhenThereIsNone) {
  write(trelDir() / "config", "Host web\n    HostName 10.0.0.5\n");
  openPage();
  DirectoryManagerSheet& sheet = openSheet();
  QTest::mouseClick(sheet.button("30s (max 3)"), Qt::LeftButton);
  ASSERT_TRUE(logged("[Info] Configured global keepalive: 30s"));
  // The new section goes to the end of the file after a blank line, so the settings do not fall
  // into the "web" section.
  EXPECT_EQ(
      read(trelDir() / "config"),
      "Host web\n    HostName 10.0.0.5\n\nHost *\n    ServerAliveInterval 30\n    ServerAliveCountMax 3\n");
}

TEST_F(SheetTest, GenerateKeyAsksBeforeReplacingAPairAndKeepsTheOldOne) {
  openPage();
  DirectoryManagerSheet& sheet = openSheet();
  // No pair yet: no question.
  QTest::mouseClick(sheet.button("Generate Ed25519 Key"), Qt::LeftButton);
  // The expected text stops at "SHA256:" because the fingerprint differs with each generated key.
  ASSERT_TRUE(logged("[Info] Generated new Ed25519 identity key: SHA256:"));
  EXPECT_TRUE(dialogs->askedTitles().empty());
  // Both halves are kept to compare with after the refusal and after the replacement.
  const std::string firstPrivate = read(trelDir() / "id_ed25519");
  const std::string firstPublic = read(trelDir() / "id_ed25519.pub");
  EXPECT_NE(firstPublic.find(" trel-key-"), std::string::npos);
  // The list is the one read at opening.
  EXPECT_EQ(labelText(sheet, "identitiesCount"), "Identities: 0 keys in directory");

  // Refused: nothing changes.
  dialogs->enqueue([](QDialog&) { return QDialog::Rejected; });
  // The button is disabled while an action runs, so the next click has to wait for it.
  ASSERT_TRUE(waitUntil([&] { return sheet.button("Generate Ed25519 Key")->isEnabled(); }));
  QTest::mouseClick(sheet.button("Generate Ed25519 Key"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return dialogs->askedTitles().size() == 1; }));
  EXPECT_EQ(dialogs->askedTitles().front(), "Replace Identity Key");
  // Waits for the refused action to end before looking at the files; otherwise an unwanted change
  // could come after the check.
  ASSERT_TRUE(waitUntil([&] { return sheet.button("Generate Ed25519 Key")->isEnabled(); }));
  EXPECT_EQ(read(trelDir() / "id_ed25519"), firstPrivate);
  EXPECT_FALSE(fs::exists(trelDir() / "id_ed25519.old"));

  // Accepted: a new pair, the previous one kept as ".old".
  dialogs->enqueue([](QDialog&) { return QDialog::Accepted; });
  QTest::mouseClick(sheet.button("Generate Ed25519 Key"), Qt::LeftButton);
  // Counts the messages, because logged() would be satisfied by the one from the first key and
  // return too early.
  ASSERT_TRUE(waitUntil([&] { return console().count("[Info] Generated new Ed25519 identity key") == 2; }));
  EXPECT_NE(read(trelDir() / "id_ed25519"), firstPrivate);
  // Both files of the old pair must be kept, each under its own name with ".old" added, so that
  // they still belong together.
  EXPECT_EQ(read(trelDir() / "id_ed25519.old"), firstPrivate);
  EXPECT_EQ(read(trelDir() / "id_ed25519.pub.old"), firstPublic);
  // ssh-keygen can print a fingerprint only if the public file is well formed.
  EXPECT_EQ(run("ssh-keygen -l -f '" + (trelDir() / "id_ed25519.pub").string() + "'"), 0);

  // Opened again, the sheet lists the new file.
  QTest::keyClick(&sheet, Qt::Key_Escape);
  ASSERT_TRUE(closed());
  DirectoryManagerSheet& again = openSheet();
  // The directory now holds four key files: the new pair and the ".old" pair. They count as one
  // identity, since neither the public half nor the backups are listed.
  EXPECT_EQ(labelText(again, "identitiesCount"), "Identities: 1 keys in directory");
}

TEST_F(SheetTest, FailedActionsAreLoggedAndShownInRed) {
  openPage();
  DirectoryManagerSheet& sheet = openSheet();
  // known_hosts and config cannot be read: directories stand in their place.
  fs::create_directories(trelDir() / "known_hosts" / "x");
  // The file has to go first, because a directory cannot be created where a regular file stands.
  // All of this happens after the sheet has opened, so the opening itself still finds readable
  // files.
  fs::remove(trelDir() / "config");
  fs::create_directories(trelDir() / "config" / "x");

  QTest::mouseClick(sheet.button("Hash All Hosts"), Qt::LeftButton);
  ASSERT_TRUE(logged("[Error] Failed to hash ~/.trel/known_hosts: "));
  FloatingMessage* message = FloatingMessage::current(page.get());
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->kind(), FloatingMessage::Kind::kFailure);
  EXPECT_TRUE(message->text().startsWith("Failed to hash ~/.trel/known_hosts: "));
  // Checked after the error has been logged, when the action has reached its outcome; a failure
  // must not be followed by the success message.
  EXPECT_FALSE(console().contains("[Info] Hashed"));

  ASSERT_TRUE(waitUntil([&] { return sheet.button("30s (max 3)")->isEnabled(); }));
  QTest::mouseClick(sheet.button("30s (max 3)"), Qt::LeftButton);
  ASSERT_TRUE(logged("[Error] Failed to set global keepalive: "));
  EXPECT_FALSE(console().contains("[Info] Configured global keepalive"));
  // The current message has to be the one from the second failure, not the earlier text about
  // known_hosts.
  EXPECT_TRUE(FloatingMessage::current(page.get())->text().startsWith("Failed to set global keepalive: "));
}

}  // namespace
}  // namespace ternova
