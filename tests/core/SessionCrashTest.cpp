// The session store when its writer dies or its disk fills: a child process writes, reports
// through a pipe what its writer has committed, and is killed (or runs into a file size
// limit); the parent then reopens the folder and finds every reported row, with its bodies.

#include "QuillgateCore/base/AtomicFile.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionFormat.h"
#include "QuillgateCore/session/SessionReader.h"
#include "QuillgateCore/session/SessionSearch.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "SessionTestKit.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace qg;
using namespace qg::sessiontest;
using namespace std::chrono;

namespace {

// The bodies of transaction n, so the parent can tell what a reopened row must hold: mostly
// inline, one in ten a distinct 8 KB body, one in ten the same 64 KB body again.
std::string responseBodyOf(int n)
{
    if (n % 10 == 3)
        return bodyOf(8 * 1024 + n % 100, static_cast<std::uint32_t>(n));
    if (n % 10 == 7)
        return bodyOf(64 * 1024, 77);
    return bodyOf(200, static_cast<std::uint32_t>(n));
}

int indexOf(const HTTPTransaction& t)
{
    return std::stoi(t.request.path.substr(std::string("/v1/items/").size()));
}

// The pipe's records: a tag, a length, the bytes.
void report(int fd, char tag, std::string_view bytes)
{
    std::string frame(1, tag);
    auto n = static_cast<std::uint32_t>(bytes.size());
    frame.append(reinterpret_cast<const char*>(&n), sizeof n);
    frame.append(bytes);
    writeAll(fd, frame);
}

struct Reports
{
    std::vector<Uuid> committed;
    std::vector<std::string> failures;
};

// Parses whole frames; a frame cut by the kill is dropped.
Reports parse(const std::string& bytes)
{
    Reports r;
    std::size_t at = 0;
    while (at + 5 <= bytes.size()) {
        std::uint32_t n;
        std::memcpy(&n, bytes.data() + at + 1, sizeof n);
        if (at + 5 + n > bytes.size())
            break;
        std::string_view payload(bytes.data() + at + 5, n);
        if (bytes[at] == 'C' && n == 16) {
            Uuid::Octets octets;
            std::memcpy(octets.data(), payload.data(), 16);
            r.committed.push_back(Uuid(octets));
        } else if (bytes[at] == 'F') {
            r.failures.emplace_back(payload);
        }
        at += 5 + n;
    }
    return r;
}

void reportCommits(int fd, SessionWriterOptions& options)
{
    options.onCommitted = [fd](const SessionWriterOptions::Commit& commit) {
        for (const auto& id : commit.ids)
            report(
                fd, 'C', std::string_view(reinterpret_cast<const char*>(id.octets().data()), 16));
    };
}

// Reads the pipe until the deadline (or EOF when there is none).
void readPipe(int fd, std::string& into, std::optional<steady_clock::time_point> until)
{
    char buffer[65536];
    while (true) {
        int wait = -1;
        if (until) {
            auto left = duration_cast<milliseconds>(*until - steady_clock::now()).count();
            if (left <= 0)
                return;
            wait = static_cast<int>(left);
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait) <= 0)
            continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        into.append(buffer, static_cast<std::size_t>(n));
    }
}

// What the parent checks of each row; bodies are compared as they are read and not kept, since
// a few kills write tens of thousands of rows.
struct RowCheck
{
    int index = 0;
    bool completed = false;
    bool hasResponse = false;
    bool bodyAsWritten = false;
    BodyRef responseBody; // without its bytes
    std::int64_t seq = 0;
};

std::map<Uuid, RowCheck> everyRow(const fs::path& folder,
                                  const std::function<std::string(int)>& bodyOfIndex)
{
    std::map<Uuid, RowCheck> rows;
    auto reader = SessionReader::open(folder, SessionReader::Mode::saved);
    EXPECT_TRUE(reader) << (reader ? "" : reader.error().description());
    if (!reader)
        return rows;
    std::optional<SessionPageCursor> cursor;
    do {
        auto page = (*reader)->page(SessionSortKey::startedAt, false, cursor, 500);
        EXPECT_TRUE(page);
        if (!page)
            break;
        for (const auto& row : page->rows) {
            auto record = (*reader)->record(row.id, 1 << 20);
            EXPECT_TRUE(record && *record) << row.id.toString();
            if (!record || !*record)
                continue;
            const auto& t = (*record)->transaction;
            RowCheck check{indexOf(t),
                           t.state.isCompleted(),
                           t.response.has_value(),
                           false,
                           (*record)->responseBody};
            check.responseBody.bytes = {};
            check.seq = row.seq;
            check.bodyAsWritten = t.response && t.response->body.view() == bodyOfIndex(check.index);
            rows[row.id] = check;
        }
        cursor = page->next;
    } while (cursor);
    return rows;
}

