#include "QuillgateCore/session/SessionSearch.h"

#include "QuillgateCore/session/SearchBlocks.h"
#include "QuillgateCore/session/SearchText.h"
#include "QuillgateCore/session/SessionFormat.h"
#include "QuillgateCore/session/SqliteHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <zstd.h>

namespace qg {

namespace {

struct Block
{
    int part = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t rawLength = 0;
};

std::optional<std::string_view> part(std::string_view& in)
{
    auto n = sessionFormat::getVarint(in);
    if (!n || *n > in.size())
        return std::nullopt;
    auto text = in.substr(0, *n);
    in.remove_prefix(*n);
    return text;
}

} // namespace

namespace {

// A buffer that grows and is reused, never cleared: a block is read into it whole.
class Buffer
{
  public:
    char* reserve(std::size_t size)
    {
        if (size > capacity_) {
            data_ = std::make_unique_for_overwrite<char[]>(size);
            capacity_ = size;
        }
        return data_.get();
    }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
};

// One search thread's buffers: the block as stored, and decompressed.
struct Buffers
{
    Buffer read;
    Buffer plain;
};

} // namespace

struct SessionSearch::Impl
{
    std::filesystem::path file;
    std::unique_ptr<SqliteHandle> db;
    SqlStatement blocks;
    int fd = -1;

