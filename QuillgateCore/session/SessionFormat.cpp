/*
 * Defines how a session is laid out on disk: the database's tables and identifying numbers, the
 * names of the body segment files, and the byte encoding of header lists. createSchema() stamps a
 * new database with an application id and a format version, and openExisting() checks both before
 * handing out a handle, upgrading an older format when opened for writing. Header lists are built
 * from varints, with a length before each string. The decoders treat their input as possibly
 * damaged and return nothing when it does not parse.
 */
#include "QuillgateCore/session/SessionFormat.h"

#include <cstdio>
#include <system_error>

namespace qg::sessionFormat {

namespace {

// Sortable columns keep in-flight rows comparable: status 0 and duration -1 until there is one,
// since a NULL would drop out of the row-value comparisons that keyset paging uses.
constexpr const char* kSchema = R"sql(
CREATE TABLE extents(
    id INTEGER PRIMARY KEY,
    segment INTEGER NOT NULL,
    offset INTEGER NOT NULL,
    length INTEGER NOT NULL,
    hash BLOB NOT NULL UNIQUE);
CREATE INDEX extents_by_segment ON extents(segment, offset);
CREATE TABLE transactions(
    seq INTEGER PRIMARY KEY,
    id BLOB NOT NULL UNIQUE,
    started_at INTEGER NOT NULL,
    completed_at INTEGER,
    duration INTEGER NOT NULL,
    method TEXT NOT NULL,
    scheme TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    path TEXT NOT NULL,
    has_response INTEGER NOT NULL,
    status INTEGER NOT NULL,
    reason TEXT NOT NULL,
    kind INTEGER NOT NULL,
    mock_rule TEXT NOT NULL,
    state INTEGER NOT NULL,
    state_message TEXT NOT NULL,
    request_size INTEGER NOT NULL,
    response_size INTEGER NOT NULL,
    response_truncated INTEGER NOT NULL,
    focused INTEGER NOT NULL,
    client_address TEXT NOT NULL,
    request_head BLOB NOT NULL,
    response_head BLOB NOT NULL,
    request_body BLOB,
    request_extent INTEGER,
    response_body BLOB,
    response_extent INTEGER,
    protocol TEXT NOT NULL DEFAULT 'HTTP/1.1',
    response_trailers BLOB NOT NULL DEFAULT x'');
CREATE INDEX by_started ON transactions(started_at);
CREATE INDEX by_method ON transactions(method COLLATE NOCASE, started_at);
CREATE INDEX by_host ON transactions(host COLLATE NOCASE, started_at);
CREATE INDEX by_path ON transactions(path COLLATE NOCASE, started_at);
CREATE INDEX by_status ON transactions(status, started_at);
CREATE INDEX by_duration ON transactions(duration, started_at);
CREATE INDEX by_response_size ON transactions(response_size, started_at);
CREATE TABLE search_blocks(
    id INTEGER PRIMARY KEY,
    part INTEGER NOT NULL,
    offset INTEGER NOT NULL,
    length INTEGER NOT NULL,
    raw_length INTEGER NOT NULL,
    first_seq INTEGER NOT NULL,
    last_seq INTEGER NOT NULL);
)sql";

// Takes a length and then that many bytes off the front of in, and returns them as a copy. The
// length is compared with what is left, so a damaged one cannot reach past the end. On failure in
// may already have moved past the length, so the caller has to abandon the whole input.
std::optional<std::string> getString(std::string_view& in)
{
    auto n = getVarint(in);
    if (!n || *n > in.size())
        return std::nullopt;
    std::string s(in.substr(0, *n));
    in.remove_prefix(*n);
    return s;
}

Result<std::int64_t> pragmaValue(SqliteHandle& db, const char* pragma)
{
    auto statement = SqlStatement::prepare(db, pragma);
    if (!statement)
        return db.failure("Could not open the session");
    auto row = statement->step();
    if (!row)
        return db.failure("Could not open the session");
    if (!*row)
        return Error{"Could not open the session " + db.file().string() + ": it has no header",
                     ErrorKind::file};
    // Read before the reset, after which the row's columns are no longer available.
    std::int64_t value = statement->int64(0);
    statement->reset();
    return value;
}

// What format 1 lacks, added in place when a writer opens such a session; its rows read as
// HTTP/1.1 answers without trailers, which is what every row of it was.
constexpr const char* kFromVersion1 = R"sql(
ALTER TABLE transactions ADD COLUMN protocol TEXT NOT NULL DEFAULT 'HTTP/1.1';
ALTER TABLE transactions ADD COLUMN response_trailers BLOB NOT NULL DEFAULT x'';
)sql";

} // namespace

