#include "QuillgateCore/session/SearchTextWorker.h"

namespace qg {

SearchTextWorker::SearchTextWorker() : thread_([this] { run(); }) {}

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
    if (first)
        work_.notify_one();
}

std::vector<std::pair<std::int64_t, searchText::Parts>> SearchTextWorker::drain()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return pending_.empty() && !busy_; });
    return std::exchange(built_, {});
}

void SearchTextWorker::run()
{
    std::unique_lock lock(mutex_);
    while (true) {
        work_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_)
            return;
        auto batch = std::exchange(pending_, {});
        busy_ = true;
        lock.unlock();
        std::vector<std::pair<std::int64_t, searchText::Parts>> texts;
        texts.reserve(batch.size());
        for (auto& [seq, transaction] : batch)
            texts.emplace_back(seq, searchText::of(transaction));
        batch.clear();
        lock.lock();
        busy_ = false;
        for (auto& text : texts)
            built_.push_back(std::move(text));
        if (pending_.empty())
            idle_.notify_all();
    }
}

} // namespace qg
