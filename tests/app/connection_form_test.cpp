// The connection form under Qt's offscreen platform, in a temporary trel
// directory with passwords in memory: when Save is enabled, what saving writes
// into the config file (byte for byte) and the credential store, what loading a
// profile shows (never a saved password), deleting and clearing, picking an
// identity file, and the form while a connection attempt runs.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/credential_store.h"
#include "page/connection_form.h"
#include "page/profile_sidebar.h"
#include "page/terminal_page.h"
#include "page_fixture.h"
#include "qt_test_util.h"
#include "sidebar_test_util.h"
#include "terminal/terminal_view.h"
#include "ternova_app.h"
#include "widgets/floating_message.h"
#include "widgets/labeled_field.h"
#include "widgets/text_controller.h"

namespace ternova {
namespace {

namespace fs = std::filesystem;
using testing_util::runCoroutine;
using testing_util::waitUntil;

/// Passwords in memory. Records the threads it is called on, and can play a
/// desktop without a Secret Service.
class RecordingCredentialStore : public trel::CredentialStore {
 public:
  // The id handed in is the thread counted as the UI thread; the fixture passes the thread that
  // constructs it, which is also the one that runs the test body.
  explicit RecordingCredentialStore(std::thread::id uiThread) : uiThread_(uiThread) {}

  // When set, each of the four store operations throws from enter(). It is a plain bool read
  // without the lock, so set it before the page opens and leave it alone while calls may be
  // running.
  bool unavailable = false;

  // enter() has to come before the lock: it takes the same mutex, which is not recursive, so
  // locking first would hang. It also throws before the map is touched, so a refused call leaves
  // the passwords as they were. A second store under the same alias overwrites the first.
  void store(std::string_view alias, std::string_view password) override {
    enter(trel::CredentialAction::kStore, alias);
    std::lock_guard lock(mutex_);
    passwords_[std::string(alias)] = std::string(password);
  }
  // An alias without an entry gives nullopt, which stays distinct from an entry that holds an
  // empty password.
  std::optional<std::string> lookup(std::string_view alias) override {
    enter(trel::CredentialAction::kLookup, alias);
    std::lock_guard lock(mutex_);
    auto it = passwords_.find(std::string(alias));
    if (it == passwords_.end()) return std::nullopt;
    return it->second;
  }
  // The result tells whether an entry was there; removing an unknown alias returns false and is
  // not an error.
  bool remove(std::string_view alias) override {
    enter(trel::CredentialAction::kRemove, alias);
    std::lock_guard lock(mutex_);
    return passwords_.erase(std::string(alias)) != 0;
  }
  std::vector<std::string> aliases() override {
    // Listing concerns no single alias, so an empty one goes into the failure message.
    enter(trel::CredentialAction::kList, {});
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& entry : passwords_) names.push_back(entry.first);
    return names;
  }

  // Returns a copy made under the lock, so a test can compare it while another thread still uses
  // the store.
  std::map<std::string, std::string> passwords() {
    std::lock_guard lock(mutex_);
    return passwords_;
  }
  // Replaces the whole map and bypasses enter(), so preparing a test neither counts as a UI thread
  // call nor fails while the store is unavailable.
  void set(std::map<std::string, std::string> passwords) {
    std::lock_guard lock(mutex_);
    passwords_ = std::move(passwords);
  }
  /// Calls made on the UI thread (a keyring that asks to be unlocked would freeze the window).
  int uiThreadCalls() {
    // Tests expect 0 here after a save or a delete, which proves that the page did that credential
    // work on another thread.
    std::lock_guard lock(mutex_);
    return uiThreadCalls_;
  }

 private:
  // The common gate of the four overridden operations: it counts the call if it came from the UI
  // thread, then throws if the store is unavailable. The count comes first, so a refused call made
  // on the wrong thread is still noticed.
  void enter(trel::CredentialAction action, std::string_view alias) {
    {
      // The inner block ends the lock before enter() returns, because the caller locks the same
      // mutex next.
      std::lock_guard lock(mutex_);
      if (std::this_thread::get_id() == uiThread_) ++uiThreadCalls_;
    }
    if (unavailable) {
      throw trel::CredentialStoreUnavailableException(
          trel::credentialFailureMessage(action, alias, "no Secret Service is running"));
    }
  }

  // Set once in the constructor and never changed, so it needs no lock when compared.
  std::thread::id uiThread_;
  // Guards passwords_ and uiThreadCalls_, which the test body and the page's background calls both
  // reach.
  std::mutex mutex_;
  std::map<std::string, std::string> passwords_;
  int uiThreadCalls_ = 0;
};

using Passwords = std::map<std::string, std::string>;

/// The part of a config file before the sample's catch-all section, which saving never touches.
constexpr char kCatchAll[] =
    "Host *\n"
    "    ServerAliveInterval 60\n"
    "    ServerAliveCountMax 3\n"
    "    StrictHostKeyChecking accept-new\n";

// Shared steps for the form tests. A test calls open() first, which shows the page and sets `form`
// and `hostsList`; the helpers below then drive the widgets and read results back from the
// console, the config file and the store.
class FormTest : public testing_util::PageFixture {
 public:
  // The store exists before the page does, so a test can fill it or make it unavailable before
  // open().
  FormTest() : store(std::make_shared<RecordingCredentialStore>(std::this_thread::get_id())) {}

  PageSettings settings() {
    PageSettings s = settingsHere();
    // Page and test share this one store, which is how the tests see what the page saved.
    s.credentialStore = store;
    return s;
  }

  /// Opens the page on `config` (written first) and waits for its saved hosts.
  TernovaTerminalPage& open(const std::string& config = kCatchAll) {
    // The directory must exist before writeConfig(), since opening an output stream does not
    // create missing directories and the text would be lost without an error.
    fs::create_directories(trelDir());
    writeConfig(config);
    showPage(settings(), QSize(1200, 820));
    // Both pointers are looked up in the page's widget tree and belong to it, so they are only
    // good while the page lives.
    form = page->findChild<ConnectionForm*>();
    hostsList = page->findChild<ProfileSidebar*>();
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this method has to
    // return the page.
    EXPECT_NE(form, nullptr);
    EXPECT_NE(hostsList, nullptr);
    reload();
    return *page;
  }

  /// Reloads the saved hosts and waits for them.
  void reload() { runCoroutine(app.uiExecutor(), page->loadTrelData()); }

