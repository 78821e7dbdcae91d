/*
 * Wraps one SQLite connection and its prepared statements, turning SQLite's codes into Result and
 * Status. SqliteHandle::open() maps the access mode to flags and URI options;
 * SqlStatement::prepare() then compiles against that connection. A statement is bound, stepped and
 * read row by row, and step() resets it and clears its bindings at the end or on an error, so each
 * use binds afresh. Statements keep a plain pointer to their handle for error texts, so the handle
 * must outlive their use.
 */
#include "QuillgateCore/session/SqliteHandle.h"

#include <sqlite3.h>

namespace qg {

namespace {

// SQLite reads URI options only from a "file:" name, where '?', '#' and '%' must be escaped.
std::string fileUri(const std::filesystem::path& file, std::string_view options)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    // Taken as unsigned so that bytes from 0x80 up pass the range test and index kHex correctly.
    // '#' is 0x23, so it becomes "%23": 0x23 >> 4 is 2 and 0x23 & 15 is 3.
    for (unsigned char c : file.string()) {
        if (c == '?' || c == '#' || c == '%' || c < 0x20 || c >= 0x7f) {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        } else {
            uri += static_cast<char>(c);
        }
    }
    if (!options.empty()) {
        uri += '?';
        uri += options;
    }
    return uri;
}

} // namespace

Result<std::unique_ptr<SqliteHandle>> SqliteHandle::open(const std::filesystem::path& file,
                                                         Access access)
{
    // NOMUTEX leaves out the connection's own lock, which is why one thread at a time may use a
    // handle. No mode adds SQLITE_OPEN_CREATE, so a missing file is an error even for
    // Access::create.
    int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    std::string options;
    switch (access) {
    case Access::create:
    case Access::write:
        flags |= SQLITE_OPEN_READWRITE;
        break;
    case Access::live:
        // mode=ro: this connection never writes, so it never checkpoints the writer's WAL.
        flags |= SQLITE_OPEN_READONLY;
        options = "mode=ro";
        break;
    case Access::frozenWal:
        flags |= SQLITE_OPEN_READONLY;
        options = "mode=ro&readonly_shm=1";
        break;
    // SQLite takes no locks and looks for no changes in this mode, so the file must not change
    // while it is open.
    case Access::immutable:
        flags |= SQLITE_OPEN_READONLY;
        options = "immutable=1";
        break;
    }
    // SQLite's memory statistics take one process-wide mutex on every allocation it makes (several
    // per row a writer stores); nothing here reads them. Set before SQLite's first use, which is
    // always an open through here; once it is in use the call is refused, harmlessly.
    static const bool noMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)noMemoryStatistics;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(fileUri(file, options).c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a connection, which holds the message and must be
        // closed; db is null only when none could be allocated. The text is copied before the
        // close frees it.
        std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return Error{"Could not open the session " + file.string() + ": " + reason,
                     ErrorKind::file};
    }
    sqlite3_extended_result_codes(db, 1);
    // A live reader may meet the writer's checkpoint; it waits for it rather than failing.
    sqlite3_busy_timeout(db, 2000);
    return std::unique_ptr<SqliteHandle>(new SqliteHandle(db, file));
}

SqliteHandle::~SqliteHandle()
{
    // Unlike sqlite3_close, this accepts statements not yet finalized: the connection is freed
    // once the last of them is.
    sqlite3_close_v2(db_);
}

Status SqliteHandle::exec(const char* sql)
{
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return failure("");
    return Ok{};
}

Error SqliteHandle::failure(std::string_view what) const
{
    // SQLite keeps only the latest error per connection, so this must be called before anything
    // else runs on it.
    std::string text(what);
    if (!text.empty())
        text += ' ';
    text += file_.string() + ": " + sqlite3_errmsg(db_);
    return Error{text, ErrorKind::file};
}

int SqliteHandle::changes() const
{
    return sqlite3_changes(db_);
}

int SqliteHandle::lastCode() const
{
    return sqlite3_extended_errcode(db_);
}

std::int64_t SqliteHandle::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(db_);
}

Result<SqlStatement> SqlStatement::prepare(SqliteHandle& db, std::string_view sql)
{
    SqlStatement statement;
    // The length is passed, so sql need not end in a zero byte. Only its first statement is
    // compiled, as the tail pointer is null. PERSISTENT tells SQLite that the statement will be
    // kept and reused.
    if (sqlite3_prepare_v3(db.raw(),
                           sql.data(),
                           static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT,
                           &statement.statement_,
                           nullptr) != SQLITE_OK)
        return db.failure("Could not read the session");
    statement.db_ = &db;
    return statement;
}

SqlStatement::SqlStatement(SqlStatement&& other) noexcept
    : db_(other.db_), statement_(other.statement_)
{
    // Leaves the source with nothing to finalize; finalizing null does nothing.
    other.statement_ = nullptr;
}

SqlStatement& SqlStatement::operator=(SqlStatement&& other) noexcept
{
    // Without this test a self-move would finalize the statement and then go on holding it.
    if (this != &other) {
        sqlite3_finalize(statement_);
        db_ = other.db_;
        statement_ = other.statement_;
        other.statement_ = nullptr;
    }
    return *this;
}

SqlStatement::~SqlStatement()
{
    sqlite3_finalize(statement_);
}

SqlStatement& SqlStatement::bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
// before the step.
SqlStatement& SqlStatement::bind(int index, std::string_view text)
{
    // An empty view may have no data pointer, which SQLite would bind as NULL.
    sqlite3_bind_text64(statement_,
                        index,
                        text.empty() ? "" : text.data(),
                        text.size(),
                        SQLITE_TRANSIENT,
                        SQLITE_UTF8);
    return *this;
}

SqlStatement& SqlStatement::bindBlob(int index, std::string_view bytes)
{
    // A zero-length blob, not NULL: an empty body and a missing one are different records.
    sqlite3_bind_blob64(
        statement_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
}

SqlStatement& SqlStatement::bindNull(int index)
{
    sqlite3_bind_null(statement_, index);
    return *this;
}

Result<bool> SqlStatement::step()
{
    int rc = sqlite3_step(statement_);
    // The statement stays on its row with its bindings, so the column readers work until the next
    // step or reset.
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE) {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        return false;
    }
    // The error text is taken before the reset and clear below can touch the connection's state.
    Error error = db_->failure("");
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    return error;
}

Status SqlStatement::run()
{
    // Rows that do come back are stepped over unread, until step() has reset the statement.
    while (true) {
        auto row = step();
        if (!row)
            return row.error();
        if (!*row)
            return Ok{};
    }
}

// For a caller that stops before step() returns false: a query left midway keeps its read
// transaction open.
void SqlStatement::reset()
{
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

bool SqlStatement::isNull(int column) const
{
    // Tells NULL from an empty value, which text() and blob() return alike.
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t SqlStatement::int64(int column) const
{
    return sqlite3_column_int64(statement_, column);
}

std::string SqlStatement::text(int column) const
{
    auto* p = sqlite3_column_text(statement_, column);
    // The size is asked after the text, so it counts the UTF-8 bytes of any conversion, and zero
    // bytes inside the text are kept.
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
             : std::string();
}

// The view points into SQLite's memory: it ends with the next step or reset, so copy what must
// last longer.
std::string_view SqlStatement::blob(int column) const
{
    const void* p = sqlite3_column_blob(statement_, column);
    int n = sqlite3_column_bytes(statement_, column);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string_view();
}

} // namespace qg
