/*
 * Builds the connection form and keeps it in step with the page, which holds the state. The
 * constructor creates the header, the scrolling fields and the bottom bar, then binds the line
 * edits to the page's text controllers; the widgets must exist before that. User actions go to the
 * page through setters or as coroutines run by its action runner. Changes come back through
 * refresh(), which reads the page again and sets the widgets to match, so it has to be repeatable
 * and must not trigger the handlers that write to the page. The icons are painted in code.
 */
#include "page/connection_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <array>
#include <filesystem>
#include <functional>
#include <utility>

#include "bridge/action_runner.h"
#include "bridge/app_runtime.h"
#include "bridge/dialog_service.h"
#include "bridge/platform_channels.h"
#include "page/terminal_page.h"
#include "terminal/terminal_view.h"
#include "widgets/glyphs.h"
#include "widgets/labeled_field.h"
#include "widgets/plain_text.h"
#include "widgets/text_controller.h"
#include "widgets/theme.h"

namespace ternova {
namespace {

using Policy = trel::StrictHostKeyCheckingPolicy;

/// The drop-down's items, in order.
const std::array<std::pair<const char*, Policy>, 5> kPolicies{{
    {"accept-new (Recommended)", Policy::acceptNew},
    {"ask (Prompt on new)", Policy::ask},
    {"yes (Strict verification)", Policy::yes},
    {"no (Auto-add)", Policy::no},
    {"off (Ignore host keys)", Policy::off},
}};

const QColor& kMuted = theme::kFormMuted;
const QColor& kDelete = theme::kMarkRed;
const QColor& kOutline = theme::kFormOutline;
constexpr int kIconSize = 16;

/// An icon drawn by `draw` into a square of the given side, at two densities.
QIcon paintedIcon(const std::function<void(QPainter&, qreal side)>& draw, int size = kIconSize) {
  QIcon icon;
  // With the default size of 16 this adds pixmaps of 16 and 32 pixels, and QIcon picks the one
  // that suits the screen. `draw` receives the real pixel side, so its coordinates must be
  // fractions of it.
  for (int scale : {1, 2}) {
    QPixmap pixmap(size * scale, size * scale);
    // A new QPixmap has undefined content, so it is cleared before anything is drawn.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter, size * scale);
    // Painting has to end before the pixmap is handed to the icon.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QIcon eyeIcon(bool crossed, const QColor& color) {
  return paintedIcon([crossed, color](QPainter& p, qreal s) {
    p.setPen(QPen(color, s / 12.0, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath almond;
    almond.moveTo(s * 0.06, s * 0.5);
    almond.quadTo(s * 0.5, s * 0.05, s * 0.94, s * 0.5);
    almond.quadTo(s * 0.5, s * 0.95, s * 0.06, s * 0.5);
    p.drawPath(almond);
    // The brush is set after the outline is drawn, which leaves the almond hollow and fills the
    // pupil alone.
    p.setBrush(color);
    p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.13, s * 0.13);
    if (crossed) p.drawLine(QPointF(s * 0.15, s * 0.88), QPointF(s * 0.85, s * 0.12));
  });
}

// A triangle pointing right, filled without a pen so that no stroke adds to its size.
QIcon playIcon(const QColor& color) {
  return paintedIcon([color](QPainter& p, qreal s) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const QPointF triangle[] = {{s * 0.28, s * 0.15}, {s * 0.86, s * 0.5}, {s * 0.28, s * 0.85}};
    p.drawPolygon(triangle, 3);
  });
}

// A floppy disk: frame, shutter at the top, filled label at the bottom. The label ends at 0.56 +
// 0.3 = 0.86, exactly where the frame does (0.14 + 0.72).
QIcon saveIcon(const QColor& color) {
  return paintedIcon([color](QPainter& p, qreal s) {
    p.setPen(QPen(color, s / 12.0));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(s * 0.14, s * 0.14, s * 0.72, s * 0.72), s * 0.08, s * 0.08);
    p.drawRect(QRectF(s * 0.32, s * 0.14, s * 0.36, s * 0.22));
    p.setBrush(color);
    p.drawRect(QRectF(s * 0.3, s * 0.56, s * 0.4, s * 0.3));
  });
}

// A bin made of a lid line, a short handle above it and a body.
QIcon trashIcon(const QColor& color) {
  return paintedIcon([color](QPainter& p, qreal s) {
    p.setPen(QPen(color, s / 12.0, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(s * 0.16, s * 0.24), QPointF(s * 0.84, s * 0.24));
    p.drawLine(QPointF(s * 0.4, s * 0.12), QPointF(s * 0.6, s * 0.12));
    // The body is left open at the top because the lid line at 0.24 already closes it. It narrows
    // from 0.52 of the side to 0.4, and the two ribs below lean the same way.
    QPainterPath body;
    body.moveTo(s * 0.24, s * 0.24);
    body.lineTo(s * 0.3, s * 0.88);
    body.lineTo(s * 0.7, s * 0.88);
    body.lineTo(s * 0.76, s * 0.24);
    p.drawPath(body);
    p.drawLine(QPointF(s * 0.43, s * 0.38), QPointF(s * 0.45, s * 0.74));
    p.drawLine(QPointF(s * 0.57, s * 0.38), QPointF(s * 0.55, s * 0.74));
  });
}

// A folder outline with its tab at the upper left.
QIcon folderIcon(const QColor& color) {
  return paintedIcon([color](QPainter& p, qreal s) {
    p.setPen(QPen(color, s / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath folder;
    folder.moveTo(s * 0.1, s * 0.8);
    folder.lineTo(s * 0.1, s * 0.22);
    folder.lineTo(s * 0.4, s * 0.22);
    folder.lineTo(s * 0.48, s * 0.32);
    folder.lineTo(s * 0.9, s * 0.32);
    folder.lineTo(s * 0.9, s * 0.8);
    // The path starts at the lower left and stops at the lower right, so closing it draws the
    // bottom edge.
    folder.closeSubpath();
    p.drawPath(folder);
  });
}

// A key lying on its side. The ring has its centre at 0.28 and a radius of 0.16, so the shaft
// starts at 0.44, on the ring's edge; two teeth of different length hang from the shaft.
QIcon keyIcon(const QColor& color) {
  return paintedIcon([color](QPainter& p, qreal s) {
    p.setPen(QPen(color, s / 11.0, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(s * 0.28, s * 0.5), s * 0.16, s * 0.16);
    p.drawLine(QPointF(s * 0.44, s * 0.5), QPointF(s * 0.9, s * 0.5));
    p.drawLine(QPointF(s * 0.72, s * 0.5), QPointF(s * 0.72, s * 0.68));
    p.drawLine(QPointF(s * 0.86, s * 0.5), QPointF(s * 0.86, s * 0.64));
  });
}

// Makes a flat icon button for use inside a field or bar. It has no text, so the tooltip also
// serves as the name that screen readers announce.
QToolButton* fieldButton(const QIcon& icon, const QString& tooltip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(icon);
  button->setIconSize(QSize(kIconSize, kIconSize));
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  // The button can be reached with Tab, but a click does not take the focus away from the line
  // edit being typed in.
  button->setFocusPolicy(Qt::TabFocus);
  return button;
}

// Makes a labelled field; an empty hint means that none is set.
LabeledField* makeField(const QString& label, const QString& hint, QWidget* parent) {
  auto* field = new LabeledField(label, parent);
  if (!hint.isEmpty()) field->setHint(hint);
  return field;
}

}  // namespace

// ---------------------------------------------------------------------------
// AuthSegment

AuthSegment::AuthSegment(const QString& label, QWidget* parent) : QAbstractButton(parent) {
  setText(label);
  setCheckable(true);
  // Exclusive among the buttons with the same parent, so both segments must be children of one
  // selector for checking one to uncheck the other.
  setAutoExclusive(true);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(label);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Returns early when nothing changes, since refresh() calls this on edits of the password, key
// path and host and a repaint is not needed then.
void AuthSegment::setDot(bool on) {
  if (dot_ == on) return;
  dot_ = on;
  update();
}

// The 36 extra pixels hold the dot's 12 and the side margins: text 60 wide asks for 96, which
// leaves 12 on both sides even with the dot shown.
QSize AuthSegment::sizeHint() const {
  QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text()) + 36, metrics.height() + 14};
}

// Draws the whole segment, because QAbstractButton paints nothing of its own: a tinted box when
// checked, then the label, then the dot.
void AuthSegment::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  if (isChecked()) {
    QColor fill = theme::kPrimary;
    fill.setAlphaF(0.2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(box, 5, 5);
  }
  // The label is measured with the same font it is drawn in. The checked weight is wider, and
  // measuring the normal one would put the text off centre.
  QFont f = font();
  f.setWeight(isChecked() ? QFont::DemiBold : QFont::Normal);
  painter.setFont(f);
  QFontMetrics metrics(f);
  const int textWidth = metrics.horizontalAdvance(text());
  const qreal dotSpace = dot_ ? 12 : 0;
  // Centres label and dot as one group. At width 200 with text 60 and a dot, left is (200 - 60 -
  // 12) / 2 = 64; the dot's centre is at 132 and its right edge at 135.5, within the group's end
  // at 136.
  qreal left = (width() - textWidth - dotSpace) / 2.0;
  painter.setPen(isChecked() ? theme::kPrimary : kMuted);
  // Two pixels more than measured, so the last glyph is not cut off by rounding.
  painter.drawText(QRectF(left, 0, textWidth + 2, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
  if (dot_) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::kConnected);
    painter.drawEllipse(QPointF(left + textWidth + 8, height() / 2.0), 3.5, 3.5);
  }
}

// ---------------------------------------------------------------------------
// ElidedLabel

// ---------------------------------------------------------------------------
// ConnectionForm

ConnectionForm::ConnectionForm(TernovaTerminalPage& page, QWidget* parent) : QWidget(parent), page_(page) {
  setObjectName(QStringLiteral("connectionForm"));
  // The panel behind draws the background (its style sheet also decides the colours
  // inside it, so the form names its own).
  setStyleSheet(
      QStringLiteral("QScrollArea, QWidget#connectionFormFields { background: transparent; }"
                     "QLineEdit { background: transparent; color: %6; border: none;"
                     " selection-background-color: %1; selection-color: %7; }"
                     "QLineEdit:disabled { color: %2; }"
                     "QCheckBox { color: %3; }"
                     "QCheckBox:disabled { color: %2; }"
                     "QComboBox { background: %4; color: %6; border: 1px solid %5; border-radius: %8;"
                     " padding: %9; }"
                     "QComboBox QAbstractItemView { background: %4; color: %6;"
                     " selection-background-color: %1; selection-color: %7; }")
          .arg(theme::css(theme::kPrimary), theme::css(theme::kDisabledText), theme::css(theme::kText),
               theme::css(theme::kSurface), theme::css(theme::kFieldBorder), theme::css(theme::kWhite),
               theme::css(theme::kBlack), theme::px(theme::kRadius), theme::cssBox(theme::kComboPadding)));
  // No margins here: the header, the fields and the bottom bar bring their own, and the bar's top
  // line can run the full width.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(buildHeader());

  auto* scroll = new QScrollArea(this);
  scroll_ = scroll;
  scroll->setFrameShape(QFrame::NoFrame);
  // The content takes the width of the view. There is no horizontal scroll bar, so the fields have
  // to shrink with the panel.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  auto* content = new QWidget(scroll);
  // The name the style sheet above uses to make this widget transparent; the two must change
  // together.
  content->setObjectName(QStringLiteral("connectionFormFields"));
  content->setAutoFillBackground(false);
  auto* fields = new QVBoxLayout(content);
  fields->setContentsMargins(theme::kFormFieldsMargins);
  fields->setSpacing(theme::kSpacingL);

  alias_ = makeField(QStringLiteral("Host Alias (Optional)"), QStringLiteral("e.g. prod-server, db-master"),
                     content);
  fields->addWidget(alias_);
  auto* hostRow = new QHBoxLayout;
  hostRow->setSpacing(theme::kSpacing);
  host_ = makeField(QStringLiteral("Host"), QStringLiteral("192.168.1.1 or example.com"), content);
  port_ = makeField(QStringLiteral("Port"), QString(), content);
  // Lets the port shrink to its share of the row instead of holding a minimum width.
  port_->setMinimumWidth(0);
  port_->lineEdit()->setInputMethodHints(Qt::ImhDigitsOnly);
  // Spare width is shared 3 to 1: of 400 pixels, the host gets 300 and the port 100 if their size
  // limits allow it.
  hostRow->addWidget(host_, 3);
  hostRow->addWidget(port_, 1);
  fields->addLayout(hostRow);
  user_ = makeField(QStringLiteral("User"), QStringLiteral("root"), content);
  fields->addWidget(user_);
  fields->addWidget(buildAuthentication());
  fields->addWidget(buildAdvanced());
  // Takes up the height left over, so the fields stay together at the top.
  fields->addStretch(1);
  scroll->setWidget(content);
  // The scroll area alone stretches, which keeps the header and the bottom bar in view while the
  // fields scroll.
  column->addWidget(scroll, 1);
  column->addWidget(buildBottomBar());

  // The build functions above have created the password, key and keep-alive fields by now; binding
  // earlier would use widgets that do not exist. From here on the form reads texts from the
  // controllers, not from the line edits.
  page_.aliasController().bind(alias_->lineEdit());
  page_.hostController().bind(host_->lineEdit());
  page_.portController().bind(port_->lineEdit());
  page_.userController().bind(user_->lineEdit());
  page_.passwordController().bind(password_->lineEdit());
  page_.identityController().bind(identity_->lineEdit());
  page_.keepAliveIntervalController().bind(interval_->lineEdit());
  page_.keepAliveCountController().bind(count_->lineEdit());

  // The dots, the hint and the clear button follow the typing; everything else the page's rebuilds.
  for (TextController* controller :
       {&page_.passwordController(), &page_.identityController(), &page_.hostController()}) {
    // The host is among them because a saved password may be stored under the host's name, so
    // typing there can turn the password dot on or off.
    connect(controller, &TextController::textChanged, this, &ConnectionForm::refresh);
  }
  connect(&page_, &TernovaTerminalPage::rebuilt, this, &ConnectionForm::refresh);
  connect(&page_, &TernovaTerminalPage::trelDataChanged, this, &ConnectionForm::refresh);
  // The first pass fills in what the build functions left open, such as the header text, the eye
  // icon, the key menu and which pane is shown.
  refresh();
}

// Creates the title and the New button. The title stays empty here, and refresh() sets it and
// decides whether New is visible.
QWidget* ConnectionForm::buildHeader() {
  auto* bar = new QWidget(this);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(theme::kFormHeaderMargins);
  row->setSpacing(theme::kSpacing);
  header_ = new ElidedLabel(bar);
  header_->setObjectName(QStringLiteral("connectionFormHeader"));
  QFont f = header_->font();
  f.setPointSizeF(f.pointSizeF() * theme::kFormHeaderFontScale);
  f.setWeight(QFont::DemiBold);
  header_->setFont(f);
  QPalette palette = header_->palette();
  palette.setColor(QPalette::WindowText, theme::kWhite);
  header_->setPalette(palette);
  // The title takes the spare width, which pushes New to the right edge.
  row->addWidget(header_, 1);
  newButton_ = new QPushButton(QStringLiteral("New"), bar);
  newButton_->setObjectName(QStringLiteral("connectionFormNew"));
  newButton_->setCursor(Qt::PointingHandCursor);
  newButton_->setFlat(true);
  newButton_->setStyleSheet(QStringLiteral("QPushButton { color: %1; padding: %2; }")
                                .arg(theme::css(theme::kPrimary), theme::cssBox(theme::kLinkButtonPadding)));
  connect(newButton_, &QPushButton::clicked, this, [this] { page_.clearForm(); });
  row->addWidget(newButton_);
  return bar;
}

// Creates the selector and one pane for each way to authenticate. Both panes always exist in the
// same column; refresh() shows one and hides the other, so what was typed in the hidden one is
// kept.
QWidget* ConnectionForm::buildAuthentication() {
  auto* box = new QWidget(this);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, theme::kSpacing2Xs, 0, 0);
  column->setSpacing(theme::kSpacingL);

  auto* selector = new QFrame(box);
  selector->setObjectName(QStringLiteral("authSelector"));
  selector->setStyleSheet(QStringLiteral("QFrame#authSelector { border: 1px solid %1; border-radius: %2; }")
                              .arg(theme::css(kOutline), theme::px(theme::kRadius)));
  auto* segments = new QHBoxLayout(selector);
  segments->setContentsMargins(theme::kSpacing2Xs, theme::kSpacing2Xs, theme::kSpacing2Xs,
                               theme::kSpacing2Xs);
  segments->setSpacing(theme::kSpacing2Xs);
  passwordSegment_ = new AuthSegment(QStringLiteral("Password"), selector);
  identitySegment_ = new AuthSegment(QStringLiteral("Identity Key"), selector);
  segments->addWidget(passwordSegment_);
  segments->addWidget(identitySegment_);
  // Choosing a tab is not a change of the profile.
  connect(passwordSegment_, &AuthSegment::clicked, this, [this] {
    page_.setAuthTab(kPasswordTab);
    refresh();
  });
  connect(identitySegment_, &AuthSegment::clicked, this, [this] {
    page_.setAuthTab(kIdentityTab);
    refresh();
  });
  column->addWidget(selector);

  // The password tab.
  passwordPane_ = new QWidget(box);
  auto* passwordRow = new QHBoxLayout(passwordPane_);
  passwordRow->setContentsMargins(0, 0, 0, 0);
  passwordRow->setSpacing(theme::kSpacing);
  password_ = makeField(QStringLiteral("Password"), QString(), passwordPane_);
  // Created without icon or tooltip, as both depend on whether the password is hidden; refresh()
  // sets them.
  eye_ = fieldButton(QIcon(), QString(), password_);
  eye_->setObjectName(QStringLiteral("passwordEye"));
  connect(eye_, &QToolButton::clicked, this, [this] {
    page_.setObscurePassword(!page_.obscurePassword());
    refresh();
  });
  password_->setTrailingWidget(eye_);
  passwordRow->addWidget(password_, 1);
  savePassword_ = new QCheckBox(QStringLiteral("Save Pwd"), passwordPane_);
  savePassword_->setCursor(Qt::PointingHandCursor);
  // toggled also fires when the box is set from code, which is why refresh() blocks its signals.
  connect(savePassword_, &QCheckBox::toggled, this, [this](bool on) { page_.setSavePassword(on); });
  passwordRow->addWidget(savePassword_);
  column->addWidget(passwordPane_);

  // The identity key tab.
  identityPane_ = new QWidget(box);
  auto* identityRow = new QHBoxLayout(identityPane_);
  identityRow->setContentsMargins(0, 0, 0, 0);
  identity_ =
      makeField(QStringLiteral("Identity Key Path"), QStringLiteral("~/.trel/id_ed25519"), identityPane_);
  // Picks a fixed-pitch font from the terminal's families at the size the field already has.
  QFont mono = chooseFixedPitchFont(terminalFontFamilies(), identity_->lineEdit()->font().pointSizeF());
  identity_->lineEdit()->setFont(mono);
  auto* buttons = new QWidget(identity_);
  auto* buttonRow = new QHBoxLayout(buttons);
  buttonRow->setContentsMargins(0, 0, 0, 0);
  buttonRow->setSpacing(0);
  browse_ = fieldButton(folderIcon(theme::kText), QStringLiteral("Browse for identity file"), buttons);
  clearKey_ = fieldButton(glyphIcon(Glyph::close, theme::kText, kIconSize), QStringLiteral("Clear key path"),
                          buttons);
  selectKey_ = fieldButton(keyIcon(theme::kText), QStringLiteral("Select key in ~/.trel"), buttons);
  // Owned by its button and filled by rebuildKeyMenu().
  keyMenu_ = new QMenu(selectKey_);
  selectKey_->setMenu(keyMenu_);
  // A press opens the menu directly, so this button needs no clicked handler.
  selectKey_->setPopupMode(QToolButton::InstantPopup);
  selectKey_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
  buttonRow->addWidget(browse_);
  buttonRow->addWidget(clearKey_);
  buttonRow->addWidget(selectKey_);
  identity_->setTrailingWidget(buttons);
  connect(browse_, &QToolButton::clicked, this, [this] {
    // The file choice runs as a coroutine that may start or finish after this form is gone, so it
    // captures a weak pointer to the page and not `this`.
    page_.app().actions().run([page = QPointer<TernovaTerminalPage>(&page_)]() -> asio::awaitable<void> {
      if (page) co_await page->pickIdentityFile();
    });
  });
  // An empty path clears the field, the same as the menu's first entry.
  connect(clearKey_, &QToolButton::clicked, this, [this] { chooseIdentity(QString()); });
  identityRow->addWidget(identity_);
  column->addWidget(identityPane_);
  return box;
}

// Creates the foldable section with the host key policy and the keep-alive values. The toggle
// starts unchecked and the pane hidden; these must agree, since the handler that links them runs
// on a change and not at the start.
QWidget* ConnectionForm::buildAdvanced() {
  auto* box = new QWidget(this);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(theme::kSpacing);
  advancedToggle_ = new QToolButton(box);
  advancedToggle_->setObjectName(QStringLiteral("advancedToggle"));
  advancedToggle_->setText(QStringLiteral("Advanced Config Options"));
  advancedToggle_->setCheckable(true);
  advancedToggle_->setChecked(false);
  advancedToggle_->setAutoRaise(true);
  advancedToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  advancedToggle_->setArrowType(Qt::RightArrow);
  advancedToggle_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  advancedToggle_->setCursor(Qt::PointingHandCursor);
  advancedToggle_->setStyleSheet(
      QStringLiteral("QToolButton { color: %1; border: none; padding: %2; }")
          .arg(theme::css(theme::kFormToggleText), theme::cssBox(theme::kMenuPadding)));
  column->addWidget(advancedToggle_);

  advancedPane_ = new QWidget(box);
  auto* pane = new QVBoxLayout(advancedPane_);
  pane->setContentsMargins(0, 0, 0, 0);
  pane->setSpacing(theme::kSpacingL);
  QLabel* caption = makePlainLabel(QStringLiteral("StrictHostKeyChecking"), advancedPane_);
  QFont small = caption->font();
  small.setPointSizeF(small.pointSizeF() * theme::kFormHintFontScale);
  caption->setFont(small);
  caption->setStyleSheet(QStringLiteral("color: %1;").arg(theme::css(kMuted)));
  pane->addWidget(caption);
  policy_ = new QComboBox(advancedPane_);
  policy_->setObjectName(QStringLiteral("strictHostKeyChecking"));
  policy_->setAccessibleName(QStringLiteral("StrictHostKeyChecking"));
  for (const auto& entry : kPolicies) policy_->addItem(QString::fromLatin1(entry.first));
  // activated reports a choice made by the user and not an index set from code. The items were
  // added in the order of kPolicies, so the index leads straight to the policy: 2 is Policy::yes.
  connect(policy_, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
    // Keeps an index outside the table, such as -1 for no item, from reaching the lookup.
    if (index < 0 || index >= static_cast<int>(kPolicies.size())) return;
    page_.setStrictHostKeyChecking(kPolicies[index].second);
  });
  pane->addWidget(policy_);
  auto* keepAliveRow = new QHBoxLayout;
  keepAliveRow->setSpacing(theme::kSpacing);
  interval_ = makeField(QStringLiteral("ServerAliveInterval (s)"), QString(), advancedPane_);
  count_ = makeField(QStringLiteral("CountMax"), QString(), advancedPane_);
  // A numeric keyboard where there is one; no validator: what does not parse saves as the default.
  interval_->lineEdit()->setInputMethodHints(Qt::ImhDigitsOnly);
  count_->lineEdit()->setInputMethodHints(Qt::ImhDigitsOnly);
  // Shared 3 to 2: of 250 spare pixels the interval gets 150 and the count 100, size limits
  // permitting.
  keepAliveRow->addWidget(interval_, 3);
  keepAliveRow->addWidget(count_, 2);
  pane->addLayout(keepAliveRow);
  advancedPane_->setVisible(false);
  column->addWidget(advancedPane_);
  connect(advancedToggle_, &QToolButton::toggled, this, [this](bool open) {
    advancedToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    advancedPane_->setVisible(open);
    // Once the layout has made room, the opened section is brought into view.
    if (open) {
      // A zero timer fires once control is back in the event loop. With `this` as its context, it
      // does not run if the form is destroyed first.
      QTimer::singleShot(0, this, [this] {
        // The section may have been closed again before the timer fires.
        if (advancedPane_->isVisible()) scroll_->ensureWidgetVisible(advancedPane_, 0, 8);
      });
    }
  });
  return box;
}

// Creates the Connect, Save and Delete buttons and the animation that turns the Connect icon into
// a spinner.
QWidget* ConnectionForm::buildBottomBar() {
  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("connectionFormBar"));
  bar->setStyleSheet(QStringLiteral("QFrame#connectionFormBar { border-top: 1px solid %1; }")
                         .arg(theme::css(theme::kDivider)));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(theme::kFormActionsMargins);
  row->setSpacing(theme::kSpacing);

