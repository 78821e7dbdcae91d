#pragma once

#include <QModelIndex>
#include <functional>

class QAbstractItemView;
class QEvent;
class QMenu;
class QObject;

namespace qg {

// A rule list's context menu, for an event filter installed on the list and its viewport: by the
// mouse at the row under it, by the keyboard's menu key at the current row. makeMenu builds the
// menu for a valid row; it is shown there and deleted when closed. True when event was the
// list's context-menu request (handled, with or without a row under it).
bool popUpListMenu(QAbstractItemView* list,
                   QObject* watched,
                   QEvent* event,
                   const std::function<QMenu*(const QModelIndex&)>& makeMenu);

} // namespace qg
