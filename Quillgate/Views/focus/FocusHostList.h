#pragma once

#include <QListWidget>

namespace qg {

// The focus list: one row widget per host (the scope symbol, the host, its "Remove" button).
// An item view hands assistive technology its cells only, so row widgets and the buttons in them
// would be out of a screen reader's reach; this list answers for itself instead, with each row
// as a list item named by its host and holding its button. Main thread only.
class FocusHostList final : public QListWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FocusHostList)

  public:
    explicit FocusHostList(QWidget* parent = nullptr);
    ~FocusHostList() override;

    // Adds a row for host shown by row, which the list takes.
    void addHostRow(const QString& host, QWidget* row);
    // The row widgets in list order.
    QList<QWidget*> hostRows() const;
};

} // namespace qg
