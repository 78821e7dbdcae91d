#include "Model/RetiredRecords.h"

#include <QThreadPool>
#include <atomic>
#include <cstdlib> // defines __GLIBC__ where it applies
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qg {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Clock::rep> nextReturnAt{0};
std::atomic<bool> returning{false};
std::atomic<std::uint64_t> returnCount{0};
std::atomic<std::int64_t> longestReturnNs{0};
std::atomic<std::int64_t> totalReturnNs{0};

void returnFreedMemory()
{
#if defined(__GLIBC__)
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(FreedMemoryReturns::kReturnInterval);
    if (Clock::now().time_since_epoch().count() < nextReturnAt.load(std::memory_order_relaxed))
        return;
    if (returning.exchange(true, std::memory_order_acquire))
        return;
    const auto began = Clock::now();
    malloc_trim(0);
    const auto ended = Clock::now();
    nextReturnAt.store((ended + interval).time_since_epoch().count(), std::memory_order_relaxed);
    const std::int64_t ns = std::chrono::nanoseconds(ended - began).count();
    returnCount.fetch_add(1, std::memory_order_relaxed);
    totalReturnNs.fetch_add(ns, std::memory_order_relaxed);
    for (std::int64_t longest = longestReturnNs.load(std::memory_order_relaxed);
         ns > longest && !longestReturnNs.compare_exchange_weak(longest, ns);) {
    }
    returning.store(false, std::memory_order_release);
#endif
}

} // namespace

void retireOnPool(std::vector<TransactionPtr>&& records)
{
    if (records.empty())
        return;
    // The pool's destructor, at the application's end, runs what is queued.
    QThreadPool::globalInstance()->start([records = std::move(records)]() mutable {
        records.clear();
        returnFreedMemory();
    });
}

FreedMemoryReturns freedMemoryReturns()
{
    FreedMemoryReturns returns;
    returns.count = returnCount.load(std::memory_order_relaxed);
    returns.longest = std::chrono::nanoseconds(longestReturnNs.load(std::memory_order_relaxed));
    returns.total = std::chrono::nanoseconds(totalReturnNs.load(std::memory_order_relaxed));
    return returns;
}

} // namespace qg
