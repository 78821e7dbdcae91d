#include "QuillgateCore/session/BodySegments.h"

#include "QuillgateCore/session/SessionFormat.h"
#include "QuillgateCore/session/SqliteHandle.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

namespace qg {

struct BodySegments::Segment
{
    std::filesystem::path file;
    int fd = -1;
    std::uint64_t size = 0; // where the next byte goes (writing), or the size seen (reading)
    bool dirty = false;

    ~Segment()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct BodySegments::Stream
{
    XXH3_state_t* hash = XXH3_createState();
    std::string head; // the bytes while the body still fits its row
    std::uint64_t total = 0;
    bool spilled = false;
    std::uint32_t segment = 0;
    std::uint64_t start = 0;

    Stream() { XXH3_128bits_reset(hash); }
    ~Stream() { XXH3_freeState(hash); }
};

BodySegments::BodySegments(std::filesystem::path folder,
                           SqliteHandle& db,
                           Options options,
                           bool writable)
    : folder_(std::move(folder)), db_(db), options_(options), writable_(writable)
{
}

BodySegments::~BodySegments() = default;

std::string BodySegments::reason(const std::filesystem::path& file, int error) const
{
    return file.string() + ": " + std::strerror(error);
}

Status BodySegments::prepareStatements()
{
    auto find =
        SqlStatement::prepare(db_, "SELECT id, segment, offset, length FROM extents WHERE hash=?1");
    if (!find)
        return find.error();
    findByHash_ = std::make_unique<SqlStatement>(std::move(*find));
    if (!writable_)
        return Ok{};
    auto insert = SqlStatement::prepare(
        db_, "INSERT INTO extents(segment, offset, length, hash) VALUES(?1, ?2, ?3, ?4)");
    if (!insert)
        return insert.error();
    insertExtent_ = std::make_unique<SqlStatement>(std::move(*insert));
    return Ok{};
}

namespace {

// The end of the last committed extent of each segment. Extents of a segment are appended in
// order, so the one with the largest offset ends it; each is one seek in extents_by_segment,
// so opening a session of a million rows does not read its whole extents table.
Result<std::map<std::uint32_t, std::uint64_t>> committedEnds(SqliteHandle& db)
{
    auto last = SqlStatement::prepare(db, "SELECT MAX(segment) FROM extents");
    if (!last)
        return last.error();
    auto row = last->step();
    if (!row)
        return row.error();
    std::int64_t segments = *row && !last->isNull(0) ? last->int64(0) : 0;
    last->reset();
    auto end = SqlStatement::prepare(
        db, "SELECT offset + length FROM extents WHERE segment = ?1 ORDER BY offset DESC LIMIT 1");
    if (!end)
        return end.error();
    std::map<std::uint32_t, std::uint64_t> ends;
    for (std::int64_t segment = 1; segment <= segments; ++segment) {
        end->bind(1, segment);
        auto found = end->step();
        if (!found)
            return found.error();
        if (*found)
            ends[static_cast<std::uint32_t>(segment)] = static_cast<std::uint64_t>(end->int64(0));
        end->reset();
    }
    return ends;
}

} // namespace

Result<std::unique_ptr<BodySegments>>
BodySegments::openForWriting(const std::filesystem::path& folder, SqliteHandle& db, Options options)
{
    std::unique_ptr<BodySegments> segments(new BodySegments(folder, db, options, true));
    if (auto s = segments->prepareStatements(); !s)
        return s.error();
    auto ends = committedEnds(db);
    if (!ends)
        return ends.error();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        auto number = sessionFormat::segmentNumber(entry.path().filename().string());
        if (!number)
            continue;
        auto segment = std::make_unique<Segment>();
        segment->file = entry.path();
        segment->fd = ::open(segment->file.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st
        {
        };
        if (segment->fd < 0 || ::fstat(segment->fd, &st) != 0)
            return Error{"Could not open " + segments->reason(segment->file, errno),
                         ErrorKind::file};
        auto end = ends->contains(*number) ? ends->at(*number) : 0;
        segment->size = static_cast<std::uint64_t>(st.st_size);
        if (segment->size < end)
            return Error{"The session file " + segment->file.string() + " is truncated: it has " +
                             std::to_string(segment->size) + " bytes, its records need " +
                             std::to_string(end),
                         ErrorKind::file};
        segments->current_ = std::max(segments->current_, *number);
        segments->segments_[*number] = std::move(segment);
    }
    if (ec)
        return Error{"Could not read " + segments->reason(folder, ec.value()), ErrorKind::file};
    for (const auto& [number, end] : *ends)
        if (!segments->segments_.contains(number))
            return Error{"The session file " + sessionFormat::segmentFile(folder, number).string() +
                             " is missing",
                         ErrorKind::file};
    // Only once every segment is known to be whole: a folder that is refused stays as it was.
    for (auto& [number, segment] : segments->segments_) {
        auto end = ends->contains(number) ? ends->at(number) : 0;
        // What lies past the last committed extent was never referred to by a committed row.
        if (segment->size > end && (::ftruncate(segment->fd, static_cast<off_t>(end)) != 0 ||
                                    ::fdatasync(segment->fd) != 0))
            return Error{"Could not cut back " + segments->reason(segment->file, errno),
                         ErrorKind::file};
        segment->size = end;
    }
    return segments;
}

Result<std::unique_ptr<BodySegments>>
BodySegments::openForReading(const std::filesystem::path& folder, SqliteHandle& db)
{
    std::unique_ptr<BodySegments> segments(new BodySegments(folder, db, {}, false));
    if (auto s = segments->prepareStatements(); !s)
        return s.error();
    auto ends = committedEnds(db);
    if (!ends)
        return ends.error();
    for (const auto& [number, end] : *ends) {
        auto segment = segments->segmentFor(number);
        if (!segment)
            return segment.error();
        if ((*segment)->size < end)
            return Error{"The session file " + (*segment)->file.string() +
                             " is truncated: it has " + std::to_string((*segment)->size) +
                             " bytes, its records need " + std::to_string(end),
                         ErrorKind::file};
    }
    return segments;
}

Result<BodySegments::Segment*> BodySegments::segmentFor(std::uint32_t number)
{
    if (auto it = segments_.find(number); it != segments_.end())
        return it->second.get();
    auto segment = std::make_unique<Segment>();
    segment->file = sessionFormat::segmentFile(folder_, number);
    if (writable_) {
        segment->fd = ::open(segment->file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // 0600 whatever the umask: bodies hold cookies and tokens.
        if (segment->fd < 0 || ::fchmod(segment->fd, 0600) != 0)
            return Error{reason(segment->file, errno), ErrorKind::file};
        // The new name must survive a power cut as surely as the bytes written under it.
        int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || ::fsync(dir) != 0) {
            int error = errno;
            if (dir >= 0)
                ::close(dir);
            return Error{reason(folder_, error), ErrorKind::file};
        }
        ::close(dir);
    } else {
        segment->fd = ::open(segment->file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st
        {
        };
        if (segment->fd < 0 && errno == ENOENT)
            return Error{"The session file " + segment->file.string() + " is missing",
                         ErrorKind::file};
        if (segment->fd < 0 || ::fstat(segment->fd, &st) != 0)
            return Error{"Could not open " + reason(segment->file, errno), ErrorKind::file};
        segment->size = static_cast<std::uint64_t>(st.st_size);
    }
    auto* raw = segment.get();
    segments_[number] = std::move(segment);
    return raw;
}

void BodySegments::begin()
{
    stream_ = std::make_unique<Stream>();
}

Status BodySegments::toCurrent()
{
    auto it = segments_.find(current_);
    if (current_ == 0 || it == segments_.end() || it->second->size >= options_.segmentBytes) {
        auto segment = segmentFor(current_ + 1);
        if (!segment)
            return segment.error();
        ++current_;
    }
    return Ok{};
}

Status BodySegments::startExtent()
{
    if (auto s = toCurrent(); !s)
        return s;
    stream_->segment = current_;
    stream_->start = segments_.at(current_)->size;
    stream_->spilled = true;
    return Ok{};
}

Status BodySegments::writeOut(Segment& segment, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n =
            ::pwrite(segment.fd, bytes.data(), bytes.size(), static_cast<off_t>(segment.size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Error{reason(segment.file, n < 0 ? errno : EIO), ErrorKind::file};
        segment.size += static_cast<std::uint64_t>(n);
        segment.dirty = true;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok{};
}

Status BodySegments::append(std::string_view chunk)
{
    if (!stream_)
        begin();
    Stream& stream = *stream_;
    XXH3_128bits_update(stream.hash, chunk.data(), chunk.size());
    stream.total += chunk.size();
    if (!stream.spilled) {
        if (stream.head.size() + chunk.size() <= options_.inlineLimit) {
            stream.head.append(chunk);
            return Ok{};
        }
        if (auto s = startExtent(); !s)
            return s;
        std::string head = std::move(stream.head);
        stream.head.clear();
        if (auto s = writeOut(*segments_.at(stream.segment), head); !s)
            return s;
    }
    return writeOut(*segments_.at(stream.segment), chunk);
}

Result<BodyRef> BodySegments::finish()
{
    if (!stream_)
        begin();
    std::unique_ptr<Stream> stream = std::move(stream_);
    BodyRef ref;
    if (stream->total == 0)
        return ref;
    if (!stream->spilled) {
        ref.where = BodyRef::Where::inlined;
        ref.bytes = Bytes(std::move(stream->head));
        return ref;
    }
    XXH128_canonical_t hash;
    XXH128_canonicalFromHash(&hash, XXH3_128bits_digest(stream->hash));
    std::string_view hashBytes(reinterpret_cast<const char*>(hash.digest), sizeof hash.digest);
    ref.where = BodyRef::Where::extent;

    auto found = findStored(hashBytes);
    if (!found)
        return found.error();
    if (*found) {
        // The same content is already stored: this copy's bytes are the segment's last ones
        // (one body is open at a time), so they go again.
        Segment& segment = *segments_.at(stream->segment);
        if (::ftruncate(segment.fd, static_cast<off_t>(stream->start)) != 0)
            return Error{reason(segment.file, errno), ErrorKind::file};
        segment.size = stream->start;
        return **found;
    }
    return insertExtent(stream->segment, stream->start, stream->total, hashBytes);
}

Result<std::optional<BodyRef>> BodySegments::findStored(std::string_view hash)
{
    findByHash_->bindBlob(1, hash);
    auto found = findByHash_->step();
    if (!found)
        return found.error();
    if (!*found)
        return std::optional<BodyRef>();
    BodyRef ref;
    ref.where = BodyRef::Where::extent;
    ref.extent = findByHash_->int64(0);
    ref.segment = static_cast<std::uint32_t>(findByHash_->int64(1));
    ref.offset = static_cast<std::uint64_t>(findByHash_->int64(2));
    ref.length = static_cast<std::uint64_t>(findByHash_->int64(3));
    findByHash_->reset();
    return std::optional(ref);
}

Result<BodyRef> BodySegments::insertExtent(std::uint32_t segment,
                                           std::uint64_t offset,
                                           std::uint64_t length,
                                           std::string_view hash)
{
    BodyRef ref;
    ref.where = BodyRef::Where::extent;
    ref.segment = segment;
    ref.offset = offset;
    ref.length = length;
    insertExtent_->bind(1, static_cast<std::int64_t>(ref.segment))
        .bind(2, static_cast<std::int64_t>(ref.offset))
        .bind(3, static_cast<std::int64_t>(ref.length))
        .bindBlob(4, hash);
    if (auto s = insertExtent_->run(); !s)
        return s.error();
    ref.extent = db_.lastInsertRowId();
    return ref;
}

Result<BodyRef> BodySegments::adopt(int fd, std::uint64_t length, std::string_view hash)
{
    stream_.reset();
    if (length == 0)
        return BodyRef{};
    auto found = findStored(hash);
    if (!found)
        return found.error();
    if (*found)
        return **found;
    begin();
    if (auto s = startExtent(); !s) {
        stream_.reset();
        return s.error();
    }
    const std::uint32_t number = stream_->segment;
    const std::uint64_t start = stream_->start;
    stream_.reset();
    Segment& segment = *segments_.at(number);
    // In the kernel where the file system can (same file system: a reflink or a page copy);
    // otherwise through a bounded buffer.
    std::uint64_t done = 0;
    bool copyRange = true;
    std::string buffer;
    while (done < length) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1 << 20));
        ssize_t n = -1;
        if (copyRange) {
            loff_t from = static_cast<loff_t>(done);
            loff_t to = static_cast<loff_t>(segment.size);
            n = ::copy_file_range(fd, &from, segment.fd, &to, want, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                copyRange = false;
                continue;
            }
        } else {
            buffer.resize(want);
            n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
            if (n > 0) {
                if (auto s = writeOut(segment,
                                      std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                    !s) {
                    (void)::ftruncate(segment.fd, static_cast<off_t>(start));
                    segment.size = start;
                    return s.error();
                }
                done += static_cast<std::uint64_t>(n);
                continue;
            }
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            // Nothing refers to what was copied so far: it goes, so the segment ends where its
            // last extent does.
            (void)::ftruncate(segment.fd, static_cast<off_t>(start));
            segment.size = start;
            return Error{reason(segment.file, error), ErrorKind::file};
        }
        segment.size += static_cast<std::uint64_t>(n);
        segment.dirty = true;
        done += static_cast<std::uint64_t>(n);
    }
    return insertExtent(number, start, length, hash);
}

Result<BodySegments::Reserved> BodySegments::reserve(std::uint64_t length)
{
    if (auto s = toCurrent(); !s)
        return s.error();
    Segment& segment = *segments_.at(current_);
    Reserved at{current_, segment.size};
    segment.size += length;
    return at;
}

Status
BodySegments::writeReserved(const Reserved& at, std::uint64_t position, std::string_view bytes)
{
    Segment& segment = *segments_.at(at.segment);
    std::uint64_t offset = at.offset + position;
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(segment.fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Error{reason(segment.file, n < 0 ? errno : EIO), ErrorKind::file};
        offset += static_cast<std::uint64_t>(n);
        segment.dirty = true;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok{};
}

Result<BodyRef> BodySegments::keepReserved(const Reserved& at,
                                           std::uint64_t length,
                                           std::uint64_t reserved,
                                           std::string_view hash)
{
    auto found = findStored(hash);
    if (!found)
        return found.error();
    if (*found) {
        release(at, 0, reserved);
        return **found;
    }
    auto ref = insertExtent(at.segment, at.offset, length, hash);
    if (ref && length < reserved)
        release(at, length, reserved - length);
    return ref;
}

void BodySegments::release(const Reserved& at, std::uint64_t from, std::uint64_t length)
{
    // A hole, so the bytes no extent refers to take no room; where the file system has none the
    // bytes stay, unreferred to, until the session goes.
    if (length > 0)
        (void)::fallocate(segments_.at(at.segment)->fd,
                          FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(at.offset + from),
                          static_cast<off_t>(length));
}

Result<BodyRef> BodySegments::store(std::string_view body)
{
    // Chunks of a size a socket read would give, so a whole body takes the streaming path.
    constexpr std::size_t kChunk = 1 << 20;
    begin();
    for (std::size_t at = 0; at < body.size(); at += kChunk)
        if (auto s = append(body.substr(at, kChunk)); !s) {
            stream_.reset();
            return s.error();
        }
    return finish();
}

Status BodySegments::sync()
{
    for (auto& [number, segment] : segments_) {
        if (!segment->dirty)
            continue;
        if (::fdatasync(segment->fd) != 0)
            return Error{reason(segment->file, errno), ErrorKind::file};
        segment->dirty = false;
    }
    return Ok{};
}

Result<Bytes> BodySegments::read(const BodyRef& body, std::uint64_t offset, std::uint64_t length)
{
    switch (body.where) {
    case BodyRef::Where::none:
        return Bytes();
    case BodyRef::Where::inlined:
        return body.bytes.slice(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    case BodyRef::Where::extent:
        break;
    }
    if (offset >= body.length)
        return Bytes();
    auto segment = segmentFor(body.segment);
    if (!segment)
        return segment.error();
    std::uint64_t n = std::min(length, body.length - offset);
    std::string out(static_cast<std::size_t>(n), '\0');
    std::uint64_t done = 0;
    while (done < n) {
        ssize_t got = ::pread((*segment)->fd,
                              out.data() + done,
                              static_cast<std::size_t>(n - done),
                              static_cast<off_t>(body.offset + offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Error{"Could not read " + reason((*segment)->file, errno), ErrorKind::file};
        if (got == 0)
            return Error{"The session file " + (*segment)->file.string() +
                             " is truncated: a body ends past its end",
                         ErrorKind::file};
        done += static_cast<std::uint64_t>(got);
    }
    return Bytes(std::move(out));
}

} // namespace qg
