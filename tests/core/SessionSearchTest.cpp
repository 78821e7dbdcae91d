// Session search over the writer's text blocks: what is searched (URL, heads, the first 4 KB of
// decoded text bodies) and what is not (binary bodies, text past 4 KB, rows still in flight),
// and the order and early stop of the parallel newest-first scan.

#include "QuillgateCore/session/SessionSearch.h"

#include "Deflate.h"
#include "QuillgateCore/session/SearchText.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "SessionTestKit.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <set>

using namespace qg;
using namespace qg::sessiontest;

namespace {

HTTPTransaction withBody(int n, std::string contentType, std::string body, bool gzip = false)
{
    auto t = transaction(n, {}, Bytes(gzip ? test::deflated(body, 15 + 16) : body));
    t.response->headers = {{"Content-Type", std::move(contentType)}};
    if (gzip)
        t.response->headers.push_back({"Content-Encoding", "gzip"});
    return t;
}

std::vector<std::int64_t> find(SessionSearch& search,
                               const std::string& text,
                               bool heads,
                               bool bodies,
                               std::size_t limit = 100,
                               unsigned threads = 4)
{
    auto found = search.find({text, heads, bodies}, limit, threads);
    EXPECT_TRUE(found) << (found ? "" : found.error().description());
    return found ? *found : std::vector<std::int64_t>{};
}

TEST(SessionSearch, FindsUrlHeadsAndTheFirstDecodedTextOfBodies)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    std::vector<HTTPTransaction> rows;
    rows.push_back(withBody(0, "application/json", R"({"greeting":"Hello World"})"));
    rows[0].request.host = "Shop.Example";
    rows[0].request.headers.push_back({"X-Trace", "Alpha-42"});
    rows.push_back(withBody(1, "text/plain", "a compressed needle in gzip", true));
    // Image bytes are not text, whatever they hold.
    rows.push_back(withBody(2, "image/png", "\x89PNG needle"));
    rows.push_back(
        withBody(3, "text/plain", "early words " + std::string(5000, '.') + " late-word"));
    // Never finished: no search text yet.
    auto pending = transaction(4, {}, std::nullopt, false);
    pending.request.host = "pending.example";
    {
        auto writer = SessionWriter::open(*folder);
        ASSERT_TRUE(writer) << writer.error().description();
        for (const auto& t : rows)
            (*writer)->submit(HTTPTransactionEvent::started(t));
        (*writer)->submit(HTTPTransactionEvent::started(pending));
    }
    auto search = SessionSearch::open(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(search) << search.error().description();

    // Seqs count from 1 in arrival order: row n is seq n + 1.
    const struct
    {
        const char* text;
        bool heads, bodies;
        std::vector<std::int64_t> seqs; // newest first
    } cases[] = {
        {"shop.example", true, true, {1}},
        {"SHOP.example", true, false, {1}}, // ASCII case is ignored
        {"x-trace: alpha-42", true, false, {1}},
        {"alpha-42", false, true, {}}, // a head is not a body
        {"hello world", false, true, {1}},
        {"hello world", true, false, {}},
        {"compressed needle", true, true, {2}}, // decoded before it is searched
        {"needle", true, true, {2}},            // not in the image
        {"early words", true, true, {4}},
        {"late-word", true, true, {}}, // past the first 4 KB
        {"pending", true, true, {}},
        {"/v1/items/3?page=2", true, false, {4}},
        {"200 ok", true, false, {4, 3, 2, 1}}, // the status line
        {"exa", true, false, {4, 3, 2, 1}},    // a three-letter token
        {"no such text anywhere", true, true, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find(**search, c.text, c.heads, c.bodies), c.seqs)
            << c.text << (c.heads ? " heads" : "") << (c.bodies ? " bodies" : "");
}

TEST(SessionSearch, NewestFirstAcrossBlocksAndStopsAtTheLimit)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    {
        SessionWriterOptions options;
        // Blocks of a few rows each, so the scan has many blocks to share among threads.
        options.searchBlockBytes = 512;
        auto writer = SessionWriter::open(*folder, options);
        ASSERT_TRUE(writer);
        for (int n = 0; n < 300; ++n) {
            auto t = transaction(n, {}, Bytes("plain"));
            t.request.headers.push_back({"X-Tag", n % 143 == 7 ? "rare" : "common"});
            (*writer)->submit(HTTPTransactionEvent::started(std::move(t)));
            if (n % 40 == 0)
                (*writer)->flush();
        }
    }
    auto search = SessionSearch::open(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(search);
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::vector<std::int64_t> newest;
        for (std::int64_t seq = 300; seq > 250; --seq)
            if ((seq - 1) % 143 != 7)
                newest.push_back(seq);
        newest.resize(40);
        EXPECT_EQ(find(**search, "x-tag: common", true, false, 40, threads), newest);
        // Rows 7, 150 and 293 (seqs 8, 151, 294): every block is read to find them all.
        EXPECT_EQ(find(**search, "x-tag: rare", true, false, 10, threads),
                  (std::vector<std::int64_t>{294, 151, 8}));
    }
    std::atomic<bool> cancelled{true};
    auto found = (*search)->find({"common", true, true}, 1000, 4, &cancelled);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty()) << "a search cancelled before it began reads nothing";
}

