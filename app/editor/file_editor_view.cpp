/*
 * Shows one FileEditorSession as a toolbar, a document area and a status bar. Clicks and shortcuts
 * either call the session directly or run a command coroutine through start(). The session answers
 * with `changed`, and refresh() then derives labels, colours, visibility and the document widgets
 * from it again, so the view itself keeps little more than caches. A command can be suspended in a
 * dialog or in file work while the view is destroyed or given another session, so the commands
 * hold QPointers and test them after waiting. When sessions are swapped, the widgets that use the
 * find controller must go before the controller does.
 */
#include "editor/file_editor_view.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QShortcut>
#include <QStyle>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bridge/action_runner.h"
#include "bridge/dialog_service.h"
#include "editor/code_editor.h"
#include "editor/code_language_registry.h"
#include "editor/editor_dialogs.h"
#include "editor/file_editor_session.h"
#include "editor/find_controller.h"
#include "editor/find_panel.h"
#include "editor/hex_inspector_view.h"
#include "editor/markdown_preview_pane.h"
#include "widgets/badge.h"
#include "widgets/elided_label.h"
#include "widgets/floating_message.h"
#include "widgets/glyphs.h"
#include "widgets/plain_text.h"
#include "widgets/theme.h"

namespace ternova {

// Forwards the session's virtual save to the view's static function, so a caller that knows just
// the EditorDocument interface still gets the questions. An exception from the save passes through
// to that caller, and the result is true when the document needs no more writing.
asio::awaitable<bool> FileEditorSession::saveAskingFirst(DialogService& dialogs, QWidget* parent) {
  auto saving = FileEditorView::saveAskingFirst(*this, dialogs, parent);
  const bool written = co_await std::move(saving);
  co_return written;
}

namespace {

constexpr int kToolbarHeight = 38;
constexpr int kStatusBarHeight = 24;
// Buttons of 26 px in a toolbar of 38 px leave 12 px of height free, which the centred layout
// splits above and below them.
constexpr int kIconButtonSize = 26;
constexpr int kErrorWidth = 440;
/// The modifier the shortcut hints name: the shortcuts take Control here.
const QString kShortcutModifier = QStringLiteral("Ctrl");

const QColor& kHexColor = theme::kHexMode;
const QColor& kViewColor = theme::kViewMode;
const QColor& kEditColor = theme::kSecondary;
const QColor& kAmber = theme::kWarning;

/// The colours of the toolbar and the status bar under a theme preset.
struct ChromeColors {
  QColor background;
  QColor text;
  // The status bar uses this for its text and its endpoint icon, while the toolbar uses `text`.
  QColor muted;
  QColor divider;
  // Drawn as the border of active toolbar buttons, thinned out as their fill, and used for the
  // emphasised status items.
  QColor accent;
};

// Background and divider come from the preset itself, but text, muted and accent depend on nothing
// except `isLight`. Two dark presets therefore share those three colours and differ in the other
// two.
ChromeColors chromeColorsOf(const CodeEditorThemePreset& preset) {
  ChromeColors colors;
  colors.background = preset.gutterBackground;
  colors.divider = preset.divider;
  if (preset.isLight) {
    colors.text = theme::kEditorLightText;
    colors.muted = theme::kEditorLightMuted;
    colors.accent = theme::kEditorLightAccent;
  } else {
    colors.text = theme::kEditorText;
    colors.muted = theme::kIdle;
    colors.accent = theme::kPrimary;
  }
  return colors;
}

// Alpha is written as a whole number out of 255, not as a fraction: the hover colour's 0.12 comes
// out as about 30.
QString cssColor(const QColor& color) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alpha());
}

QString withShortcut(const QString& what, const QString& keys) {
  return what + QStringLiteral(" (") + keys + QStringLiteral(")");
}

// refresh() runs after each announced change of the session, and a cursor move leaves a label such
// as the theme name as it was. Comparing first keeps such a button out of any new layout or
// repaint.
void setTextIfChanged(QAbstractButton* button, const QString& text) {
  if (button->text() != text) button->setText(text);
}

// QWidget::setToolTip sends a change event even when the text is equal, so the comparison has to
// be made here.
void setToolTipIfChanged(QWidget* widget, const QString& tip) {
  if (widget->toolTip() != tip) widget->setToolTip(tip);
}

/// The "active" look of a toolbar button: a tinted fill and border.
void setActive(QToolButton* button, bool active) {
  // A button whose property was never set reads as false, so asking for the inactive look on a new
  // button costs nothing.
  if (button->property("active").toBool() == active) return;
  button->setProperty("active", active);
  // Qt evaluates property selectors when it polishes a widget. Without this pair the
  // QToolButton[active="true"] rule would not show or go away when the property changes.
  button->style()->unpolish(button);
  button->style()->polish(button);
}

/// A widget whose only job is a line in the divider colour along one edge.
class EdgeLine : public QWidget {
 public:
  // The orientation is that of the line: horizontal fixes the height to one pixel and leaves the
  // width to the layout, vertical does the reverse.
  EdgeLine(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
    if (orientation == Qt::Horizontal) {
      setFixedHeight(1);
    } else {
      setFixedWidth(1);
    }
  }
  void setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), color_);
  }

 private:
  // A starting value until the first setColor(); refreshDocumentArea() replaces it with the
  // preset's divider colour right after creating the line.
  QColor color_ = theme::kEditorDefaultText;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction

