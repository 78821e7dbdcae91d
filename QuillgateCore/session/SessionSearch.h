#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/session/SessionReader.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qg {

struct SessionSearchQuery
{
    std::string text;   // matched without regard to the case of ASCII letters
    bool heads = true;  // the URL and both heads
    bool bodies = true; // the first 4 KB of each decoded text body
    // A heads match counts only inside a header line ("name: value"), not in the request or
    // status line: the filter's header: term.
    bool headerLinesOnly = false;
    // Bodies are searched in their first 64 KB (sessions written with deepSearchText).
    bool deep = false;
};

// What a search has found so far, reported as the blocks done without a gap from the newest
// grow: the rows not reported before (newest first) and the share of blocks done.
using SessionSearchProgress =
    std::function<void(const std::vector<std::int64_t>& found, double fraction)>;

// Searches a session's text blocks, newest first, on several threads at once: each thread
// takes the next block, and the search stops once the blocks done from the newest on hold
// `limit` matches, so a query that matches often costs a few blocks and only a query that
// matches rarely reads them all. Only finished transactions have a search text.
//
// Results are row seqs, newest block first and newest row first within a block (a block holds
// the rows that finished within one commit interval). One thread at a time calls find(); it
// runs its own threads inside.
class SessionSearch
{
  public:
    static Result<std::unique_ptr<SessionSearch>> open(const std::filesystem::path& folder,
                                                       SessionReader::Mode mode);
    ~SessionSearch();
    SessionSearch(const SessionSearch&) = delete;
    SessionSearch& operator=(const SessionSearch&) = delete;

    // cancel (if given) is read between blocks: a set flag ends the search with what it found.
    // progress (if given) is called on one of the search's threads, one call at a time, with
    // the search's lock held: it must be quick (hand the rows over and return).
    Result<std::vector<std::int64_t>> find(const SessionSearchQuery& query,
                                           std::size_t limit,
                                           unsigned threads,
                                           const std::atomic<bool>* cancel = nullptr,
                                           const SessionSearchProgress& progress = {});

  private:
    struct Impl;
    explicit SessionSearch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace qg
