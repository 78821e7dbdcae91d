#include "Views/focus/models/SeenHostsModel.h"

#include "App/AppModel.h"

namespace qg {

SeenHostsModel::SeenHostsModel(AppModel& model, QObject* parent)
    : QAbstractListModel(parent), model_(model)
{
    coalesce_.setSingleShot(true);
    coalesce_.setInterval(0);
    connect(&coalesce_, &QTimer::timeout, this, &SeenHostsModel::refresh);
    const auto later = [this] { coalesce_.start(); };
    connect(&model_.session(), &SessionStore::transactionsChanged, this, later);
    connect(&model_.settings(), &Settings::configurationChanged, this, later);
    refresh();
}

SeenHostsModel::~SeenHostsModel() = default;

int SeenHostsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SeenHostsModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return QString::fromStdString(row.seen.host);
    case CountRole:
        return QString::number(static_cast<qlonglong>(row.seen.count));
    case EncryptedRole:
        return row.seen.encrypted;
    case FocusedRole:
        return row.focused;
    // What the lock and the trailing symbol show, for a screen reader.
    case Qt::AccessibleDescriptionRole: {
        QString text =
            row.seen.encrypted ? QStringLiteral("HTTPS tunnelled without decryption. ") : QString();
        return text + (row.focused ? QStringLiteral("Focused.")
                                   : QStringLiteral("Press Return to focus it."));
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> SeenHostsModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(CountRole, "count");
    names.insert(EncryptedRole, "encrypted");
    names.insert(FocusedRole, "focused");
    return names;
}

void SeenHostsModel::refresh()
{
    coalesce_.stop();
    const ProxyConfiguration& configuration = model_.settings().configuration();
    std::vector<Row> next;
    for (SeenHost& seen : model_.session().seenHosts()) {
        const bool focused = configuration.isFocused(seen.host);
        next.push_back(Row{std::move(seen), focused});
    }
    const bool sameHosts =
        next.size() == rows_.size() &&
        std::equal(next.begin(), next.end(), rows_.begin(), [](const Row& a, const Row& b) {
            return a.seen.host == b.seen.host;
        });
    if (!sameHosts) {
        beginResetModel();
        rows_ = std::move(next);
        endResetModel();
        return;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (!(rows_[i] == next[i])) {
            rows_[i] = std::move(next[i]);
            const QModelIndex at = index(static_cast<int>(i));
            Q_EMIT dataChanged(at, at);
        }
    }
}

} // namespace qg
