// The app's windows besides the page (dialogs, menus, message boxes, combo box
// lists) take the app's dark theme: dark windows and buttons, light text, and
// texts that show no shortcut marker.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "editor/editor_dialogs.h"
#include "file_manager/ofm_dialogs.h"
#include "page/file_manager_profile_dialog.h"
#include "page/local_profile_dialog.h"
#include "page/profile_sidebar.h"
#include "page/terminal_page.h"
#include "page_fixture.h"
#include "qt_test_util.h"
#include "widgets/host_key_dialog.h"
#include "widgets/theme.h"
#include "widgets/unsaved_changes_dialog.h"

namespace ternova {
namespace dialog_theme_test {

using testing_util::waitUntil;

// Relative luminance of an sRGB colour, from 0 for black to 1 for white. The stored channel values
// are not proportional to light, so each is made linear before the weighted sum; the three weights
// add up to 1.
double luminance(const QColor& color) {
  auto channel = [](double value) {
    return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

/// How far apart two colours are in brightness, from 1 (the same) to 21 (black on white).
double contrast(const QColor& a, const QColor& b) {
  // Taking the larger value as numerator makes the order of the arguments irrelevant. The added
  // 0.05 keeps the division defined for black: white on black gives 1.05 / 0.05 = 21.
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool isDark(const QColor& color) {
  // For a neutral grey the limit falls between the 8-bit values 63 (about 0.0497) and 64 (about
  // 0.0513). White text on a colour that passes has a contrast above 1.05 / 0.10 = 10.5.
  return luminance(color) < 0.05;
}

/// The text a button or menu shows for `text`: "&&" is one ampersand, a single one marks a shortcut.
QString shownText(const QString& text) {
  QString shown;
  for (int i = 0; i < text.size(); ++i) {
    // The marker and the character after it are consumed together. "Save && Launch" gives "Save &
    // Launch", "&Save" gives "Save", and a lone "&" at the end gives nothing, since both reads of
    // the next character check the length first.
    if (text[i] == QLatin1Char('&')) {
      if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) shown += QLatin1Char('&');
      ++i;
      if (i < text.size() && text[i] != QLatin1Char('&')) shown += text[i];
      continue;
    }
    shown += text[i];
  }
  return shown;
}

void saveScreenshot(QWidget& window, const QString& name) {
  // The directory may not exist yet, and saving an image does not create it. A failed save is
  // reported but does not end the test, so the colour checks still run.
  QDir().mkpath(QStringLiteral(TERNOVA_SCREENSHOT_DIR));
  EXPECT_TRUE(
      window.grab().save(QStringLiteral(TERNOVA_SCREENSHOT_DIR "/dark_") + name + QStringLiteral(".png")));
}

/// A window's background, its labels, fields and buttons against the theme.
void expectDarkWindow(QWidget& window) {
  // The window must be on screen before this is called: the loops below skip widgets that are not
  // visible, so with a hidden window they would check nothing. The background read here is also
  // what label and field texts are measured against.
  const QColor background = window.palette().color(QPalette::Window);
  EXPECT_EQ(background, theme::kSurface);
  // The painted window, not only its palette.
  EXPECT_EQ(window.grab().toImage().pixelColor(1, 1), theme::kSurface);
  for (QLabel* label : window.findChildren<QLabel*>()) {
    // findChildren() searches the whole tree and returns hidden widgets too. Hidden or empty
    // labels show no text, so their colours do not matter.
    if (!label->isVisible() || label->text().isEmpty()) continue;
    SCOPED_TRACE("label " + label->text().toStdString());
    // Asks the label for its foreground role, because a label can be set to draw its text with a
    // palette role other than the usual one.
    EXPECT_GE(contrast(label->palette().color(label->foregroundRole()), background), 4.5);
  }
  for (QLineEdit* field : window.findChildren<QLineEdit*>()) {
    if (!field->isVisible()) continue;
    SCOPED_TRACE("field " + field->objectName().toStdString());
    EXPECT_GE(contrast(field->palette().color(QPalette::Text), background), 4.5);
  }
  for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
    if (!button->isVisible() || button->text().isEmpty()) continue;
    SCOPED_TRACE("button " + button->text().toStdString());
    const QPalette& colours = button->palette();
    // Button text is measured against the button's own colour, not the window's, since a filled
    // button covers the background. The limit is lower than the 4.5 used for labels and fields.
    EXPECT_GE(contrast(colours.color(QPalette::ButtonText), colours.color(QPalette::Button)), 3.0);
    // Only a filled button has a background of its own; the others are dark.
    if (!button->styleSheet().contains(QLatin1String("background"))) {
      EXPECT_TRUE(isDark(colours.color(QPalette::Button)));
    }
    // mnemonic() returns a key sequence for a single "&" before a character and an empty one for
    // "&&". A text such as "Save && Launch" therefore passes, while "&Save" fails.
    EXPECT_TRUE(QKeySequence::mnemonic(button->text()).isEmpty()) << button->text().toStdString();
  }
  for (QComboBox* box : window.findChildren<QComboBox*>()) {
    if (!box->isVisible()) continue;
    SCOPED_TRACE("combo box " + box->objectName().toStdString());
    // A combo box draws its closed state like a button, hence the button roles here. The open list
    // is a separate window and has its own test below.
    EXPECT_TRUE(isDark(box->palette().color(QPalette::Button)));
    EXPECT_GE(contrast(box->palette().color(QPalette::ButtonText), box->palette().color(QPalette::Button)),
              4.5);
  }
}

/// Gives back the palette of a bare Qt application before the app starts, so
/// each test sees what the app itself installs.
struct BareApplicationLook {
  // The application palette is shared by the whole process. Without this reset, a dark palette
  // left by an earlier test could hide that the app no longer installs one.
  BareApplicationLook() { QApplication::setPalette(QApplication::style()->standardPalette()); }
};

// The order of the base classes matters: C++ constructs them from left to right, so the palette is
// reset before any constructor code of PageFixture runs. Swapping them could wipe out a palette
// the fixture's setup had installed.
class DialogThemeTest : private BareApplicationLook, public testing_util::PageFixture {
 protected:
  TernovaTerminalPage& open() { return showPage(settingsHere(), QSize(1200, 720)); }
};

// The name serves as the trace label and as part of the screenshot's file name, so it has to be
// unique and valid in a file name. The function returns a newly created dialog, which the caller
// takes over.
struct DialogCase {
  const char* name;
  std::function<QDialog*(QWidget* parent)> make;
};

// Returns functions instead of finished dialogs, because each dialog needs the test's page as its
// parent and should exist only during its own turn. A new dialog is covered by adding an entry
// here.
std::vector<DialogCase> dialogCases() {
  return {
      {"new_local_terminal",
       [](QWidget* p) { return new LocalProfileDialog(QStringLiteral("/bin/bash"), p); }},
      {"new_file_manager",
       [](QWidget* p) {
         return new FileManagerProfileDialog(false, {{QStringLiteral("web"), QStringLiteral("web")}}, p);
       }},
      {"host_key",
       [](QWidget* p) {
         return new HostKeyDialog(
             {QStringLiteral("db.internal"), 22, QStringLiteral("ssh-ed25519"), QStringLiteral("SHA256:abc")},
             p);
       }},
      {"unsaved_changes",
       [](QWidget* p) {
         return new UnsavedChangesDialog(QStringLiteral("notes.md"), QStringLiteral("closing"), p);
       }},
      {"copy",
       [](QWidget* p) {
         OfmTextFieldDialog::Options options;
         options.title = QStringLiteral("Copy");
         options.subtitle = QStringLiteral("1 item");
         options.fieldLabel = QStringLiteral("Copy to");
         options.initialText = QStringLiteral("/tmp");
         options.helpText = QStringLiteral("Existing files are kept.");
         options.primaryText = QStringLiteral("Copy");
         return new OfmTextFieldDialog(options, p);
       }},
      {"rename",
       [](QWidget* p) {
         // Sets neither a subtitle nor a help text, unlike the copy case, so the same dialog class
         // is checked both with and without these optional lines.
         OfmTextFieldDialog::Options options;
         options.title = QStringLiteral("Rename");
         options.fieldLabel = QStringLiteral("New name");
         options.initialText = QStringLiteral("a.txt");
         options.primaryText = QStringLiteral("Rename");
         return new OfmTextFieldDialog(options, p);
       }},
      {"delete",
       [](QWidget* p) {
         return new OfmConfirmDialog(QStringLiteral("Delete"), QStringLiteral("Delete a.txt?"),
                                     QStringLiteral("Delete"), QStyle::SP_MessageBoxWarning, p);
       }},
      {"large_file",
       [](QWidget* p) { return new OfmLargeFileDialog(QStringLiteral("big.log"), 40 << 20, p); }},
      {"go_to_line", [](QWidget* p) { return new GoToLineDialog(1, 100, p); }},
      {"editor_question",
       [](QWidget* p) {
         return new EditorQuestionDialog(QStringLiteral("Reload"), QStringLiteral("Discard your changes?"),
                                         {QStringLiteral("Cancel"), QStringLiteral("Reload")}, p);
       }},
      {"message_box",
       [](QWidget* p) {
         // This is Qt's own class and not one of the app's dialogs, so it shows whether the theme
         // reaches windows that the app does not build itself.
         return new QMessageBox(QMessageBox::Warning, QStringLiteral("Copy"), QStringLiteral("Copy failed."),
                                QMessageBox::Ok, p);
       }},
  };
}

TEST_F(DialogThemeTest, EveryDialogIsDarkWithLightText) {
  TernovaTerminalPage& p = open();
  for (const DialogCase& c : dialogCases()) {
    SCOPED_TRACE(c.name);
    // The dialog also has the page as its parent. Deleting it at the end of each turn is still
    // correct, because a QObject removes itself from its parent when destroyed, so the page does
    // not delete it a second time.
    std::unique_ptr<QDialog> dialog(c.make(&p));
    dialog->show();
    // Visibility and painted pixels are checked next, so the window has to be on screen first. A
    // failure here leaves the test, and the remaining dialogs are not tried.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    saveScreenshot(*dialog, QString::fromLatin1(c.name));
    expectDarkWindow(*dialog);
    dialog->hide();
  }
}

TEST_F(DialogThemeTest, ProfileDialogsShowSaveAndLaunchWithItsAmpersand) {
  TernovaTerminalPage& p = open();
  // Both dialogs live on the stack with the page as parent. They are destroyed when the test body
  // ends and detach from the page as they go.
  LocalProfileDialog local(QStringLiteral("/bin/bash"), &p);
  FileManagerProfileDialog files(false, {}, &p);
  for (QDialog* dialog : std::vector<QDialog*>{&local, &files}) {
    auto* button = dialog->findChild<QPushButton*>(QStringLiteral("saveAndLaunchButton"));
    ASSERT_NE(button, nullptr);
    // Compares the text as the user sees it, so the raw text has to hold "&&". With a single "&"
    // followed by a space the ampersand would vanish from shownText().
    EXPECT_EQ(shownText(button->text()), QStringLiteral("Save & Launch"));
    EXPECT_TRUE(QKeySequence::mnemonic(button->text()).isEmpty());
  }
}

TEST_F(DialogThemeTest, NewProfileMenuAndComboBoxListAreDark) {
  TernovaTerminalPage& p = open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));
  auto* menu = p.profileSidebar()->findChild<QMenu*>(QStringLiteral("newProfileMenu"));
  ASSERT_NE(menu, nullptr);
  menu->popup(p.mapToGlobal(QPoint(20, 20)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  saveScreenshot(*menu, QStringLiteral("new_profile_menu"));
  const QImage menuImage = menu->grab().toImage();
  // Samples the painted menu three pixels below its top edge at half its width, so the check
  // covers what is drawn and not just the palette.
  EXPECT_TRUE(isDark(menuImage.pixelColor(menuImage.width() / 2, 3)));
  // The text is compared with the painted pixel for both the Text and the WindowText role, so
  // neither may be left dark.
  EXPECT_GE(contrast(menu->palette().color(QPalette::Text), menuImage.pixelColor(menuImage.width() / 2, 3)),
            4.5);
  EXPECT_GE(
      contrast(menu->palette().color(QPalette::WindowText), menuImage.pixelColor(menuImage.width() / 2, 3)),
      4.5);
  // An open popup menu grabs mouse and keyboard input, so it is closed before the dialog is shown.
  menu->hide();

  FileManagerProfileDialog dialog(false, {{QStringLiteral("web"), QStringLiteral("web")}}, &p);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto* box = dialog.findChild<QComboBox*>(QStringLiteral("leftEndpointBox"));
  ASSERT_NE(box, nullptr);
  box->showPopup();
  // The list of a combo box opens in a top-level window of its own. view() is the list inside it,
  // and window() leads to the popup that has to be waited for and captured.
  QWidget* list = box->view()->window();
  ASSERT_TRUE(waitUntil([&] { return list->isVisible(); }));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(list));
  saveScreenshot(*list, QStringLiteral("endpoint_list"));
  // Item views fill their background with the Base role, so this is the colour the entries' text
  // has to stand out from.
  const QColor listBackground = box->view()->palette().color(QPalette::Base);
  EXPECT_TRUE(isDark(listBackground));
  EXPECT_GE(contrast(box->view()->palette().color(QPalette::Text), listBackground), 4.5);
  const QImage listImage = box->view()->viewport()->grab().toImage();
  // The palette may be dark while the painted area is not, so a pixel two steps in from the bottom
  // right corner of the viewport is checked as well.
  EXPECT_TRUE(isDark(listImage.pixelColor(listImage.width() - 2, listImage.height() - 2)));
  box->hidePopup();
}

}  // namespace dialog_theme_test
}  // namespace ternova
