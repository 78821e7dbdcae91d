#include "Views/common/ListContextMenu.h"

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QMenu>

namespace qg {

bool popUpListMenu(QAbstractItemView* list,
                   QObject* watched,
                   QEvent* event,
                   const std::function<QMenu*(const QModelIndex&)>& makeMenu)
{
    if (event->type() != QEvent::ContextMenu || (watched != list && watched != list->viewport()))
        return false;
    const auto* request = static_cast<QContextMenuEvent*>(event);
    QModelIndex index;
    QPoint at;
    if (request->reason() == QContextMenuEvent::Keyboard) {
        index = list->currentIndex();
        at = list->visualRect(index).center();
    } else {
        at = watched == list ? list->viewport()->mapFrom(list, request->pos()) : request->pos();
        index = list->indexAt(at);
    }
    if (index.isValid()) {
        QMenu* menu = makeMenu(index);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(list->viewport()->mapToGlobal(at));
    }
    return true;
}

} // namespace qg
