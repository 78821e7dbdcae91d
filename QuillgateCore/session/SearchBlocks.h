#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/session/SearchText.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace qg {

class SqliteHandle;
class SqlStatement;

// The writer's side of session search: the search texts of finished transactions appended to
// one file (search.blocks) in zstd level 1 blocks, each listed in the search_blocks table with
// the range of rows it holds. Heads and bodies go to blocks of their own, so a search of URLs
// and heads reads none of the (five times larger) body text. No full-text index: a query scans the
// blocks newest first (see SessionSearch), which keeps the writer at its ingest rate whatever the
// bodies hold.
//
// Like the body segments, a block's bytes are forced to disk (sync()) before the row that
// lists it commits, and opening for writing cuts the file back to its last committed block.
// The writer thread only.
class SearchBlocks
{
  public:
    static Result<std::unique_ptr<SearchBlocks>>
    openForWriting(const std::filesystem::path& folder, SqliteHandle& db, std::size_t blockBytes);
    ~SearchBlocks();
    SearchBlocks(const SearchBlocks&) = delete;
    SearchBlocks& operator=(const SearchBlocks&) = delete;

    // Adds one row's texts; a block is written once blockBytes of text of its part are pending.
    Status add(std::int64_t seq, const searchText::Parts& parts);
    // Writes what is pending as a block (inside the owner's open transaction) and forces the
    // file to disk: call before committing.
    Status flushAndSync();

    static std::filesystem::path file(const std::filesystem::path& folder);

  private:
    SearchBlocks(SqliteHandle& db, std::size_t blockBytes) : db_(db), blockBytes_(blockBytes) {}
    struct Pending
    {
        std::string raw;
        std::int64_t firstSeq = 0;
        std::int64_t lastSeq = 0;
    };
    Status writeBlock(int part);

    SqliteHandle& db_;
    std::size_t blockBytes_;
    std::filesystem::path file_;
    int fd_ = -1;
    std::uint64_t end_ = 0;
    bool dirty_ = false;
    Pending pending_[2]; // by part: 0 the URL and heads, 1 the bodies
    std::unique_ptr<SqlStatement> insert_;
};

// One block's frames: per row a varint seq, then its text with a varint length. Shared by the
// writer and the search.
namespace searchFrames {
inline constexpr int kHeads = 0;
inline constexpr int kBodies = 1;
void append(std::string& out, std::int64_t seq, std::string_view text);
} // namespace searchFrames

} // namespace qg
