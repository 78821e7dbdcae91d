#include "Views/focus/models/SeenHostsModel.h"

#include "App/AppModel.h"

#include <algorithm>
#include <iterator>
#include <map>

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
    if (CertificateRefusals* refusals = model_.certificateRefusals())
        connect(refusals, &CertificateRefusals::changed, this, later);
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
    case RefusedNoteRole:
        return row.refused > 0 ? refusedNote(row.refused) : QString();
    // What the lock, the note and the trailing symbol show, for a screen reader.
    case Qt::AccessibleDescriptionRole: {
        QString text =
            row.seen.encrypted ? QStringLiteral("HTTPS tunnelled without decryption. ") : QString();
        if (row.refused > 0)
            text += refusedNote(row.refused) + QStringLiteral(". ");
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
    names.insert(RefusedNoteRole, "refusedNote");
    return names;
}

QString SeenHostsModel::refusedNote(std::uint64_t count)
{
    return QStringLiteral("%1 %2 refused Quillgate's certificate: the app pins its certificate, "
                          "or the device does not trust the root yet")
        .arg(static_cast<qulonglong>(count))
        .arg(count == 1 ? QStringLiteral("connection") : QStringLiteral("connections"));
}

void SeenHostsModel::refresh()
{
    coalesce_.stop();
    const ProxyConfiguration& configuration = model_.settings().configuration();
    std::map<std::string, std::uint64_t> refused;
    if (const CertificateRefusals* refusals = model_.certificateRefusals())
        refused = refusals->counts();
    std::vector<Row> seenRows;
    for (SeenHost& seen : model_.session().seenHosts()) {
        const bool focused = configuration.isFocused(seen.host);
        std::uint64_t count = 0;
        if (auto at = refused.find(seen.host); at != refused.end()) {
            count = at->second;
            refused.erase(at);
        }
        seenRows.push_back(Row{std::move(seen), focused, count});
    }
    // What is left refused every connection: no transaction, so no seen host yet.
    std::vector<Row> next;
    for (auto& [host, count] : refused)
        next.push_back(Row{SeenHost{host, 0, false}, configuration.isFocused(host), count});
    std::stable_sort(
        next.begin(), next.end(), [](const Row& a, const Row& b) { return a.refused > b.refused; });
    next.insert(next.end(),
                std::make_move_iterator(seenRows.begin()),
                std::make_move_iterator(seenRows.end()));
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
