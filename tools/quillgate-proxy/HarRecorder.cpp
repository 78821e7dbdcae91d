#include "HarRecorder.h"

#include "QuillgateCore/inspect/Har.h"

#include <vector>

namespace qg::cli {

void HarRecorder::record(HTTPTransaction transaction)
{
    if (transaction.state.isInFlight())
        return;
    std::lock_guard guard(lock_);
    const TimePoint startedAt = transaction.startedAt;
    kept_.emplace(startedAt, std::move(transaction));
    if (kept_.size() > kLimit)
        kept_.erase(kept_.begin());
}

std::size_t HarRecorder::size() const
{
    std::lock_guard guard(lock_);
    return kept_.size();
}

std::vector<const HTTPTransaction*> HarRecorder::transactions() const
{
    std::lock_guard guard(lock_);
    std::vector<const HTTPTransaction*> transactions;
    transactions.reserve(kept_.size());
    for (const auto& [startedAt, transaction] : kept_)
        transactions.push_back(&transaction);
    return transactions;
}

Result<std::size_t> HarRecorder::write(const std::filesystem::path& path,
                                       std::string_view creatorVersion) const
{
    return Har::writeFile(path, transactions(), creatorVersion);
}

} // namespace qg::cli
