#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/session/SearchText.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qg {

class SqliteHandle;
class SqlStatement;

// One block of search text, ready to be written: the frames of the rows from firstSeq to
// lastSeq of one part (heads, bodies or deep bodies), compressed or not as its part is.
struct SearchBlock
{
    int part = 0;
    std::string stored;
    std::uint64_t rawLength = 0;
    std::int64_t firstSeq = 0;
    std::int64_t lastSeq = 0;
};

// Gathers rows' search texts into blocks per part and completes each once it holds blockBytes
// of text, compressing those of compressed parts (zstd level 1). No I/O: the writer's helper thread
// runs it, so compression stays off the writer thread. One thread at a time.
class SearchBlockBuilder
{
  public:
    explicit SearchBlockBuilder(std::size_t blockBytes) : blockBytes_(blockBytes) {}
    void add(std::int64_t seq, const searchText::Parts& parts);
    // The blocks completed so far and, with `all`, the partial ones too (a commit writes them).
    std::vector<SearchBlock> take(bool all);

  private:
    struct Pending
    {
        std::string raw;
        std::int64_t firstSeq = 0;
        std::int64_t lastSeq = 0;
    };
    void complete(int part);

    std::size_t blockBytes_;
    Pending pending_[4]; // by part (searchFrames): heads, -, deep bodies, bodies
    std::vector<SearchBlock> ready_;
};

// The writer's side of session search: blocks of search text appended to one file
// (search.blocks), each listed in the search_blocks table with the range of rows it holds.
// Heads, bodies and the deep part of bodies (past the first 4 KB) go to blocks of their own, so
// a search of URLs and heads reads none of the (five times larger) body text and an ordinary
// body search none of the deep text. No full-text index: a query scans the blocks newest first
// (see SessionSearch), which keeps the writer at its ingest rate whatever the bodies hold.
//
// Like the body segments, a block's bytes are forced to disk (sync()) before the row that
// lists it commits, and opening for writing cuts the file back to its last committed block.
// The writer thread only.
class SearchBlocks
{
  public:
    static Result<std::unique_ptr<SearchBlocks>> openForWriting(const std::filesystem::path& folder,
                                                                SqliteHandle& db);
    ~SearchBlocks();
    SearchBlocks(const SearchBlocks&) = delete;
    SearchBlocks& operator=(const SearchBlocks&) = delete;

    // Appends a block and lists it inside the owner's open transaction.
    Status write(const SearchBlock& block);
    // Forces what was written to disk: call before committing.
    Status sync();

    static std::filesystem::path file(const std::filesystem::path& folder);

  private:
    explicit SearchBlocks(SqliteHandle& db);

    SqliteHandle& db_;
    std::filesystem::path file_;
    int fd_ = -1;
    std::uint64_t end_ = 0;
    bool dirty_ = false;
    std::unique_ptr<SqlStatement> insert_;
};

// One block's frames: per row a varint seq, then its text with a varint length. Shared by the
// writer and the search.
namespace searchFrames {
inline constexpr int kHeads = 0;
// Blocks with `part = 1` are zstd-compressed bodies, written before bodies were kept as they are;
// still read.
inline constexpr int kCompressedBodies = 1;
inline constexpr int kDeepBodies = 2;
// The first 4 KB of bodies as they are, not compressed: the text most searches read, read
// straight from the page cache (decompressing it cost more than scanning it).
inline constexpr int kBodies = 3;
// Whether a part's blocks are stored compressed.
inline constexpr bool compressed(int part)
{
    return part != kBodies;
}
void append(std::string& out, std::int64_t seq, std::string_view text);
} // namespace searchFrames

} // namespace qg