// The filter's header: term (a header line only), the deep search over each body's first 64 KB,
// and bodies whose bytes are not text though labelled so.
TEST(SessionSearch, HeaderLinesDeepBodiesAndBytesThatAreNotText)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    std::vector<HTTPTransaction> rows;
    // Labelled JSON, but control bytes: a protobuf or random upload has no search text.
    rows.push_back(
        withBody(0, "application/json", std::string("{\"a\":1}") + '\0' + "\x01\x02 needle-bin"));
    rows[0].request.headers.push_back({"X-Trace", "Alpha-42"});
    rows.push_back(withBody(1,
                            "text/plain",
                            "start " + std::string(5000, '.') + " deep-word " +
                                std::string(70000, 'x') + " beyond-64k"));
    rows.push_back(withBody(2, "text/plain", std::string(10000, ' ') + "gz-deep", true));
    // Bytes 4090 to 4103: cut by the 4 KB line, whole in the deep part's overlap.
    rows.push_back(withBody(3, "text/plain", std::string(4090, '.') + "straddle-word"));
    // Two gzip members one after another: the body is both, as gzip reads it.
    rows.push_back(withBody(4, "text/plain", ""));
    rows.back().response->body =
        Bytes(test::deflated("first member ", 15 + 16) + test::deflated("second-member", 15 + 16));
    rows.back().response->headers.push_back({"Content-Encoding", "gzip"});
    // Cut short: what inflates before the cut is searched.
    {
        std::string whole = test::deflated("early-part " + std::string(30000, 'z') + " gone", 31);
        rows.push_back(withBody(5, "text/plain", whole.substr(0, whole.size() / 2)));
        rows.back().response->headers.push_back({"Content-Encoding", "gzip"});
    }
    {
        auto writer = SessionWriter::open(*folder);
        ASSERT_TRUE(writer) << writer.error().description();
        for (const auto& t : rows)
            (*writer)->submit(HTTPTransactionEvent::started(t));
    }
    auto search = SessionSearch::open(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(search) << search.error().description();

    const struct
    {
        SessionSearchQuery query;
        std::vector<std::int64_t> seqs; // newest first
    } cases[] = {
        {{"needle-bin", true, true, false, false}, {}},
        {{"needle-bin", true, true, false, true}, {}},
        {{"x-trace: alpha-42", true, false, true, false}, {1}},
        {{"alpha", true, false, true, false}, {1}},
        // In the request line only: a header: term does not see it, a plain search does.
        {{"/v1/items/1?page", true, false, true, false}, {}},
        {{"/v1/items/1?page", true, false, false, false}, {2}},
        {{"200 ok", true, false, true, false}, {}}, // the status line
        // The Host header of rows 0 and 3 (also in their URLs).
        {{"api0.example.test", true, false, true, false}, {4, 1}},
        // Across two header lines: in no line.
        {{"shopapp/4.2\ncookie", true, false, true, false}, {}},
        {{"deep-word", false, true, false, false}, {}},
        {{"deep-word", false, true, false, true}, {2}},
        {{"beyond-64k", false, true, false, true}, {}},
        {{"gz-deep", false, true, false, true}, {3}},
        {{"gz-deep", false, true, false, false}, {}},
        {{"straddle-word", false, true, false, false}, {}},
        {{"straddle-word", false, true, false, true}, {4}},
        // Found in the first 4 KB and in the overlap of the deep part: one row, once.
        {{"....", false, true, false, true}, {4, 2}},
        {{"start", false, true, false, true}, {2}},
        {{"second-member", false, true, false, false}, {5}},
        {{"early-part", false, true, false, false}, {6}},
        {{" gone", false, true, false, true}, {}},
    };
    for (const auto& c : cases) {
        auto found = (*search)->find(c.query, 100, 3);
        ASSERT_TRUE(found) << found.error().description();
        EXPECT_EQ(*found, c.seqs) << c.query.text
                                  << (c.query.headerLinesOnly ? " header lines" : "")
                                  << (c.query.deep ? " deep" : "");
    }
}