std::map<std::uint32_t, std::uint64_t> segmentSizes(const fs::path& folder)
{
    std::map<std::uint32_t, std::uint64_t> sizes;
    for (std::uint32_t n = 1; fs::exists(sessionFormat::segmentFile(folder, n)); ++n)
        sizes[n] = fs::file_size(sessionFormat::segmentFile(folder, n));
    return sizes;
}

// The child: writes as fast as it can, each transaction started in flight and then finished,
// until it is killed. Never returns.
[[noreturn]] void writeUntilKilled(const fs::path& folder, int fd, int firstIndex)
{
    SessionWriterOptions options;
    options.commitInterval = milliseconds(20);
    // A short hand-off: the child outruns its writer, and its queue should not fill memory.
    options.queueLimit = 2048;
    reportCommits(fd, options);
    auto writer = SessionWriter::open(folder, options);
    if (!writer) {
        report(fd, 'F', writer.error().description());
        ::_exit(3);
    }
    for (int n = firstIndex;; ++n) {
        auto done = transaction(n, {}, Bytes(responseBodyOf(n)));
        auto started = done;
        started.response.reset();
        started.completedAt.reset();
        started.state = HTTPTransactionState::inFlight();
        (*writer)->submit(HTTPTransactionEvent::started(std::move(started)));
        (*writer)->submit(HTTPTransactionEvent::updated(std::move(done)));
    }
}

TEST(SessionCrash, KilledWritersLoseNothingTheyReportedCommittedAndTheNextOneAppends)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder) << folder.error().description();
    auto seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::set<Uuid> reported;
    bool sawTail = false;
    for (int kill = 0; kill < 5; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            writeUntilKilled(*folder, fds[1], kill * 10'000'000);
        }
        ::close(fds[1]);
        std::string bytes;
        auto moment = milliseconds(std::uniform_int_distribution<int>(150, 900)(random));
        readPipe(fds[0], bytes, steady_clock::now() + moment);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        // What the child wrote into the pipe before it died was committed before it was
        // written: read it all.
        readPipe(fds[0], bytes, std::nullopt);
        ::close(fds[0]);
        Reports reports = parse(bytes);
        EXPECT_TRUE(reports.failures.empty()) << reports.failures.front();
        EXPECT_FALSE(reports.committed.empty())
            << "nothing committed in " << moment.count() << " ms";
        reported.insert(reports.committed.begin(), reports.committed.end());

        auto before = snapshot(*folder);
        auto rows = everyRow(*folder, responseBodyOf);
        EXPECT_EQ(snapshot(*folder), before) << "reading a crashed session changed it";
        for (const auto& id : reported)
            ASSERT_TRUE(rows.contains(id))
                << "committed and reported, then lost: " << id.toString();
        // Every row holds what its writer gave it, whatever state it was caught in.
        std::map<std::uint32_t, std::uint64_t> ends;
        for (const auto& [id, row] : rows) {
            EXPECT_EQ(row.hasResponse, row.completed) << row.index;
            EXPECT_TRUE(!row.completed || row.bodyAsWritten) << row.index;
            if (row.responseBody.where == BodyRef::Where::extent)
                ends[row.responseBody.segment] =
                    std::max(ends[row.responseBody.segment],
                             row.responseBody.offset + row.responseBody.length);
        }
        for (const auto& [n, size] : segmentSizes(*folder)) {
            EXPECT_GE(size, ends[n]) << "segment " << n;
            sawTail = sawTail || size > ends[n];
        }
        // The next writer cuts every segment back to its last committed extent.
        {
            auto writer = SessionWriter::open(*folder);
            ASSERT_TRUE(writer) << writer.error().description();
        }
        for (const auto& [n, size] : segmentSizes(*folder))
            EXPECT_EQ(size, ends[n]) << "segment " << n << " after reopening";

        // A finished row's search text commits with it: after every kill, cut-back and append,
        // a word of every request head finds exactly the finished rows.
        std::set<std::int64_t> finished;
        for (const auto& [id, row] : rows)
            if (row.completed)
                finished.insert(row.seq);
        auto search = SessionSearch::open(*folder, SessionReader::Mode::saved);
        ASSERT_TRUE(search) << search.error().description();
        auto found = (*search)->find({"cookie: session=", true, false}, rows.size() + 1, 4);
        ASSERT_TRUE(found) << found.error().description();
        EXPECT_EQ(std::set<std::int64_t>(found->begin(), found->end()), finished);
    }
    // Not asserted (the kill moments are random), but said when it did not happen.
    if (!sawTail)
        std::cout << "no kill left bytes past the last committed extent this time\n";
}

