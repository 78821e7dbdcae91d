#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/session/SessionReader.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qg {

struct SessionSearchQuery
{
    std::string text;   // matched without regard to the case of ASCII letters
    bool heads = true;  // the URL and both heads
    bool bodies = true; // the first 4 KB of each decoded text body
};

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
    Result<std::vector<std::int64_t>> find(const SessionSearchQuery& query,
                                           std::size_t limit,
                                           unsigned threads,
                                           const std::atomic<bool>* cancel = nullptr);

  private:
    struct Impl;
    explicit SessionSearch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace qg
