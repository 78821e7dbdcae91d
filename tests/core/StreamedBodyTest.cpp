// Bodies streamed to a session as they arrive: the capture hands a large body over in chunks of
// a bounded size and keeps only its first bytes in the record; the writer gathers the chunks of
// many bodies at once and takes each into a segment when its record comes, byte for byte and
// deduplicated; a refused chunk or a body the writer does not hold leaves the record's first
// bytes marked truncated; and through a running proxy, a response streamed this way reaches
// the client whole and the session whole.

#include "OriginServer.h"
#include "ProxyServerHarness.h"
#include "QuillgateCore/proxy/CapturedBody.h"
#include "QuillgateCore/proxy/EventSink.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionReader.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "RawClient.h"
#include "SessionTestKit.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

using namespace qg;
using namespace qg::sessiontest;

namespace {

constexpr std::uint64_t kWholeBodies = std::uint64_t{1} << 40;
constexpr std::size_t kChunk = CapturedBody::kChunk;
constexpr std::size_t kShown = CapturedBody::kShownBytes;

// What the capture handed over, body by body; refuses every chunk from the refuseFrom-th on.
class RecordingSpool final : public BodySpool
{
  public:
    std::size_t refuseFrom = SIZE_MAX;
    std::map<std::uint64_t, std::string> bodies;
    std::vector<std::size_t> chunkSizes;
    std::set<std::uint64_t> dropped;
    std::vector<std::uint64_t> expected; // per body opened
    bool appendedAfterRefusal = false;

    std::uint64_t owner() const noexcept override { return 7; }
    std::uint64_t open(std::uint64_t expectedSize) override
    {
        expected.push_back(expectedSize);
        return ++opened_;
    }
    bool append(std::uint64_t spool, Bytes chunk) override
    {
        if (refused_.contains(spool))
            appendedAfterRefusal = true;
        if (chunkSizes.size() >= refuseFrom) {
            refused_.insert(spool);
            return false;
        }
        chunkSizes.push_back(chunk.size());
        bodies[spool] += chunk.view();
        return true;
    }
    void drop(std::uint64_t spool) override { dropped.insert(spool); }