// Writes seven bits a byte, lowest first, with the top bit set on every byte but the last. 300
// becomes 0xAC 0x02: its low seven bits are 0x2C, marked with 0x80, and 300 >> 7 is 2. Zero still
// takes one byte.
void putVarint(std::string& out, std::uint64_t v)
{
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// Reverses putVarint and moves in past the bytes it reads: 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
// The shift runs from 0 to 63, so at most ten bytes are read. Input that ends early, or a tenth
// byte that still announces another, gives nothing.
std::optional<std::uint64_t> getVarint(std::string_view& in)
{
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (in.empty())
            return std::nullopt;
        auto byte = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return v;
    }
    return std::nullopt;
}

std::filesystem::path databaseFile(const std::filesystem::path& folder)
{
    return folder / kDatabaseName;
}

std::filesystem::path segmentFile(const std::filesystem::path& folder, std::uint32_t segment)
{
    char name[32];
    // Padding to six digits makes names sort by number: segment 7 is "bodies-000007.seg".
    // segmentNumber() reads back exactly six digits, so the two agree from 1 to 999999.
    std::snprintf(name, sizeof name, "bodies-%06u.seg", segment);
    return folder / name;
}

// The length test (7 + 6 + 4 = 17 characters) comes first and fixes where the digits lie. Six
// digits reach 999999 at most, so n cannot overflow.
std::optional<std::uint32_t> segmentNumber(std::string_view fileName)
{
    constexpr std::string_view kPrefix = "bodies-", kSuffix = ".seg";
    if (fileName.size() != kPrefix.size() + 6 + kSuffix.size() || !fileName.starts_with(kPrefix) ||
        !fileName.ends_with(kSuffix))
        return std::nullopt;
    std::uint32_t n = 0;
    for (char c : fileName.substr(kPrefix.size(), 6)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Zero is not a valid segment number, so "bodies-000000.seg" is refused like any foreign file.
    if (n == 0)
        return std::nullopt;
    return n;
}

Status createSchema(SqliteHandle& db)
{
    // WAL first: journal_mode cannot change inside a transaction.
    if (auto s = db.exec("PRAGMA journal_mode=WAL"); !s)
        return s;
    // The tables and both identifying numbers are committed together, so a database cannot be left
    // with tables but no version, or the reverse.
    std::string sql = "BEGIN;";
    sql += kSchema;
    sql += "PRAGMA application_id=" + std::to_string(kApplicationId) + ";";
    sql += "PRAGMA user_version=" + std::to_string(kVersion) + ";";
    sql += "COMMIT;";
    // A failing statement stops exec before COMMIT, which can leave the transaction open; the
    // rollback ends it. Its own result is dropped because the first error is the one worth
    // reporting.
    if (auto s = db.exec(sql.c_str()); !s) {
        (void)db.exec("ROLLBACK");
        return s;
    }
    return Ok{};
}

// Checks the folder and file before SQLite sees them, so a wrong path gets a plain message. It may
// then change the access asked for, and it reads the two header numbers before any table is
// touched.
Result<std::unique_ptr<SqliteHandle>> openExisting(const std::filesystem::path& folder,
                                                   SqliteHandle::Access access)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return Error{folder.string() + " is not a folder", ErrorKind::file};
    auto file = databaseFile(folder);
    if (!std::filesystem::is_regular_file(file, ec))
        return Error{folder.string() + " is not a Quillgate session: it has no " +
                         std::string(kDatabaseName),
                     ErrorKind::file};
    // SQLite ignores the WAL of a database opened as immutable, so that mode is kept only when
    // there is nothing in the WAL to miss. A missing WAL sets ec and an empty one has size 0; both
    // leave the access as it is.
    if (access == SqliteHandle::Access::immutable) {
        auto wal = file, index = file;
        wal += "-wal";
        index += "-shm";
        auto walSize = std::filesystem::file_size(wal, ec);
        // Committed rows of a crashed writer are in its WAL: they must be read, and its index
        // (rebuilt in memory) left alone. Without an index file SQLite has to make one, the
        // only file a read-only open may add.
        if (!ec && walSize > 0)
            access = std::filesystem::exists(index, ec) ? SqliteHandle::Access::frozenWal
                                                        : SqliteHandle::Access::live;
    }
    auto db = SqliteHandle::open(file, access);
    if (!db)
        return db.error();
    auto applicationId = pragmaValue(**db, "PRAGMA application_id");
    if (!applicationId)
        return applicationId.error();
    auto version = pragmaValue(**db, "PRAGMA user_version");
    if (!version)
        return version.error();
    // SQLite reports 0 for a user_version that was never set, so an ordinary database is refused
    // here.
    if (*applicationId != kApplicationId || *version <= 0)
        return Error{file.string() + " is not a Quillgate session", ErrorKind::file};
    if (*version > kVersion)
        return Error{file.string() +
                         " was written by a newer version of Quillgate (session format " +
                         std::to_string(*version) + "; this version reads format " +
                         std::to_string(kVersion) + ")",
                     ErrorKind::file};
    // Only a writer upgrades; other modes get the older tables as they are. The new columns and
    // the new version number share one transaction, so a failed upgrade leaves the number matching
    // the columns.
    if (access == SqliteHandle::Access::write && *version < kVersion) {
        std::string sql = "BEGIN;";
        sql += kFromVersion1;
        sql += "PRAGMA user_version=" + std::to_string(kVersion) + ";COMMIT;";
        if (auto s = (*db)->exec(sql.c_str()); !s) {
            (void)(*db)->exec("ROLLBACK");
            return s.error();
        }
    }
    return db;
}

