#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/base/Result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace qg {

class SqliteHandle;
class SqlStatement;

// Where a stored body is: nowhere (no body), in its row, or an extent of a segment file.
struct BodyRef
{
    enum class Where {
        none,
        inlined,
        extent,
    };

    Where where = Where::none;
    Bytes bytes;             // inlined only
    std::int64_t extent = 0; // the extents row, for extent only
    std::uint32_t segment = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    std::uint64_t size() const noexcept { return where == Where::inlined ? bytes.size() : length; }
    friend bool operator==(const BodyRef&, const BodyRef&) = default;
};

// The large bodies of one session: append-only segment files and the extents table that
// points into them, with one extent per distinct content (xxh3-128), so a body downloaded a
// hundred times takes its bytes once. A body is streamed in (begin, append, finish) and never
// held whole: up to the inline limit it is kept for its row, beyond that every chunk goes
// straight to the segment file.
//
// One body is open at a time, and the extents rows go into whatever transaction the owner has
// open on the database; call sync() before committing it, so no committed row ever points at
// bytes that a power cut could lose. Segments are cut back on opening for writing to the end
// of their last committed extent, which removes whatever a crashed writer had appended after
// it. A segment is closed once it has reached its size: the body that crosses the size ends in
// it, so a segment may exceed its size by one body.
//
// One thread at a time (the session's writer thread, or a reader's caller).
class BodySegments
{
  public:
    struct Options
    {
        std::uint64_t segmentBytes = std::uint64_t{1} << 30;
        std::size_t inlineLimit = 4096;
    };

    // For a writer: cuts each segment back to its committed end. The error names the file.
    static Result<std::unique_ptr<BodySegments>>
    openForWriting(const std::filesystem::path& folder, SqliteHandle& db, Options options);
    // For a reader: refuses a folder whose segments are shorter than their extents (or
    // missing), and never changes a file.
    static Result<std::unique_ptr<BodySegments>> openForReading(const std::filesystem::path& folder,
                                                                SqliteHandle& db);
    ~BodySegments();
    BodySegments(const BodySegments&) = delete;
    BodySegments& operator=(const BodySegments&) = delete;

    // The streamed body. begin() drops a body left open.
    void begin();
    Status append(std::string_view chunk);
    Result<BodyRef> finish();
    // A whole body already in memory, streamed in the same way.
    Result<BodyRef> store(std::string_view body);
    // A body of `length` bytes gathered elsewhere in the file `fd` (from its offset 0), whose
    // xxh3-128 (canonical) is `hash`: the same content already stored is referred to again,
    // anything else is copied into the segment by the kernel, never through memory here. Call
    // with no body open; the file is the caller's, left as it was.
    Result<BodyRef> adopt(int fd, std::uint64_t length, std::string_view hash);

    // Room for a body of a known length whose bytes come later, in pieces and interleaved with
    // other bodies: its place at the end of the current segment, where it is written in place
    // (writeReserved) and becomes an extent once whole (keepReserved: deduplicated; a shorter
    // body keeps what it has). Bytes no extent refers to are released as a hole. A reserved
    // region no committed extent ends past is cut off when the segment is next opened.
    struct Reserved
    {
        std::uint32_t segment = 0;
        std::uint64_t offset = 0;
    };
    Result<Reserved> reserve(std::uint64_t length);
    Status writeReserved(const Reserved& at, std::uint64_t position, std::string_view bytes);
    Result<BodyRef> keepReserved(const Reserved& at,
                                 std::uint64_t length,
                                 std::uint64_t reserved,
                                 std::string_view hash);
    void release(const Reserved& at, std::uint64_t from, std::uint64_t length);

    // Forces every byte appended since the last sync to the disk.
    Status sync();

    // Up to length bytes of the body from offset (fewer at its end), by pread from its
    // segment: a window of a body of any size costs only the window.
    Result<Bytes> read(const BodyRef& body, std::uint64_t offset, std::uint64_t length);

  private:
    struct Segment;
    BodySegments(std::filesystem::path folder, SqliteHandle& db, Options options, bool writable);
    Status prepareStatements();
    Result<Segment*> segmentFor(std::uint32_t number);
    Status toCurrent(); // a current segment with room
    Status startExtent();
    Status writeOut(Segment& segment, std::string_view bytes);
    Result<std::optional<BodyRef>> findStored(std::string_view hash);
    Result<BodyRef> insertExtent(std::uint32_t segment,
                                 std::uint64_t offset,
                                 std::uint64_t length,
                                 std::string_view hash);
    std::string reason(const std::filesystem::path& file, int error) const;

    std::filesystem::path folder_;
    SqliteHandle& db_;
    Options options_;
    bool writable_;
    std::map<std::uint32_t, std::unique_ptr<Segment>> segments_;
    std::uint32_t current_ = 0; // the segment new bodies go to (writing)
    std::unique_ptr<SqlStatement> findByHash_;
    std::unique_ptr<SqlStatement> insertExtent_;

    // The open body.
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

} // namespace qg
