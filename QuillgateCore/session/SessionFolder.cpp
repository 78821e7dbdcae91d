/*
 * Keeps one folder per session under a root and uses the folder's name as the record of when the
 * session began. create() writes that name and puts a database with its schema inside, and
 * startTime() parses the name back, which is also how list() tells sessions from other entries.
 * applyLimits() works from list()'s order and sizes to decide which folders to delete. Nothing is
 * cached between calls: each reads the file system afresh.
 */
#include "QuillgateCore/session/SessionFolder.h"

#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/session/SessionFormat.h"
#include "QuillgateCore/session/SqliteHandle.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qg::sessionFolder {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// "YYYYMMDDTHHMMSS.mmmZ" then "-" and four hexadecimal digits.
constexpr std::size_t kStampLength = 20;
constexpr std::size_t kNameLength = kStampLength + 5;

// Fixed-width, zero-padded UTC fields make the text sort as the times do, which list() relies on.
// The milliseconds are split off first because time_t holds whole seconds: 1500 ms after the epoch
// gives "19700101T000001.500Z".
std::string stamp(Clock::time_point t)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text,
                  sizeof text,
                  "%04d%02d%02dT%02d%02d%02d.%03dZ",
                  utc.tm_year + 1900,
                  utc.tm_mon + 1,
                  utc.tm_mday,
                  utc.tm_hour,
                  utc.tm_min,
                  utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

// Takes the error number as an argument, so that a caller can save errno before its clean-up calls
// overwrite it.
Error fileError(const std::string& what, const fs::path& path, int error)
{
    return Error{what + " " + path.string() + ": " + std::strerror(error), ErrorKind::file};
}

} // namespace

Result<fs::path> create(const fs::path& root, Clock::time_point startedAt)
{
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        fs::create_directories(root, ec);
        if (ec)
            return fileError("Could not create", root, ec.value());
        // The root is ours when we made it: private like the sessions in it.
        ::chmod(root.c_str(), 0700);
    }
    fs::path folder;
    // A name already taken gives EEXIST, and the next pass draws a new suffix. Any other error
    // ends the loop at once, and so does the seventeenth collision (attempt 16).
    for (int attempt = 0;; ++attempt) {
        char suffix[8];
        auto octets = Uuid::random().octets();
        std::snprintf(suffix, sizeof suffix, "-%02x%02x", octets[0], octets[1]);
        folder = root / (stamp(startedAt) + suffix);
        if (::mkdir(folder.c_str(), 0700) == 0)
            break;
        if (errno != EEXIST || attempt == 16)
            return fileError("Could not create", folder, errno);
    }
    // mkdir's mode passed through the umask; this one does not.
    if (::chmod(folder.c_str(), 0700) != 0)
        return fileError("Could not create", folder, errno);

    auto file = sessionFormat::databaseFile(folder);
    // The database exists, empty and 0600, before SQLite opens it: SQLite gives its WAL and
    // index files the database's mode.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL makes the open fail if the file is already there, and fchmod sets the exact mode that
    // the umask may have narrowed.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        int error = errno;
        if (fd >= 0)
            ::close(fd);
        fs::remove_all(folder, ec);
        return fileError("Could not create", file, error);
    }
    ::close(fd);
    auto db = SqliteHandle::open(file, SqliteHandle::Access::create);
    Status schema = db ? sessionFormat::createSchema(**db) : Status(db.error());
    if (!schema) {
        // Replaces the open handle with an error, which lets go of the database before its folder
        // is deleted. The message to return is already held in schema.
        db = Error{};
        fs::remove_all(folder, ec);
        return schema.error();
    }
    return folder;
}

