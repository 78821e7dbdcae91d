#pragma once

#include "Model/TrafficFilter.h"

#include <QAbstractTableModel>

namespace qg {

// The messages of one WebSocket transaction as rows: direction, time, size, first line. It
// holds the transaction it shows, so the messages stay alive while rows point at them. A newer
// version of the same transaction that brings more messages is one insert of the new rows (the
// list only grows while the socket is open), so the selection and scroll position stay; another
// transaction is one reset. Main thread only.
class WebSocketMessageModel final : public QAbstractTableModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebSocketMessageModel)

  public:
    enum Column {
        direction,
        time,
        size,
        message,
    };
    static constexpr int kColumnCount = 4;

    explicit WebSocketMessageModel(QObject* parent = nullptr);
    ~WebSocketMessageModel() override;

    void setTransaction(TransactionPtr transaction);
    // The message of a row, or null.
    const WebSocketMessage* messageAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    const std::vector<WebSocketMessage>* messages() const;

    TransactionPtr transaction_;
};

} // namespace qg