  // Binary mode keeps line ends as given, which the byte for byte comparisons depend on. Opening
  // the stream this way also truncates an existing file.
  void writeConfig(const std::string& text) { std::ofstream(trelDir() / "config", std::ios::binary) << text; }
  // Reads the whole file unchanged. If it cannot be opened the result is an empty string, not a
  // failure, so a missing config shows up only in the comparison that follows.
  std::string config() const {
    std::ifstream in(trelDir() / "config", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  QString console() const { return testing_util::shownScreenText(page->debugTerminal()); }
  /// Waits until the debug console shows `line` (the terminal draws what it is given on the next events).
  bool logged(const QString& line) const {
    // Gives false after five seconds instead of failing the test, so callers wrap it in
    // EXPECT_TRUE.
    return waitUntil([&] { return console().contains(line); }, std::chrono::seconds(5));
  }
  int consoleCount(const QString& text) const { return console().count(text); }

  /// Replaces a field's text by typing, as a user does.
  void type(LabeledField* field, const QString& text) {
    // The text goes in as key events and not through setText(), so the line edit treats it as a
    // user's edit and emits textEdited as well as textChanged.
    QLineEdit* edit = field->lineEdit();
    edit->setFocus();
    edit->selectAll();
    // Backspace deletes the selection before anything is typed. With an empty `text` no further
    // keys follow, so type(field, "") is how a test empties a field.
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
  }

  void openAdvanced() {
    // The toggle is clicked only while closed; a second click would fold the section again. This
    // makes the call repeatable, and choosePolicy() relies on that.
    if (!form->advancedToggle()->isChecked()) form->advancedToggle()->click();
  }

  void choosePolicy(int index) {
    openAdvanced();
    // Setting the index from code does not emit activated(), which Qt sends only when a user picks
    // an entry. Emitting it by hand completes the imitation of a user's choice. In these tests
    // index 0 is the default policy of an empty form and index 1 is saved as "ask".
    form->policyBox()->setCurrentIndex(index);
    emit form->policyBox()->activated(index);
  }

  /// Clicks Save and waits until the save has finished one way or the other.
  void clickSave() {
    // A failed ASSERT leaves only this helper, not the calling test, so the caller's next lines
    // still run.
    ASSERT_TRUE(form->saveButton()->isEnabled());
    // Success and failure lines are added up, and one more of either ends the wait. If the console
    // already shows one error, `before` is 1 and the wait runs until the sum is 2. Without this
    // baseline an older line would end the wait at once. When a save logs two lines the wait can
    // end after the first, so a test that needs a certain line waits for it with logged().
    const int before = consoleCount("[Info] Saved host") + consoleCount("[Error]");
    QTest::mouseClick(form->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return consoleCount("[Info] Saved host") + consoleCount("[Error]") > before; }));
  }

  /// The sidebar's row of the saved host `alias`, once shown.
  QModelIndex hostRow(const std::string& alias) {
    // Starts invalid and stays so if the wait runs out. The result of waitUntil() is dropped, so
    // callers must check isValid().
    QModelIndex row;
    waitUntil(
        [&] {
          // The row is looked up again on each try and only once the list has settled, because an
          // index taken while the list is still changing could be stale by the time it is tapped.
          return hostsList->isSettled() && (row = hostsList->sshRow(QString::fromStdString(alias))).isValid();
        },
        std::chrono::seconds(5));
    return row;
  }

  /// Loads the saved host `alias` into the form by clicking its row in the sidebar.
  void select(const std::string& alias) {
    QModelIndex row = hostRow(alias);
    ASSERT_TRUE(row.isValid()) << "no saved host " << alias;
    testing_util::tapRow(*hostsList, row);
    // The tap only starts the loading; the form's fields may be checked once the page reports this
    // alias as the one being edited.
    ASSERT_TRUE(waitUntil([&] { return page->editingAlias() == alias; }));
  }

  // Held by the test as well as by the page settings, so it can be read at any point of the test.
  std::shared_ptr<RecordingCredentialStore> store;
  // Null until open() has run.
  ConnectionForm* form = nullptr;
  ProfileSidebar* hostsList = nullptr;
};

/// Every text a widget of `root` shows or holds.
QStringList widgetTexts(QWidget* root) {
  QStringList texts;
  // The search is recursive but leaves out `root` itself, so a text held by `root` alone would not
  // be found.
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    texts << widget->toolTip() << widget->accessibleName();
    // text() is the real content even while the field masks it on screen, so a password behind
    // dots is found too.
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) texts << edit->text() << edit->placeholderText();
    if (auto* label = qobject_cast<QLabel*>(widget)) texts << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) texts << button->text();
    if (auto* box = qobject_cast<QComboBox*>(widget)) {
      // Collects the entries of the closed drop-down list too, not just the current one.
      for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
    }
    if (auto* header = qobject_cast<ElidedLabel*>(widget)) texts << header->text();
  }
  return texts;
}

// ---------------------------------------------------------------------------
// Save enabling

