#pragma once

#include "Model/SessionStore.h"

#include <QWidget>

namespace qg {

class AppModel;

// The detail pane of the traffic section: one transaction's header, then the tunnel
// explanation or its request and response. One instance lives as long as the pane shows
// transactions, so the Request/Response choice and Pretty/Raw survive moving the selection.
class TransactionDetailView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransactionDetailView)

  public:
    explicit TransactionDetailView(AppModel& model, QWidget* parent = nullptr);
    ~TransactionDetailView() override;

    // The transaction shown (never null); called again with a new value when the stored
    // transaction is updated or the selection moves.
    void setTransaction(TransactionPtr transaction);
    const TransactionPtr& transaction() const noexcept { return transaction_; }

  private:
    AppModel& model_;
    TransactionPtr transaction_;
};

} // namespace qg