FileEditorView::FileEditorView(FileEditorSession& session, asio::any_io_executor executor,
                               DialogService& dialogs, std::function<void()> onSaved,
                               std::function<void(const QString&)> onLog, QWidget* parent)
    : QWidget(parent),
      session_(&session),
      executor_(std::move(executor)),
      dialogs_(dialogs),
      onSaved_(std::move(onSaved)),
      onLog_(std::move(onLog)) {
  setObjectName(QStringLiteral("fileEditorView"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  buildToolbar();
  documentArea_ = new QWidget(this);
  documentArea_->setObjectName(QStringLiteral("editorDocumentArea"));
  auto* documentLayout = new QVBoxLayout(documentArea_);
  documentLayout->setContentsMargins(0, 0, 0, 0);
  documentLayout->setSpacing(0);
  buildStatusBar();
  layout->addWidget(toolbar_);
  // The stretch of 1 gives the document area all the height that the two bars, which are fixed,
  // leave over.
  layout->addWidget(documentArea_, 1);
  layout->addWidget(statusBar_);
  // Comes before attach(), which switches the Escape shortcut off and ties it to the find
  // controller of the session.
  buildShortcuts();
  attach(session);
  // The session announces later changes only, so the first fill has to be made by hand. It also
  // creates the editor or the hex inspector, which do not exist until now.
  refresh();
}

// Left alone, the child widgets would be deleted by the QWidget base destructor, after the member
// find_ is already gone. Deleting them here keeps the order right, and detaching first stops
// session and document signals from reaching a view that is being taken apart.
FileEditorView::~FileEditorView() {
  detach();
  // The editor and the panel refer to the controller: they go first.
  clearDocumentArea();
}

// Points the view at `session`, gives it a new find controller on its document and connects the
// signals. It draws nothing, so the callers follow it with refresh(). Any earlier session must
// have been detached first, because the stored connection handles are overwritten here.
void FileEditorView::attach(FileEditorSession& session) {
  session_ = &session;
  find_ = std::make_unique<FindController>(session.document());
  connect(find_.get(), &FindController::changed, this, [this] {
    if (closeFindShortcut_ != nullptr) closeFindShortcut_->setEnabled(find_ && find_->isOpen());
  });
  // The new controller has not emitted anything yet, while the shortcut may still be enabled from
  // a find panel that was open on the previous session.
  if (closeFindShortcut_ != nullptr) closeFindShortcut_->setEnabled(false);
  sessionConnection_ = connect(&session, &EditorDocument::changed, this, &FileEditorView::refresh);
  previewStale_ = true;
  // An edit just marks the preview as out of date. The text is handed over at the next refresh
  // that shows the preview, so typing with the preview hidden does not render anything.
  documentConnection_ =
      connect(session.document(), &QTextDocument::contentsChanged, this, [this] { previewStale_ = true; });
  // Takes the present state over, so that when the view switches to a session in the middle of a
  // reload, the end of that reload is still noticed by refreshDocumentArea().
  wasReloading_ = session.reloading();
}

// Cuts the two stored connections. The one from the find controller needs no handle, because it
// ends when the controller is destroyed.
void FileEditorView::detach() {
  disconnect(sessionConnection_);
  disconnect(documentConnection_);
}

// Setting the session already shown keeps the widgets and the find state. For another one the
// order matters: signals are cut, then the editor and find panel are deleted, and only then the
// controller they were given, before attach() makes a new one for the new document.
void FileEditorView::setSession(FileEditorSession& session) {
  if (&session == session_) return;
  detach();
  clearDocumentArea();
  find_.reset();
  attach(session);
  refresh();
}

// Deleting the code area takes its children with it: the editor column with the find panel, the
// divider and the Markdown preview. At most one of the two parts exists at a time, and deleting
// the null pointer of the other does nothing.
void FileEditorView::clearDocumentArea() {
  // Notifications are queued, so no part is inside one of its own handlers here.
  delete codeArea_.data();
  delete hexInspector_.data();
  hexThemeId_.clear();
}

// Runs a command coroutine of this view without waiting for it, and hands its failures to the log
// and to a floating message. `command` is a member function without arguments, so a command reads
// what it needs from the view once it runs.
void FileEditorView::start(asio::awaitable<void> (FileEditorView::*command)()) {
  QPointer<FileEditorView> self(this);
  // A copy of the callback, so that a line can still be logged after the view is gone; the
  // floating message, which needs the view, is dropped in that case.
  std::function<void(const QString&)> log = onLog_;
  ActionRunner runner(
      executor_,
      [log](const QString& line) {
        if (log) log(line);
      },
      [self](const QString& text) {
        if (self) FloatingMessage::showFailure(self, text, kErrorWidth);
      });
  runner.run([self, command]() -> asio::awaitable<void> {
    // The view may have been destroyed between the call of start() and the moment the executor
    // runs this body. After this test the command makes its own guards for the time it is
    // suspended.
    if (!self) co_return;
    FileEditorView* view = self.data();
    auto running = (view->*command)();
    co_await std::move(running);
  });
}

namespace {

// An empty label makes a square button with just an icon, whose accessible name then falls back to
// the tooltip. With a label the width follows the text and only the height is fixed.
QToolButton* makeToolbarButton(Glyph glyph, const QString& label, const QString& tooltip, const QString& name,
                               QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setToolTip(tooltip);
  button->setAccessibleName(label.isEmpty() ? tooltip : label);
  // A click leaves the keyboard focus in the editor, so typing goes on after a toolbar action.
  button->setFocusPolicy(Qt::NoFocus);
  button->setIconSize(QSize(15, 15));
  button->setIcon(glyphIcon(glyph, theme::kEditorText));
  // Remembers which glyph is shown. refreshChrome() reads it to draw the icon again in a new
  // colour, and refreshToolbar() to see whether the glyph has to change at all.
  button->setProperty("glyph", static_cast<int>(glyph));
  if (label.isEmpty()) {
    button->setFixedSize(kIconButtonSize, kIconButtonSize);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  } else {
    button->setText(label);
    button->setFixedHeight(kIconButtonSize);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  }
  return button;
}

}  // namespace

// Creates every button once, whatever the file is. Which of them show, are enabled or look active
// is decided in refreshToolbar(), so a new button needs an entry there when it does not fit each
// kind of file.
void FileEditorView::buildToolbar() {
  toolbar_ = new QWidget(this);
  toolbar_->setObjectName(QStringLiteral("editorToolbar"));
  toolbar_->setFixedHeight(kToolbarHeight);
  auto* row = new QHBoxLayout(toolbar_);
  row->setContentsMargins(theme::kSpacingL, 0, theme::kSpacing, 0);
  row->setSpacing(theme::kSpacingS);

  auto* badge = new Badge(QStringLiteral("EDIT"), kEditColor, toolbar_);
  badge->setObjectName(QStringLiteral("editorModeBadge"));
  modeBadge_ = badge;
  dirtyDot_ = new QLabel(toolbar_);
  dirtyDot_->setObjectName(QStringLiteral("editorDirtyDot"));
  // The dot keeps its amber under every theme: it is a label without the "glyph" property, so the
  // recolouring in refreshChrome() passes over it.
  dirtyDot_->setPixmap(glyphIcon(Glyph::dot, kAmber, 10).pixmap(10, 10));
  dirtyDot_->setToolTip(QStringLiteral("Unsaved changes"));
  auto* path = new ElidedLabel(toolbar_);
  path->setObjectName(QStringLiteral("editorPathLabel"));
  QFont mono = path->font();
  mono.setFamilies(editorFontFamilies());
  mono.setStyleHint(QFont::Monospace);
  path->setFont(mono);
  pathLabel_ = path;

  viewEditButton_ =
      makeToolbarButton(Glyph::eye, QStringLiteral("View"), QStringLiteral("Switch to Read-Only View mode"),
                        QStringLiteral("editorViewEditButton"), toolbar_);
  saveButton_ = makeToolbarButton(Glyph::save, QStringLiteral("Save"),
                                  withShortcut(QStringLiteral("Save"), kShortcutModifier + "+S"),
                                  QStringLiteral("editorSaveButton"), toolbar_);
  formatButton_ =
      makeToolbarButton(Glyph::braces, QStringLiteral("Format"), QStringLiteral("Pretty-print JSON"),
                        QStringLiteral("editorFormatButton"), toolbar_);
  minifyButton_ = makeToolbarButton(Glyph::compress, QString(), QStringLiteral("Minify JSON"),
                                    QStringLiteral("editorMinifyButton"), toolbar_);
  previewButton_ =
      makeToolbarButton(Glyph::eye, QStringLiteral("Preview"), QStringLiteral("Toggle Markdown Live Preview"),
                        QStringLiteral("editorPreviewButton"), toolbar_);
  findButton_ = makeToolbarButton(Glyph::search, QString(),
                                  withShortcut(QStringLiteral("Find"), kShortcutModifier + "+F"),
                                  QStringLiteral("editorFindButton"), toolbar_);
  replaceButton_ = makeToolbarButton(Glyph::findReplace, QString(),
                                     withShortcut(QStringLiteral("Find & Replace"), kShortcutModifier + "+H"),
                                     QStringLiteral("editorReplaceButton"), toolbar_);
  goToLineButton_ = makeToolbarButton(Glyph::goToLine, QString(),
                                      withShortcut(QStringLiteral("Go to Line"), kShortcutModifier + "+G"),
                                      QStringLiteral("editorGoToLineButton"), toolbar_);
  wrapButton_ = makeToolbarButton(Glyph::wrap, QString(), QStringLiteral("Toggle Word Wrap (Alt+Z)"),
                                  QStringLiteral("editorWrapButton"), toolbar_);
  reloadButton_ = makeToolbarButton(Glyph::reload, QString(), QStringLiteral("Reload"),
                                    QStringLiteral("editorReloadButton"), toolbar_);
  copyAllButton_ = makeToolbarButton(Glyph::copy, QString(), QStringLiteral("Copy All"),
                                     QStringLiteral("editorCopyAllButton"), toolbar_);
  themeButton_ = makeToolbarButton(Glyph::palette, QString(), QStringLiteral("Color Theme"),
                                   QStringLiteral("editorThemeButton"), toolbar_);

  row->addWidget(modeBadge_, 0, Qt::AlignVCenter);
  row->addSpacing(4);
  row->addWidget(dirtyDot_, 0, Qt::AlignVCenter);
  // The path takes the spare width, so in a narrow window it is the part that shrinks and gets
  // elided while the buttons keep their size.
  row->addWidget(pathLabel_, 1, Qt::AlignVCenter);
  row->addSpacing(8);
  // The order of this list is the order of the buttons from left to right; a button left out of it
  // would belong to the toolbar but have no place in its layout.
  for (QToolButton* button :
       {viewEditButton_, saveButton_, formatButton_, minifyButton_, previewButton_, findButton_,
        replaceButton_, goToLineButton_, wrapButton_, reloadButton_, copyAllButton_, themeButton_}) {
    row->addWidget(button, 0, Qt::AlignVCenter);
  }

  connect(viewEditButton_, &QToolButton::clicked, this, [this] { session_->toggleReadOnly(); });
  // Actions that wait for a dialog or for the file system go through start(). The others call the
  // session at once, and the screen follows when the session announces the change.
  connect(saveButton_, &QToolButton::clicked, this, [this] { start(&FileEditorView::handleSave); });
  connect(formatButton_, &QToolButton::clicked, this, [this] { handleFormatJson(false); });
  connect(minifyButton_, &QToolButton::clicked, this, [this] { handleFormatJson(true); });
  connect(previewButton_, &QToolButton::clicked, this, [this] { session_->toggleMarkdownPreview(); });
  connect(findButton_, &QToolButton::clicked, this, &FileEditorView::openFind);
  connect(replaceButton_, &QToolButton::clicked, this, &FileEditorView::openReplace);
  connect(goToLineButton_, &QToolButton::clicked, this,
          [this] { start(&FileEditorView::showGoToLineDialog); });
  connect(wrapButton_, &QToolButton::clicked, this, [this] { session_->toggleWordWrap(); });
  connect(reloadButton_, &QToolButton::clicked, this, [this] { start(&FileEditorView::handleReload); });
  connect(copyAllButton_, &QToolButton::clicked, this, &FileEditorView::copyAll);
  connect(themeButton_, &QToolButton::clicked, this,
          [this] { start(&FileEditorView::showThemePickerDialog); });
}

// Builds the labels and items empty or with fixed texts; refreshStatusBar() fills them in and
// hides those that make no sense for a binary file.
void FileEditorView::buildStatusBar() {
  statusBar_ = new QWidget(this);
  statusBar_->setObjectName(QStringLiteral("editorStatusBar"));
  statusBar_->setFixedHeight(kStatusBarHeight);
  auto* row = new QHBoxLayout(statusBar_);
  row->setContentsMargins(theme::kSpacing, 0, theme::kSpacingM, 0);
  row->setSpacing(theme::kSpacing);

  endpointIcon_ = new QLabel(statusBar_);
  endpointIcon_->setObjectName(QStringLiteral("statusEndpointIcon"));
  endpointLabel_ = makePlainLabel(QString(), statusBar_);
  endpointLabel_->setObjectName(QStringLiteral("statusEndpoint"));
  QFont bold = endpointLabel_->font();
  bold.setBold(true);
  endpointLabel_->setFont(bold);
  sizeLabel_ = makePlainLabel(QString(), statusBar_);
  sizeLabel_->setObjectName(QStringLiteral("statusFileSize"));
  linesLabel_ = makePlainLabel(QString(), statusBar_);
  linesLabel_->setObjectName(QStringLiteral("statusLineCount"));
  auto* message = new ElidedLabel(statusBar_);
  message->setObjectName(QStringLiteral("statusMessage"));
  statusMessage_ = message;

  row->addWidget(endpointIcon_);
  row->addWidget(endpointLabel_);
  row->addWidget(sizeLabel_);
  row->addWidget(linesLabel_);
  // With the stretch on the message, the items added after it are pushed to the right edge, even
  // while no message is shown.
  row->addWidget(statusMessage_, 1);

  // Each call appends to the row, so the order of the calls below is the order on screen. The
  // buttons carry no "glyph" property, since they show text only.
  auto item = [this, row](const QString& name, const QString& tooltip) {
    auto* button = new QToolButton(statusBar_);
    button->setObjectName(name);
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedHeight(kStatusBarHeight - 4);
    row->addWidget(button);
    return button;
  };
  cursorItem_ = item(QStringLiteral("statusCursor"),
                     withShortcut(QStringLiteral("Go to Line"), kShortcutModifier + "+G"));
  indentItem_ = item(QStringLiteral("statusIndent"), QStringLiteral("Select Indentation Size"));
  // Has no click handler: the text is fixed, and the item merely tells the encoding.
  encodingItem_ = item(QStringLiteral("statusEncoding"), QString());
  encodingItem_->setText(QStringLiteral("UTF-8"));
  lineBreakItem_ = item(QStringLiteral("statusLineBreak"), QStringLiteral("Toggle Line Endings (LF / CRLF)"));
  wrapItem_ = item(QStringLiteral("statusWrap"), QStringLiteral("Toggle Word Wrap (Alt+Z)"));
  zoomItem_ = item(QStringLiteral("statusZoom"),
                   QStringLiteral("Click to reset zoom (%1+= / %1+-)").arg(kShortcutModifier));
  highlightOffItem_ =
      item(QStringLiteral("statusHighlightOff"), QStringLiteral("Text this long is shown without colours"));
  languageItem_ = item(QStringLiteral("statusLanguage"), QStringLiteral("Select Language Mode"));
  // Set before the first style sheet is applied in refreshChrome(), and not changed afterwards.
  // That is why no new polish is needed here, unlike in setActive().
  languageItem_->setProperty("emphasised", true);
  binaryItem_ = item(QStringLiteral("statusBinary"), QString());
  binaryItem_->setText(QStringLiteral("Binary (Hex)"));
  binaryItem_->setProperty("emphasised", true);
  themeItem_ = item(QStringLiteral("statusTheme"), QStringLiteral("Select Color Theme"));

  connect(cursorItem_, &QToolButton::clicked, this, [this] { start(&FileEditorView::showGoToLineDialog); });
  connect(indentItem_, &QToolButton::clicked, this, [this] { start(&FileEditorView::showTabSizeMenu); });
  // A view-only file keeps its line break, because changing it would make the document dirty.
  // Otherwise LF becomes CRLF, and whatever else is set becomes LF.
  connect(lineBreakItem_, &QToolButton::clicked, this, [this] {
    if (session_->readOnly()) return;
    session_->setLineBreak(session_->lineBreak() == LineBreakKind::lf ? LineBreakKind::crlf
                                                                      : LineBreakKind::lf);
  });
  connect(wrapItem_, &QToolButton::clicked, this, [this] { session_->toggleWordWrap(); });
  connect(zoomItem_, &QToolButton::clicked, this, [this] { session_->resetZoom(); });
  connect(languageItem_, &QToolButton::clicked, this,
          [this] { start(&FileEditorView::showLanguagePickerDialog); });
  connect(themeItem_, &QToolButton::clicked, this, [this] { start(&FileEditorView::showThemePickerDialog); });
}

// The shortcuts are children of the view and call the current `session_` when they fire, so they
// stay valid when setSession() swaps the document.
void FileEditorView::buildShortcuts() {
  auto bind = [this](const QKeySequence& keys, const QString& name, auto action) {
    auto* shortcut = new QShortcut(keys, this);
    shortcut->setObjectName(name);
    // Fires only while the focus is in this view or one of its children. With a wider context,
    // several open editors in one window would claim the same keys, and Qt treats such a shortcut
    // as ambiguous.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    shortcut->setAutoRepeat(true);
    connect(shortcut, &QShortcut::activated, this, action);
    return shortcut;
  };
  bind(QKeySequence(QStringLiteral("Ctrl+S")), QStringLiteral("saveShortcut"),
       [this] { start(&FileEditorView::handleSave); });
  // The button for this is hidden for a binary file, but the keys still arrive, so the test is
  // repeated here. openFind() and openReplace() make theirs themselves.
  bind(QKeySequence(QStringLiteral("Ctrl+G")), QStringLiteral("goToLineShortcut"), [this] {
    if (!session_->isBinary()) start(&FileEditorView::showGoToLineDialog);
  });
  bind(QKeySequence(QStringLiteral("Ctrl+F")), QStringLiteral("findShortcut"), [this] { openFind(); });
  bind(QKeySequence(QStringLiteral("Ctrl+H")), QStringLiteral("replaceShortcut"), [this] { openReplace(); });
  bind(QKeySequence(QStringLiteral("Ctrl+=")), QStringLiteral("zoomInShortcut"),
       [this] { session_->zoomIn(); });
  // A second binding for zooming in, since the plus sign and the equals sign reach Qt as different
  // keys.
  bind(QKeySequence(QStringLiteral("Ctrl++")), QStringLiteral("zoomInPlusShortcut"),
       [this] { session_->zoomIn(); });
  bind(QKeySequence(QStringLiteral("Ctrl+-")), QStringLiteral("zoomOutShortcut"),
       [this] { session_->zoomOut(); });
  bind(QKeySequence(QStringLiteral("Ctrl+0")), QStringLiteral("resetZoomShortcut"),
       [this] { session_->resetZoom(); });
  bind(QKeySequence(QStringLiteral("Alt+Z")), QStringLiteral("wordWrapShortcut"),
       [this] { session_->toggleWordWrap(); });
  // Escape closes the find panel from the editor too, and only while it is open.
  closeFindShortcut_ = bind(QKeySequence(Qt::Key_Escape), QStringLiteral("closeFindShortcut"), [this] {
    if (!find_ || !find_->isOpen()) return;
    find_->close();
    // The focus may be in the panel that has just closed, so it goes back to the text.
    if (codeEditor_) codeEditor_->setFocus(Qt::OtherFocusReason);
  });
  closeFindShortcut_->setAutoRepeat(false);
  closeFindShortcut_->setEnabled(false);
}

// ---------------------------------------------------------------------------
// Following the session

void FileEditorView::refresh() {
  // Changes are announced after the current turn of the event loop, so one can still arrive for a
  // session that was disposed of in the meantime.
  if (session_->disposed()) return;
  refreshChrome();
  refreshToolbar();
  refreshDocumentArea();
  refreshStatusBar();
  // Must come after refreshDocumentArea(), which compares the old value with the new one to see
  // that a reload has ended. Set earlier, the two would be equal and the hex inspector would go on
  // showing the old bytes.
  wasReloading_ = session_->reloading();
  emit refreshed();
}

// Building and applying the style sheets is costly next to the other steps of a refresh, so it is
// done only when the preset's id differs from the one applied last.
void FileEditorView::refreshChrome() {
  const CodeEditorThemePreset& preset = session_->theme();
  if (preset.id == chromeThemeId_) return;
  chromeThemeId_ = preset.id;
  const ChromeColors colors = chromeColorsOf(preset);
  // Hover, active and disabled colours are the theme's own text and accent colours made
  // translucent, so they suit light and dark backgrounds without further entries in the preset.
  QColor hover = colors.text;
  hover.setAlphaF(0.12);
  QColor activeFill = colors.accent;
  activeFill.setAlphaF(0.22);
  QColor disabled = colors.text;
  disabled.setAlphaF(0.38);
  // The placeholders follow the arguments in order: text, hover, disabled, active fill, accent,
  // corner radius, padding. The call takes all seven at once, so a new placeholder needs its
  // argument at the matching place.
  const QString buttons =
      QStringLiteral(
          "QToolButton { color: %1; border: 1px solid transparent; border-radius: %6; padding: %7; }"
          "QToolButton:hover { background: %2; }"
          "QToolButton:disabled { color: %3; }"
          "QToolButton[active=\"true\"] { background: %4; border-color: %5; }")
          .arg(cssColor(colors.text), cssColor(hover), cssColor(disabled), cssColor(activeFill),
               cssColor(colors.accent), theme::px(theme::kRadiusS), theme::cssBox(theme::kToolButtonPadding));
  toolbar_->setStyleSheet(QStringLiteral("#editorToolbar { background: %1; border-bottom: 1px solid %2; }")
                              .arg(cssColor(colors.background), cssColor(colors.divider)) +
                          buttons + QStringLiteral("QLabel { color: %1; }").arg(cssColor(colors.text)));
  // Lets a plain QWidget paint the background and the border line that its style sheet asks for.
  toolbar_->setAttribute(Qt::WA_StyledBackground, true);
  statusBar_->setStyleSheet(
      QStringLiteral("#editorStatusBar { background: %1; border-top: 1px solid %2; }"
                     "QLabel { color: %3; }"
                     "QToolButton { color: %3; border: none; padding: %6; }"
                     "QToolButton:hover { background: %4; }"
                     "QToolButton[emphasised=\"true\"] { color: %5; font-weight: 600; }")
          .arg(cssColor(colors.background), cssColor(colors.divider), cssColor(colors.muted), cssColor(hover),
               cssColor(colors.accent), theme::cssBox(QMargins(theme::kSpacingS, 0, theme::kSpacingS, 0))));
  statusBar_->setAttribute(Qt::WA_StyledBackground, true);
  // ElidedLabel paints with the palette's window text.
  for (QWidget* label : {pathLabel_, statusMessage_}) {
    QPalette palette = label->palette();
    // The status message stays amber under every preset, while the path follows the theme's text
    // colour.
    palette.setColor(QPalette::WindowText, label == statusMessage_ ? kAmber : colors.text);
    label->setPalette(palette);
  }
  // Icons in the chrome's text colour.
  for (QToolButton* button : toolbar_->findChildren<QToolButton*>()) {
    const QVariant glyph = button->property("glyph");
    // Draws again whichever glyph the button shows now, so a button that stands at the pencil or
    // the hourglass keeps it through a change of theme.
    if (glyph.isValid()) button->setIcon(glyphIcon(static_cast<Glyph>(glyph.toInt()), colors.text));
  }
}

// Derives the whole toolbar from the session each time and relies on nothing from the last call
// except the glyph properties. It can therefore run at any moment and as often as needed.
void FileEditorView::refreshToolbar() {
  const FileEditorSession& s = *session_;
  const bool binary = s.isBinary();
  const bool readOnly = s.readOnly();
  const bool truncated = s.truncated();

  auto* badge = static_cast<Badge*>(modeBadge_);
  // Binary is tested before read-only, so a binary file is marked HEX whether or not it is
  // read-only as well.
  if (binary) {
    badge->setText(QStringLiteral("HEX"));
    badge->setColor(kHexColor);
  } else if (readOnly) {
    badge->setText(QStringLiteral("VIEW"));
    badge->setColor(kViewColor);
  } else {
    badge->setText(QStringLiteral("EDIT"));
    badge->setColor(kEditColor);
  }
  dirtyDot_->setVisible(s.isDirty());

  const QString path = QString::fromStdString(s.entry().path);
  auto* pathLabel = static_cast<ElidedLabel*>(pathLabel_);
  pathLabel->setText(truncated ? path + QStringLiteral(" (first 5 MB)") : path);
  // Holds the full path and the endpoint, as the label beside it may be elided.
  setToolTipIfChanged(pathLabel, plainToolTip(s.endpointLabel() + QStringLiteral(" \u2022 ") + path));

  // Hidden where editing cannot be turned on: the session ignores a request to leave read-only for
  // a binary or truncated file.
  viewEditButton_->setVisible(!binary && !truncated);
  setTextIfChanged(viewEditButton_, readOnly ? QStringLiteral("Edit") : QStringLiteral("View"));
  setToolTipIfChanged(viewEditButton_, readOnly ? QStringLiteral("Switch to Edit mode")
                                                : QStringLiteral("Switch to Read-Only View mode"));
  const Glyph viewEditGlyph = readOnly ? Glyph::pencil : Glyph::eye;
  if (viewEditButton_->property("glyph").toInt() != static_cast<int>(viewEditGlyph)) {
    // The property has to change together with the icon. Otherwise the next change of theme would
    // bring the former glyph back.
    viewEditButton_->setProperty("glyph", static_cast<int>(viewEditGlyph));
    viewEditButton_->setIcon(glyphIcon(viewEditGlyph, chromeColorsOf(s.theme()).text));
  }

  saveButton_->setVisible(!binary && !truncated && !readOnly);
  const bool saving = s.saving();
  setTextIfChanged(saveButton_, saving ? QStringLiteral("Saving...") : QStringLiteral("Save"));
  const Glyph saveGlyph = saving ? Glyph::hourglass : Glyph::save;
  if (saveButton_->property("glyph").toInt() != static_cast<int>(saveGlyph)) {
    saveButton_->setProperty("glyph", static_cast<int>(saveGlyph));
    saveButton_->setIcon(glyphIcon(saveGlyph, chromeColorsOf(s.theme()).text));
  }
  // Clicks need unsaved changes and no save under way, while the highlight in the next line
  // follows the unsaved changes alone. During a save the button can thus be disabled and still
  // highlighted.
  saveButton_->setEnabled(s.isDirty() && !saving);
  setActive(saveButton_, s.isDirty());

  // Formatting and minifying rewrite the text, so both buttons need an editable file. The Markdown
  // preview below only shows it, and stays on offer in View mode.
  const bool json = s.languageId() == "json" && !binary && !readOnly;
  formatButton_->setVisible(json);
  minifyButton_->setVisible(json);
  previewButton_->setVisible(s.languageId() == "markdown" && !binary);
  setActive(previewButton_, s.showMarkdownPreview());
  findButton_->setVisible(!binary);
  replaceButton_->setVisible(!binary && !readOnly);
  goToLineButton_->setVisible(!binary);
  wrapButton_->setVisible(!binary);
  setActive(wrapButton_, s.wordWrap());
  // Reload is offered for every kind of file, binary and truncated ones included; just a reload
  // already running blocks it.
  reloadButton_->setEnabled(!s.reloading());
  setToolTipIfChanged(reloadButton_, plainToolTip(QStringLiteral("Reload from ") + s.endpointLabel()));
  setToolTipIfChanged(themeButton_,
                      plainToolTip(QStringLiteral("Color Theme (") + QString::fromStdString(s.theme().name) +
                                   QStringLiteral(")")));
}

// Keeps one of two parts alive: the hex inspector for binary bytes, or the code area with editor,
// find panel and optional preview. Parts are created when first needed. When a file changes kind,
// for instance after forceViewAsText(), the other part is deleted here.
void FileEditorView::refreshDocumentArea() {
  FileEditorSession& s = *session_;
  auto* layout = static_cast<QVBoxLayout*>(documentArea_->layout());
  const CodeEditorThemePreset& preset = s.theme();

  if (s.isBinary()) {
    if (codeArea_) delete codeArea_.data();
    // True in the one refresh where the last call saw a reload running and this one does not. The
    // bytes are handed to the inspector when it is constructed, so new bytes call for a new
    // inspector even if theme and font size are the same.
    const bool reloaded = wasReloading_ && !s.reloading();
    if (!hexInspector_ || hexThemeId_ != s.themeId() || hexFontSize_ != s.fontSize() || reloaded) {
      delete hexInspector_.data();
      // The callback captures the session rather than the view. Pressing the button changes the
      // session at once, but the refresh that deletes the inspector comes in a later turn of the
      // event loop, so the inspector is not deleted inside its own click handler.
      FileEditorSession* session = session_;
      hexInspector_ = new HexInspectorView(
          s.bytes(), s.fontSize(), preset, [session] { session->forceViewAsText(); }, documentArea_);
      hexInspector_->setObjectName(QStringLiteral("editorHexInspector"));
      hexThemeId_ = s.themeId();
      hexFontSize_ = s.fontSize();
      layout->addWidget(hexInspector_);
      // Giving the focus to the view now puts it on the hex rows; the code branch does the same
      // with the editor.
      setFocusProxy(hexInspector_->rows());
    }
    return;
  }

  if (hexInspector_) {
    delete hexInspector_.data();
    hexThemeId_.clear();
  }
  // Built once per session or change of kind. Later refreshes go to applySession(), which keeps
  // the editor widget and with it the focus.
  if (!codeArea_) {
    codeArea_ = new QWidget(documentArea_);
    codeArea_->setObjectName(QStringLiteral("editorCodeArea"));
    auto* split = new QHBoxLayout(codeArea_);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);
    auto* column = new QWidget(codeArea_);
    column->setObjectName(QStringLiteral("editorCodeColumn"));
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    codeEditor_ = new CodeEditor(s, column);
    codeEditor_->setObjectName(QStringLiteral("editorCodeEditor"));
    // The editor and the find panel get the same controller, so a search typed in the panel is the
    // one the editor knows of.
    codeEditor_->setFindController(find_.get());
    findPanel_ = new FindPanel(*find_, s.readOnly(), column);
    findPanel_->setFocusReturnTarget(codeEditor_);
    columnLayout->addWidget(codeEditor_, 1);
    columnLayout->addWidget(findPanel_);
    split->addWidget(column, 1);
    previewDivider_ = new EdgeLine(Qt::Vertical, codeArea_);
    previewDivider_->setObjectName(QStringLiteral("editorPreviewDivider"));
    previewDivider_->hide();
    split->addWidget(previewDivider_);
    layout->addWidget(codeArea_);
    previewStale_ = true;
    setFocusProxy(codeEditor_);
  } else {
    codeEditor_->applySession();
  }
  // While a long text is still being loaded the document takes no edits, so replacing is barred
  // then too, even in Edit mode.
  findPanel_->setReadOnly(s.readOnly() || s.loading());
  const ChromeColors colors = chromeColorsOf(preset);
  findPanel_->setColors(preset.gutterBackground, colors.text, preset.divider);
  static_cast<EdgeLine*>(previewDivider_.data())->setColor(preset.divider);

  if (s.showMarkdownPreview()) {
    if (!markdownPreview_) {
      markdownPreview_ = new MarkdownPreviewPane(preset, s.fontSize(), codeArea_);
      markdownPreview_->setObjectName(QStringLiteral("editorMarkdownPreview"));
      // Has the same stretch as the editor column, so the two share the width equally beside the
      // one-pixel divider.
      static_cast<QHBoxLayout*>(codeArea_->layout())->addWidget(markdownPreview_, 1);
      previewStale_ = true;
    }
    if (markdownPreview_->preset().id != preset.id) markdownPreview_->setPreset(preset);
    if (markdownPreview_->fontSize() != s.fontSize()) markdownPreview_->setFontSize(s.fontSize());
    // Refreshes also come for cursor moves and status messages. The flag keeps the whole text from
    // being copied and rendered again when no edit has happened since the last time.
    if (previewStale_) {
      // Takes the document's own text with plain "\n" breaks, not text(), which joins the lines by
      // the file's line break. During a load this is the part that has arrived; each further slice
      // marks the preview stale again.
      markdownPreview_->setText(s.document()->toPlainText());
      previewStale_ = false;
    }
    previewDivider_->show();
    markdownPreview_->show();
  } else if (markdownPreview_) {
    // The pane is hidden, not deleted. Edits made meanwhile set the stale flag, so it catches up
    // when it is shown again.
    markdownPreview_->hide();
    previewDivider_->hide();
  }
}

namespace {

/// Why the text shows without colours though its language has a grammar;
/// empty when it does not.
QString highlightOffText(const FileEditorSession& s) {
  const auto theme = CodeLanguageRegistry::buildHighlightTheme(s.languageId(), s.themeId());
  // A text exactly as long as the limit still gets its colours; the first character beyond it
  // turns them off. A language without a highlight theme gives no message, since it has nothing to
  // turn off.
  if (!theme || s.textLength() <= theme->maxTextSize) return {};
  // The division is in whole numbers: a limit of 2,097,152 would print as 2, and one of 1,500,000
  // as 1.
  return QStringLiteral("Highlighting off: file over %1 MiB").arg(theme->maxTextSize / (1024 * 1024));
}

}  // namespace

void FileEditorView::refreshStatusBar() {
  const FileEditorSession& s = *session_;
  const bool binary = s.isBinary();
  const bool local = !s.sshAlias().has_value();
  const ChromeColors colors = chromeColorsOf(s.theme());
  // Joins the two things the icon depends on, for example "1/#808080" for a local file with a grey
  // icon. The pixmap is made again only when this key changes; on the first call the property is
  // unset and differs from any key.
  const QVariant iconKey = QStringLiteral("%1/%2").arg(local ? 1 : 0).arg(colors.muted.name());
  if (endpointIcon_->property("iconKey") != iconKey) {
    endpointIcon_->setProperty("iconKey", iconKey);
    endpointIcon_->setPixmap(
        glyphIcon(local ? Glyph::computer : Glyph::server, colors.muted, 13).pixmap(13, 13));
  }
  endpointLabel_->setText(s.endpointLabel());
  const std::int64_t size = s.entry().size;
  // A negative size is shown as 0. Cast directly to unsigned, -1 would turn into
  // 18,446,744,073,709,551,615 bytes.
  sizeLabel_->setText(QString::fromStdString(
      FileEditorSession::formatSize(static_cast<std::uint64_t>(std::max<std::int64_t>(0, size)))));
  linesLabel_->setVisible(!binary);
  if (!binary) linesLabel_->setText(QString::number(s.lineCount()) + QStringLiteral(" lines"));
  auto* message = static_cast<ElidedLabel*>(statusMessage_);
  message->setText(s.statusMessage().value_or(QString()));

  // The theme item is missing from this list on purpose of its use: themes apply to the hex view
  // as well, so it stays visible for a binary file.
  for (QToolButton* item :
       {cursorItem_, indentItem_, encodingItem_, lineBreakItem_, wrapItem_, zoomItem_, languageItem_}) {
    item->setVisible(!binary);
  }
  binaryItem_->setVisible(binary);
  const QString highlightOff = binary ? QString() : highlightOffText(s);
  highlightOffItem_->setVisible(!highlightOff.isEmpty());
  setTextIfChanged(highlightOffItem_, highlightOff);
  if (!binary) {
    QString cursor = QStringLiteral("Ln %1, Col %2").arg(s.cursorLine()).arg(s.cursorColumn());
    // Gives texts such as "Ln 12, Col 5 (3 selected)"; with a collapsed selection the count is 0
    // and the bracket is left out.
    if (s.selectedCharCount() >= 1) cursor += QStringLiteral(" (%1 selected)").arg(s.selectedCharCount());
    setTextIfChanged(cursorItem_, cursor);
    setTextIfChanged(indentItem_, QStringLiteral("Spaces: %1").arg(s.tabSize()));
    const std::string_view lineBreak = lineBreakLabel(s.lineBreak());
    // A string view need not end in a zero byte, so its length is passed along.
    setTextIfChanged(lineBreakItem_,
                     QString::fromLatin1(lineBreak.data(), static_cast<int>(lineBreak.size())));
    setTextIfChanged(wrapItem_, s.wordWrap() ? QStringLiteral("Wrap: On") : QStringLiteral("Wrap: Off"));
    setTextIfChanged(zoomItem_, QString::number(s.fontSize(), 'f', 1) + QStringLiteral("px"));
    setTextIfChanged(languageItem_, QString::fromStdString(s.languageInfo().displayName));
  }
  setTextIfChanged(themeItem_, QString::fromStdString(s.theme().name));
}

// ---------------------------------------------------------------------------
// Commands

asio::awaitable<UnsavedChangesChoice> FileEditorView::confirmUnsavedChanges(DialogService& dialogs,
                                                                            QWidget* parent, QString fileName,
                                                                            QString actionLabel) {
  // The namespace has to be named: inside this member the bare name would find the member itself,
  // and the call would recurse without end.
  auto asking = ternova::confirmUnsavedChanges(dialogs, parent, std::move(fileName), std::move(actionLabel));
  const UnsavedChangesChoice choice = co_await std::move(asking);
  co_return choice;
}

namespace {

/// Asks one question over `parent`; gives the label of the button pressed,
/// empty when dismissed.
asio::awaitable<QString> ask(DialogService& dialogs, QWidget* parent, QString title, QString text,
                             std::vector<QString> buttons) {
  // The dialog is a child of `parent` and is destroyed along with it, perhaps while the question
  // is still open. The QPointer turns null then, and the answer stays empty, which the callers
  // treat like a dismissal.
  QPointer<EditorQuestionDialog> dialog = new EditorQuestionDialog(title, text, buttons, parent);
  dialog->setObjectName(QStringLiteral("editorQuestion"));
  auto showing = dialogs.show(*dialog);
  const int result = co_await std::move(showing);
  QString answer;
  if (dialog) {
    answer = dialog->labelFor(result);
    dialog->deleteLater();
  }
  co_return answer;
}

}  // namespace

// Tries the save and asks only about what the session refuses. Each confirmation sets one option
// and the loop tries again, so a file that was both decoded with replacements and changed on disk
// leads to two questions before it is written. Gives true when the text is on disk or there was
// nothing to write, false when the user backed out, reloaded, or the file cannot be saved. Other
// failures are thrown to the caller.
asio::awaitable<bool> FileEditorView::saveAskingFirst(FileEditorSession& session, DialogService& dialogs,
                                                      QWidget* parent) {
  QPointer<FileEditorSession> guard(&session);
  QPointer<QWidget> parentGuard(parent);
  // Tells a caller that passed no parent from one whose parent was destroyed during a wait; the
  // guard is null in both cases.
  const bool hadParent = parent != nullptr;
  if (session.isBinary() || session.truncated()) co_return false;
  if (session.readOnly()) {
    // Nothing to write unless there are edits; edits made before switching to
    // View mode must not be dropped as if they had been saved.
    if (!session.isDirty()) co_return true;
    throw std::runtime_error("The file is open in View mode: switch to Edit mode to save it.");
  }
  // session.save() returns quietly when a save is already running, which the loop below would take
  // for a finished save and report as true. Throwing here prevents that.
  if (session.saving()) throw EditorBusy("The file is already being saved.");
  const QString name = session.fileName();
  // Lives outside the loop so that consent adds up: a retry after the second question still
  // carries the answer to the first.
  SaveOptions options;
  for (;;) {
    // The handlers merely note what to ask, because C++ does not allow co_await inside a catch
    // block. The question follows after the try statement.
    enum class Question { none, lossy, changed } question = Question::none;
    QString why;
    try {
      auto saving = session.save(options);
      co_await std::move(saving);
    } catch (const LossyDecode& lossy) {
      question = Question::lossy;
      why = QString::fromStdString(lossy.what());
    } catch (const FileChangedOnDisk&) {
      question = Question::changed;
    }
    // Success is reported before the guards are looked at: the write is done, and nothing of the
    // session is touched any more.
    if (question == Question::none) co_return true;
    if (!guard || (hadParent && !parentGuard)) co_return false;

    if (question == Question::lossy) {
      std::vector<QString> buttons;
      buttons.push_back(QStringLiteral("Save Anyway"));
      buttons.push_back(QStringLiteral("Cancel"));
      auto asking =
          ask(dialogs, parentGuard.data(), QStringLiteral("Replace Invalid Bytes?"),
              name + QStringLiteral(" cannot be saved exactly as it was read. ") + why, std::move(buttons));
      const QString answer = co_await std::move(asking);
      // Closing the dialog without a button gives an empty answer, which counts as Cancel, as does
      // any label other than this one.
      if (!guard || answer != QStringLiteral("Save Anyway")) co_return false;
      options.replaceInvalid = true;
      continue;
    }

    std::vector<QString> buttons;
    buttons.push_back(QStringLiteral("Overwrite"));
    buttons.push_back(QStringLiteral("Reload"));
    buttons.push_back(QStringLiteral("Cancel"));
    auto asking = ask(dialogs, parentGuard.data(), QStringLiteral("File Changed on Disk"),
                      name + QStringLiteral(" has changed on disk since it was opened. Overwrite replaces it "
                                            "with your text; Reload drops your changes and opens it again."),
                      std::move(buttons));
    const QString answer = co_await std::move(asking);
    if (!guard) co_return false;
    if (answer == QStringLiteral("Overwrite")) {
      options.overwriteChanged = true;
      continue;
    }
    if (answer == QStringLiteral("Reload")) {
      // Reloading ends in false, since the user's text was dropped and not written. A failure of
      // the reload is thrown to the caller like a failed save.
      auto reloading = session.reload();
      co_await std::move(reloading);
    }
    co_return false;
  }
}

// Saves with questions for the button and the shortcut, then reports the outcome. The shortcut
// works in View mode and for binary files too, so those cases end here quietly instead of as an
// error.
asio::awaitable<void> FileEditorView::handleSave() {
  FileEditorSession* session = session_;
  if (session->readOnly() || session->isBinary() || session->truncated()) co_return;
  // A save under way: the session would refuse this one without writing.
  if (session->saving()) co_return;
  QPointer<FileEditorView> self(this);
  QPointer<FileEditorSession> guard(session);
  // Name and path are copied before the first wait, because the messages afterwards may be needed
  // when the session no longer exists.
  const QString name = session->fileName();
  const QString path = QString::fromStdString(session->entry().path);
  bool written = false;
  QString failure;
  try {
    auto saving = saveAskingFirst(*session, dialogs_, this);
    written = co_await std::move(saving);
  } catch (...) {
    // Keeps the failure as text, so that the view can be tested for being alive before any member
    // is used to show it.
    failure = ActionRunner::describe(std::current_exception());
  }
  if (!self) co_return;
  if (!failure.isEmpty()) {
    showError(QStringLiteral("Failed to save ") + name + QStringLiteral(": ") + failure);
    co_return;
  }
  // `written` is false when the user cancelled or chose Reload; neither may be logged or announced
  // to onSaved_ as a save.
  if (!written || !guard) co_return;
  if (onLog_) onLog_(QStringLiteral("[Editor] Saved ") + path);
  if (onSaved_) onSaved_();
}

// Reads the file again, after asking when that would drop edits. The reload acts on the session
// held at the start, not on whatever the view shows later.
asio::awaitable<void> FileEditorView::handleReload() {
  FileEditorSession* session = session_;
  if (session->reloading()) co_return;
  QPointer<FileEditorView> self(this);
  QPointer<FileEditorSession> guard(session);
  const QString name = session->fileName();
  const QString path = QString::fromStdString(session->entry().path);
  if (session->isDirty()) {
    auto asking = confirmUnsavedChanges(dialogs_, this, name,
                                        QStringLiteral("reloading from ") + session->endpointLabel());
    const UnsavedChangesChoice choice = co_await std::move(asking);
    // While the question was open the view may have been destroyed or given another session. The
    // answer was meant for the old one, so it is dropped.
    if (!guard || !stillShows(self, session) || choice == UnsavedChangesChoice::cancel) co_return;
    if (choice == UnsavedChangesChoice::save) {
      // Choosing to save ends the command without a reload. If the save fails or is cancelled, the
      // edits are therefore still in the editor. handleSave() works on `session_`, which the test
      // above has shown to be this same session.
      auto saving = handleSave();
      co_await std::move(saving);
      co_return;
    }
  }
  QString failure;
  try {
    auto reloading = session->reload();
    co_await std::move(reloading);
  } catch (...) {
    failure = ActionRunner::describe(std::current_exception());
  }
  if (!self) co_return;
  if (!failure.isEmpty()) {
    showError(QStringLiteral("Failed to reload ") + name + QStringLiteral(": ") + failure);
    co_return;
  }
  if (onLog_) onLog_(QStringLiteral("[Editor] Reloaded ") + path);
}

// The session makes the edit itself and returns a message just when it could not, so success needs
// nothing more here.
void FileEditorView::handleFormatJson(bool minify) {
  const std::optional<QString> message = session_->formatJson(minify);
  if (message) showError(*message);
}

// A binary file goes to the clipboard as a hex dump, a text with the line breaks that a save would
// write. The text is complete even while the document is still loading.
void FileEditorView::copyAll() {
  const FileEditorSession& s = *session_;
  QString text;
  if (s.isBinary()) {
    text = QString::fromStdString(FileEditorSession::formatHexDump(s.bytes()));
  } else {
    text = s.text();
  }
  QGuiApplication::clipboard()->setText(text);
  session_->flashStatus(QStringLiteral("Copied ") + s.fileName() + QStringLiteral(" to clipboard"));
}

void FileEditorView::showError(const QString& message) {
  if (onLog_) onLog_(QStringLiteral("[Error] [Editor] ") + message);
  FloatingMessage::showFailure(this, message, kErrorWidth);
}

void FileEditorView::openFind() {
  if (session_->isBinary() || !find_ || !codeEditor_) return;
  const QTextCursor cursor = codeEditor_->textCursor();
  const QString selected = cursor.selectedText();
  // Gives the controller the start of the selection as the position to search from. With a pattern
  // taken from the selection, the selected text itself can then be the first match.
  find_->setAnchorPosition(cursor.selectionStart());
  // A selection within one line becomes the pattern.
  if (!selected.isEmpty() && !selected.contains(QChar::ParagraphSeparator) &&
      !selected.contains(QChar::LineSeparator))
    find_->setPattern(selected);
  find_->openFind();
  if (findPanel_) findPanel_->focusFindField();
}

// Works as openFind() does, but refuses in View mode, where replacing is not possible. The focus
// goes to the find field here too, as the pattern comes first.
void FileEditorView::openReplace() {
  if (session_->isBinary() || session_->readOnly() || !find_ || !codeEditor_) return;
  const QTextCursor cursor = codeEditor_->textCursor();
  const QString selected = cursor.selectedText();
  find_->setAnchorPosition(cursor.selectionStart());
  if (!selected.isEmpty() && !selected.contains(QChar::ParagraphSeparator) &&
      !selected.contains(QChar::LineSeparator))
    find_->setPattern(selected);
  find_->openReplace();
  if (findPanel_) findPanel_->focusFindField();
}

namespace {

/// Shows `created` (the caller gives up ownership) and gives what `read`
/// takes from it when it is accepted; none when it is dismissed or destroyed.
template <typename T, typename Dialog>
asio::awaitable<std::optional<T>> choose(DialogService& dialogs, Dialog* created,
                                         std::function<std::optional<T>(const Dialog&)> read) {
  QPointer<Dialog> dialog(created);
  auto showing = dialogs.show(*dialog);
  const int result = co_await std::move(showing);
  std::optional<T> choice;
  if (dialog) {
    // The choice is read while the dialog still exists, before its deletion is scheduled. A dialog
    // destroyed along with its parent skips this block and counts as dismissed.
    if (result == QDialog::Accepted) choice = read(*dialog);
    dialog->deleteLater();
  }
  co_return choice;
}

}  // namespace

// Compares the session pointer without following it, so it may be called with a session that is
// gone. The commands ask this after a dialog and drop the answer when it is false.
bool FileEditorView::stillShows(const QPointer<FileEditorView>& view, const FileEditorSession* session) {
  return view && view->session_ == session;
}

asio::awaitable<void> FileEditorView::showGoToLineDialog() {
  FileEditorSession* session = session_;
  if (session->isBinary()) co_return;
  QPointer<FileEditorView> self(this);
  // Both types are written out, because the compiler cannot deduce them from a lambda passed as a
  // std::function.
  auto choosing = choose<int, GoToLineDialog>(
      dialogs_, new GoToLineDialog(session->cursorLine(), session->lineCount(), this),
      [](const GoToLineDialog& dialog) { return dialog.line(); });
  const std::optional<int> line = co_await std::move(choosing);
  if (!stillShows(self, session) || !line) co_return;
  // The number needs no check here: the session clamps it to the lines that exist, and asks for
  // the cursor to be brought into sight.
  session->goToLine(*line);
  if (self->codeEditor_) self->codeEditor_->setFocus(Qt::OtherFocusReason);
}

asio::awaitable<void> FileEditorView::showLanguagePickerDialog() {
  FileEditorSession* session = session_;
  QPointer<FileEditorView> self(this);
  auto choosing = choose<std::string, LanguagePickerDialog>(
      dialogs_, new LanguagePickerDialog(session->languageId(), this),
      [](const LanguagePickerDialog& dialog) { return dialog.chosenId(); });
  const std::optional<std::string> id = co_await std::move(choosing);
  if (!stillShows(self, session) || !id) co_return;
  session->setLanguage(*id);
  // The message is built from the chosen id's display name. setTabSize() flashes a message of its
  // own, so showTabSizeMenu() does not.
  session->flashStatus(QStringLiteral("Language: ") +
                       QString::fromStdString(CodeLanguageRegistry::infoFor(*id).displayName));
}

asio::awaitable<void> FileEditorView::showTabSizeMenu() {
  FileEditorSession* session = session_;
  QPointer<FileEditorView> self(this);
  auto choosing = choose<int, TabSizeDialog>(dialogs_, new TabSizeDialog(session->tabSize(), this),
                                             [](const TabSizeDialog& dialog) { return dialog.chosen(); });
  const std::optional<int> size = co_await std::move(choosing);
  if (!stillShows(self, session) || !size) co_return;
  session->setTabSize(*size);
}

// Only the session is told about the new theme. The refresh that follows sees another preset id
// and restyles the bars, then passes the preset on to the document widgets.
asio::awaitable<void> FileEditorView::showThemePickerDialog() {
  FileEditorSession* session = session_;
  QPointer<FileEditorView> self(this);
  auto choosing = choose<std::string, ThemePickerDialog>(
      dialogs_, new ThemePickerDialog(session->themeId(), this),
      [](const ThemePickerDialog& dialog) { return dialog.chosenId(); });
  const std::optional<std::string> id = co_await std::move(choosing);
  if (!stillShows(self, session) || !id) co_return;
  session->setTheme(*id);
}

// ---------------------------------------------------------------------------
// Parts

QWidget* FileEditorView::toolbar() const {
  return toolbar_;
}
QWidget* FileEditorView::statusBar() const {
  return statusBar_;
}
CodeEditor* FileEditorView::codeEditor() const {
  return codeEditor_;
}
FindController* FileEditorView::findController() const {
  // The view keeps ownership, and setSession() replaces the controller, so a caller should not
  // hold this pointer across a change of session.
  return find_.get();
}
FindPanel* FileEditorView::findPanel() const {
  return findPanel_;
}
// Null while a text file is shown. The inspector is also made anew when theme, font size or bytes
// change, so the pointer is good for immediate use only.
HexInspectorView* FileEditorView::hexInspector() const {
  return hexInspector_;
}
MarkdownPreviewPane* FileEditorView::markdownPreview() const {
  // A pane that was switched off still exists but is reported as null. isHidden() looks at the
  // pane's own flag, so a pane switched on in a window not yet shown does count.
  return markdownPreview_ && !markdownPreview_->isHidden() ? markdownPreview_.data() : nullptr;
}

}  // namespace ternova
