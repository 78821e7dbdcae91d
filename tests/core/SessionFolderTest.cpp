// Session folders: their names and modes, the listing and the limits of the sessions root, and
// folders that must be refused (not a session, damaged, newer, cut short) with a text naming
// the file and without a byte of them changing.

#include "QuillgateCore/session/SessionFolder.h"

#include "QuillgateCore/session/SessionReader.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "SessionTestKit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

using namespace qg;
using namespace qg::sessiontest;
using namespace std::chrono;

namespace {

mode_t modeOf(const fs::path& p)
{
    struct stat st
    {
    };
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Restores the umask a test widened.
struct Umask
{
    explicit Umask(mode_t m) : previous(::umask(m)) {}
    ~Umask() { ::umask(previous); }
    mode_t previous;
};

TEST(SessionFolder, FoldersAndFilesArePrivateWhateverTheUmask)
{
    ScratchDir scratch;
    Umask open(0);
    auto root = scratch.path() / "Quillgate" / "sessions";
    auto folder = sessionFolder::create(root);
    ASSERT_TRUE(folder) << folder.error().description();
    {
        auto writer = SessionWriter::open(*folder);
        ASSERT_TRUE(writer) << writer.error().description();
        (*writer)->submit(HTTPTransactionEvent::started(
            transaction(1, Bytes(bodyOf(10000, 1)), Bytes(bodyOf(9000, 2)))));
        (*writer)->flush();
        // While the writer runs its WAL and index exist: they hold the same cookies.
        EXPECT_EQ(modeOf(root), 0700u);
        EXPECT_EQ(modeOf(*folder), 0700u);
        int files = 0;
        for (const auto& entry : fs::directory_iterator(*folder)) {
            EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path().filename();
            ++files;
        }
        EXPECT_GE(files, 4) << "database, WAL, index and a segment";
    }
}

TEST(SessionFolder, NamesSortByStartTimeAndGiveItBack)
{
    ScratchDir scratch;
    // Across a second and a year boundary, and two launches in one millisecond.
    const system_clock::time_point starts[] = {
        system_clock::time_point(milliseconds(1798761599999)), // 2026-12-31 23:59:59.999
        system_clock::time_point(milliseconds(1798761600000)),
        system_clock::time_point(milliseconds(1798761600000)),
        system_clock::time_point(milliseconds(1798761601005)),
    };
    std::vector<fs::path> made;
    for (auto t : starts) {
        auto folder = sessionFolder::create(scratch.path(), t);
        ASSERT_TRUE(folder) << folder.error().description();
        made.push_back(*folder);
        EXPECT_EQ(sessionFolder::startTime(folder->filename().string()), t) << *folder;
    }
    EXPECT_EQ(made[0].filename().string().substr(0, 20), "20261231T235959.999Z");
    EXPECT_NE(made[1], made[2]);
    auto listed = sessionFolder::list(scratch.path());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), made.size());
    for (std::size_t i = 0; i + 1 < listed->size(); ++i)
        EXPECT_LE((*listed)[i].startedAt, (*listed)[i + 1].startedAt);
    EXPECT_EQ((*listed)[0].folder, made[0]);
    EXPECT_EQ((*listed)[3].folder, made[3]);
}

