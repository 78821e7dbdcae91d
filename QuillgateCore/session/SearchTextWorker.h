#pragma once

#include "QuillgateCore/model/HTTPTransaction.h"
#include "QuillgateCore/session/SearchBlocks.h"
#include "QuillgateCore/session/SearchText.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qg {

// Builds search texts (decoding the first bytes of each body) and compresses them into blocks
// on a thread of its own, so the session writer's thread keeps to rows and bytes. The writer
// adds finished transactions as it writes their rows and takes the blocks at each commit, which
// bounds what waits here to one commit interval's traffic. Owned and called by the writer
// thread; the destructor joins.
class SearchTextWorker
{
  public:
    // deep: keep the text of each body's first 64 KB for a deep search, not only its first 4 KB.
    SearchTextWorker(std::size_t blockBytes, bool deep);
    ~SearchTextWorker();
    SearchTextWorker(const SearchTextWorker&) = delete;
    SearchTextWorker& operator=(const SearchTextWorker&) = delete;

    void add(std::int64_t seq, HTTPTransaction transaction);
    // Many at once, with one wake of the worker: the writer hands over each batch's texts so,
    // since a wake per row cost the writer thread more than a tenth of its time.
    void add(std::vector<std::pair<std::int64_t, HTTPTransaction>> transactions);
    // Waits until every text added so far is in a block, and hands the blocks over.
    std::vector<SearchBlock> drain();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<std::pair<std::int64_t, HTTPTransaction>> pending_;
    SearchBlockBuilder builder_; // the worker thread's, but for drain() while it is idle
    const bool deep_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace qg
