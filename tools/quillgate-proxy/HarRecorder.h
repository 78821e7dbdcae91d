#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/Models.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qg::cli {

// Keeps the transactions that finished in this run for --har, at most kLimit of them: past the
// limit the one that started first is dropped, as the window's traffic list drops its oldest.
// record() is called on the thread that takes the server's events; write() once the server has
// stopped.
class HarRecorder
{
  public:
    // The window's traffic list keeps as many.
    static constexpr std::size_t kLimit = 5000;

    // Keeps a finished transaction; in-flight values are ignored.
    void record(HTTPTransaction transaction);
    std::size_t size() const;
    // What is kept, oldest first; valid while nothing more is recorded.
    std::vector<const HTTPTransaction*> transactions() const;

    // Writes what is kept, oldest first, to path atomically; the number of entries written.
    Result<std::size_t> write(const std::filesystem::path& path,
                              std::string_view creatorVersion) const;

  private:
    mutable std::mutex lock_;
    // Ordered by start time; equal times keep their arrival order.
    std::multimap<TimePoint, HTTPTransaction> kept_;
};

} // namespace qg::cli