TEST(SessionFolder, OnlySessionNamesAreSessions)
{
    const struct
    {
        const char* name;
        bool session;
    } cases[] = {
        {"20270103T105354.123Z-3f9a", true},
        {"20270103T105354.123Z-3F9A", true},
        {"20270103T105354.123Z", false},      // no suffix
        {"20270103T105354.123Z-3f9", false},  // short suffix
        {"20270103T105354.123Z-3f9g", false}, // not hexadecimal
        {"20271303T105354.123Z-3f9a", false}, // month 13
        {"20270103T245354.123Z-3f9a", false}, // hour 24
        {"20270103 105354.123Z-3f9a", false}, // no T
        {"2027010aT105354.123Z-3f9a", false}, // letter in the date
        {"notes", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sessionFolder::startTime(c.name).has_value(), c.session) << c.name;
}

// A hand-made session folder: started an hour before its last write, with a file of an exact
// size.
struct FakeSession
{
    std::uint64_t bytes;
    int daysSinceWrite;

    std::string name(system_clock::time_point now) const
    {
        auto started = system_clock::to_time_t(now - hours(24 * daysSinceWrite + 1));
        std::tm utc{};
        gmtime_r(&started, &utc);
        char text[64];
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%S.000Z-0001", &utc);
        return text;
    }
};

void makeFake(const fs::path& root, const FakeSession& s, system_clock::time_point now)
{
    fs::create_directories(root / s.name(now));
    auto file = root / s.name(now) / "session.sqlite";
    fs::resize_file((std::ofstream(file), file), s.bytes);
    auto when = system_clock::to_time_t(now - hours(24 * s.daysSinceWrite));
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    ::utimensat(AT_FDCWD, (root / s.name(now)).c_str(), times, 0);
}

TEST(SessionFolder, LimitsDropOldestSessionsFirstAndNeverTheLiveOne)
{
    // Oldest first; 650 bytes in all.
    const std::vector<FakeSession> sessions = {{100, 14}, {200, 8}, {300, 2}, {50, 0}};
    const struct
    {
        const char* what;
        SessionLimits limits;
        std::optional<int> live; // index into sessions
        std::vector<int> removed;
    } cases[] = {
        {"no limits", {}, 3, {}},
        {"within both", {650, days(30)}, 3, {}},
        {"by age: last written more than 7 days ago", {std::nullopt, days(7)}, 3, {0, 1}},
        // The two oldest go, 350 bytes remain.
        {"by bytes, oldest first", {400, std::nullopt}, 3, {0, 1}},
        {"by bytes, exactly at the limit stays", {550, std::nullopt}, 3, {0}},
        // The live session counts towards the total but is never removed, even when it is the
        // oldest and too old.
        {"live one is the oldest", {100, days(7)}, 0, {1, 2, 3}},
        {"both limits", {300, days(10)}, 3, {0, 1, 2}},
        {"no live session", {0, std::nullopt}, std::nullopt, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        auto now = system_clock::now();
        for (const auto& s : sessions)
            makeFake(scratch.path(), s, now);
        // Other entries of the root are not sessions: never listed, never removed.
        std::ofstream(scratch.path() / "notes.txt") << "keep";
        fs::create_directories(scratch.path() / "exports");

        auto listed = sessionFolder::list(scratch.path());
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), sessions.size());
        EXPECT_EQ((*listed)[1].bytes, 200u);
        EXPECT_LT(now - (*listed)[1].lastWrite, hours(24 * 8 + 1));
        EXPECT_GT(now - (*listed)[1].lastWrite, hours(24 * 8 - 1));

        std::optional<fs::path> live;
        if (c.live)
            live = scratch.path() / sessions[*c.live].name(now);
        auto removed = sessionFolder::applyLimits(scratch.path(), c.limits, live, now);
        ASSERT_TRUE(removed) << removed.error().description();
        std::vector<fs::path> expected;
        for (int i : c.removed)
            expected.push_back(scratch.path() / sessions[i].name(now));
        EXPECT_EQ(*removed, expected);
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            bool gone = std::find(c.removed.begin(), c.removed.end(), int(i)) != c.removed.end();
            EXPECT_EQ(fs::exists(scratch.path() / sessions[i].name(now)), !gone) << i;
        }
        EXPECT_TRUE(fs::exists(scratch.path() / "notes.txt"));
        EXPECT_TRUE(fs::exists(scratch.path() / "exports"));
    }
}

// A session with a large body, closed cleanly: the base every damaged case starts from.
fs::path writtenSession(const fs::path& root, std::uint64_t segmentBytes = std::uint64_t{1} << 30)
{
    auto folder = sessionFolder::create(root);
    EXPECT_TRUE(folder);
    SessionWriterOptions options;
    options.segmentBytes = segmentBytes;
    auto writer = SessionWriter::open(*folder, options);
    EXPECT_TRUE(writer);
    for (int i = 0; i < 3; ++i)
        (*writer)->submit(
            HTTPTransactionEvent::started(transaction(i, {}, Bytes(bodyOf(20000, i)))));
    return *folder;
}

