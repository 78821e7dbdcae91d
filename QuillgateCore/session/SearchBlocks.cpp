/*
 * Packs rows' search texts into blocks and appends them to one file, listing each in a table. The
 * builder collects frames per part until a block is full; take() hands over the finished blocks,
 * and write() puts one at the end of the file and inserts its row. The owner then calls sync()
 * before committing. On opening, the table decides where the file ends, so bytes without a
 * committed row are dropped.
 */
#include "QuillgateCore/session/SearchBlocks.h"

#include "QuillgateCore/session/SessionFormat.h"
#include "QuillgateCore/session/SqliteHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <zstd.h>

namespace qg {

namespace searchFrames {

// The length precedes the text, so a reader can step from frame to frame whatever bytes the text
// holds.
void append(std::string& out, std::int64_t seq, std::string_view text)
{
    sessionFormat::putVarint(out, static_cast<std::uint64_t>(seq));
    sessionFormat::putVarint(out, text.size());
    out += text;
}

} // namespace searchFrames

std::filesystem::path SearchBlocks::file(const std::filesystem::path& folder)
{
    return folder / "search.blocks";
}

Result<std::unique_ptr<SearchBlocks>>
SearchBlocks::openForWriting(const std::filesystem::path& folder, SqliteHandle& db)
{
    std::unique_ptr<SearchBlocks> blocks(new SearchBlocks(db));
    blocks->file_ = file(folder);
    auto insert = SqlStatement::prepare(
        db,
        "INSERT INTO search_blocks(part, offset, length, raw_length, first_seq, last_seq) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert)
        return insert.error();
    blocks->insert_ = std::make_unique<SqlStatement>(std::move(*insert));
    // Blocks are appended in id order, so the newest row ends furthest into the file. With no rows
    // the committed end is 0 and any leftover bytes are cut.
    auto last = SqlStatement::prepare(
        db, "SELECT offset + length FROM search_blocks ORDER BY id DESC LIMIT 1");
    if (!last)
        return last.error();
    auto row = last->step();
    if (!row)
        return row.error();
    std::uint64_t committedEnd = *row ? static_cast<std::uint64_t>(last->int64(0)) : 0;
    // Ends the query once its value is copied out, so it doesn't hold a read open on the database.
    last->reset();

    auto fail = [&](const char* what) {
        return Error{std::string(what) + " " + blocks->file_.string() + ": " + std::strerror(errno),
                     ErrorKind::file};
    };
    blocks->fd_ = ::open(blocks->file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct stat st
    {
    };
    // The mode passed to open() applies only to a file it creates; fchmod also restricts one that
    // already existed.
    if (blocks->fd_ < 0 || ::fchmod(blocks->fd_, 0600) != 0 || ::fstat(blocks->fd_, &st) != 0)
        return fail("Could not open");
    auto size = static_cast<std::uint64_t>(st.st_size);
    // With a committed end of 700, a file of 500 bytes is refused because rows point past its end,
    // while one of 900 is cut to 700.
    if (size < committedEnd)
        return Error{"The session file " + blocks->file_.string() + " is truncated: it has " +
                         std::to_string(size) + " bytes, its records need " +
                         std::to_string(committedEnd),
                     ErrorKind::file};
    if (size > committedEnd && (::ftruncate(blocks->fd_, static_cast<off_t>(committedEnd)) != 0 ||
                                ::fdatasync(blocks->fd_) != 0))
        return fail("Could not cut back");
    blocks->end_ = committedEnd;
    return blocks;
}

SearchBlocks::SearchBlocks(SqliteHandle& db) : db_(db) {}

SearchBlocks::~SearchBlocks()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void SearchBlockBuilder::add(std::int64_t seq, const searchText::Parts& parts)
{
    const std::pair<int, const std::string*> texts[] = {
        {searchFrames::kHeads, &parts.heads},
        {searchFrames::kBodies, &parts.bodies},
        {searchFrames::kDeepBodies, &parts.deepBodies}};
    for (auto [part, text] : texts) {
        if (text->empty())
            continue;
        Pending& pending = pending_[part];
        // Empty raw text marks a block not yet started, so the range left from the previous block
        // is overwritten here. Rows may come in any order: 7, 5, 9 give the range 5 to 9.
        if (pending.raw.empty())
            pending.firstSeq = pending.lastSeq = seq;
        pending.firstSeq = std::min(pending.firstSeq, seq);
        pending.lastSeq = std::max(pending.lastSeq, seq);
        searchFrames::append(pending.raw, seq, *text);
        // Tested after the whole frame is in, so a row's text is never split between blocks and a
        // block may exceed blockBytes_ by part of its last frame.
        if (pending.raw.size() >= blockBytes_)
            complete(part);
    }
}

void SearchBlockBuilder::complete(int part)
{
    Pending& pending = pending_[part];
    if (pending.raw.empty())
        return;
    SearchBlock block;
    block.part = part;
    block.rawLength = pending.raw.size();
    if (!searchFrames::compressed(part)) {
        block.stored = std::exchange(pending.raw, {});
    } else {
        block.stored.resize(ZSTD_compressBound(pending.raw.size()));
        std::size_t n = ZSTD_compress(
            block.stored.data(), block.stored.size(), pending.raw.data(), pending.raw.size(), 1);
        // Level 1 into a buffer of the bound cannot fail but for memory; a block that could not
        // be compressed is dropped (its rows are then not found by a search, nothing else is
        // lost).
        if (ZSTD_isError(n)) {
            pending.raw.clear();
            return;
        }
        // Trims the buffer from the worst-case bound to the compressed size, since write() stores
        // and records all of it.
        block.stored.resize(n);
    }
    block.firstSeq = pending.firstSeq;
    block.lastSeq = pending.lastSeq;
    ready_.push_back(std::move(block));
    pending.raw.clear();
}

std::vector<SearchBlock> SearchBlockBuilder::take(bool all)
{
    if (all)
        for (int part : {searchFrames::kHeads, searchFrames::kBodies, searchFrames::kDeepBodies})
            complete(part);
    // Leaves ready_ empty, so each block is handed over once.
    return std::exchange(ready_, {});
}

Status SearchBlocks::write(const SearchBlock& block)
{
    const std::string& bytes = block.stored;
    // pwrite may take only part of the bytes: if 60 of 100 are written, the next pass writes 40 at
    // end_ + 60.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t w = ::pwrite(
            fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(end_ + done));
        if (w < 0 && errno == EINTR)
            continue;
        // A return of 0 doesn't set errno, so it is reported as EIO.
        if (w <= 0)
            return Error{file_.string() + ": " + std::strerror(w < 0 ? errno : EIO),
                         ErrorKind::file};
        done += static_cast<std::size_t>(w);
    }
    insert_->bind(1, std::int64_t{block.part})
        .bind(2, static_cast<std::int64_t>(end_))
        .bind(3, static_cast<std::int64_t>(bytes.size()))
        .bind(4, static_cast<std::int64_t>(block.rawLength))
        .bind(5, block.firstSeq)
        .bind(6, block.lastSeq);
    if (auto s = insert_->run(); !s)
        return s;
    // Moved only once the bytes and the row are both in; after a failure the next block is written
    // over the same place.
    end_ += bytes.size();
    dirty_ = true;
    return Ok{};
}

Status SearchBlocks::sync()
{
    if (dirty_ && ::fdatasync(fd_) != 0)
        return Error{file_.string() + ": " + std::strerror(errno), ErrorKind::file};
    // Reached only if the flush succeeded or nothing was pending; after an error dirty_ stays set.
    dirty_ = false;
    return Ok{};
}

} // namespace qg