  connect_ = new QPushButton(playIcon(theme::kBlack), QStringLiteral("Connect"), bar);
  connect_->setObjectName(QStringLiteral("connectButton"));
  connect_->setCursor(Qt::PointingHandCursor);
  connect_->setIconSize(QSize(kIconSize, kIconSize));
  connect_->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: %4; border: none; border-radius: %5; padding: %6;"
                     " font-weight: 600; }"
                     "QPushButton:disabled { background: %2; color: %3; }")
          .arg(theme::css(theme::kPrimary), theme::css(theme::kPrimaryDisabled), theme::css(theme::kSurface),
               theme::css(theme::kBlack), theme::px(theme::kRadius),
               theme::cssBox(theme::kFilledButtonPadding)));
  // startConnect() hands the attempt to the action runner as a coroutine, so the click handler
  // does not wait for the connection.
  connect(connect_, &QPushButton::clicked, this, [this] { page_.startConnect(); });
  row->addWidget(connect_, 1);

  save_ = new QPushButton(saveIcon(theme::kText), QStringLiteral("Save"), bar);
  save_->setObjectName(QStringLiteral("saveButton"));
  save_->setCursor(Qt::PointingHandCursor);
  save_->setIconSize(QSize(kIconSize, kIconSize));
  save_->setStyleSheet(
      QStringLiteral(
          "QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: %4;"
          " padding: %5; }"
          "QPushButton:disabled { color: %2; border-color: %3; }")
          .arg(theme::css(theme::kText), theme::css(theme::kFormButtonBorder), theme::css(kOutline),
               theme::px(theme::kRadius), theme::cssBox(theme::kOutlinedButtonPadding)));
  // As with the file choice, the coroutine holds the page weakly and checks it before saving.
  connect(save_, &QPushButton::clicked, this, [this] {
    page_.app().actions().run([page = QPointer<TernovaTerminalPage>(&page_)]() -> asio::awaitable<void> {
      if (page) co_await page->saveConfigProfile();
    });
  });
  row->addWidget(save_, 1);

  delete_ = fieldButton(trashIcon(kDelete), QStringLiteral("Delete Config"), bar);
  delete_->setObjectName(QStringLiteral("deleteConfigButton"));
  delete_->setStyleSheet(
      QStringLiteral("QToolButton { border: 1px solid %1; border-radius: %2; padding: %3; }")
          .arg(theme::css(theme::kDeleteBorder), theme::px(theme::kRadius),
               theme::px(theme::kIconButtonPadding)));
  connect(delete_, &QToolButton::clicked, this, [this] {
    // Read at the click, so it names the profile being edited at that moment. Without one there is
    // nothing to delete, and refresh() hides the button in that state.
    const std::optional<std::string>& alias = page_.editingAlias();
    if (!alias) return;
    page_.app().actions().run(
        [page = QPointer<TernovaTerminalPage>(&page_), alias = *alias]() -> asio::awaitable<void> {
          if (page) co_await page->deleteConfigProfile(alias);
        });
  });
  row->addWidget(delete_);

  // One turn takes 900 ms and repeats until stopped. The start and end angles look the same, so
  // the loop has no visible jump.
  spinner_ = new QVariantAnimation(this);
  spinner_->setStartValue(0.0);
  spinner_->setEndValue(360.0);
  spinner_->setDuration(900);
  spinner_->setLoopCount(-1);
  // Each step paints a new icon at the current angle; the default easing is linear, so 450 ms into
  // a turn it is 180 degrees.
  connect(spinner_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    const qreal angle = value.toReal();
    connect_->setIcon(paintedIcon([angle](QPainter& p, qreal s) {
      paintGlyph(p, QRectF(0, 0, s, s), Glyph::spinner, theme::kSurface, angle);
    }));
  });
  return bar;
}