// Lets a caller find out which columns exist, since a session opened without write access can
// still be in an older format.
Result<std::int64_t> formatVersion(SqliteHandle& db)
{
    return pragmaValue(db, "PRAGMA user_version");
}

// Writes the number of headers, then each name and value after its length in bytes, so no byte
// needs escaping. One header "a" with value "bc" becomes the six bytes 01 01 'a' 02 'b' 'c', and
// an empty list is the single byte 00.
std::string encodeHeaders(const HeaderList& headers)
{
    std::string out;
    putVarint(out, headers.size());
    for (const auto& h : headers) {
        putVarint(out, h.name.size());
        out += h.name;
        putVarint(out, h.value.size());
        out += h.value;
    }
    return out;
}

std::optional<HeaderList> decodeHeaders(std::string_view bytes)
{
    auto count = getVarint(bytes);
    // Each header takes at least two bytes: a count beyond that is damage, not a reason to
    // reserve memory for it.
    if (!count || *count > bytes.size() / 2)
        return std::nullopt;
    // In the six-byte example of encodeHeaders(), five bytes remain after the count, and 5 / 2 = 2
    // allows the one header claimed.
    HeaderList headers;
    headers.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto name = getString(bytes);
        if (!name)
            return std::nullopt;
        auto value = getString(bytes);
        if (!value)
            return std::nullopt;
        headers.push_back({std::move(*name), std::move(*value)});
    }
    // Bytes left over mean the count and the data disagree, so the whole list is refused, not
    // returned in part.
    if (!bytes.empty())
        return std::nullopt;
    return headers;
}

std::int64_t toNanoseconds(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Undoes toNanoseconds(). Where the clock's tick is coarser than a nanosecond, duration_cast drops
// the remainder, and a time that came from that clock has none to lose.
std::chrono::system_clock::time_point fromNanoseconds(std::int64_t ns)
{
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ns)));
}

} // namespace qg::sessionFormat
