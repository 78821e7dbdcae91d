/*
 * Lays out a summary line above a splitter that holds the message table and a body viewer. A
 * transaction enters through setTransaction, which fills the summary and passes the transaction on
 * to the model. The table's current row then decides the body: a change of row and a model reset
 * both lead to showSelected, which asks the model for the message afresh and keeps no pointer to
 * it.
 */
#include "Views/detail/WebSocketMessagesView.h"

#include "Views/detail/BodyView.h"
#include "Views/detail/WebSocketMessageText.h"
#include "Views/detail/models/WebSocketMessageModel.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

namespace qg {

QString webSocketSummary(const WebSocketTrace& trace)
{
    const auto n = trace.messages.size();
    QStringList parts{n == 1 ? QStringLiteral("1 message") : QStringLiteral("%1 messages").arg(n)};
    if (trace.messagesNotKept > 0)
        parts << QStringLiteral("%1 not kept").arg(trace.messagesNotKept);
    if (trace.perMessageDeflate)
        parts << QStringLiteral("permessage-deflate");
    // The reason is filled in last, so a "%1" inside it stays as text. With no reason, "closed
    // 1000 " is trimmed to "closed 1000".
    if (trace.closeCode)
        parts << QStringLiteral("closed %1 %2")
                     .arg(*trace.closeCode)
                     .arg(QString::fromStdString(trace.closeReason))
                     .trimmed();
    return parts.join(QStringLiteral(" · "));
}

WebSocketMessagesView::WebSocketMessagesView(QWidget* parent)
    : QWidget(parent), summary_(new QLabel(this)), model_(new WebSocketMessageModel(this)),
      table_(new QTableView(this)), body_(new BodyView(this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 6, 10, 0);
    column->setSpacing(6);
    summary_->setAccessibleName(QStringLiteral("WebSocket summary"));
    column->addWidget(summary_);

    table_->setModel(model_);
    table_->setAccessibleName(QStringLiteral("WebSocket messages"));
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    table_->verticalHeader()->setVisible(false);
    // Fixed heights: a flood of messages never lays out every row.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    auto* header = table_->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(true);
    header->resizeSection(WebSocketMessageModel::direction, 28);
    header->resizeSection(WebSocketMessageModel::time,
                          table_->fontMetrics().horizontalAdvance(QStringLiteral("00:00:00 PM")) +
                              16);
    header->resizeSection(WebSocketMessageModel::size,
                          table_->fontMetrics().horizontalAdvance(QStringLiteral("1,000.0 KB")) +
                              16);

    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(table_);
    split->addWidget(body_);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 1);
    column->addWidget(split, 1);

    // Must come after setModel, which gives the table the selection model used here.
    connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
        showSelected();
    });
    // A reset drops the current row without a currentRowChanged signal, so the old body would stay
    // on show without this.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { showSelected(); });
}

WebSocketMessagesView::~WebSocketMessagesView() = default;

void WebSocketMessagesView::setTransaction(TransactionPtr transaction)
{
    // Read before the move below, which leaves the pointer empty.
    summary_->setText(transaction && transaction->webSocket
                          ? webSocketSummary(*transaction->webSocket)
                          : QString());
    model_->setTransaction(std::move(transaction));
    // Picks the first message when no row is current, as after a reset; rows added to the same
    // transaction leave a valid choice alone. Setting the row also fills the body through
    // currentRowChanged.
    if (!table_->currentIndex().isValid() && model_->rowCount() > 0)
        table_->setCurrentIndex(model_->index(0, WebSocketMessageModel::message));
}

QString WebSocketMessagesView::summaryText() const
{
    return summary_->text();
}

void WebSocketMessagesView::showSelected()
{
    // With no current row the index's row is -1, for which messageAt returns null, and the body is
    // emptied.
    const WebSocketMessage* m = model_->messageAt(table_->currentIndex().row());
    if (!m) {
        body_->setBody(Bytes(), {}, false);
        return;
    }
    body_->setBody(m->payload, messageBodyHeaders(*m), m->truncated);
}

} // namespace qg
