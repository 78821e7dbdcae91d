/*
 * Presents one transaction's messages as table rows and formats each cell when a view asks for it.
 * The transaction pointer is the only state, and row count, lookup and cell text all go through
 * messages(), so swapping the pointer changes them together. That is why setTransaction wraps the
 * swap in the matching model signals.
 */
#include "Views/detail/models/WebSocketMessageModel.h"

#include "Views/detail/DetailText.h"
#include "Views/detail/WebSocketMessageText.h"

#include <QDateTime>

namespace qg {

WebSocketMessageModel::WebSocketMessageModel(QObject* parent) : QAbstractTableModel(parent) {}

WebSocketMessageModel::~WebSocketMessageModel() = default;

const std::vector<WebSocketMessage>* WebSocketMessageModel::messages() const
{
    // Null when there is no transaction or it has no WebSocket; callers treat both as zero rows.
    return transaction_ && transaction_->webSocket ? &transaction_->webSocket->messages : nullptr;
}

void WebSocketMessageModel::setTransaction(TransactionPtr transaction)
{
    const auto count = [](const TransactionPtr& t) {
        return t && t->webSocket ? static_cast<int>(t->webSocket->messages.size()) : 0;
    };
    const int before = count(transaction_);
    const int after = count(transaction);
    // Only the same id with no fewer messages counts as growth; a null on either side, another id
    // or a shorter list ends in the reset below.
    if (transaction_ && transaction && transaction_->id == transaction->id && after >= before) {
        // Equal counts need no row signal, and an insert would have a last row before its first.
        if (after == before) {
            transaction_ = std::move(transaction);
            return;
        }
        // Going from 3 messages to 5 inserts rows 3 to 4. The swap sits between begin and end
        // because rowCount reads the new list at once.
        beginInsertRows({}, before, after - 1);
        transaction_ = std::move(transaction);
        endInsertRows();
        return;
    }
    beginResetModel();
    transaction_ = std::move(transaction);
    endResetModel();
}

const WebSocketMessage* WebSocketMessageModel::messageAt(int row) const
{
    const auto* list = messages();
    if (!list || row < 0 || row >= static_cast<int>(list->size()))
        return nullptr;
    // Points into the held transaction, so use it before the next setTransaction.
    return &(*list)[static_cast<std::size_t>(row)];
}

int WebSocketMessageModel::rowCount(const QModelIndex& parent) const
{
    const auto* list = messages();
    return parent.isValid() || !list ? 0 : static_cast<int>(list->size());
}

int WebSocketMessageModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant WebSocketMessageModel::data(const QModelIndex& index, int role) const
{
    const WebSocketMessage* m = index.isValid() ? messageAt(index.row()) : nullptr;
    if (!m)
        return {};
    // The arrow alone says little to a screen reader, so this column answers with words.
    if (role == Qt::AccessibleTextRole && index.column() == direction)
        return messageDirectionText(m->direction);
    if (role == Qt::ToolTipRole && index.column() == message && m->truncated)
        return QStringLiteral("Kept in part: the connection's message budget was spent");
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case direction:
        return messageArrow(m->direction);
    case time: {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(m->at.time_since_epoch()).count();
        return timeOfDayText(QDateTime::fromMSecsSinceEpoch(ms));
    }
    case size:
        return messageSizeText(*m);
    case message:
        return messageFirstLine(*m);
    default:
        return {};
    }
}

QVariant WebSocketMessageModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case direction:
        return QString();
    case time:
        return QStringLiteral("Time");
    case size:
        return QStringLiteral("Size");
    case message:
        return QStringLiteral("Message");
    default:
        return {};
    }
}

} // namespace qg
