#include "page/saved_hosts_list.h"

#include <QLabel>
#include <QListWidget>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "page/terminal_page.h"
#include "widgets/plain_text.h"

namespace ternova {

SavedHostsList::SavedHostsList(TernovaTerminalPage& page, QWidget* parent)
    : QWidget(parent), page_(page), list_(new QListWidget(this)) {
  setObjectName(QStringLiteral("savedHostsList"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 8);
  column->setSpacing(6);
  QLabel* caption = makePlainLabel(QStringLiteral("Profiles"), this);
  QFont bold = caption->font();
  bold.setWeight(QFont::DemiBold);
  caption->setFont(bold);
  caption->setStyleSheet(QStringLiteral("color: white;"));
  column->addWidget(caption);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setStyleSheet(
      QStringLiteral("QListWidget { background: transparent; color: #E0E0E8; }"
                     "QListWidget::item { padding: 4px 6px; }"
                     "QListWidget::item:selected { background: rgba(100, 181, 246, 0.2); }"));
  column->addWidget(list_, 1);

  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const int row = list_->row(item);
    const std::vector<ConfigHostItem>& hosts = page_.configHosts();
    if (row < 0 || row >= static_cast<int>(hosts.size())) return;
    // A copy: selecting rebuilds the page, and a reload may replace the list.
    ConfigHostItem chosen = hosts[row];
    page_.selectConfigProfile(chosen);
  });
  connect(&page_, &TernovaTerminalPage::trelDataChanged, this, &SavedHostsList::refresh);
  connect(&page_, &TernovaTerminalPage::rebuilt, this, &SavedHostsList::refresh);
  refresh();
}

void SavedHostsList::refresh() {
  QSignalBlocker blocker(list_);
  const std::vector<ConfigHostItem>& hosts = page_.configHosts();
  // QListWidgetItem shows its text as plain text.
  bool same = list_->count() == static_cast<int>(hosts.size());
  for (int i = 0; same && i < list_->count(); ++i) {
    same = list_->item(i)->text() == QString::fromStdString(hosts[i].alias);
  }
  if (!same) {
    list_->clear();
    for (const ConfigHostItem& host : hosts) list_->addItem(QString::fromStdString(host.alias));
  }
  const std::optional<std::string>& editing = page_.editingAlias();
  int selected = -1;
  for (std::size_t i = 0; editing && i < hosts.size(); ++i) {
    if (hosts[i].alias == *editing) selected = static_cast<int>(i);
  }
  list_->setCurrentRow(selected);
}

}  // namespace ternova
