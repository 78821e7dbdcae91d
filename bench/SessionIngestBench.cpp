// The session store's writer and reader on the local disk: N transactions (default 200,000;
// QG_SESSION_TRANSACTIONS=1000000 for the long run) with the measured mix of bodies — 70 %
// under 4 KB, 29 % from 4 to 64 KB, 1 % from 64 KB to 1 MB, each size log-uniform in its band,
// and a fifth of the bodies over 4 KB a repeat of an earlier one — each fed as `started` and
// then `updated`, as the proxy reports them. Prints the sustained transactions/s, the commit
// times, the bytes on disk and the peak RSS, then the first page and a late keyset page of the
// row list, cold-ish (the session's files dropped from the page cache) and warm, and searches
// over the text blocks.
//
// QG_BENCH_TEXT_BODIES=1 makes the bodies JSON-like text instead of random bytes.
// QG_BENCH_SEARCH_ONLY=FOLDER runs only the searches, over a session kept by an earlier run.
// QG_BENCH_NO_DEEP=1 writes no deep search text (each body's first 64 KB), to see its cost.
// The session goes to a new folder under QG_BENCH_DIR (default: the system's temporary
// folder) and is removed at the end; set QG_BENCH_KEEP=1 to keep it.

#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionReader.h"
#include "QuillgateCore/session/SessionSearch.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "SessionTraffic.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <random>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qg;
using namespace qg::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::uint64_t folderBytes(const fs::path& folder)
{
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file())
            total += entry.file_size();
    return total;
}

