/*
 * Holds the model and the transaction last given to it; setTransaction() swaps the pointer and
 * does nothing else.
 */
#include "Views/TransactionDetailView.h"

#include "App/AppModel.h"

namespace qg {

TransactionDetailView::TransactionDetailView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model)
{
}

TransactionDetailView::~TransactionDetailView() = default;

void TransactionDetailView::setTransaction(TransactionPtr transaction)
{
    transaction_ = std::move(transaction);
}

} // namespace qg