TEST_F(FormTest, SaveIsEnabledExactlyWhileTheFormDiffersFromWhatWasLoaded) {
  open();
  EXPECT_FALSE(form->saveButton()->isEnabled());
  EXPECT_EQ(form->header()->text(), "Config Details");
  EXPECT_TRUE(form->newButton()->isHidden());
  EXPECT_TRUE(form->deleteButton()->isHidden());

  // One character in any of the eight fields enables Save; typing it away disables it again.
  struct FieldCase {
    // The name labels failures through SCOPED_TRACE; `field` finds the input and `reveal` brings
    // it into view, as some sit on a tab or in the advanced section.
    const char* name;
    std::function<LabeledField*()> field;
    std::function<void()> reveal;
  };
  auto passwordTab = [&] { form->passwordSegment()->click(); };
  auto identityTab = [&] { form->identitySegment()->click(); };
  auto nothing = [] {};
  const std::vector<FieldCase> fields{
      {"alias", [&] { return form->aliasField(); }, nothing},
      {"host", [&] { return form->hostField(); }, nothing},
      {"port", [&] { return form->portField(); }, nothing},
      {"user", [&] { return form->userField(); }, nothing},
      {"password", [&] { return form->passwordField(); }, passwordTab},
      {"identity", [&] { return form->identityField(); }, identityTab},
      {"interval", [&] { return form->keepAliveIntervalField(); }, [&] { openAdvanced(); }},
      {"count", [&] { return form->keepAliveCountField(); }, [&] { openAdvanced(); }},
  };
  // Each pass must end with the form as it was loaded, as the next one starts from a disabled Save
  // button.
  for (const FieldCase& c : fields) {
    SCOPED_TRACE(c.name);
    c.reveal();
    QLineEdit* edit = c.field()->lineEdit();
    ASSERT_TRUE(edit->isVisible());
    edit->setFocus();
    // Moves the cursor to the end without selecting, so the digit is appended and Backspace takes
    // away just that digit. A port of "22" becomes "227" and then "22" again; with the text
    // selected, the digit would replace it and Backspace would leave the field empty.
    edit->end(false);
    QTest::keyClick(edit, Qt::Key_7);
    EXPECT_TRUE(form->saveButton()->isEnabled());
    EXPECT_TRUE(page->hasChanges());
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_FALSE(form->saveButton()->isEnabled());
    EXPECT_FALSE(page->hasChanges());
  }

  // Controls other than text fields.
  struct ControlCase {
    // `change` and `undo` must cancel each other out; `enables` says whether the change counts as
    // something to save.
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    bool enables;
  };
  fs::create_directories(trelDir());
  // The key menu case triggers the action at index 1, which exists only once an identity file is
  // in the directory and the page has been reloaded.
  std::ofstream(trelDir() / "id_ed25519") << "key\n";
  reload();
  // The last two cases change only what is shown, the tab and the masking of the password, so Save
  // has to stay disabled for them.
  const std::vector<ControlCase> controls{
      {"Save Pwd", [&] { form->savePasswordBox()->click(); }, [&] { form->savePasswordBox()->click(); },
       true},
      {"policy", [&] { choosePolicy(2); }, [&] { choosePolicy(0); }, true},
      {"key menu", [&] { form->selectKeyMenu()->actions().at(1)->trigger(); },
       [&] { form->selectKeyMenu()->actions().at(0)->trigger(); }, true},
      {"tabs", identityTab, passwordTab, false},
      {"eye", [&] { form->eyeButton()->click(); }, [&] { form->eyeButton()->click(); }, false},
  };
  for (const ControlCase& c : controls) {
    SCOPED_TRACE(c.name);
    // Starts each case on the password tab, so that the "tabs" case makes a real switch to the
    // identity tab.
    passwordTab();
    c.change();
    EXPECT_EQ(form->saveButton()->isEnabled(), c.enables);
    c.undo();
    EXPECT_FALSE(form->saveButton()->isEnabled());
  }

  // With both host and alias empty there is nothing to save, whatever else differs.
  type(form->hostField(), "");
  type(form->userField(), "admin");
  EXPECT_FALSE(form->saveButton()->isEnabled());
  // A single character in the alias is enough to enable Save, even with the host still empty.
  type(form->aliasField(), "w");
  EXPECT_TRUE(form->saveButton()->isEnabled());
}

// ---------------------------------------------------------------------------
// Saving: the config file's exact bytes and the credential store

struct SaveCase {
  // One save from start to end: the files and passwords before, what the user does, and the files
  // and passwords after. The name becomes part of the test's name, so it has to be unique and made
  // of letters, digits and underscores.
  const char* name;
  std::string configBefore;
  Passwords passwordsBefore;
  /// Loads a saved profile first, when not empty.
  std::string select;
  // Receives the running fixture, because the cases are built before a test object exists.
  std::function<void(FormTest&)> fill;
  std::string configAfter;
  // Compared as a whole map, so an entry added or lost by mistake fails the case as well.
  Passwords passwordsAfter;
};

// Joins the form helpers with the SaveCase parameter, so the lambdas in the table can call type(),
// choosePolicy() and openAdvanced() on the fixture.
class SaveTest : public FormTest, public testing::WithParamInterface<SaveCase> {};

TEST_P(SaveTest, WritesTheHostSectionAndThePasswords) {
  const SaveCase& c = GetParam();
  // Filled before open(), so the passwords are there when the page first loads its saved hosts.
  store->set(c.passwordsBefore);
  open(c.configBefore);
  // Without a selection the form stays in its new-host state and the save adds a section; with one
  // the save edits that host's section.
  if (!c.select.empty()) select(c.select);
  c.fill(*this);
  clickSave();
  EXPECT_FALSE(console().contains("[Error]")) << console().toStdString();
  EXPECT_EQ(config(), c.configAfter);
  EXPECT_EQ(store->passwords(), c.passwordsAfter);
  // A save that touches the store has to do so on another thread, whatever the case did with the
  // password.
  EXPECT_EQ(store->uiThreadCalls(), 0);
  // What was saved is what the form now edits, with nothing left to save.
  EXPECT_FALSE(form->saveButton()->isEnabled());
  const std::string alias = page->aliasController().text().isEmpty()
                                ? page->hostController().text().toStdString()
                                : page->aliasController().text().toStdString();
  EXPECT_EQ(page->editingAlias(), alias);
  EXPECT_EQ(form->header()->text().toStdString(), "Edit: " + alias);
  // Stops at the opening bracket, as the user, host and port after it differ from case to case.
  EXPECT_TRUE(
      console().contains(QStringLiteral("[Info] Saved host \"%1\" (").arg(QString::fromStdString(alias))));
  FloatingMessage* message = FloatingMessage::current(page.get());
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text().toStdString(), "Saved profile \"" + alias + "\" to ~/.trel/config");
  EXPECT_EQ(message->kind(), FloatingMessage::Kind::kSuccess);
  EXPECT_EQ(message->width(), 340);
  // The list shows the saved alias.
  EXPECT_TRUE(hostRow(alias).isValid());
}

/// A saved host without identity files.
const std::string kWeb = std::string(
                             "Host web\n"
                             "    HostName 10.0.0.5\n"
                             "    User deploy\n"
                             "\n") +
                         kCatchAll;

/// The same with two identity files.
const std::string kWebWithKeys = std::string(
                                     "Host web\n"
                                     "    HostName 10.0.0.5\n"
                                     "    User deploy\n"
                                     "    IdentityFile ~/.trel/id_web\n"
                                     "    IdentityFile ~/.trel/id_rsa\n"
                                     "\n") +
                                 kCatchAll;