// The child for a full disk: a file size limit, SIGXFSZ ignored so writes fail with EFBIG.
[[noreturn]] void writeIntoLimit(const fs::path& folder, int fd, rlim_t limit, bool largeBodies)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0)
        ::_exit(4);
    SessionWriterOptions options;
    options.commitInterval = milliseconds(5);
    reportCommits(fd, options);
    options.onFailure = [fd](const std::string& text) { report(fd, 'F', text); };
    auto writer = SessionWriter::open(folder, options);
    if (!writer)
        ::_exit(3);
    int n = 0;
    for (; n < 200000; ++n) {
        std::string body = largeBodies ? bodyOf(50000, n) : bodyOf(100, n);
        auto submitted =
            (*writer)->submit(HTTPTransactionEvent::started(transaction(n, {}, Bytes(body))));
        if (submitted == SessionWriter::Submitted::stopped)
            break;
        if (n % 50 == 0)
            (*writer)->flush();
    }
    if (n == 200000)
        ::_exit(5);
    // Later records are refused, and no second message comes.
    for (int more = 0; more < 10; ++more)
        if ((*writer)->submit(HTTPTransactionEvent::started(transaction(n + more))) !=
            SessionWriter::Submitted::stopped)
            ::_exit(6);
    (*writer)->flush();
    writer = Error{};
    ::_exit(0);
}

TEST(SessionCrash, AFullDiskGivesOneMessageAndKeepsWhatWasCommitted)
{
    const struct
    {
        const char* what;
        rlim_t limit;
        bool largeBodies;
        const char* file;   // {reason} names the file that could not grow
        const char* reason; // and says why
    } cases[] = {
        // A segment reaches the limit first.
        {"large bodies", 4 << 20, true, "bodies-000001.seg: ", "File too large"},
        // Only inline bodies: SQLite's own files reach it, and SQLite words it.
        {"small bodies", 1 << 20, false, "session.sqlite", "disk I/O error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        auto folder = sessionFolder::create(scratch.path());
        ASSERT_TRUE(folder);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            writeIntoLimit(*folder, fds[1], c.limit, c.largeBodies);
        }
        ::close(fds[1]);
        std::string bytes;
        readPipe(fds[0], bytes, std::nullopt);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "4: no limit, 3: no writer, 5: never failed, "
                                             "6: accepted after failing";
        Reports reports = parse(bytes);
        ASSERT_EQ(reports.failures.size(), 1u);
        const std::string& text = reports.failures[0];
        EXPECT_TRUE(text.starts_with("Could not write the session: ")) << text;
        EXPECT_TRUE(text.ends_with(". New traffic is kept in memory only.")) << text;
        EXPECT_NE(text.find(c.file), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;

        ASSERT_FALSE(reports.committed.empty());
        auto rows = everyRow(
            *folder, [&](int n) { return c.largeBodies ? bodyOf(50000, n) : bodyOf(100, n); });
        for (const auto& id : reports.committed) {
            ASSERT_TRUE(rows.contains(id)) << id.toString();
            EXPECT_TRUE(rows[id].bodyAsWritten) << rows[id].index;
        }
    }
}

} // namespace
