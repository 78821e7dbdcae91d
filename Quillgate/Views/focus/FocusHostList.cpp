#include "Views/focus/FocusHostList.h"

#include <QAccessibleWidget>
#include <QHBoxLayout>

namespace qg {

namespace {

// A row widget of the list, told apart from the list's other children by its class.
class FocusHostRow final : public QWidget
{
    Q_OBJECT

  public:
    using QWidget::QWidget;
};

// The row reads as a list item of the list (not of the viewport it sits on), named by its host,
// with its own widgets (the button) as children.
class RowInterface final : public QAccessibleWidget
{
  public:
    explicit RowInterface(QWidget* row) : QAccessibleWidget(row, QAccessible::ListItem) {}

    QAccessibleInterface* parent() const override
    {
        for (QWidget* up = widget()->parentWidget(); up; up = up->parentWidget()) {
            if (qobject_cast<FocusHostList*>(up))
                return QAccessible::queryAccessibleInterface(up);
        }
        return QAccessibleWidget::parent();
    }
};

// The list with its rows as children, in list order. With no hosts it has none, and its
// description is the hint shown in their place.
class ListInterface final : public QAccessibleWidget
{
  public:
    explicit ListInterface(FocusHostList* list) : QAccessibleWidget(list, QAccessible::List) {}

    int childCount() const override { return static_cast<int>(list()->hostRows().size()); }
    QAccessibleInterface* child(int index) const override
    {
        const QList<QWidget*> rows = list()->hostRows();
        return index >= 0 && index < rows.size()
                   ? QAccessible::queryAccessibleInterface(rows[index])
                   : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return child ? static_cast<int>(list()->hostRows().indexOf(child->object())) : -1;
    }
    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Description && list()->hostRows().isEmpty() && list()->count())
            return list()->item(0)->text();
        return QAccessibleWidget::text(kind);
    }

  private:
    FocusHostList* list() const { return static_cast<FocusHostList*>(widget()); }
};

QAccessibleInterface* makeInterface(const QString& className, QObject* object)
{
    if (className == QLatin1String("qg::FocusHostList"))
        return new ListInterface(static_cast<FocusHostList*>(object));
    if (className == QLatin1String("qg::FocusHostRow"))
        return new RowInterface(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

FocusHostList::FocusHostList(QWidget* parent) : QListWidget(parent)
{
    // Once per process: Qt asks every factory for every object it makes an interface for.
    static const bool installed = (QAccessible::installFactory(&makeInterface), true);
    (void)installed;
}

FocusHostList::~FocusHostList() = default;

void FocusHostList::addHostRow(const QString& host, QWidget* content)
{
    auto* item = new QListWidgetItem(this);
    item->setFlags(Qt::ItemIsEnabled);
    item->setData(Qt::UserRole, host);
    item->setData(Qt::AccessibleTextRole, host);
    auto* row = new FocusHostRow(this);
    row->setAccessibleName(host);
    content->setParent(row);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    item->setSizeHint(row->sizeHint());
    setItemWidget(item, row);
}

QList<QWidget*> FocusHostList::hostRows() const
{
    QList<QWidget*> rows;
    for (int i = 0; i < count(); ++i) {
        if (QWidget* row = itemWidget(item(i)))
            rows << row;
    }
    return rows;
}

} // namespace qg

#include "FocusHostList.moc"