    ~Impl()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // The matching seqs of one block, newest first, read into the calling thread's buffers.
    // pread, not a mapping: with a dozen threads faulting pages of one mapping in, the faults
    // (one per 4 KB, under the process's one lock on its mappings) cost more than the copy.
    Result<std::vector<std::int64_t>>
    scan(const Block& block, const SessionSearchQuery& query, Buffers& buffers) const
    {
        char* stored = buffers.read.reserve(block.length);
        for (std::uint64_t done = 0; done < block.length;) {
            ssize_t n = ::pread(
                fd, stored + done, block.length - done, static_cast<off_t>(block.offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Error{"The session file " + file.string() + " is truncated",
                             ErrorKind::file};
            done += static_cast<std::uint64_t>(n);
        }
        std::string_view raw(stored, block.length);
        if (searchFrames::compressed(block.part)) {
            char* plain = buffers.plain.reserve(block.rawLength);
            auto n = ZSTD_decompress(plain, block.rawLength, stored, block.length);
            if (ZSTD_isError(n) || n != block.rawLength)
                return damaged();
            raw = std::string_view(plain, block.rawLength);
        }
        // The frames' texts, then one pass of the needle over the whole block: a hit outside a
        // text (in a frame's varints) or across two texts is skipped. One pass, not one search
        // per row: most rows hold a few hundred bytes, and a search's set-up cost more.
        struct Frame
        {
            std::int64_t seq;
            std::size_t begin, end;
        };
        std::vector<Frame> frames;
        for (std::string_view in = raw; !in.empty();) {
            auto seq = sessionFormat::getVarint(in);
            auto text = seq ? part(in) : std::nullopt;
            if (!text)
                return damaged();
            const auto begin = static_cast<std::size_t>(text->data() - raw.data());
            frames.push_back({static_cast<std::int64_t>(*seq), begin, begin + text->size()});
        }
        std::vector<std::int64_t> found;
        const std::string_view needle = query.text;
        const bool headerLines = block.part == searchFrames::kHeads && query.headerLinesOnly;
        std::size_t at = 0;
        for (std::size_t f = 0; f < frames.size();) {
            const std::size_t hit = searchText::find(raw, needle, std::max(at, frames[f].begin));
            if (hit == std::string_view::npos)
                break;
            while (f < frames.size() && frames[f].end <= hit &&
                   !(needle.empty() && frames[f].end == hit))
                ++f;
            if (f == frames.size())
                break;
            const Frame& frame = frames[f];
            if (hit < frame.begin) {
                at = frame.begin;
                continue;
            }
            if (hit + needle.size() > frame.end) {
                at = hit + 1;
                continue;
            }
            if (!headerLines ||
                searchText::inHeaderLine(raw.substr(frame.begin, frame.end - frame.begin), needle))
                found.push_back(frame.seq);
            at = frame.end;
            ++f;
        }
        std::sort(found.rbegin(), found.rend());
        return found;
    }

    Error damaged() const
    {
        return Error{"The session file " + file.string() + " holds a damaged block",
                     ErrorKind::file};
    }
};

Result<std::unique_ptr<SessionSearch>> SessionSearch::open(const std::filesystem::path& folder,
                                                           SessionReader::Mode mode)
{
    auto impl = std::make_unique<Impl>();
    impl->file = SearchBlocks::file(folder);
    auto db = sessionFormat::openExisting(folder,
                                          mode == SessionReader::Mode::live
                                              ? SqliteHandle::Access::live
                                              : SqliteHandle::Access::immutable);
    if (!db)
        return db.error();
    impl->db = std::move(*db);
    auto blocks = SqlStatement::prepare(
        *impl->db,
        "SELECT part, offset, length, raw_length FROM search_blocks "
        "WHERE (part = 0 AND ?1) OR (part IN (1, 3) AND ?2) OR (part = 2 AND ?3) "
        "ORDER BY id DESC");
    if (!blocks)
        return blocks.error();
    impl->blocks = std::move(*blocks);
    impl->fd = ::open(impl->file.c_str(), O_RDONLY | O_CLOEXEC);
    if (impl->fd < 0 && errno != ENOENT)
        return Error{"Could not open " + impl->file.string() + ": " + std::strerror(errno),
                     ErrorKind::file};
    return std::unique_ptr<SessionSearch>(new SessionSearch(std::move(impl)));
}

SessionSearch::SessionSearch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionSearch::~SessionSearch() = default;

Result<std::vector<std::int64_t>> SessionSearch::find(const SessionSearchQuery& query,
                                                      std::size_t limit,
                                                      unsigned threads,
                                                      const std::atomic<bool>* cancel,
                                                      const SessionSearchProgress& progress)
{
    Impl& impl = *impl_;
    // The blocks committed when the search starts; a live writer's later ones wait for the
    // next search.
    std::vector<Block> blocks;
    impl.blocks.bind(1, std::int64_t{query.heads})
        .bind(2, std::int64_t{query.bodies})
        .bind(3, std::int64_t{query.bodies && query.deep});
    while (true) {
        auto row = impl.blocks.step();
        if (!row)
            return row.error();
        if (!*row)
            break;
        blocks.push_back({static_cast<int>(impl.blocks.int64(0)),
                          static_cast<std::uint64_t>(impl.blocks.int64(1)),
                          static_cast<std::uint64_t>(impl.blocks.int64(2)),
                          static_cast<std::uint64_t>(impl.blocks.int64(3))});
    }
    if (blocks.empty() || limit == 0)
        return std::vector<std::int64_t>();
    if (impl.fd < 0) {
        impl.fd = ::open(impl.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (impl.fd < 0)
            return Error{"The session file " + impl.file.string() + " is missing", ErrorKind::file};
    }
    SessionSearchQuery lowered = query;
    searchText::lowerAscii(lowered.text);

    std::mutex mutex;
    std::vector<std::optional<std::vector<std::int64_t>>> results(blocks.size());
    std::size_t donePrefix = 0;
    // The distinct rows of the blocks done from the newest on, in the order reported.
    std::vector<std::int64_t> prefixRows;
    std::unordered_set<std::int64_t> prefixSeen;
    std::optional<Error> failure;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> enough{false};
    auto work = [&] {
        Buffers buffers;
        while (!enough.load(std::memory_order_relaxed) &&
               !(cancel && cancel->load(std::memory_order_relaxed))) {
            std::size_t i = next.fetch_add(1);
            if (i >= blocks.size())
                return;
            auto found = impl.scan(blocks[i], lowered, buffers);
            std::lock_guard lock(mutex);
            if (!found) {
                failure = found.error();
                enough = true;
                return;
            }
            results[i] = std::move(*found);
            // Only blocks done without a gap from the newest count: a match in a later block
            // must not push out one in an earlier block still being read.
            const std::size_t reported = prefixRows.size(), doneBefore = donePrefix;
            while (donePrefix < blocks.size() && results[donePrefix] && prefixRows.size() < limit) {
                // Distinct rows only: a row found in two blocks (finished again after a crash
                // or an update, or in a body's first 4 KB and its deep part) must not count
                // twice, or the scan stops before the oldest blocks and their rows go missing.
                for (auto seq : *results[donePrefix])
                    if (prefixRows.size() < limit && prefixSeen.insert(seq).second)
                        prefixRows.push_back(seq);
                ++donePrefix;
            }
            if (prefixRows.size() >= limit)
                enough = true;
            if (progress && donePrefix > doneBefore)
                progress(std::vector<std::int64_t>(prefixRows.begin() +
                                                       static_cast<std::ptrdiff_t>(reported),
                                                   prefixRows.end()),
                         enough ? 1.0
                                : static_cast<double>(donePrefix) /
                                      static_cast<double>(blocks.size()));
        }
    };
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(blocks.size())));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (auto& t : pool)
        t.join();
    if (failure)
        return *failure;

    return prefixRows;
}

} // namespace qg