/// The section of web after saving it, with `extra` lines at its end: what the
/// catch-all section gives it is never copied into it.
std::string savedWeb(const std::string& extra = "") {
  // The extra lines come right after User, then the blank line that separates the sections. With
  // no extra lines the result equals kWeb, so a case that expects savedWeb() after loading kWeb
  // expects the file to come out unchanged.
  return "Host web\n"
         "    HostName 10.0.0.5\n"
         "    User deploy\n" +
         extra + "\n" + kCatchAll;
}

/// A saved host whose key, keep-alive and policy come from the catch-all section.
const std::string kCatchAllWithKey =
    "Host *\n"
    "    ServerAliveInterval 60\n"
    "    StrictHostKeyChecking accept-new\n"
    "    IdentityFile %d/id_ed25519\n";

/// A saved host with values of its own that the form shows too.
const std::string kWebOwnValues = std::string(
                                      "Host web\n"
                                      "    HostName 10.0.0.5\n"
                                      "    Port 2200\n"
                                      "    ServerAliveInterval 15\n"
                                      "    StrictHostKeyChecking yes\n"
                                      "    IdentityFile ~/.trel/id_web\n"
                                      "\n") +
                                  kCatchAll;

// Two patterns run through the table. A new host gets a full section with each form value written
// out, placed ahead of the catch-all: port 22, user root, interval 60, count 3 and accept-new
// unless changed. A loaded host gets only its changes: typing port 2222 adds the one line "Port
// 2222", while the interval of 60 it inherits is not written. In all cases the catch-all section
// must come out byte for byte the same.
INSTANTIATE_TEST_SUITE_P(
    Form, SaveTest,
    testing::Values(SaveCase{"HostOnlyBecomesTheAliasWithoutHostName",
                             kCatchAll,
                             {},
                             "",
                             [](FormTest& t) { t.type(t.form->hostField(), "10.0.0.5"); },
                             std::string("Host 10.0.0.5\n"
                                         "    Port 22\n"
                                         "    User root\n"
                                         "    ServerAliveInterval 60\n"
                                         "    ServerAliveCountMax 3\n"
                                         "    StrictHostKeyChecking accept-new\n"
                                         "\n") +
                                 kCatchAll,
                             {}},
                    SaveCase{"AliasAndHostWriteHostName",
                             kCatchAll,
                             {},
                             "",
                             [](FormTest& t) {
                               t.type(t.form->aliasField(), "web");
                               t.type(t.form->hostField(), "10.0.0.5");
                               // An emptied user is not written as an empty value; the section
                               // below still says root.
                               t.type(t.form->userField(), "");
                             },
                             std::string("Host web\n"
                                         "    HostName 10.0.0.5\n"
                                         "    Port 22\n"
                                         "    User root\n"
                                         "    ServerAliveInterval 60\n"
                                         "    ServerAliveCountMax 3\n"
                                         "    StrictHostKeyChecking accept-new\n"
                                         "\n") +
                                 kCatchAll,
                             {}},
                    SaveCase{"SavePwdStoresThePasswordUnderAliasAndHost",
                             kCatchAll,
                             {},
                             "",
                             [](FormTest& t) {
                               t.type(t.form->aliasField(), "web");
                               t.type(t.form->hostField(), "10.0.0.5");
                               // The blanks at both ends are part of the password and must reach
                               // the store untouched, unlike those around an identity path.
                               t.type(t.form->passwordField(), " pw with blanks ");
                               // The box starts unchecked in a new form, so one click turns it on.
                               // The same password is then expected under two keys, the alias and
                               // the host.
                               t.form->savePasswordBox()->click();
                             },
                             std::string("Host web\n"
                                         "    HostName 10.0.0.5\n"
                                         "    Port 22\n"
                                         "    User root\n"
                                         "    ServerAliveInterval 60\n"
                                         "    ServerAliveCountMax 3\n"
                                         "    StrictHostKeyChecking accept-new\n"
                                         "\n") +
                                 kCatchAll,
                             {{"web", " pw with blanks "}, {"10.0.0.5", " pw with blanks "}}},
                    SaveCase{"SavePwdOffRemovesOnlyTheAliasEntry",
                             kWeb,
                             {{"web", "pw"}, {"10.0.0.5", "pw"}, {"other", "x"}},
                             "web",
                             [](FormTest& t) { t.form->savePasswordBox()->click(); },
                             savedWeb(),
                             {{"10.0.0.5", "pw"}, {"other", "x"}}},
                    SaveCase{"EmptyPasswordWithSavePwdKeepsTheSavedOne",
                             kWeb,
                             {{"web", "pw"}},
                             "web",
                             [](FormTest& t) { t.type(t.form->portField(), "2222"); },
                             savedWeb("    Port 2222\n"),
                             {{"web", "pw"}}},
                    SaveCase{"EmptyIdentityKeepsTheIdentityFileLines",
                             kWebWithKeys,
                             {},
                             "web",
                             [](FormTest& t) {
                               // The clear button sits with the identity field, so its tab is
                               // opened first. Emptying the field counts as a change and enables
                               // Save, yet the two IdentityFile lines are expected to survive: an
                               // empty field means "leave the keys alone", not "remove them".
                               t.form->identitySegment()->click();
                               t.form->clearKeyButton()->click();
                             },
                             savedWeb("    IdentityFile ~/.trel/id_web\n    IdentityFile ~/.trel/id_rsa\n"),
                             {}},
                    SaveCase{"AnIdentityPathReplacesTheList",
                             kWebWithKeys,
                             {},
                             "web",
                             [](FormTest& t) {
                               t.form->identitySegment()->click();
                               // The blanks around the path are trimmed on saving, and the single
                               // path takes the place of both earlier IdentityFile lines.
                               t.type(t.form->identityField(), " ~/.trel/id_new ");
                             },
                             savedWeb("    IdentityFile ~/.trel/id_new\n"),
                             {}},
                    SaveCase{"InheritedValuesAreNotCopiedIntoTheSection",
                             "Host web\n    HostName 10.0.0.5\n    User deploy\n\n" + kCatchAllWithKey,
                             {},
                             "web",
                             [](FormTest& t) { t.type(t.form->portField(), "2222"); },
                             "Host web\n    HostName 10.0.0.5\n    User deploy\n    Port 2222\n\n" +
                                 kCatchAllWithKey,
                             {}},
                    SaveCase{"TheSectionsOwnValuesStayAndChangesAreAdded",
                             kWebOwnValues,
                             {},
                             "web",
                             [](FormTest& t) {
                               t.openAdvanced();
                               // The section has no count of its own and inherits 3, so 5 becomes
                               // a new line, put ahead of IdentityFile. The policy is already in
                               // the section, so "yes" turns into "ask" where it stands, and the
                               // section's own interval of 15 is kept.
                               t.type(t.form->keepAliveCountField(), "5");
                               t.choosePolicy(1);
                             },
                             std::string("Host web\n"
                                         "    HostName 10.0.0.5\n"
                                         "    Port 2200\n"
                                         "    ServerAliveInterval 15\n"
                                         "    StrictHostKeyChecking ask\n"
                                         "    ServerAliveCountMax 5\n"
                                         "    IdentityFile ~/.trel/id_web\n"
                                         "\n") +
                                 kCatchAll,
                             {}},
                    SaveCase{"NumbersThatDoNotParseSaveTheDefaults",
                             kCatchAll,
                             {},
                             "",
                             [](FormTest& t) {
                               t.type(t.form->aliasField(), "db");
                               t.type(t.form->portField(), "abc");
                               t.openAdvanced();
                               t.type(t.form->keepAliveIntervalField(), "soon");
                               // A leading digit is not enough: "3x" has to parse as a whole. The
                               // default it falls back to is 3, the same digit, so the "abc" port
                               // and the "soon" interval are what show the fallback most plainly.
                               t.type(t.form->keepAliveCountField(), "3x");
                               t.choosePolicy(1);
                             },
                             std::string("Host db\n"
                                         "    HostName 127.0.0.1\n"
                                         "    Port 22\n"
                                         "    User root\n"
                                         "    ServerAliveInterval 60\n"
                                         "    ServerAliveCountMax 3\n"
                                         "    StrictHostKeyChecking ask\n"
                                         "\n") +
                                 kCatchAll,
                             {}}),
    [](const testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

TEST_F(FormTest, SavingWithoutHostOrAliasWritesNothing) {
  struct Case {
    // Together the two cases show that an empty host is refused with or without an alias.
    const char* alias;
    const char* host;
  };
  open();
  // Read back from the file and compared after each attempt, to show that a refused save leaves it
  // alone.
  const std::string before = config();
  for (const Case& c : {Case{"", ""}, Case{"web", ""}}) {
    SCOPED_TRACE(c.alias);
    type(form->aliasField(), c.alias);
    type(form->hostField(), c.host);
    // The console keeps the line of the first case, so the second case has to find two of them.
    const int errors = consoleCount("[Error] Both Host and Alias cannot be empty.");
    // Calls the save directly, since the button is disabled while both fields are empty and a
    // click would do nothing. It runs to its end here, so the checks below need no waiting.
    runCoroutine(app.uiExecutor(), page->saveConfigProfile());
    EXPECT_EQ(consoleCount("[Error] Both Host and Alias cannot be empty."), errors + 1);
    EXPECT_EQ(config(), before);
    EXPECT_FALSE(page->editingAlias().has_value());
  }
}

TEST_F(FormTest, WithoutASecretServiceTheProfileIsSavedAndThePasswordIsNot) {
  // Set before open(), so the store already refuses calls while the page loads its hosts.
  store->unavailable = true;
  open();
  type(form->aliasField(), "web");
  type(form->passwordField(), "secret-pw");
  form->savePasswordBox()->click();
  clickSave();
  EXPECT_TRUE(config().starts_with("Host web\n    HostName 127.0.0.1\n")) << config();
  // Waits for the full line, because clickSave() only promises that some new line has appeared.
  EXPECT_TRUE(logged("[Info] Saved host \"web\" (root@127.0.0.1:22) into ~/.trel/config"));
  const QString failure =
      "[Error] Cannot save the password for \"web\": no Secret Service is running. The password was not "
      "saved; passwords are never written to a file.";
  // The failure line comes after the saved line, in bold red.
  EXPECT_GT(console().indexOf(failure), console().indexOf("[Info] Saved host"));
  // A password that cannot be stored must not be reported as a failed save of the config, which
  // was written.
  EXPECT_FALSE(console().contains("Failed to save config"));
  EXPECT_FALSE(console().contains("secret-pw"));
  FloatingMessage* message = FloatingMessage::current(page.get());
  ASSERT_NE(message, nullptr);
  // A single message carries both results: it is marked as a failure, but its first line still
  // says that the profile was saved.
  EXPECT_EQ(message->kind(), FloatingMessage::Kind::kFailure);
  EXPECT_TRUE(message->text().startsWith("Saved profile \"web\" to ~/.trel/config\n"));
  EXPECT_TRUE(message->text().contains("The password was not saved"));
  // The profile counts as saved and becomes the one being edited, although its password was
  // refused.
  EXPECT_EQ(page->editingAlias(), "web");
  EXPECT_EQ(store->uiThreadCalls(), 0);
}

TEST_F(FormTest, AConfigThatCannotBeWrittenKeepsTheForm) {
  open();
  type(form->aliasField(), "web");
  // A directory where the file should be: the save fails.
  fs::remove(trelDir() / "config");
  // The file has to be removed first, as no directory can be made under a name that a file still
  // holds.
  fs::create_directories(trelDir() / "config");
  clickSave();
  // Only the start of the line is checked, since the reason after it depends on the system.
  EXPECT_TRUE(logged("[Error] Failed to save config: "));
  // The form still differs from what is saved, so the user can try again without typing anything
  // anew.
  EXPECT_TRUE(form->saveButton()->isEnabled());
  EXPECT_EQ(page->aliasController().text(), "web");
  EXPECT_FALSE(page->editingAlias().has_value());
}

// ---------------------------------------------------------------------------
// Loading a profile

struct SelectCase {
  // A saved host "web" in a given state and what the form should show after loading it. The
  // expected values fall into two groups: the tab that opens, and the dots that mark which of the
  // two ways to log in is set up.
  const char* name;
  std::string config;
  Passwords passwords;
  // 0 is the password tab and 1 the identity tab, the values that authTab() is compared with.
  int tab;
  bool savePwd;
  bool passwordDot;
  // Follows the config, not the disk: a key that is named but missing still gets its dot.
  bool identityDot;
  /// Whether the key file %d/id_web is there.
  bool keyThere = false;
};

// The same pairing of fixture and parameter as for the save cases, here with SelectCase.
class SelectTest : public FormTest, public testing::WithParamInterface<SelectCase> {};

TEST_P(SelectTest, PicksTheTabAndNeverShowsASavedPassword) {
  const SelectCase& c = GetParam();
  store->set(c.passwords);
  // The key file has to be there before the page loads, as its presence decides the tab. open()
  // creates the directory only later, so it is made here.
  if (c.keyThere) {
    fs::create_directories(trelDir());
    std::ofstream(trelDir() / "id_web") << "key\n";
  }
  open(c.config);
  // Whatever was typed before belongs to no profile.
  type(form->passwordField(), "typed-before");
  // The form has unsaved text at this point; loading the profile must drop it without leaving a
  // trace in the password field.
  select("web");
  EXPECT_EQ(page->authTab(), c.tab);
  EXPECT_EQ(form->passwordPane()->isVisible(), c.tab == ConnectionForm::kPasswordTab);
  EXPECT_EQ(form->identityPane()->isVisible(), c.tab == ConnectionForm::kIdentityTab);
  EXPECT_EQ(form->savePasswordBox()->isChecked(), c.savePwd);
  EXPECT_EQ(form->passwordSegment()->hasDot(), c.passwordDot);
  EXPECT_EQ(form->identitySegment()->hasDot(), c.identityDot);
  EXPECT_EQ(page->passwordController().text(), "");
  // The hint in the empty field is the only sign there that a password is stored.
  EXPECT_EQ(form->passwordField()->lineEdit()->placeholderText(),
            c.savePwd ? ConnectionForm::kSavedPasswordHint : "");
  // Loading sets a new starting point, so a profile that was just loaded has nothing to save.
  EXPECT_FALSE(form->saveButton()->isEnabled());
  EXPECT_EQ(form->header()->text(), "Edit: web");
  EXPECT_FALSE(form->newButton()->isHidden());
  EXPECT_FALSE(form->deleteButton()->isHidden());
  EXPECT_EQ(form->deleteButton()->toolTip(), "Delete Config");
  EXPECT_EQ(page->hostController().text(), "10.0.0.5");
  EXPECT_EQ(page->userController().text(), "deploy");
  EXPECT_TRUE(logged("[Info] Selected profile \"web\" (10.0.0.5:22)"));

  // No widget ever holds a saved password, not even with the eye open.
  form->eyeButton()->click();
  // Covers entries of other hosts too, such as "Unrelated-3". In cases without passwords the loop
  // has nothing to check.
  for (const auto& [name, password] : c.passwords) {
    const QString secret = QString::fromStdString(password);
    // Searches the whole page and not just the form, so the sidebar and tooltips are included.
    for (const QString& text : widgetTexts(page.get())) EXPECT_FALSE(text.contains(secret)) << name;
    EXPECT_FALSE(console().contains(secret));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Form, SelectTest,
    testing::Values(
        SelectCase{"NoKeyNoPassword",
                   "Host web\n    HostName 10.0.0.5\n    User deploy\n",
                   {},
                   0,
                   false,
                   false,
                   false},
        SelectCase{"KeyOnly",
                   "Host web\n    HostName 10.0.0.5\n    User deploy\n    IdentityFile %d/id_web\n",
                   {},
                   1,
                   false,
                   false,
                   true,
                   true},
        // A key file that is not there never switches to the key tab, wherever it was named.
        SelectCase{"AMissingKeyKeepsThePasswordTab",
                   "Host web\n    HostName 10.0.0.5\n    User deploy\n    IdentityFile %d/id_web\n",
                   {},
                   0,
                   false,
                   false,
                   true},
        SelectCase{"AMissingKeyOfTheCatchAllKeepsThePasswordTab",
                   "Host web\n    HostName 10.0.0.5\n    User deploy\n\nHost *\n    IdentityFile %d/id_web\n",
                   {},
                   0,
                   false,
                   false,
                   true},
        SelectCase{"KeyAndPasswordUnderTheAlias",
                   "Host web\n    HostName 10.0.0.5\n    User deploy\n    IdentityFile ~/.trel/id_web\n",
                   {{"web", "Saved-Secret-1"}},
                   0,
                   true,
                   true,
                   true},
        SelectCase{"PasswordUnderTheHostName",
                   "Host web\n    HostName 10.0.0.5\n    User deploy\n",
                   {{"10.0.0.5", "Saved-Secret-2"}, {"other", "Unrelated-3"}},
                   0,
                   true,
                   true,
                   false}),
    [](const testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.name); });

TEST_F(FormTest, SelectingFillsTheKeepAliveAndPolicyAndDefaultsWhatIsUnset) {
  // There is no catch-all section here, so a value missing from a section can only come from the
  // form's own defaults.
  open(
      "Host web\n    HostName 10.0.0.5\n    Port 2200\n    ServerAliveInterval 15\n    ServerAliveCountMax "
      "7\n"
      "    StrictHostKeyChecking yes\n"
      "Host bare\n    HostName 10.0.0.6\n    ServerAliveInterval 0\n");
  select("web");
  EXPECT_EQ(page->portController().text(), "2200");
  // The section names no user, so the form falls back to root.
  EXPECT_EQ(page->userController().text(), "root");
  EXPECT_EQ(page->keepAliveIntervalController().text(), "15");
  EXPECT_EQ(page->keepAliveCountController().text(), "7");
  EXPECT_EQ(form->policyBox()->currentText(), "yes (Strict verification)");
  // Loaded right after web, so a value left over from web, such as the interval of 15, would show.
  select("bare");
  // The section sets the interval to 0, and the form shows the default of 60 in its place.
  EXPECT_EQ(page->keepAliveIntervalController().text(), "60");
  EXPECT_EQ(form->header()->text(), "Edit: bare");
}

TEST_F(FormTest, ALongAliasIsCutInTheHeader) {
  // 120 characters are far more than the panel can show on one line.
  const std::string alias(120, 'a');
  open("Host " + alias + "\n    HostName 10.0.0.5\n");
  select(alias);
  // text() keeps the full alias, while shownText() is the shortened form that ends in an ellipsis,
  // U+2026.
  EXPECT_EQ(form->header()->text().toStdString(), "Edit: " + alias);
  EXPECT_TRUE(form->header()->shownText().endsWith(QChar(0x2026)));
  // The long name must not push the form wider than the panel that holds it.
  EXPECT_LE(form->width(), TernovaTerminalPage::kLeftPanelWidth);
}

// ---------------------------------------------------------------------------
// New, delete

TEST_F(FormTest, NewClearsTheFormAndKeepsTheEye) {
  // With a password saved for web, loading it checks the box and sets the dot and the hint, so the
  // checks after New prove that these are really reset.
  store->set({{"web", "pw"}});
  open(kWebWithKeys);
  select("web");
  // One click shows the password text; this is the single setting that New is expected to leave as
  // it is.
  form->eyeButton()->click();
  type(form->portField(), "2222");
  openAdvanced();
  choosePolicy(3);
  // Makes sure that there are unsaved edits, so that New is seen to discard them.
  ASSERT_TRUE(form->saveButton()->isEnabled());
  QTest::mouseClick(form->newButton(), Qt::LeftButton);
  EXPECT_FALSE(page->editingAlias().has_value());
  EXPECT_EQ(form->header()->text(), "Config Details");
  EXPECT_TRUE(form->newButton()->isHidden());
  EXPECT_EQ(page->authTab(), ConnectionForm::kPasswordTab);
  EXPECT_EQ(page->aliasController().text(), "");
  EXPECT_EQ(page->hostController().text(), "127.0.0.1");
  EXPECT_EQ(page->portController().text(), "22");
  EXPECT_EQ(page->userController().text(), "root");
  EXPECT_EQ(page->identityController().text(), "");
  EXPECT_EQ(page->keepAliveIntervalController().text(), "60");
  EXPECT_EQ(page->keepAliveCountController().text(), "3");
  EXPECT_EQ(form->policyBox()->currentText(), "accept-new (Recommended)");
  EXPECT_FALSE(form->savePasswordBox()->isChecked());
  EXPECT_FALSE(form->passwordSegment()->hasDot());
  EXPECT_EQ(form->passwordField()->lineEdit()->placeholderText(), "");
  EXPECT_FALSE(page->obscurePassword());
  EXPECT_EQ(form->passwordField()->lineEdit()->echoMode(), QLineEdit::Normal);
  // The defaults are now the state to compare with, so the cleared form counts as unchanged.
  EXPECT_FALSE(form->saveButton()->isEnabled());
  EXPECT_TRUE(logged("[Info] Form cleared for new host configuration."));
}

TEST_F(FormTest, DeleteRemovesTheSectionAndTheAliasPassword) {
  // The same password is stored under the alias and the host name, as a save with the box checked
  // leaves it.
  store->set({{"web", "pw"}, {"10.0.0.5", "pw"}});
  open(kWebWithKeys);
  select("web");
  QTest::mouseClick(form->deleteButton(), Qt::LeftButton);
  // The removal does not finish within the click, so the file and the store are read only after
  // this line has appeared.
  ASSERT_TRUE(
      waitUntil([&] { return console().contains("[Info] Removed profile \"web\" from ~/.trel/config"); }));
  // The blank line after the section goes with it, which leaves exactly the catch-all text.
  EXPECT_EQ(config(), kCatchAll);
  // Only the alias entry is removed; the one under the host name stays.
  EXPECT_EQ(store->passwords(), (Passwords{{"10.0.0.5", "pw"}}));
  EXPECT_EQ(store->uiThreadCalls(), 0);
  EXPECT_FALSE(page->editingAlias().has_value());
  EXPECT_TRUE(logged("[Info] Form cleared for new host configuration."));
  // The sidebar refreshes on its own time. The remaining "Host *" section is not listed as a host,
  // so no rows are left.
  EXPECT_TRUE(waitUntil([&] { return hostsList->rows(ProfileSidebar::RowKind::ssh).isEmpty(); }));
  EXPECT_TRUE(form->deleteButton()->isHidden());
}

// ---------------------------------------------------------------------------
// Identity files

TEST_F(FormTest, TheKeyMenuOffersTheIdentityFilesOfTheDirectory) {
  open();
  form->identitySegment()->click();
  // With no identity files in the directory there is nothing to choose, so the button is hidden.
  EXPECT_TRUE(form->selectKeyButton()->isHidden());
  EXPECT_TRUE(form->clearKeyButton()->isHidden());
  EXPECT_EQ(form->browseButton()->toolTip(), "Browse for identity file");
  // The .pub file must not be offered. The name with "&" checks the escaping: Qt reads a single
  // "&" in a menu text as a shortcut mark, so it has to appear as "&&".
  for (const char* name : {"id_ed25519", "id_ed25519.pub", "id_rsa", "id_a&b"})
    std::ofstream(trelDir() / name) << "k\n";
  reload();
  ASSERT_FALSE(form->selectKeyButton()->isHidden());
  EXPECT_EQ(form->selectKeyButton()->toolTip(), "Select key in ~/.trel");
  QList<QAction*> items = form->selectKeyMenu()->actions();
  // Three keys plus the entry for none; "id_ed25519.pub" is left out.
  ASSERT_EQ(items.size(), 4);
  EXPECT_EQ(items[0]->text(), "None / Scan ~/.trel automatically");
  QStringList names;
  for (int i = 1; i < items.size(); ++i) names << items[i]->text();
  // Sorted before comparing, so the order of the keys in the menu is not tested.
  names.sort();
  EXPECT_EQ(names, (QStringList{"id_a&&b", "id_ed25519", "id_rsa"}));

  for (int i = 1; i < items.size(); ++i) {
    items[i]->trigger();
    // The chosen key goes into the field with its full directory, not as a bare file name.
    EXPECT_EQ(fs::path(page->identityController().text().toStdString()).parent_path(), trelDir());
    EXPECT_FALSE(form->clearKeyButton()->isHidden());
    EXPECT_TRUE(form->identitySegment()->hasDot());
  }
  EXPECT_TRUE(form->saveButton()->isEnabled());
  // The first entry empties the field again. That is the state the form started from, so Save is
  // disabled once more.
  items[0]->trigger();
  EXPECT_EQ(page->identityController().text(), "");
  EXPECT_TRUE(form->clearKeyButton()->isHidden());
  EXPECT_FALSE(form->identitySegment()->hasDot());
  EXPECT_FALSE(form->saveButton()->isEnabled());
  // QFontInfo describes the font that is really used, whereas the QFont itself only holds what was
  // asked for.
  EXPECT_TRUE(QFontInfo(form->identityField()->lineEdit()->font()).fixedPitch());
}

TEST_F(FormTest, BrowsingGoesThroughTheFileDialogChannel) {
  struct Case {
    // `handler` says whether anything answers the channel, `reply` is what it returns and
    // `identity` is the text expected in the field afterwards.
    const char* name;
    bool handler;
    QVariant reply;
    QString identity;
    bool error;
  };
  open();
  form->identitySegment()->click();
  // The order matters: the first case fills in "/keys/id_work", and the other two show that a
  // cancelled or failed dialog leaves that path in place.
  for (const Case& c :
       {Case{"chosen", true, QVariant(QStringLiteral("/keys/id_work")), "/keys/id_work", false},
        Case{"cancelled", true, QVariant(), "/keys/id_work", false},
        Case{"no host", false, QVariant(), "/keys/id_work", true}}) {
    SCOPED_TRACE(c.name);
    QVariantMap seen;
    bool called = false;
    if (c.handler) {
      QVariant reply = c.reply;
      // The handler refers to `seen` and `called`, which live only for this pass, so it must be
      // replaced before it could be called again. The next pass does that and the last one clears
      // it, so keep a case without a handler at the end.
      app.channels().setHandler(
          "ternova/file_selector",
          [&seen, &called, reply](const QString& method,
                                  const QVariantMap& arguments) -> asio::awaitable<QVariant> {
            // An ASSERT would not compile here: it uses a plain return, which a coroutine does not
            // allow.
            EXPECT_EQ(method, "openFile");
            seen = arguments;
            called = true;
            co_return reply;
          });
    } else {
      app.channels().setHandler("ternova/file_selector", nullptr);
    }
    // Counted before the click, so that only a new error line ends the wait.
    const int errors = consoleCount("[Error] Could not open file picker: ");
    QTest::mouseClick(form->browseButton(), Qt::LeftButton);
    if (c.error) {
      ASSERT_TRUE(waitUntil([&] { return consoleCount("[Error] Could not open file picker: ") > errors; }));
    } else {
      // Shows that the click reached the handler. This matters most for the cancelled case, where
      // the field already holds the expected text and the next wait passes at once.
      ASSERT_TRUE(waitUntil([&] { return called; }));
      // The reply comes back through the event loop: wait for the field to take it.
      EXPECT_TRUE(waitUntil([&] { return page->identityController().text() == c.identity; }));
      // The request sends no filter, so the dialog is not asked to limit which files can be
      // picked.
      EXPECT_FALSE(seen.contains("filter"));
    }
    EXPECT_EQ(page->identityController().text(), c.identity);
    EXPECT_TRUE(form->saveButton()->isEnabled());
  }
}

// ---------------------------------------------------------------------------
// Connecting

TEST_F(FormTest, WhileConnectingTheFieldsItReadsAreLocked) {
  open();
  EXPECT_EQ(form->connectButton()->text(), "Connect");
  EXPECT_TRUE(form->connectButton()->isEnabled());
  // Sets the state directly, so the form can be checked without starting a connection.
  page->setConnecting(true);
  EXPECT_EQ(form->connectButton()->text(), "Connecting...");
  EXPECT_FALSE(form->connectButton()->isEnabled());
  for (LabeledField* field : {form->aliasField(), form->hostField(), form->portField(), form->userField(),
                              form->passwordField(), form->identityField()}) {
    EXPECT_FALSE(field->isEnabled()) << field->label().toStdString();
  }
  EXPECT_FALSE(form->browseButton()->isEnabled());
  // The list type is written out because the elements are pointers to different widget classes,
  // from which no common type can be deduced.
  for (QWidget* other : std::initializer_list<QWidget*>{
           form->savePasswordBox(), form->policyBox(), form->keepAliveIntervalField(),
           form->keepAliveCountField(), form->passwordSegment(), form->advancedToggle()}) {
    EXPECT_TRUE(other->isEnabled()) << other->metaObject()->className();
  }
  page->setConnecting(false);
  EXPECT_EQ(form->connectButton()->text(), "Connect");
  EXPECT_TRUE(form->connectButton()->isEnabled());
  // One field stands for the locked ones, to show that ending the attempt unlocks them again.
  EXPECT_TRUE(form->aliasField()->isEnabled());
}

TEST_F(FormTest, ConnectStartsTheConnectFlowWithTheFormsValues) {
  open();
  // A new form has no alias, so emptying the host leaves both blank and the connect flow answers
  // with its own error. That proves the button starts the flow without needing a server.
  type(form->hostField(), "");
  QTest::mouseClick(form->connectButton(), Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return console().contains("[Error] Host or Alias cannot be empty."); }));
}

