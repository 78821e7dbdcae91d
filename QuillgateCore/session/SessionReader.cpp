/*
 * Serves a session folder's rows and bodies to callers from one SQLite connection and its body
 * segments. Opening checks the database, finds its format version and prepares the statements up
 * front, so later calls just bind, step and reset them. Paging walks a sort order with a cursor
 * taken from the last row handed out; a record lookup joins a row with the places of its bodies
 * and loads the small ones, leaving the rest for windowed reads. The statements are shared state,
 * so a call must finish with one before the next call binds it.
 */
#include "QuillgateCore/session/SessionReader.h"

#include "QuillgateCore/session/SessionFormat.h"
#include "QuillgateCore/session/SqliteHandle.h"

#include <array>

namespace qg {

namespace {

// Ties a sort key to the SQL it sorts by and to the type its cursor value has.
struct SortColumn
{
    SessionSortKey key;
    const char* expression; // as the key's index names it, so the index serves the query
    // True when the cursor carries a string for this column, false when it carries an integer.
    bool text;
};

// A key's position here also picks its four statements in Impl::pages. Each SessionSortKey needs
// an entry, since page() searches the table without an end check.
constexpr std::array kSortColumns{
    SortColumn{SessionSortKey::startedAt, "t.started_at", false},
    SortColumn{SessionSortKey::method, "t.method COLLATE NOCASE", true},
    SortColumn{SessionSortKey::host, "t.host COLLATE NOCASE", true},
    SortColumn{SessionSortKey::path, "t.path COLLATE NOCASE", true},
    SortColumn{SessionSortKey::statusCode, "t.status", false},
    SortColumn{SessionSortKey::duration, "t.duration", false},
    SortColumn{SessionSortKey::responseSize, "t.response_size", false},
};

// The sort value sits after the summary columns, so the cursor of a page's last row needs no
// second query.
std::string
pageQuery(const SortColumn& column, bool descending, bool fromCursor, std::int64_t formatVersion)
{
    const char* direction = descending ? " DESC" : "";
    std::string sql = "SELECT " + sessionRow::summaryColumns(formatVersion) + ", " +
                      column.expression + " FROM transactions t";
    // The leading bound on the sort column alone is what lets SQLite seek in the column's
    // index; given only the row value "(column, started_at, seq) > (...)" it scans the index
    // from its start (measured: 10 ms against 0.05 ms for a late page of 200,000 rows).
    if (fromCursor) {
        // Keeps the rows strictly beyond the cursor. For methods ascending after ("GET", 50, 7), a
        // GET row started at 50 with seq 8 passes on the tie-breakers, the row with seq 7 itself
        // does not, and a POST row passes on its method alone. The column's NOCASE applies to
        // these comparisons too, so "get" ties with "GET" here just as it does in the ordering.
        std::string e = column.expression;
        std::string beyond = descending ? " < " : " > ";
        sql += " WHERE " + e + (descending ? " <= " : " >= ") + "?1 AND (" + e + beyond +
               "?1 OR (" + e + " = ?1 AND (t.started_at, t.seq)" + beyond + "(?2, ?3)))";
    }
    // The tie-breakers run in the same direction as the column, because the row value comparison
    // above can express just one direction for both. The limit is ?4 with or without a cursor, so
    // page() binds it the same way for either form.
    sql += std::string(" ORDER BY ") + column.expression + direction + ", t.started_at" +
           direction + ", t.seq" + direction + " LIMIT ?4";
    return sql;
}

} // namespace

// Lives in this source file so the header needs no SQLite types.
struct SessionReader::Impl
{
    // Declared first and therefore destroyed last: the statements must be finalized before their
    // connection closes.
    std::unique_ptr<SqliteHandle> db;
    std::unique_ptr<BodySegments> segments;
    // One prepared statement per order, direction and start.
    std::array<SqlStatement, kSortColumns.size() * 4> pages;
    SqlStatement countRows;
    SqlStatement byId;
    SqlStatement bySeq;
};

// The steps build on each other: the format version decides which columns exist, so it must be
// known before a statement is prepared. A failure at any step returns its error, and the
// half-built Impl releases what was opened.
Result<std::unique_ptr<SessionReader>> SessionReader::open(const std::filesystem::path& folder,
                                                           Mode mode)
{
    auto impl = std::make_unique<Impl>();
    auto db = sessionFormat::openExisting(
        folder, mode == Mode::live ? SqliteHandle::Access::live : SqliteHandle::Access::immutable);
    if (!db)
        return db.error();
    impl->db = std::move(*db);
    // Makes SQLite refuse changes through this connection, which matters in live mode, where the
    // writer is using the same database.
    if (auto s = impl->db->exec("PRAGMA query_only=1"); !s)
        return s.error();
    auto version = sessionFormat::formatVersion(*impl->db);
    if (!version)
        return version.error();
    const std::string columns = sessionRow::summaryColumns(*version);
    auto prepare = [&](SqlStatement& into, const std::string& sql) -> Status {
        auto statement = SqlStatement::prepare(*impl->db, sql);
        if (!statement)
            return Error{"Could not open the session " + statement.error().description(),
                         ErrorKind::file};
        into = std::move(*statement);
        return Ok{};
    };
    // Bit 0 of the variant means descending and bit 1 means starting from a cursor. Host is entry
    // 2, so its descending query from a cursor lands in slot 2 * 4 + 1 + 2 = 11, the slot page()
    // computes.
    for (std::size_t i = 0; i < kSortColumns.size(); ++i)
        for (int variant = 0; variant < 4; ++variant)
            if (auto s = prepare(impl->pages[i * 4 + variant],
                                 pageQuery(kSortColumns[i], variant & 1, variant & 2, *version));
                !s)
                return s.error();
    if (auto s = prepare(impl->countRows, "SELECT COUNT(*) FROM transactions"); !s)
        return s.error();
    // Left joins keep a row whose bodies are inline or absent and so have no extent. Format 1 has
    // no trailers column; the empty blob in its place reads as no trailers and keeps the column
    // positions equal. record() addresses these columns by offset, so the order here and the
    // offsets there must change together.
    std::string byId = "SELECT " + columns +
                       ", t.reason, t.response_truncated, t.request_head, t.response_head, "
                       "t.request_body, t.request_extent, q.segment, q.offset, q.length, "
                       "t.response_body, t.response_extent, r.segment, r.offset, r.length, " +
                       (*version >= 2 ? "t.response_trailers" : "x''") +
                       " FROM transactions t LEFT JOIN extents q ON q.id = t.request_extent "
                       "LEFT JOIN extents r ON r.id = t.response_extent WHERE t.id = ?1";
    if (auto s = prepare(impl->byId, byId); !s)
        return s.error();
    if (auto s =
            prepare(impl->bySeq, "SELECT " + columns + " FROM transactions t WHERE t.seq = ?1");
        !s)
        return s.error();
    auto segments = BodySegments::openForReading(folder, *impl->db);
    if (!segments)
        return segments.error();
    impl->segments = std::move(*segments);
    return std::unique_ptr<SessionReader>(new SessionReader(std::move(impl)));
}

SessionReader::SessionReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
SessionReader::~SessionReader() = default;

Result<std::int64_t> SessionReader::count()
{
    auto row = impl_->countRows.step();
    if (!row)
        return row.error();
    std::int64_t n = *row ? impl_->countRows.int64(0) : 0;
    // Ends the statement's read transaction; left open, it would keep this connection on an old
    // snapshot of a live session.
    impl_->countRows.reset();
    return n;
}

Result<SessionPage> SessionReader::page(SessionSortKey key,
                                        bool descending,
                                        const std::optional<SessionPageCursor>& after,
                                        int limit)
{
    // Also guards the cast of limit to an unsigned size further down.
    if (limit <= 0)
        return SessionPage{};
    std::size_t index = 0;
    while (kSortColumns[index].key != key)
        ++index;
    const SortColumn& column = kSortColumns[index];
    SqlStatement& query = impl_->pages[index * 4 + (descending ? 1 : 0) + (after ? 2 : 0)];
    if (after) {
        // Turns a value of the wrong type into an error, where std::get would throw. The caller
        // keeps key and direction unchanged from one page to the next.
        if (column.text != std::holds_alternative<std::string>(after->value))
            return Error{"A page cursor of another sort order", ErrorKind::other};
        if (column.text)
            query.bind(1, std::get<std::string>(after->value));
        else
            query.bind(1, std::get<std::int64_t>(after->value));
        query.bind(2, after->startedAt).bind(3, after->seq);
    }
    // One row more than asked tells whether another page follows.
    query.bind(4, static_cast<std::int64_t>(limit) + 1);
    SessionPage page;
    SessionPageCursor last;
    while (true) {
        auto row = query.step();
        if (!row)
            return row.error();
        if (!*row)
            break;
        // Reached when the extra row arrives. With limit 2 and three rows left, the third is not
        // returned, and next holds the second row's values; with exactly two left, the query ends
        // first and next stays empty.
        if (page.rows.size() == static_cast<std::size_t>(limit)) {
            query.reset();
            page.next = std::move(last);
            break;
        }
        page.rows.push_back(sessionRow::readSummary(query));
        last.startedAt = sessionFormat::toNanoseconds(page.rows.back().startedAt);
        last.seq = page.rows.back().seq;
        // The sort value follows the summary columns, so its index equals their count.
        if (column.text)
            last.value = query.text(sessionRow::kSummaryColumnCount);
        else
            last.value = query.int64(sessionRow::kSummaryColumnCount);
    }
    return page;
}

Result<std::optional<SessionRecord>> SessionReader::record(const Uuid& id,
                                                           std::uint64_t wholeBodyCap)
{
    SqlStatement& q = impl_->byId;
    const auto& octets = id.octets();
    // The id is matched as raw octets, the form bindSummary() stores.
    q.bindBlob(1, std::string_view(reinterpret_cast<const char*>(octets.data()), octets.size()));
    auto row = q.step();
    if (!row)
        return row.error();
    if (!*row)
        return std::optional<SessionRecord>();

    constexpr int c = sessionRow::kSummaryColumnCount;
    SessionRowSummary summary = sessionRow::readSummary(q);
    // Reads five neighbouring columns: inline bytes, extent id, segment, offset and length. The
    // request's start at c + 4 and the response's at c + 9. If both the bytes and the extent id
    // are null, the reference stays as constructed.
    auto body = [&](int at) {
        BodyRef ref;
        if (!q.isNull(at)) {
            ref.where = BodyRef::Where::inlined;
            ref.bytes = Bytes(q.blob(at));
        } else if (!q.isNull(at + 1)) {
            ref.where = BodyRef::Where::extent;
            ref.extent = q.int64(at + 1);
            ref.segment = static_cast<std::uint32_t>(q.int64(at + 2));
            ref.offset = static_cast<std::uint64_t>(q.int64(at + 3));
            ref.length = static_cast<std::uint64_t>(q.int64(at + 4));
        }
        return ref;
    };
    SessionRecord stored;
    HTTPTransaction& t = stored.transaction;
    t.id = summary.id;
    t.startedAt = summary.startedAt;
    t.completedAt = summary.completedAt;
    t.request.method = std::move(summary.method);
    t.request.scheme = std::move(summary.scheme);
    t.request.host = std::move(summary.host);
    t.request.port = summary.port;
    t.request.path = std::move(summary.path);
    t.kind = std::move(summary.kind);
    t.state = std::move(summary.state);
    t.clientAddress = std::move(summary.clientAddress);
    t.isFocused = summary.isFocused;
    t.protocol = std::move(summary.protocol);
    auto requestHead = sessionFormat::decodeHeaders(q.blob(c + 2));
    // A row without a response stores no response head at all, and one without trailers an
    // empty blob.
    auto responseHead = summary.statusCode ? sessionFormat::decodeHeaders(q.blob(c + 3))
                                           : std::optional<HeaderList>(HeaderList());
    const auto trailersBlob = q.blob(c + 14);
    auto trailers = trailersBlob.empty() ? std::optional<HeaderList>(HeaderList())
                                         : sessionFormat::decodeHeaders(trailersBlob);
    // One undecodable header list rejects the whole record, so a caller never gets a transaction
    // with headers silently dropped.
    if (!requestHead || !responseHead || !trailers) {
        q.reset();
        return Error{"The session file " + impl_->db->file().string() +
                         " holds a damaged record (" + id.toString() + ")",
                     ErrorKind::file};
    }
    t.request.headers = std::move(*requestHead);
    stored.requestBody = body(c + 4);
    if (summary.statusCode) {
        CapturedResponse response;
        response.statusCode = *summary.statusCode;
        response.reasonPhrase = q.text(c);
        response.bodyTruncated = q.int64(c + 1) != 0;
        response.headers = std::move(*responseHead);
        response.trailers = std::move(*trailers);
        t.response = std::move(response);
        stored.responseBody = body(c + 9);
    }
    // Columns can't be read after a reset, so both body() calls have to come before it.
    q.reset();

    // A body over the cap is no error: the transaction's body stays empty while its BodyRef still
    // tells where to read it. With a cap of 1000, a body of 1000 bytes is loaded and one of 1001
    // is not.
    auto fill = [&](const BodyRef& ref, Bytes& into) -> Status {
        if (ref.size() > wholeBodyCap)
            return Ok{};
        auto bytes = impl_->segments->read(ref, 0, ref.size());
        if (!bytes)
            return bytes.error();
        into = std::move(*bytes);
        return Ok{};
    };
    if (auto s = fill(stored.requestBody, t.request.body); !s)
        return s.error();
    if (t.response)
        if (auto s = fill(stored.responseBody, t.response->body); !s)
            return s.error();
    return std::optional<SessionRecord>(std::move(stored));
}

Result<std::vector<SessionRowSummary>>
SessionReader::rowsBySeq(const std::vector<std::int64_t>& seqs)
{
    // One primary-key lookup per seq: a search gives a page of them at a time.
    std::vector<SessionRowSummary> rows;
    // A seq given twice yields its row twice, and unknown ones leave no gap, so match results by
    // their seq and not by position.
    rows.reserve(seqs.size());
    SqlStatement& q = impl_->bySeq;
    for (std::int64_t seq : seqs) {
        q.bind(1, seq);
        auto row = q.step();
        if (!row)
            return row.error();
        if (*row)
            rows.push_back(sessionRow::readSummary(q));
        // SQLite rejects binding to a statement that has been stepped and not reset, so this must
        // precede the next seq.
        q.reset();
    }
    return rows;
}

// Takes a reference from record(), which is how a body over that call's cap is read piece by
// piece.
Result<Bytes>
SessionReader::readBody(const BodyRef& body, std::uint64_t offset, std::uint64_t length)
{
    return impl_->segments->read(body, offset, length);
}

} // namespace qg