// Asks the kernel to forget the session's pages, so the next read comes from the disk (or at
// least not from this process's recent writes): "cold-ish", since the device may cache too.
void dropFromPageCache(const fs::path& folder)
{
    for (const auto& entry : fs::directory_iterator(folder)) {
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

template <typename F> std::vector<double> timed(int times, F&& f)
{
    std::vector<double> ms;
    for (int i = 0; i < times; ++i) {
        auto began = Clock::now();
        f();
        ms.push_back(msSince(began));
    }
    return ms;
}

// Searches over the text blocks, newest first with a visible page of 200 rows, on as many
// threads as this process may run on: run the bench under `taskset -c 0,1` for the two-core
// figures. Warm: the blocks are in the page cache (one search before the timed ones).
int searchBench(const fs::path& folder, bool textBodies)
{
    auto search = SessionSearch::open(folder, SessionReader::Mode::saved);
    if (!search) {
        std::fprintf(stderr, "%s\n", search.error().description().c_str());
        return 1;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    unsigned threads = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                           ? static_cast<unsigned>(CPU_COUNT(&cpus))
                           : std::max(1u, std::thread::hardware_concurrency());
    struct Query
    {
        const char* what;
        SessionSearchQuery query;
    } queries[] = {
        {"host", {"api42.shop.example", true, false}},
        {"header value", {"session=7919000", true, false}},
        {"3-character token", {"x-r", true, false}},
        {"body word", {textBodies ? "\"sku-4242" : "\xe9t\xe9", false, true}},
        {"3-character token (bodies)", {"zq7", false, true}},
        {"no match (heads)", {"no-such-header-value", true, false}},
        {"no match (heads and bodies)", {"no-such-text-anywhere", true, true}},
        {"body word, deep", {textBodies ? "\"sku-4242" : "\xe9t\xe9", false, true, false, true}},
        {"no match (bodies, deep)", {"no-such-text-anywhere", false, true, false, true}},
    };
    std::printf("search: %u threads\n", threads);
    for (const auto& q : queries) {
        std::size_t found = 0;
        (void)(*search)->find(q.query, 200, threads);
        auto ms = timed(20, [&] {
            auto r = (*search)->find(q.query, 200, threads);
            found = r ? r->size() : 0;
        });
        std::printf("search %-28s %u threads: p50 %.1f ms, p95 %.1f ms, max %.1f ms "
                    "(%zu rows)\n",
                    q.what,
                    threads,
                    percentile(ms, 0.5),
                    percentile(ms, 0.95),
                    percentile(ms, 1.0),
                    found);
    }
    return 0;
}

} // namespace

int main()
{
    // A session kept by an earlier run (QG_BENCH_KEEP=1): searches only, so the two-core
    // figures can be taken under taskset without slowing the ingest.
    if (const char* kept = std::getenv("QG_BENCH_SEARCH_ONLY"))
        return searchBench(kept, std::getenv("QG_BENCH_TEXT_BODIES") != nullptr);
    int n = 200000;
    if (const char* env = std::getenv("QG_SESSION_TRANSACTIONS"))
        n = std::max(1, std::atoi(env));
    fs::path root = std::getenv("QG_BENCH_DIR") ? fs::path(std::getenv("QG_BENCH_DIR"))
                                                : fs::temp_directory_path();
    auto folder = sessionFolder::create(root / "quillgate-session-bench");
    if (!folder) {
        std::fprintf(stderr, "%s\n", folder.error().description().c_str());
        return 1;
    }

    std::mutex commitsMutex;
    std::vector<double> commitMs;
    std::string failure;
    SessionWriterOptions options;
    options.onCommitted = [&](const SessionWriterOptions::Commit& c) {
        std::lock_guard lock(commitsMutex);
        commitMs.push_back(static_cast<double>(c.took.count()) / 1000.0);
    };
    options.onFailure = [&](const std::string& text) { failure = text; };
    // The cost of the deep search text to ingest: the same run without it.
    options.deepSearchText = std::getenv("QG_BENCH_NO_DEEP") == nullptr;
    auto writer = SessionWriter::open(*folder, options);
    if (!writer) {
        std::fprintf(stderr, "%s\n", writer.error().description().c_str());
        return 1;
    }

    bool textBodies = std::getenv("QG_BENCH_TEXT_BODIES") != nullptr;
    BodyMix mix(20270103, textBodies);
    std::uint64_t waits = 0;
    std::uint64_t startsRefused = 0;
    auto feed = [&](HTTPTransactionEvent event) {
        // A full hand-off refuses after a short wait; the bench offers a final record again,
        // so the figure is what the writer sustains, and counts how often that happened. A
        // refused `started` is not offered again (its update follows), as in the proxy.
        const bool started = event.type == HTTPTransactionEvent::Type::started;
        while ((*writer)->submit(event) == SessionWriter::Submitted::full) {
            if (started) {
                ++startsRefused;
                return;
            }
            ++waits;
        }
    };
    std::printf("session ingest: %d transactions (%s bodies%s) into %s\n",
                n,
                textBodies ? "JSON-like text" : "random",
                options.deepSearchText ? ", deep search text" : "",
                folder->string().c_str());
    auto began = Clock::now();
    for (int i = 0; i < n; ++i) {
        auto t = started(i);
        feed(HTTPTransactionEvent::started(t));
        feed(HTTPTransactionEvent::updated(finished(std::move(t), mix.next(), i)));
        if ((i + 1) % 100000 == 0)
            std::printf("  %d fed, %.0f/s so far\n", i + 1, (i + 1) / (msSince(began) / 1000));
    }
    (*writer)->flush();
    double ingestMs = msSince(began);
    bool failed = (*writer)->failed();
    writer = Error{};
    if (failed) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("ingest: %.0f transactions/s sustained (%.1f s), %llu waits on a full hand-off, "
                "%llu started records refused\n",
                n / (ingestMs / 1000),
                ingestMs / 1000,
                static_cast<unsigned long long>(waits),
                static_cast<unsigned long long>(startsRefused));
    std::printf("commits: %zu, p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                commitMs.size(),
                percentile(commitMs, 0.5),
                percentile(commitMs, 0.95),
                percentile(commitMs, 1.0));
    std::printf("bodies fed: %.2f GB distinct + %.2f GB repeated; on disk: %.2f GB (rows, "
                "heads and inline bodies included); peak RSS: %.0f MB\n",
                mix.distinctBytes() / 1e9,
                mix.repeatedBytes() / 1e9,
                folderBytes(*folder) / 1e9,
                usage.ru_maxrss / 1024.0);

    // Reads. A late page: the newest-first order from a cursor near its oldest end, and the
    // host order from a cursor near its end.
    SessionPageCursor lateByTime{
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (kEpoch + std::chrono::microseconds((n / 50) * 50LL)).time_since_epoch())
            .count(),
        0,
        0};
    lateByTime.startedAt = std::get<std::int64_t>(lateByTime.value);
    lateByTime.seq = INT64_MAX;
    SessionPageCursor lateByHost{std::string("api95.shop.example"), 0, 0};
    struct Read
    {
        const char* what;
        SessionSortKey key;
        bool descending;
        std::optional<SessionPageCursor> after;
    } reads[] = {
        {"first page, newest first", SessionSortKey::startedAt, true, std::nullopt},
        {"late page, newest first", SessionSortKey::startedAt, true, lateByTime},
        {"first page, by host", SessionSortKey::host, false, std::nullopt},
        {"late page, by host", SessionSortKey::host, false, lateByHost},
        {"first page, by status descending", SessionSortKey::statusCode, true, std::nullopt},
    };
    for (const auto& read : reads) {
        dropFromPageCache(*folder);
        std::unique_ptr<SessionReader> reader;
        std::size_t rows = 0;
        double openMs = timed(1, [&] {
            auto opened = SessionReader::open(*folder, SessionReader::Mode::saved);
            if (opened)
                reader = std::move(*opened);
        })[0];
        if (!reader) {
            std::fprintf(stderr, "could not open the session to read\n");
            return 1;
        }
        auto page = [&] {
            auto p = reader->page(read.key, read.descending, read.after, 200);
            rows = p ? p->rows.size() : 0;
        };
        double cold = timed(1, page)[0];
        auto warm = timed(50, page);
        std::printf("%-34s open %.1f ms, cold-ish %.2f ms, warm p50 %.3f ms (%zu rows)\n",
                    read.what,
                    openMs,
                    cold,
                    percentile(warm, 0.5),
                    rows);
    }
    {
        auto reader = SessionReader::open(*folder, SessionReader::Mode::saved);
        auto count = timed(1, [&] { (void)(*reader)->count(); })[0];
        std::printf(
            "row count: %lld in %.1f ms\n", static_cast<long long>(*(*reader)->count()), count);
    }
    if (int rc = searchBench(*folder, textBodies); rc != 0)
        return rc;
    if (!std::getenv("QG_BENCH_KEEP"))
        fs::remove_all(root / "quillgate-session-bench");
    return 0;
}
