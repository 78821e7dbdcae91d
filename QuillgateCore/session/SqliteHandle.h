#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/base/Result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace qg {

// One SQLite connection to a session's database, with the few calls the session layer makes.
// The layer's public headers name only this forward-declared type, so users of the core never
// see sqlite3.h. Owned and used by one thread at a time (the writer thread, or a reader's
// caller); SQLite itself is built thread-safe, so two of these on two threads are fine.
class SqliteHandle
{
  public:
    enum class Access {
        create,    // a new database: the file must exist empty (made 0600 by the caller)
        write,     // an existing session this process writes to
        live,      // reads beside a writer of this process or another: shares its WAL index
        frozenWal, // a foreign session left with WAL content (its writer crashed): reads the
                   // WAL through a private copy of its index, so the index file is not written
        immutable  // a foreign session with no WAL left: nothing on disk is touched
    };

    // Opens file; the text of a failure names the file.
    static Result<std::unique_ptr<SqliteHandle>> open(const std::filesystem::path& file,
                                                      Access access);
    ~SqliteHandle();
    SqliteHandle(const SqliteHandle&) = delete;
    SqliteHandle& operator=(const SqliteHandle&) = delete;

    // Runs statements that return no rows.
    Status exec(const char* sql);
    // The connection's last error as "<what> <file>: <SQLite's text>" ("<file>: <SQLite's
    // text>" without a what: the reason alone, for a caller that words the failure itself).
    Error failure(std::string_view what) const;
    int changes() const;
    int lastCode() const;
    const std::filesystem::path& file() const noexcept { return file_; }
    sqlite3* raw() const noexcept { return db_; }
    std::int64_t lastInsertRowId() const;

  private:
    SqliteHandle(sqlite3* db, std::filesystem::path file) : db_(db), file_(std::move(file)) {}
    sqlite3* db_;
    std::filesystem::path file_;
};

// A prepared statement of one SqliteHandle, reset after each use. Columns and parameters count
// from 0 and 1 as in SQLite.
class SqlStatement
{
  public:
    SqlStatement() = default;
    static Result<SqlStatement> prepare(SqliteHandle& db, std::string_view sql);
    SqlStatement(SqlStatement&& other) noexcept;
    SqlStatement& operator=(SqlStatement&& other) noexcept;
    ~SqlStatement();

    SqlStatement& bind(int index, std::int64_t value);
    SqlStatement& bind(int index, std::string_view text);
    SqlStatement& bindBlob(int index, std::string_view bytes);
    SqlStatement& bindNull(int index);

    // Steps once: true with a row to read, false when done. The failure names the database
    // ("<file>: <SQLite's text>").
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Status run();
    void reset();

    bool isNull(int column) const;
    std::int64_t int64(int column) const;
    std::string text(int column) const;
    std::string_view blob(int column) const;

  private:
    SqliteHandle* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

} // namespace qg
