#include "Model/RetiredRecords.h"

#include <QThreadPool>
#include <utility>

namespace qg {

void retireOnPool(std::vector<TransactionPtr>&& records)
{
    if (records.empty())
        return;
    // The pool's destructor, at the application's end, runs what is queued.
    QThreadPool::globalInstance()->start(
        [records = std::move(records)]() mutable { records.clear(); });
}

} // namespace qg
