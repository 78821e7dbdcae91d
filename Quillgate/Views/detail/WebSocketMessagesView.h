#pragma once

#include "Model/TrafficFilter.h"

#include <QWidget>

class QLabel;
class QTableView;

namespace qg {

class BodyView;
class WebSocketMessageModel;

// The "Messages" view of a WebSocket transaction: a line that sums the socket up, the list of
// its messages, and the selected one in the body viewer (text, pretty JSON or hex). Shown by the
// transaction detail beside Request and Response. Main thread only.
class WebSocketMessagesView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebSocketMessagesView)

  public:
    explicit WebSocketMessagesView(QWidget* parent = nullptr);
    ~WebSocketMessagesView() override;

    // A newer version of the same transaction adds its new rows and keeps the selection.
    void setTransaction(TransactionPtr transaction);

    QTableView* table() const noexcept { return table_; }
    BodyView* bodyView() const noexcept { return body_; }
    WebSocketMessageModel* model() const noexcept { return model_; }
    QString summaryText() const;

  private:
    void showSelected();

    QLabel* summary_;
    WebSocketMessageModel* model_;
    QTableView* table_;
    BodyView* body_;
};

// "{n} messages · permessage-deflate · closed 1000 going away", the optional parts only when
// they apply; "{n} not kept" when the budget ran out. Pure.
QString webSocketSummary(const WebSocketTrace& trace);

} // namespace qg