// The needle search against std::string_view::find: every length from 1 to 40 around the
// 16-byte steps, hits at the start, the end and straddling steps, texts of a small alphabet so
// first and last bytes agree often without a match.
TEST(SessionSearch, FindAgreesWithAPlainSearch)
{
    std::mt19937 random(25);
    auto text = [&](std::size_t n) {
        std::string t(n, 'a');
        for (auto& c : t)
            c = "abc\n"[random() % 4];
        return t;
    };
    for (std::size_t length = 0; length < 90; ++length) {
        const std::string hay = text(length);
        for (std::size_t m = 1; m <= 40; ++m) {
            // A needle taken from the text (found) and a made-up one (mostly not).
            std::vector<std::string> needles{text(m)};
            if (m <= length) {
                std::size_t at = random() % (length - m + 1);
                needles.push_back(hay.substr(at, m));
            }
            for (const auto& needle : needles)
                for (std::size_t from : {std::size_t{0}, std::size_t{1}, length / 2, length}) {
                    ASSERT_EQ(searchText::find(hay, needle, from), hay.find(needle, from))
                        << "text " << length << " needle " << m << " from " << from;
                }
        }
    }
    EXPECT_EQ(searchText::find("abc", "", 1), 1u);
    EXPECT_EQ(searchText::find("abc", "abcd"), std::string_view::npos);
}

// One pass over a block's frames finds a word at the block's very end, and not a word that
// only occurs across two rows' texts and the varints between them: row n's text ends in "k\n"
// and the next frame starts with its seq, 97 being the byte 'a'.
TEST(SessionSearch, AWordAcrossTwoRowsIsInNeither)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    {
        auto writer = SessionWriter::open(*folder);
        ASSERT_TRUE(writer);
        for (int n = 0; n < 100; ++n)
            (*writer)->submit(HTTPTransactionEvent::started(
                withBody(n, "text/plain", n == 99 ? std::string("the tail-word") : "row text k")));
    }
    auto search = SessionSearch::open(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(search);
    EXPECT_EQ(find(**search, "tail-word", false, true), (std::vector<std::int64_t>{100}));
    EXPECT_EQ(find(**search, "tail-word\n", false, true), (std::vector<std::int64_t>{100}));
    EXPECT_EQ(find(**search, "k\na", false, true), (std::vector<std::int64_t>{}));
    EXPECT_EQ(find(**search, "text k\n", false, true).size(), 99u);
}

// Progress streams the answer as it grows: the rows reported, in order, are the rows returned,
// and the share of blocks done only grows, up to all of them.
TEST(SessionSearch, ProgressReportsTheAnswerInOrderAsItGrows)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    {
        SessionWriterOptions options;
        options.searchBlockBytes = 512;
        auto writer = SessionWriter::open(*folder, options);
        ASSERT_TRUE(writer);
        for (int n = 0; n < 200; ++n) {
            auto t = transaction(n, {}, Bytes("plain"));
            t.request.headers.push_back({"X-Tag", n % 7 == 3 ? "seventh" : "other"});
            (*writer)->submit(HTTPTransactionEvent::started(std::move(t)));
        }
    }
    auto search = SessionSearch::open(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(search);
    for (std::size_t limit : {std::size_t{1000}, std::size_t{5}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        std::vector<std::int64_t> streamed;
        std::vector<double> fractions;
        auto found = (*search)->find(
            {"x-tag: seventh", true, true}, limit, 4, nullptr, [&](const auto& rows, double f) {
                streamed.insert(streamed.end(), rows.begin(), rows.end());
                fractions.push_back(f);
            });
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size(), std::min<std::size_t>(limit, 29)); // rows 3, 10, … 199
        EXPECT_EQ(streamed, *found);
        ASSERT_FALSE(fractions.empty());
        EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
        EXPECT_EQ(fractions.back(), 1.0);
        if (limit == 1000) {
            EXPECT_GT(fractions.size(), 2u) << "one call at the end is no stream";
        }
    }
}

// A row found in two blocks (finished again later) counts once toward the limit: counted twice,
// the scan stopped before the oldest blocks and their rows were missing from the answer.
TEST(SessionSearch, ARowFoundTwiceCountsOnceTowardTheLimit)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    {
        SessionWriterOptions options;
        options.searchBlockBytes = 256;
        auto writer = SessionWriter::open(*folder, options);
        ASSERT_TRUE(writer);
        std::vector<HTTPTransaction> written;
        for (int n = 0; n < 20; ++n) {
            written.push_back(transaction(n, {}, Bytes("plain")));
            (*writer)->submit(HTTPTransactionEvent::started(written.back()));
        }
        (*writer)->flush();
        // The newest ten finish again: their texts land in later blocks too.
        for (int n = 10; n < 20; ++n)
            (*writer)->submit(HTTPTransactionEvent::updated(written[n]));
    }
    auto search = SessionSearch::open(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(search);
    std::set<std::int64_t> every;
    for (std::int64_t seq = 1; seq <= 20; ++seq)
        every.insert(seq);
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        auto found = find(**search, "cookie: session=", true, false, 20, threads);
        EXPECT_EQ(std::set<std::int64_t>(found.begin(), found.end()), every);
        EXPECT_EQ(found.size(), 20u);
    }
}

} // namespace