  private:
    std::uint64_t opened_ = 0;
    std::set<std::uint64_t> refused_;
};

TEST(StreamedBody, TheCaptureStreamsPastAChunkAndKeepsTheFirstBytes)
{
    struct Case
    {
        const char* name;
        bool session;
        std::size_t size;
        std::int64_t limit;
        std::size_t refuseFrom;
        // expected
        bool streams;
        bool kept;
        std::size_t recordBytes; // the record's body
        std::size_t spooled;     // what the spool received
        bool truncated;
    };
    const std::int64_t kLarge = std::int64_t{1} << 30;
    const Case cases[] = {
        // Without a session nothing changes: the whole capture in the record.
        {"no session",
         false,
         3 * kChunk + 5,
         kLarge,
         SIZE_MAX,
         false,
         true,
         3 * kChunk + 5,
         0,
         false},
        {"no session, over the limit",
         false,
         3 * kChunk,
         1000,
         SIZE_MAX,
         false,
         true,
         1000,
         0,
         true},
        // Up to one chunk, the body travels in its record as before.
        {"exactly a chunk", true, kChunk, kLarge, SIZE_MAX, false, true, kChunk, 0, false},
        {"one byte past a chunk",
         true,
         kChunk + 1,
         kLarge,
         SIZE_MAX,
         true,
         true,
         kShown,
         kChunk + 1,
         false},
        {"many chunks",
         true,
         5 * kChunk + 3,
         kLarge,
         SIZE_MAX,
         true,
         true,
         kShown,
         5 * kChunk + 3,
         false},
        // The limit still says how much is kept.
        {"cut by the limit",
         true,
         4 * kChunk,
         2 * kChunk + 9,
         SIZE_MAX,
         true,
         true,
         kShown,
         2 * kChunk + 9,
         true},
        // A refused chunk: the session has none of it, the record its first bytes.
        {"second chunk refused", true, 4 * kChunk, kLarge, 1, true, false, kShown, kChunk, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<EventSink>();
        auto spool = std::make_shared<RecordingSpool>();
        spool->refuseFrom = c.refuseFrom;
        if (c.session)
            sink->setBodySpool(spool);
        const std::string body = bodyOf(c.size, 3);
        CapturedBody capture(c.limit, sink);
        capture.expect(static_cast<std::int64_t>(c.size));
        // Reads of an odd size, so chunks never line up with them.
        for (std::size_t at = 0; at < body.size(); at += 100'003)
            capture.append(std::string_view(body).substr(at, 100'003));
        auto taken = capture.take();

        EXPECT_EQ(taken.streamed != nullptr, c.streams);
        EXPECT_EQ(taken.body.view(), std::string_view(body).substr(0, c.recordBytes));
        EXPECT_EQ(taken.truncated, c.truncated);
        std::string spooled;
        for (const auto& [number, bytes] : spool->bodies)
            spooled += bytes;
        EXPECT_EQ(spooled.size(), c.spooled);
        EXPECT_EQ(spooled, std::string_view(body).substr(0, c.spooled));
        for (std::size_t size : spool->chunkSizes)
            EXPECT_LE(size, kChunk) << "a chunk larger than the bound";
        EXPECT_FALSE(spool->appendedAfterRefusal);
        if (taken.streamed) {
            EXPECT_EQ(taken.streamed->kept, c.kept);
            EXPECT_EQ(taken.streamed->owner, spool->owner());
            EXPECT_EQ(taken.streamed->size,
                      std::min<std::uint64_t>(c.size, static_cast<std::uint64_t>(c.limit)));
            // The declared length, within the limit, so the writer can give it its room.
            EXPECT_EQ(spool->expected,
                      std::vector<std::uint64_t>{
                          std::min<std::uint64_t>(c.size, static_cast<std::uint64_t>(c.limit))});
        }
        EXPECT_TRUE(spool->dropped.empty()) << "a body the record holds was dropped";
    }
}

TEST(StreamedBody, ABodyGivenUpBeforeItsEndIsDropped)
{
    auto sink = std::make_shared<EventSink>();
    auto spool = std::make_shared<RecordingSpool>();
    sink->setBodySpool(spool);
    {
        CapturedBody capture(std::int64_t{1} << 30, sink);
        capture.append(bodyOf(2 * kChunk + 1, 1));
    }
    EXPECT_EQ(spool->dropped, std::set<std::uint64_t>{1});
}

std::unique_ptr<SessionWriter> openWriter(const fs::path& folder, SessionWriterOptions options = {})
{
    if (!options.onFailure)
        options.onFailure = [](const std::string& text) { ADD_FAILURE() << text; };
    auto writer = SessionWriter::open(folder, std::move(options));
    if (!writer)
        ADD_FAILURE() << writer.error().description();
    return writer ? std::move(*writer) : nullptr;
}

SessionRecord stored(SessionReader& reader, const Uuid& id)
{
    auto record = reader.record(id, kWholeBodies);
    EXPECT_TRUE(record && *record) << "no record " << id.toString();
    return record && *record ? std::move(**record) : SessionRecord{};
}

// The final record of a streamed body: its first bytes and the reference.
HTTPTransaction streamedRecord(
    int n, const std::string& body, std::uint64_t owner, std::uint64_t spool, bool kept = true)
{
    HTTPTransaction t = transaction(n, {}, Bytes(body.substr(0, kShown)));
    auto streamed = std::make_shared<StreamedBody>();
    streamed->size = body.size();
    streamed->owner = owner;
    streamed->spool = spool;
    streamed->kept = kept;
    t.response->streamed = std::move(streamed);
    return t;
}

TEST(StreamedBody, TheWriterTakesInterleavedBodiesIntoSegmentsWholeAndOnce)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    const std::string a = bodyOf(3 * kChunk + 11, 1);
    const std::string b = bodyOf(2 * kChunk + 7, 2);
    const std::string d = bodyOf(2 * kChunk, 4);
    struct Body
    {
        const char* name;
        const std::string* bytes;
        std::uint64_t declared; // open()'s expected size: 0 unknown (a spool file), else in place
        std::size_t sent;       // what the chunks carry
        bool whole;             // expected back whole (its first `sent` bytes); else truncated
    };
    const Body bodies[] = {
        {"in place", &a, a.size(), a.size(), true},
        {"in a file", &b, 0, b.size(), true},
        // The same content as the first: it takes no bytes of its own.
        {"in place, a repeat", &a, a.size(), a.size(), true},
        {"in a file, a repeat", &a, 0, a.size(), true},
        // Cut short by its origin: it keeps what came.
        {"shorter than declared", &d, 3 * kChunk, d.size(), true},
        // More than its length said: dropped, the record keeps its first bytes.
        {"longer than declared", &d, kChunk, d.size(), false},
    };
    struct Row
    {
        Uuid id;
        std::string_view body;
        bool whole;
    };
    std::vector<Row> rows;
    {
        auto writer = openWriter(*folder);
        ASSERT_TRUE(writer);
        std::shared_ptr<BodySpool> spool = writer->bodySpool();
        std::vector<std::uint64_t> numbers;
        for (const auto& body : bodies)
            numbers.push_back(spool->open(body.declared));
        // Every body in flight at once, their chunks interleaved as loops would send them.
        for (std::size_t at = 0; at < a.size(); at += kChunk)
            for (std::size_t i = 0; i < std::size(bodies); ++i)
                if (at < bodies[i].sent) {
                    ASSERT_TRUE(
                        spool->append(numbers[i], Bytes(bodies[i].bytes->substr(at, kChunk))));
                }
        auto submit = [&](HTTPTransaction t, std::string_view body, bool whole) {
            rows.push_back({t.id, body, whole});
            ASSERT_EQ(writer->submit(HTTPTransactionEvent::updated(std::move(t))),
                      SessionWriter::Submitted::queued);
        };
        for (std::size_t i = 0; i < std::size(bodies); ++i) {
            const std::string sent = bodies[i].bytes->substr(0, bodies[i].sent);
            submit(streamedRecord(int(i), sent, spool->owner(), numbers[i]),
                   std::string_view(*bodies[i].bytes).substr(0, bodies[i].sent),
                   bodies[i].whole);
        }
        // Another writer's body, one this writer never had, one taken already: first bytes.
        submit(streamedRecord(10, b, spool->owner() + 1000, numbers[1]), b, false);
        submit(streamedRecord(11, b, spool->owner(), 999), b, false);
        submit(streamedRecord(12, a, spool->owner(), numbers[0]), a, false);
    }
    auto reader = SessionReader::open(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(reader) << reader.error().description();
    std::set<std::int64_t> extents;
    for (const auto& row : rows) {
        SessionRecord s = stored(**reader, row.id);
        ASSERT_TRUE(s.transaction.response);
        const auto& response = *s.transaction.response;
        if (row.whole) {
            EXPECT_EQ(response.body.view(), row.body);
            EXPECT_FALSE(response.bodyTruncated);
            extents.insert(s.responseBody.extent);
        } else {
            EXPECT_EQ(response.body.view(), row.body.substr(0, kShown));
            EXPECT_TRUE(response.bodyTruncated);
        }
    }
    // a, b and d: one extent each, however many times and ways they came.
    EXPECT_EQ(extents.size(), 3u);
    // What the segments hold on the disk (a repeat's room is released as a hole): each content
    // once, the first bytes of a and b once each, and at most a few blocks at the holes' edges.
    std::uint64_t allocated = 0;
    for (const auto& entry : fs::directory_iterator(*folder)) {
        struct stat st
        {
        };
        if (entry.path().extension() == ".seg" && ::stat(entry.path().c_str(), &st) == 0)
            allocated += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    const std::uint64_t unique = a.size() + b.size() + d.size() + 3 * kShown;
    EXPECT_GE(allocated, unique);
    EXPECT_LT(allocated, unique + kShown) << "a content stored twice";
    // No spool file is left behind.
    for (const auto& entry : fs::directory_iterator(*folder))
        EXPECT_EQ(entry.path().filename().string().find("spool"), std::string::npos)
            << entry.path();
}

// The held bytes bound the chunks as they bound records: with no wait, a chunk that does not
// fit is refused at once and its body dropped; every body whose chunks were all taken comes
// back whole, and a record naming a dropped body keeps its first bytes, marked.
TEST(StreamedBody, HeldBytesRefuseChunksAndTheirBodiesAreDropped)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    SessionWriterOptions options;
    // Room for one chunk: the next one offered while the writer still holds it is refused. With
    // room for two, a writer that kept pace (as under the address sanitizer, whose copies
    // slow the offering side more than the writing one) refused none.
    options.heldBodyBytes = kChunk;
    options.maxWait = std::chrono::milliseconds(0);
    constexpr int kBodies = 60;
    std::vector<std::string> bodies;
    for (int i = 0; i < kBodies; ++i)
        bodies.push_back(bodyOf(3 * kChunk, 10 + i));
    std::vector<Uuid> ids;
    std::vector<bool> taken(kBodies, true);
    {
        auto writer = openWriter(*folder, options);
        ASSERT_TRUE(writer);
        auto spool = writer->bodySpool();
        std::vector<std::uint64_t> numbers;
        for (int i = 0; i < kBodies; ++i)
            numbers.push_back(spool->open(i % 2 ? 0 : 3 * kChunk));
        // Body 0 at the writer's pace: a record after each chunk and a flush, which returns
        // once that chunk is written, so the next finds nothing held and every one is taken.
        for (std::size_t at = 0; at < 3 * kChunk; at += kChunk) {
            ASSERT_TRUE(spool->append(numbers[0], Bytes(bodies[0].substr(at, kChunk))));
            ASSERT_EQ(writer->submit(HTTPTransactionEvent::updated(transaction(1000 + int(at)))),
                      SessionWriter::Submitted::queued);
            writer->flush();
        }
        // The others all at once.
        for (std::size_t at = 0; at < 3 * kChunk; at += kChunk)
            for (int i = 1; i < kBodies; ++i)
                if (taken[i] && !spool->append(numbers[i], Bytes(bodies[i].substr(at, kChunk))))
                    taken[i] = false;
        for (int i = 0; i < kBodies; ++i) {
            // The record claims its body either way: the writer knows which it holds.
            auto t = streamedRecord(i, bodies[i], spool->owner(), numbers[i]);
            ids.push_back(t.id);
            // Records share the bound: offered again until the writer has room, as the
            // window's session thread does.
            auto submitted = SessionWriter::Submitted::full;
            for (int tries = 0; submitted == SessionWriter::Submitted::full && tries < 5000;
                 ++tries) {
                submitted = writer->submit(HTTPTransactionEvent::updated(t));
                if (submitted == SessionWriter::Submitted::full)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(submitted, SessionWriter::Submitted::queued);
        }
    }
    EXPECT_NE(std::count(taken.begin(), taken.end(), false), 0)
        << "every chunk of 60 bodies was held at once";
    auto reader = SessionReader::open(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(reader) << reader.error().description();
    for (int i = 0; i < kBodies; ++i) {
        SessionRecord s = stored(**reader, ids[i]);
        ASSERT_TRUE(s.transaction.response);
        if (taken[i]) {
            EXPECT_EQ(s.transaction.response->body.view(), bodies[i]) << i;
        } else {
            EXPECT_EQ(s.transaction.response->body.view(),
                      std::string_view(bodies[i]).substr(0, kShown))
                << i;
            EXPECT_TRUE(s.transaction.response->bodyTruncated) << i;
        }
    }
}

// Through the proxy: the client gets every byte, the event the consumer takes carries the first
// bytes and the reference, and the session holds the whole body once its record is written.
TEST(StreamedBody, AForwardedResponseStreamsToTheSessionAndReadsBackWhole)
{
    using Step = test::OriginServer::Step;
    using namespace std::chrono_literals;
    struct Case
    {
        const char* name;
        bool chunked;
    };
    const Case cases[] = {{"content-length", false}, {"chunked", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        auto folder = sessionFolder::create(scratch.path());
        ASSERT_TRUE(folder);
        auto writer = openWriter(*folder);
        ASSERT_TRUE(writer);
        ProxyConfiguration configuration = test::ProxyServerHarness::portZero();
        configuration.maxCapturedBodyBytes = std::int64_t{1} << 30;
        test::ProxyServerHarness proxy({}, configuration);
        proxy.server->events()->setBodySpool(writer->bodySpool());

        const std::string body = bodyOf(3 * kChunk + 1234, 5);
        std::vector<Step> steps;
        if (c.chunked) {
            steps.push_back(Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
            for (std::size_t at = 0; at < body.size(); at += 70'000) {
                const auto piece = body.substr(at, 70'000);
                char size[16];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                steps.push_back(Step::send(size + piece + "\r\n"));
            }
            steps.push_back(Step::send("0\r\n\r\n"));
        } else {
            steps.push_back(Step::send(
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
            for (std::size_t at = 0; at < body.size(); at += 300'000) {
                steps.push_back(Step::send(body.substr(at, 300'000)));
                steps.push_back(Step::pause(5ms));
            }
        }
        test::OriginServer origin({test::OriginServer::Mode::http, steps, {}, "127.0.0.1"});
        test::RawClient client(proxy.port());
        client.send("GET http://127.0.0.1:" + std::to_string(origin.port()) +
                    "/big HTTP/1.1\r\nConnection: close\r\n\r\n");
        auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, body) << "the client's bytes";

        ASSERT_TRUE(proxy.waitForEvents(2));
        auto t = proxy.transactions().at(0);
        ASSERT_TRUE(t.response);
        ASSERT_TRUE(t.response->streamed);
        EXPECT_TRUE(t.response->streamed->kept);
        EXPECT_EQ(t.response->streamed->size, body.size());
        EXPECT_EQ(capturedBodySize(*t.response), body.size());
        EXPECT_EQ(t.response->body.view(), std::string_view(body).substr(0, kShown));

        ASSERT_EQ(writer->submit(HTTPTransactionEvent::updated(t)),
                  SessionWriter::Submitted::queued);
        writer->flush();
        auto reader = SessionReader::open(*folder, SessionReader::Mode::live);
        ASSERT_TRUE(reader) << reader.error().description();
        SessionRecord s = stored(**reader, t.id);
        ASSERT_TRUE(s.transaction.response);
        EXPECT_EQ(s.transaction.response->body.view(), body);
        EXPECT_FALSE(s.transaction.response->bodyTruncated);
        proxy.server->events()->setBodySpool(nullptr);
    }
}

} // namespace