void runSql(const fs::path& file, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

struct Damage
{
    const char* what;
    // Damages a written session in place (or makes another folder) and gives the folder to
    // open.
    std::function<fs::path(const fs::path& root)> make;
    // The file the error must name, relative to the folder ("" for the folder itself), and a
    // phrase of the error.
    const char* file;
    const char* phrase;
};

const Damage kDamages[] = {
    {"an empty folder",
     [](const fs::path& root) {
         fs::create_directories(root / "empty");
         return root / "empty";
     },
     "",
     "is not a Quillgate session"},
    {"a folder that does not exist",
     [](const fs::path& root) { return root / "gone"; },
     "",
     "is not a folder"},
    {"another program's SQLite database",
     [](const fs::path& root) {
         fs::create_directories(root / "other");
         runSql(root / "other" / "session.sqlite", "CREATE TABLE notes(text)");
         return root / "other";
     },
     "session.sqlite",
     "is not a Quillgate session"},
    {"a database file of garbage",
     [](const fs::path& root) {
         auto folder = writtenSession(root);
         std::ofstream(folder / "session.sqlite", std::ios::binary | std::ios::trunc)
             << bodyOf(50000, 9);
         return folder;
     },
     "session.sqlite",
     "file is not a database"},
    {"a newer format version",
     [](const fs::path& root) {
         auto folder = writtenSession(root);
         runSql(folder / "session.sqlite", "PRAGMA user_version=3");
         return folder;
     },
     "session.sqlite",
     "newer version of Quillgate"},
    {"a segment cut short",
     [](const fs::path& root) {
         auto folder = writtenSession(root);
         fs::resize_file(folder / "bodies-000001.seg", 30000);
         return folder;
     },
     "bodies-000001.seg",
     "is truncated"},
    // Checked before anything is cut back: the second segment's tail (which a writer would
    // cut) stays too.
    {"a first segment cut short, a second one with a tail",
     [](const fs::path& root) {
         auto folder = writtenSession(root, 30000);
         fs::resize_file(folder / "bodies-000001.seg", 30000);
         std::ofstream(folder / "bodies-000002.seg", std::ios::binary | std::ios::app) << "tail";
         return folder;
     },
     "bodies-000001.seg",
     "is truncated"},
    {"a missing segment",
     [](const fs::path& root) {
         auto folder = writtenSession(root);
         fs::remove(folder / "bodies-000001.seg");
         return folder;
     },
     "bodies-000001.seg",
     "is missing"},
};

TEST(SessionFolder, DamagedFoldersAreRefusedByNameAndLeftAsTheyWere)
{
    for (const auto& damage : kDamages) {
        SCOPED_TRACE(damage.what);
        ScratchDir scratch;
        fs::path folder = damage.make(scratch.path());
        auto before = fs::exists(folder) ? snapshot(folder) : decltype(snapshot(folder)){};
        std::string file =
            (std::string(damage.file).empty() ? folder : folder / damage.file).string();

        auto reader = SessionReader::open(folder, SessionReader::Mode::saved);
        ASSERT_FALSE(reader);
        EXPECT_NE(reader.error().description().find(file), std::string::npos)
            << reader.error().description();
        EXPECT_NE(reader.error().description().find(damage.phrase), std::string::npos)
            << reader.error().description();

        // A writer must refuse it too rather than "repair" it.
        auto writer = SessionWriter::open(folder);
        ASSERT_FALSE(writer);
        EXPECT_NE(writer.error().description().find(file), std::string::npos)
            << writer.error().description();

        if (fs::exists(folder))
            EXPECT_EQ(snapshot(folder), before);
        else
            EXPECT_FALSE(fs::exists(folder)) << "opening made the folder";
    }
}

TEST(SessionFolder, ASavedSessionOpensWithoutChangingAByte)
{
    ScratchDir scratch;
    fs::path folder = writtenSession(scratch.path());
    auto before = snapshot(folder);
    {
        auto reader = SessionReader::open(folder, SessionReader::Mode::saved);
        ASSERT_TRUE(reader) << reader.error().description();
        EXPECT_EQ(*(*reader)->count(), 3);
        auto page = (*reader)->page(SessionSortKey::host, true, std::nullopt, 10);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->rows.size(), 3u);
        auto record = (*reader)->record(page->rows[0].id, 1 << 20);
        ASSERT_TRUE(record && *record);
        EXPECT_EQ((*record)->transaction.response->body.size(), 20000u);
    }
    EXPECT_EQ(snapshot(folder), before);
}

} // namespace