// Accepts just the shape create() writes, with the separators at fixed offsets: 'T' at 8, '.' at
// 15, 'Z' at 19 and '-' at 20. For "20270103T105354.123Z-3f9a" the digits give 10:53:54.123 on 3
// January 2027; the suffix is checked as hexadecimal but adds nothing to the time.
std::optional<Clock::time_point> startTime(const std::string& name)
{
    if (name.size() != kNameLength || name[8] != 'T' || name[15] != '.' || name[19] != 'Z' ||
        name[20] != '-')
        return std::nullopt;
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (name[i] < '0' || name[i] > '9')
                return std::nullopt;
            v = v * 10 + (name[i] - '0');
        }
        return v;
    };
    for (std::size_t i = 21; i < kNameLength; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])))
            return std::nullopt;
    auto year = digits(0, 4), month = digits(4, 2), day = digits(6, 2), hour = digits(9, 2),
         minute = digits(11, 2), second = digits(13, 2), ms = digits(16, 3);
    // Second 60 passes, as in a leap second, and timegm carries it into the next minute.
    if (!year || !month || !day || !hour || !minute || !second || !ms || *month < 1 ||
        *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = *year - 1900;
    utc.tm_mon = *month - 1;
    utc.tm_mday = *day;
    utc.tm_hour = *hour;
    utc.tm_min = *minute;
    utc.tm_sec = *second;
    return Clock::from_time_t(timegm(&utc)) + std::chrono::milliseconds(*ms);
}

Result<std::vector<SessionListing>> list(const fs::path& root)
{
    std::vector<SessionListing> sessions;
    std::error_code ec;
    if (!fs::exists(root, ec))
        return sessions;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        auto started = startTime(entry.path().filename().string());
        // Kept apart from ec, so trouble with one session's folder is not reported below as a
        // failure to read the root.
        std::error_code entryError;
        if (!started || !entry.is_directory(entryError))
            continue;
        // lastWrite begins at the start time and can only move later, so a session with no files
        // still has an age.
        SessionListing listing{entry.path(), *started, *started, 0};
        struct stat st
        {
        };
        if (::stat(entry.path().c_str(), &st) == 0)
            listing.lastWrite = std::max(listing.lastWrite, Clock::from_time_t(st.st_mtime));
        for (const auto& file : fs::directory_iterator(entry.path(), entryError)) {
            // lstat does not follow a symbolic link, so a link's target is not counted. Only
            // regular files directly in the folder add to the size.
            if (::lstat(file.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            listing.bytes += static_cast<std::uint64_t>(st.st_size);
            auto written = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            listing.lastWrite = std::max(listing.lastWrite, written);
        }
        sessions.push_back(std::move(listing));
    }
    if (ec)
        return fileError("Could not read", root, ec.value());
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
        return a.folder.filename() < b.folder.filename();
    });
    return sessions;
}

Result<std::vector<fs::path>> applyLimits(const fs::path& root,
                                          const SessionLimits& limits,
                                          const std::optional<fs::path>& live,
                                          Clock::time_point now)
{
    auto sessions = list(root);
    if (!sessions)
        return sessions.error();
    // Compares the folders themselves, not their spelling, so a relative or linked path to the
    // live session still matches.
    auto isLive = [&](const fs::path& folder) {
        std::error_code ec;
        return live && fs::equivalent(folder, *live, ec);
    };
    std::vector<fs::path> removed;
    auto remove = [&](const SessionListing& s) -> Status {
        std::error_code ec;
        fs::remove_all(s.folder, ec);
        if (ec)
            return fileError("Could not remove", s.folder, ec.value());
        removed.push_back(s.folder);
        return Ok{};
    };
    std::uint64_t total = 0;
    for (const auto& s : *sessions)
        total += s.bytes;
    // Oldest first: by age, then by size, so a newer session is never dropped to keep an older.
    for (const auto& s : *sessions) {
        // Skipped but still part of total, so a large live session can push out older ones.
        if (isLive(s.folder))
            continue;
        // The walk goes by start time while age goes by last write, so a session begun early and
        // written recently survives the age test yet is first to go for size. With sizes 50, 30
        // and 40 and a maxBytes of 80, the total of 120 loses the 50, and 70 then fits. A total
        // equal to the limit also fits.
        bool tooOld = limits.maxAge && now - s.lastWrite > *limits.maxAge;
        bool tooBig = limits.maxBytes && total > *limits.maxBytes;
        if (!tooOld && !tooBig)
            continue;
        // Folders deleted before the failure stay deleted, though the error is returned in place
        // of their list.
        if (auto status = remove(s); !status)
            return status.error();
        total -= s.bytes;
    }
    return removed;
}

} // namespace qg::sessionFolder
