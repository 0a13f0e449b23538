// The saved SSH profiles as a plain list of their aliases: choosing one loads
// it into the connection form.
#pragma once

#include <QWidget>

class QListWidget;

namespace ternova {

class TernovaTerminalPage;

/// The aliases of the page's saved hosts, kept up to date with the page.
class SavedHostsList : public QWidget {
  Q_OBJECT

 public:
  explicit SavedHostsList(TernovaTerminalPage& page, QWidget* parent = nullptr);

  /// The list, for tests.
  QListWidget* list() const { return list_; }

 private:
  /// Shows the page's saved hosts again, the one the form edits selected.
  void refresh();

  TernovaTerminalPage& page_;
  QListWidget* list_;
};

}  // namespace ternova