// Tells whether a stored password belongs to the profile being edited. It may be stored under the
// alias or under the host, so alias "prod" also matches when the names hold just its host. A form
// with no profile gets false even if its host is among the names.
bool ConnectionForm::savedPasswordApplies() const {
  const std::optional<std::string>& alias = page_.editingAlias();
  if (!alias) return false;
  const std::set<std::string>& names = page_.savedPasswordNames();
  const std::string host = page_.hostController().text().trimmed().toStdString();
  // The empty check keeps a blank host field from matching an empty name.
  return names.count(*alias) != 0 || (!host.empty() && names.count(host) != 0);
}

// The clear button and the key menu's entries all come through here, so a path set from code is
// also reported to the page as a change of the form.
void ConnectionForm::chooseIdentity(const QString& path) {
  page_.identityController().setText(path);
  page_.onFormChanged();
}

// Called on each refresh(), so it rebuilds the menu just when the list of key files differs from
// the last one. The second test is for the first call: with no key files the two lists are equal
// from the start, yet the menu still lacks its first entry.
void ConnectionForm::rebuildKeyMenu() {
  if (keyMenuFiles_ == page_.identityFiles() && !keyMenu_->actions().isEmpty()) return;
  keyMenuFiles_ = page_.identityFiles();
  // Also deletes the old actions the menu owns, and their connections with them.
  keyMenu_->clear();
  QAction* scan = keyMenu_->addAction(QStringLiteral("None / Scan ~/.trel automatically"));
  connect(scan, &QAction::triggered, this, [this] { chooseIdentity(QString()); });
  for (const std::string& file : keyMenuFiles_) {
    QString path = QString::fromStdString(file);
    // The menu shows the last part of the path alone, so keys/id_work appears as id_work; choosing
    // it still sets the full path.
    QString name = QString::fromStdString(std::filesystem::path(file).filename().string());
    // Menus treat "&" as a shortcut marker; file names are shown as they are.
    QAction* item = keyMenu_->addAction(QString(name).replace('&', QStringLiteral("&&")));
    item->setData(path);
    // The path is captured by value, since the list it came from is replaced at the next rebuild.
    connect(item, &QAction::triggered, this, [this, path] { chooseIdentity(path); });
  }
}

