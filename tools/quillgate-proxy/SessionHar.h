#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/Models.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qg::cli {

// Writes the finished transactions of a session folder as a HAR 1.2 archive, in the order they
// started, holding one transaction (and its entry) in memory at a time: a session of many large
// bodies costs the size of its largest body, not of all of them. The file is written next to
// `out` and renamed over it once whole and on the disk, so a failure leaves the old file.
//
// `latest` keeps only that many of the latest-started finished transactions; `after` are
// written after the session's (each list in its own order), for what was kept in memory once
// the session could no longer be written. The folder is only read. Errors are the reader's text
// naming the file, or the write's naming `out`. Any thread.
struct SessionHarOptions
{
    std::optional<std::size_t> latest;
    std::vector<const HTTPTransaction*> after;
};
Result<std::size_t> writeSessionHar(const std::filesystem::path& folder,
                                    const std::filesystem::path& out,
                                    std::string_view creatorVersion,
                                    const SessionHarOptions& options = {});

} // namespace qg::cli
