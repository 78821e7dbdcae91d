/*
 * Turns queued transactions into compressed search blocks on a separate thread. add() fills
 * pending_ under mutex_, run() swaps the whole queue out and builds with the lock released, and
 * drain() sleeps until the queue is empty and no batch is in hand. Stopping ends the loop without
 * building what is still queued, so drain() comes first if those texts are wanted.
 */
#include "QuillgateCore/session/SearchTextWorker.h"

namespace qg {

SearchTextWorker::SearchTextWorker(std::size_t blockBytes, bool deep)
    : builder_(blockBytes), deep_(deep), thread_([this] { run(); })
{
}

SearchTextWorker::~SearchTextWorker()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void SearchTextWorker::add(std::int64_t seq, HTTPTransaction transaction)
{
    bool first;
    {
        std::lock_guard lock(mutex_);
        first = pending_.empty();
        pending_.emplace_back(seq, std::move(transaction));
    }
    // Only the step from empty to non-empty needs a wake: with entries already queued, the worker
    // has been notified or is busy, and it tests the queue again before sleeping.
    if (first)
        work_.notify_one();
}

void SearchTextWorker::add(std::vector<std::pair<std::int64_t, HTTPTransaction>> transactions)
{
    if (transactions.empty())
        return;
    bool first;
    {
        std::lock_guard lock(mutex_);
        first = pending_.empty();
        for (auto& entry : transactions)
            pending_.push_back(std::move(entry));
    }
    if (first)
        work_.notify_one();
}

std::vector<SearchBlock> SearchTextWorker::drain()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return pending_.empty() && !busy_; });
    // The worker is idle and waits for the lock: the builder is ours until we return. The
    // partial blocks compressed here are the tail of one interval, most of it already done.
    return builder_.take(true);
}

void SearchTextWorker::run()
{
    std::unique_lock lock(mutex_);
    while (true) {
        work_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_)
            return;
        auto batch = std::exchange(pending_, {});
        // Set before the unlock: pending_ is already empty, so drain() would otherwise use the
        // builder in mid-batch.
        busy_ = true;
        lock.unlock();
        for (auto& [seq, transaction] : batch)
            builder_.add(seq, searchText::of(transaction, deep_));
        batch.clear();
        lock.lock();
        busy_ = false;
        if (pending_.empty())
            idle_.notify_all();
    }
}

} // namespace qg