// Switches the Connect button between its two looks. refresh() passes the current state each time,
// so a repeated call with the same value must leave a running spinner as it is.
void ConnectionForm::setSpinner(bool on) {
  if (on) {
    connect_->setText(QStringLiteral("Connecting..."));
    if (spinner_->state() != QAbstractAnimation::Running) spinner_->start();
  } else {
    // Stopped before the play icon is set; a further step of the animation would paint the spinner
    // over it.
    if (spinner_->state() == QAbstractAnimation::Running) spinner_->stop();
    connect_->setText(QStringLiteral("Connect"));
    connect_->setIcon(playIcon(theme::kBlack));
  }
}

// Sets the widgets from the page's state. It runs after page rebuilds, after data changes and
// while the user types, so the steps below give the same result when repeated.
void ConnectionForm::refresh() {
  const std::optional<std::string>& editing = page_.editingAlias();
  header_->setText(editing ? QStringLiteral("Edit: ") + QString::fromStdString(*editing)
                           : QStringLiteral("Config Details"));
  // New and Delete make sense for an existing profile, so both are hidden while no alias is being
  // edited.
  newButton_->setVisible(editing.has_value());
  delete_->setVisible(editing.has_value());

  // While a connection attempt runs, the fields it reads stay as they are.
  const bool connecting = page_.isConnecting();
  for (LabeledField* field : {alias_, host_, port_, user_, password_, identity_})
    field->setEnabled(!connecting);
  browse_->setEnabled(!connecting);
  connect_->setEnabled(!connecting);
  setSpinner(connecting);
  // Depends on unsaved changes alone, so a profile can be saved while a connection attempt runs.
  save_->setEnabled(page_.hasChanges());

  // A value other than kIdentityTab counts as the password tab, so exactly one pane is shown
  // whatever the page returns.
  const int tab = page_.authTab() == kIdentityTab ? kIdentityTab : kPasswordTab;
  // setChecked() does not emit clicked, so this does not call back into setAuthTab().
  passwordSegment_->setChecked(tab == kPasswordTab);
  identitySegment_->setChecked(tab == kIdentityTab);
  passwordPane_->setVisible(tab == kPasswordTab);
  identityPane_->setVisible(tab == kIdentityTab);

  // Worked out once, as the dot, the hint and the tooltip must agree.
  const bool saved = savedPasswordApplies();
  // The dot marks a method that has something to use: here a typed password or a stored one, below
  // a key path. It shows on the segment that is not selected too.
  passwordSegment_->setDot(!page_.passwordController().text().isEmpty() || saved);
  identitySegment_->setDot(!page_.identityController().text().isEmpty());
  password_->setHint(saved ? QString::fromLatin1(kSavedPasswordHint) : QString());
  password_->lineEdit()->setToolTip(saved ? QString::fromLatin1(kSavedPasswordHint) : QString());
  const bool hidden = page_.obscurePassword();
  password_->lineEdit()->setEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
  // The eye is crossed while the password is readable: the icon shows what a click will do, as the
  // tooltip does.
  eye_->setIcon(eyeIcon(!hidden, theme::kText));
  eye_->setToolTip(hidden ? QStringLiteral("Show password") : QStringLiteral("Hide password"));
  {
    // Without the blocker a changed value would emit toggled and write to the page from within a
    // refresh.
    QSignalBlocker blocker(savePassword_);
    savePassword_->setChecked(page_.savePassword());
  }

  // There is nothing to clear in an empty field, and the key menu is offered just when the page
  // has found key files.
  clearKey_->setVisible(!page_.identityController().text().isEmpty());
  selectKey_->setVisible(!page_.identityFiles().empty());
  rebuildKeyMenu();

  // Finds the item for the page's policy, for example Policy::no at index 3. A policy that is not
  // in the table leaves the selection as it was.
  for (std::size_t i = 0; i < kPolicies.size(); ++i) {
    if (kPolicies[i].second != page_.strictHostKeyChecking()) continue;
    // Setting the index here reflects the page's state, so it must not be announced as a change.
    QSignalBlocker blocker(policy_);
    policy_->setCurrentIndex(static_cast<int>(i));
  }
}

}  // namespace ternova