// ---------------------------------------------------------------------------
// Pictures

QString screenshotPath(const QString& name) {
  // Creates missing parent directories as well, and does no harm if the directory is already
  // there.
  QDir().mkpath(TERNOVA_SCREENSHOT_DIR);
  // The directory macro has to be a string literal, since it is joined with "/" at compile time.
  return QStringLiteral(TERNOVA_SCREENSHOT_DIR "/") + name;
}

TEST_F(FormTest, Screenshots) {
  store->set({{"web", "pw"}});
  open(kWebWithKeys);
  // Puts one key in the directory, so that the button for selecting a key appears on the identity
  // tab.
  std::ofstream(trelDir() / "id_ed25519") << "k\n";
  reload();
  // Takes the widget around the form's slot, so the pictures show the form within its panel.
  QWidget* panel = page->formSlot()->parentWidget();
  auto shoot = [&](const QString& name) {
    // Lets pending layout and paint events run first; otherwise the picture could show the state
    // before the last click.
    testing_util::pump(std::chrono::milliseconds(50));
    QImage picture = panel->grab().toImage();
    // The pictures are not compared with anything; this fails only when a file cannot be written.
    EXPECT_TRUE(picture.save(screenshotPath(name))) << name.toStdString();
  };
  select("web");
  shoot("form_password_tab.png");
  form->identitySegment()->click();
  shoot("form_identity_tab.png");
  openAdvanced();
  shoot("form_advanced_open.png");
  // Folds the advanced section and returns to the password tab, so the last picture differs from
  // the first only by the running connection.
  form->advancedToggle()->click();
  form->passwordSegment()->click();
  page->setConnecting(true);
  shoot("form_connecting.png");
  page->setConnecting(false);
}

}  // namespace
}  // namespace ternova
