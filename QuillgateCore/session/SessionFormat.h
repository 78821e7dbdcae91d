#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/HTTPHeader.h"
#include "QuillgateCore/session/SqliteHandle.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qg {

// What a session folder holds on disk, shared by its writer and its readers:
//   session.sqlite (+ -wal, -shm)   the rows and the body extents, WAL mode
//   bodies-NNNNNN.seg               append-only body segments, numbered from 1
//   search.blocks                   the search texts in zstd blocks (see SearchBlocks)
// The database's header carries kSessionApplicationId (so a foreign SQLite file is told apart)
// and the format version in user_version (so an older build refuses a newer layout).
namespace sessionFormat {

inline constexpr std::string_view kDatabaseName = "session.sqlite";
inline constexpr std::int64_t kApplicationId = 0x51475331; // "QGS1"
// 1: the first layout; 2: each row's protocol and response trailers. A reader reads both; a
// writer brings a format 1 session up to 2 when it opens it.
inline constexpr std::int64_t kVersion = 2;
// Bodies up to this size live in their row; larger ones in a segment.
inline constexpr std::size_t kInlineBodyLimit = 4096;

std::filesystem::path databaseFile(const std::filesystem::path& folder);
std::filesystem::path segmentFile(const std::filesystem::path& folder, std::uint32_t segment);
// The segment number of a file name such as "bodies-000012.seg", or nothing.
std::optional<std::uint32_t> segmentNumber(std::string_view fileName);

// Makes the tables of an empty database (inside one transaction) and stamps its header.
Status createSchema(SqliteHandle& db);

// Opens the database of an existing session folder, refusing a folder that is not a session, a
// damaged database and a newer format; every text names the file. With access `immutable` (a
// saved session) a folder whose WAL is empty is opened immutable and one with WAL content (a
// crashed writer) read-only over a private copy of its index, so nothing in it is written or
// checkpointed either way.
Result<std::unique_ptr<SqliteHandle>> openExisting(const std::filesystem::path& folder,
                                                   SqliteHandle::Access access);
// The format version of an open session (at most kVersion once openExisting has let it in).
Result<std::int64_t> formatVersion(SqliteHandle& db);

// Headers as one byte string: per header its name and value, each with a varint length, so any
// byte in them (even CR, LF or NUL from a typed mock rule) comes back as it was.
std::string encodeHeaders(const HeaderList& headers);
std::optional<HeaderList> decodeHeaders(std::string_view bytes);

// Unsigned LEB128 lengths, as the headers and the search frames store them. getVarint consumes
// what it reads and fails on a truncated or over-long number.
void putVarint(std::string& out, std::uint64_t v);
std::optional<std::uint64_t> getVarint(std::string_view& in);

// Times as nanoseconds since the epoch, the resolution of the records' clock here.
std::int64_t toNanoseconds(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point fromNanoseconds(std::int64_t ns);

} // namespace sessionFormat
} // namespace qg
