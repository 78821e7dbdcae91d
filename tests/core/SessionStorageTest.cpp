// The session store end to end on local files: records written by the writer come back whole
// through the reader, large bodies land in segments once per content and read back by window,
// updates replace rows in place, and keyset pages walk every order without a gap or a repeat.

#include "QuillgateCore/session/BodySegments.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionReader.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "QuillgateCore/session/SqliteHandle.h"
#include "SessionTestKit.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

using namespace qg;
using namespace qg::sessiontest;

namespace {

// 2^40 bytes, far above the largest body here (3 MiB and 17 bytes), so a record read with this cap
// carries its bodies whole instead of leaving them to readBody().
constexpr std::uint64_t kWholeBodies = std::uint64_t{1} << 40;

// Opens a writer whose later failures also fail the test: a handler that reports them is put in
// unless the caller brought its own. When opening fails the result is null, so callers assert on
// it before the first submit.
std::unique_ptr<SessionWriter> openWriter(const fs::path& folder, SessionWriterOptions options = {})
{
    if (!options.onFailure)
        options.onFailure = [](const std::string& text) { ADD_FAILURE() << text; };
    auto writer = SessionWriter::open(folder, std::move(options));
    if (!writer)
        ADD_FAILURE() << writer.error().description();
    return writer ? std::move(*writer) : nullptr;
}

// Like openWriter(), records the failure and returns null, which callers must check. Use live mode
// beside an open writer and saved mode once the writer's scope has ended.
std::unique_ptr<SessionReader> openReader(const fs::path& folder, SessionReader::Mode mode)
{
    auto reader = SessionReader::open(folder, mode);
    if (!reader)
        ADD_FAILURE() << reader.error().description();
    return reader ? std::move(*reader) : nullptr;
}

// Adds up the sizes of the .seg files directly in the folder. Tests compare the sum with exact
// body lengths, so it shows whether a body was stored once or twice, and it relies on segments
// holding nothing but body bytes.
std::uint64_t segmentBytes(const fs::path& folder)
{
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".seg")
            total += fs::file_size(entry.path());
    return total;
}

// record() answers in two layers: the outer one fails on a read error, the inner one is empty when
// no row has the id. Either case fails the test and gives a default record, so the caller's
// comparisons go on without dereferencing nothing. A cap smaller than a body leaves that body out
// of the transaction but keeps its BodyRef.
SessionRecord stored(SessionReader& reader, const Uuid& id, std::uint64_t cap = kWholeBodies)
{
    auto record = reader.record(id, cap);
    EXPECT_TRUE(record) << (record ? "" : record.error().description());
    EXPECT_TRUE(record && *record) << "no record " << id.toString();
    return record && *record ? std::move(**record) : SessionRecord{};
}

using Where = BodyRef::Where;

// One record to write, given by its body sizes, and where each body is expected to be stored.
struct Shape
{
    const char* name;
    std::size_t requestBody;
    std::optional<std::size_t> responseBody; // nothing: still in flight, no response
    Where requestWhere;
    Where responseWhere;
};

// The order matters: the test below writes these in sequence and later pairs kShapes[i] with
// written[i].
const Shape kShapes[] = {
    // Neither side has a body: no inline bytes and no extent.
    {"no body", 0, 0, Where::none, Where::none},
    {"in flight", 0, std::nullopt, Where::none, Where::none},
    // The inline limit is inclusive: 4096 bytes stay in the row, 4097 go to a segment.
    {"inline both", 100, 4096, Where::inlined, Where::inlined},
    {"just past inline", 0, 4097, Where::none, Where::extent},
    // Past the 1 MiB chunk the writer streams in, so the body arrives in several appends.
    {"large", 20000, 3 * 1024 * 1024 + 17, Where::extent, Where::extent},
};

// Writes one record per shape, reads it once beside the open writer and again after it closed,
// then reads each response body by window through the reference that a capped record gives.
TEST(SessionStorage, EachShapeOfRecordComesBackWhole)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder) << folder.error().description();

    std::vector<HTTPTransaction> written;
    {
        auto writer = openWriter(*folder);
        ASSERT_TRUE(writer);
        int n = 0;
        for (const auto& shape : kShapes) {
            std::optional<Bytes> response;
            // The offset of 100 keeps response contents apart from request contents, as equal
            // large bodies would share one extent.
            if (shape.responseBody)
                response = Bytes(bodyOf(*shape.responseBody, n + 100));
            auto t = transaction(n, Bytes(bodyOf(shape.requestBody, n)), response);
            ++n;
            // The copy is kept before t is moved into the event, since every later comparison is
            // against it.
            written.push_back(t);
            ASSERT_EQ(writer->submit(HTTPTransactionEvent::started(std::move(t))),
                      SessionWriter::Submitted::queued);
        }
        // submit() returns once the record is queued. Without this flush the live reader could
        // open before the last rows are written and count too few.
        writer->flush();
        // Beside its writer, the live reader already sees every row.
        auto live = openReader(*folder, SessionReader::Mode::live);
        ASSERT_TRUE(live);
        EXPECT_EQ(*live->count(), static_cast<std::int64_t>(written.size()));
        EXPECT_EQ(stored(*live, written.back().id).transaction, written.back());
    }

    auto reader = openReader(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(reader);
    for (std::size_t i = 0; i < written.size(); ++i) {
        const Shape& shape = kShapes[i];
        SCOPED_TRACE(shape.name);
        SessionRecord s = stored(*reader, written[i].id);
        EXPECT_EQ(s.transaction, written[i]);
        EXPECT_EQ(s.requestBody.where, shape.requestWhere);
        EXPECT_EQ(s.responseBody.where, shape.responseWhere);

        // A cap below the body leaves it to be read by window; the windows match the body.
        if (!written[i].response)
            continue;
        const std::string& body = written[i].response->body.str();
        // With a cap of 64 the bodies of 4096 bytes and more stay out of the record, inline ones
        // included, and only the reference tells where they are. The empty body has nothing to
        // leave out, hence the size check below.
        SessionRecord capped = stored(*reader, written[i].id, 64);
        if (body.size() > 64) {
            EXPECT_TRUE(capped.transaction.response->body.empty());
        }
        // The start, the middle and the last three bytes. For the 4097-byte body these are 0, 2048
        // and 4094, and the last window asks for 1000 bytes but must give 3, just as substr cuts
        // at the end. An empty body uses offset 0 three times.
        for (std::uint64_t offset : {std::uint64_t{0},
                                     std::uint64_t{body.size() / 2},
                                     std::uint64_t{body.size() ? body.size() - 3 : 0}}) {
            auto window = reader->readBody(capped.responseBody, offset, 1000);
            ASSERT_TRUE(window) << window.error().description();
            EXPECT_EQ(window->view(), std::string_view(body).substr(offset, 1000))
                << "window at " << offset;
        }
        // An offset beyond the end is a success with no bytes, not an error. It is checked apart
        // from the windows above because substr would throw for such an offset.
        auto past = reader->readBody(capped.responseBody, body.size() + 10, 100);
        ASSERT_TRUE(past);
        EXPECT_TRUE(past->empty());
    }
    // The star takes off only the outer result, so what is tested is the empty inner optional: a
    // missing id is an answer and not a read failure.
    EXPECT_FALSE(*reader->record(Uuid::random(), kWholeBodies)) << "an unknown id has no record";
}

// Three records that stress the stored heads and details: header bytes that could break a
// line-based or NUL-terminated encoding, a failure with a message but no response, and a tunnel
// with an empty path and no request headers.
TEST(SessionStorage, HeadsKeepEveryByteAndKindAndStateTheirDetails)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    // A mock rule's typed header may hold bytes no wire head would: they come back as typed.
    auto mocked = transaction(1, {}, Bytes("{}"));
    mocked.kind = HTTPTransactionKind::mocked("Checkout stub");
    // The explicit length of 6 keeps the NUL and the c after it, which a plain literal would lose.
    // The empty name and the repeated Dup must also survive, in this order.
    mocked.response->headers = {
        {"X-Odd", std::string("a\r\nb\0c", 6)}, {"", ""}, {"Dup", "1"}, {"Dup", "2"}};
    mocked.response->reasonPhrase = "";
    mocked.response->bodyTruncated = true;
    auto failed = transaction(2, Bytes("x=1"), std::nullopt);
    failed.state = HTTPTransactionState::failed("The origin closed the connection early.");
    failed.completedAt = failed.startedAt + std::chrono::milliseconds(3);
    auto tunnel = transaction(3, {}, std::nullopt);
    tunnel.kind = HTTPTransactionKind::tunnel();
    tunnel.request.method = "CONNECT";
    tunnel.request.path = "";
    tunnel.request.headers = {};
    {
        auto writer = openWriter(*folder);
        ASSERT_TRUE(writer);
        for (const auto& t : {mocked, failed, tunnel})
            writer->submit(HTTPTransactionEvent::started(t));
    }
    auto reader = openReader(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(reader);
    for (const auto& t : {mocked, failed, tunnel})
        EXPECT_EQ(stored(*reader, t.id).transaction, t) << t.request.method;
    // The rule name and the failure message are checked by value as well, so the test does not
    // rest on the transaction's equality alone for them.
    EXPECT_EQ(stored(*reader, mocked.id).transaction.kind.ruleName, "Checkout stub");
    EXPECT_EQ(stored(*reader, failed.id).transaction.state.message,
              "The origin closed the connection early.");
}

// Each row keeps how the client spoke and the answer's trailers. A session written before
// rows had them (format 1) opens with every row read as the HTTP/1.1 without trailers it was,
// and a writer that opens it brings it up to date and adds rows that keep theirs.
TEST(SessionStorage, RowsKeepTheirProtocolAndTrailersAndOlderSessionsReadAsHttp11)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    // The four rows cover HTTP/2 with trailers, HTTP/2 without them, plain HTTP/1.1, and an HTTP/2
    // request still in flight, whose protocol must be kept though it has no response to hang it
    // on.
    auto grpc = transaction(1, Bytes("call"), Bytes("answer"));
    grpc.protocol = std::string(kHttp2Protocol);
    grpc.response->trailers = {{"grpc-status", "0"}, {"grpc-message", std::string("a\0b", 3)}};
    auto plain2 = transaction(2, {}, Bytes("page"));
    plain2.protocol = std::string(kHttp2Protocol);
    auto plain11 = transaction(3, {}, Bytes("page"));
    auto running = transaction(4, {}, std::nullopt, false);
    running.protocol = std::string(kHttp2Protocol);
    const std::vector<HTTPTransaction> first{grpc, plain2, plain11, running};
    {
        auto writer = openWriter(*folder);
        ASSERT_TRUE(writer);
        for (const auto& t : first)
            writer->submit(HTTPTransactionEvent::started(t));
    }
    // Reads the protocol through page summaries, a different path from the full records that
    // stored() compares. Ascending start order makes the result line up with the order in which
    // the rows were made. A failed page is reported and gives an empty list.
    auto protocols = [&](SessionReader& reader) {
        std::vector<std::string> out;
        auto page = reader.page(SessionSortKey::startedAt, false, std::nullopt, 100);
        EXPECT_TRUE(page) << page.error().description();
        for (const auto& row : page ? page->rows : std::vector<SessionRowSummary>{})
            out.push_back(row.protocol);
        return out;
    };
    {
        auto reader = openReader(*folder, SessionReader::Mode::saved);
        ASSERT_TRUE(reader);
        for (const auto& t : first)
            EXPECT_EQ(stored(*reader, t.id).transaction, t) << t.request.path;
        EXPECT_EQ(protocols(*reader),
                  (std::vector<std::string>{"HTTP/2", "HTTP/2", "HTTP/1.1", "HTTP/2"}));
    }

    // The same session as format 1 wrote it: without the two columns.
    {
        // The writer and the reader above are out of scope by now, so nothing else of this test
        // has the database open while its columns are dropped. The user_version goes back to 1 in
        // the same call, so the number and the columns agree.
        auto db = SqliteHandle::open(*folder / "session.sqlite", SqliteHandle::Access::write);
        ASSERT_TRUE(db) << db.error().description();
        ASSERT_TRUE((*db)->exec("ALTER TABLE transactions DROP COLUMN protocol;"
                                "ALTER TABLE transactions DROP COLUMN response_trailers;"
                                "PRAGMA user_version=1"));
    }
    // What a row must read as once the columns are gone: the protocol falls back to HTTP/1.1 and
    // the trailers are empty, while the rest is unchanged. A row without a response has no
    // trailers to clear.
    auto asFormat1 = [](HTTPTransaction t) {
        t.protocol = std::string(kHttp11Protocol);
        if (t.response)
            t.response->trailers.clear();
        return t;
    };
    {
        auto reader = openReader(*folder, SessionReader::Mode::saved);
        ASSERT_TRUE(reader);
        for (const auto& t : first)
            EXPECT_EQ(stored(*reader, t.id).transaction, asFormat1(t)) << t.request.path;
        EXPECT_EQ(protocols(*reader), std::vector<std::string>(4, "HTTP/1.1"));
    }

    auto later = transaction(5, {}, Bytes("later"));
    later.protocol = std::string(kHttp2Protocol);
    later.response->trailers = {{"grpc-status", "5"}};
    {
        // Opening this writer brings the folder up to date, and only then can the new row keep its
        // protocol and trailers.
        auto writer = openWriter(*folder);
        ASSERT_TRUE(writer);
        writer->submit(HTTPTransactionEvent::started(later));
    }
    auto reader = openReader(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(reader);
    // Bringing the session up to date cannot restore what was dropped: the row that was first
    // written as HTTP/2 stays HTTP/1.1 without trailers, and only the row added afterwards reads
    // as HTTP/2.
    EXPECT_EQ(stored(*reader, grpc.id).transaction, asFormat1(grpc));
    EXPECT_EQ(stored(*reader, later.id).transaction, later);
    EXPECT_EQ(protocols(*reader),
              (std::vector<std::string>{"HTTP/1.1", "HTTP/1.1", "HTTP/1.1", "HTTP/1.1", "HTTP/2"}));
}

// Five events for four ids must leave four rows, with the finished version of the second one in
// place of its in-flight version and its 50000-byte upload in the segments once.
TEST(SessionStorage, UpdateReplacesTheRowInPlaceAndKeepsItsRequestBodyOnce)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    Bytes upload(bodyOf(50000, 7));
    auto first = transaction(0, {}, Bytes("a"));
    auto inFlight = transaction(1, upload, std::nullopt);
    // A copy keeps the id and the request body. The id makes the later event an update of the same
    // row, and the equal body is what must not be stored again.
    auto done = inFlight;
    done.completedAt = done.startedAt + std::chrono::milliseconds(40);
    done.state = HTTPTransactionState::completed();
    done.response = CapturedResponse{201, "Created", {{"Location", "/v1/items/9"}}, Bytes("ok")};
    auto last = transaction(2, {}, Bytes("b"));
    // An update whose start was never written (refused by a full hand-off) still lands.
    auto orphan = transaction(3, {}, Bytes("c"));
    {
        auto writer = openWriter(*folder);
        ASSERT_TRUE(writer);
        writer->submit(HTTPTransactionEvent::started(first));
        writer->submit(HTTPTransactionEvent::started(inFlight));
        // Puts the in-flight row into the store first, so the update below has to replace a
        // written row and not one that is still waiting in the queue.
        writer->flush();
        writer->submit(HTTPTransactionEvent::started(last));
        writer->submit(HTTPTransactionEvent::updated(done));
        writer->submit(HTTPTransactionEvent::updated(orphan));
    }
    auto reader = openReader(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(reader);
    EXPECT_EQ(*reader->count(), 4);
    EXPECT_EQ(stored(*reader, done.id).transaction, done);
    EXPECT_EQ(stored(*reader, orphan.id).transaction, orphan);
    // In place: the updated row keeps its arrival position between first and last.
    auto page = reader->page(SessionSortKey::startedAt, false, std::nullopt, 10);
    ASSERT_TRUE(page);
    std::vector<Uuid> order;
    for (const auto& row : page->rows)
        order.push_back(row.id);
    EXPECT_EQ(order, (std::vector<Uuid>{first.id, inFlight.id, last.id, orphan.id}));
    // Index 1 is the updated row. Its status shows that the summary columns were replaced too, not
    // only the record behind them.
    EXPECT_EQ(page->rows[1].statusCode, 201);
    // The other bodies are one or two bytes and stay inline, so the segments hold the upload
    // alone: 50000 bytes, where a second copy made by the update would give 100000.
    EXPECT_EQ(segmentBytes(*folder), upload.size()) << "the upload is stored once";
}

// Equal content must share one extent both within a writer and across two writers in turn, while
// content of the same length but different bytes gets its own.
TEST(SessionStorage, RepeatedLargeBodyTakesOneExtentAcrossWriters)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    Bytes image(bodyOf(300000, 1));
    Bytes other(bodyOf(300000, 2));
    std::vector<HTTPTransaction> ts;
    // Records 0, 1 and 3 carry the image and record 2 the other body. Each image is built anew
    // from the string, so a match has to come from the content and not from a shared object.
    for (int i = 0; i < 4; ++i)
        ts.push_back(transaction(i, {}, i == 2 ? other : Bytes(image.str())));
    {
        auto writer = openWriter(*folder);
        ASSERT_TRUE(writer);
        for (int i = 0; i < 3; ++i)
            writer->submit(HTTPTransactionEvent::started(ts[i]));
    }
    {
        // A second writer on the same folder finds the content by its hash in the table.
        auto writer = openWriter(*folder);
        ASSERT_TRUE(writer);
        writer->submit(HTTPTransactionEvent::started(ts[3]));
    }
    // Four bodies of 300000 bytes were submitted, yet the segments hold 600000: one copy of each
    // content, even though the second writer never saw the first one's records.
    EXPECT_EQ(segmentBytes(*folder), image.size() + other.size());
    auto reader = openReader(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(reader);
    BodyRef firstRef = stored(*reader, ts[0].id).responseBody;
    EXPECT_EQ(firstRef.where, Where::extent);
    for (int i : {1, 3})
        EXPECT_EQ(stored(*reader, ts[i].id).responseBody, firstRef) << i;
    EXPECT_NE(stored(*reader, ts[2].id).responseBody.extent, firstRef.extent);
    for (const auto& t : ts)
        EXPECT_EQ(stored(*reader, t.id).transaction, t);
}

// With a segment size of 64 KiB, bodies of about 30000 bytes must spread over several files, and
// each must still read back whole.
TEST(SessionStorage, BodiesSpreadOverSegmentsOfTheGivenSize)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    std::vector<HTTPTransaction> ts;
    {
        SessionWriterOptions options;
        options.segmentBytes = 64 * 1024;
        auto writer = openWriter(*folder, options);
        ASSERT_TRUE(writer);
        for (int i = 0; i < 10; ++i) {
            ts.push_back(transaction(i, {}, Bytes(bodyOf(30000 + i, i))));
            writer->submit(HTTPTransactionEvent::started(ts.back()));
        }
    }
    std::set<std::uint32_t> segments;
    auto reader = openReader(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(reader);
    for (const auto& t : ts) {
        auto s = stored(*reader, t.id);
        EXPECT_EQ(s.transaction, t);
        // The size limits where a body may start, not where it ends. Bodies of 30000, 30001 and
        // 30002 bytes start at 0, 30000 and 60001, all under 65536, and the third runs on to
        // 90003. The next one needs a new segment, so ten bodies take four.
        segments.insert(s.responseBody.segment);
        // A body starts in a segment only while it is under its size.
        EXPECT_LT(s.responseBody.offset, 64u * 1024);
    }
    EXPECT_GE(segments.size(), 4u) << "about 300 KB in 64 KB segments";
    // File names pad the segment number to six digits, so segment 1 is bodies-000001.seg. The
    // buffer of 32 has room even for a ten-digit number.
    for (auto n : segments) {
        char name[32];
        std::snprintf(name, sizeof name, "bodies-%06u.seg", n);
        EXPECT_TRUE(fs::exists(*folder / name)) << name;
    }
}

// The result of submit() must be the truth about the store: a queued record is there after the
// writer closes, and a refused one left no row.
TEST(SessionStorage, AFullHandOffRefusesRecordsAndWritesEveryOneItAccepted)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    // One record of room and no wait, against bodies that take the writer a while each: the
    // submitter outruns it, and refused records must not turn up half-written.
    SessionWriterOptions options;
    options.queueLimit = 1;
    options.maxWait = std::chrono::milliseconds(0);
    std::vector<HTTPTransaction> ts;
    for (int i = 0; i < 200; ++i)
        ts.push_back(transaction(i, {}, Bytes(bodyOf(256 * 1024, i))));
    std::vector<Uuid> queued, refused;
    {
        auto writer = openWriter(*folder, options);
        ASSERT_TRUE(writer);
        for (auto& t : ts) {
            // Taken before the move, because the id is needed afterwards to sort the record into
            // queued or refused.
            auto id = t.id;
            auto submitted = writer->submit(HTTPTransactionEvent::started(std::move(t)));
            ASSERT_NE(submitted, SessionWriter::Submitted::stopped);
            (submitted == SessionWriter::Submitted::queued ? queued : refused).push_back(id);
        }
    }
    // The test proves something about refusal only if one happened. This rests on the writer being
    // slower than the loop, so smaller or fewer bodies could make it fail.
    EXPECT_FALSE(refused.empty()) << "the writer kept up with 200 bodies of 256 KB";
    auto reader = openReader(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(reader);
    // Every id is different, so rows and queued records match one to one. The lookups below use a
    // cap of 0 because only the row's presence counts, not its body.
    EXPECT_EQ(*reader->count(), static_cast<std::int64_t>(queued.size()));
    for (const auto& id : queued)
        EXPECT_TRUE(*reader->record(id, 0)) << "accepted but not written: " << id.toString();
    for (const auto& id : refused)
        EXPECT_FALSE(*reader->record(id, 0)) << "refused but written: " << id.toString();
}

// The writer holds a bounded amount of body bytes, not only a bounded count of records: room
// for thousands of records, but 512 KiB of bodies, against 256 KB bodies that take the writer a
// while each. A first body larger than the bound is still taken, since nothing else is held.
TEST(SessionStorage, HeldBodyBytesBoundTheHandOffAndEveryAcceptedRecordIsWritten)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    SessionWriterOptions options;
    // Far more than the 300 records, so that a refusal can come only from the limit on body bytes.
    // That limit is 524288, which two bodies of 262144 fill exactly.
    options.queueLimit = 100000;
    options.heldBodyBytes = 512 * 1024;
    options.maxWait = std::chrono::milliseconds(0);
    std::vector<HTTPTransaction> ts;
    // Four times the bound on its own. It has to go first, while the writer holds nothing, since a
    // body this large would not fit beside another one.
    ts.push_back(transaction(0, {}, Bytes(bodyOf(2 * 1024 * 1024, 0))));
    for (int i = 1; i < 300; ++i)
        ts.push_back(transaction(i, {}, Bytes(bodyOf(256 * 1024, i))));
    std::vector<Uuid> queued, refused;
    {
        auto writer = openWriter(*folder, options);
        ASSERT_TRUE(writer);
        for (auto& t : ts) {
            auto id = t.id;
            // These ids were never started, so each accepted update has to create its row by
            // itself.
            auto submitted = writer->submit(HTTPTransactionEvent::updated(std::move(t)));
            ASSERT_NE(submitted, SessionWriter::Submitted::stopped);
            (submitted == SessionWriter::Submitted::queued ? queued : refused).push_back(id);
        }
    }
    ASSERT_FALSE(queued.empty());
    // The first submit must have been accepted. Had it been refused, the front of queued would be
    // the id of a later record.
    EXPECT_EQ(queued.front(), ts.front().id) << "the body larger than the bound was refused";
    EXPECT_FALSE(refused.empty()) << "300 bodies of 256 KB were all held at once";
    auto reader = openReader(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(reader);
    EXPECT_EQ(*reader->count(), static_cast<std::int64_t>(queued.size()));
    for (const auto& id : queued)
        EXPECT_TRUE(*reader->record(id, 0)) << "accepted but not written: " << id.toString();
    for (const auto& id : refused)
        EXPECT_FALSE(*reader->record(id, 0)) << "refused but written: " << id.toString();
}

// With rows kept without bodies (the headless command's choice), a response body that does not
// fit the held bytes costs only that body: every finished record is written, those taken whole
// byte for byte, the others with their request body, their heads and their final state but no
// response body, marked as not captured. Their `started` rows do not stay in flight.
TEST(SessionStorage, RowsKeptWithoutBodiesAreWrittenFinishedAndMarked)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    SessionWriterOptions options;
    options.queueLimit = 100000;
    options.heldBodyBytes = 512 * 1024;
    options.maxWait = std::chrono::milliseconds(0);
    options.keepRowsWithoutBodies = true;
    std::vector<HTTPTransaction> ts;
    // The 100-byte request body is the part that must survive when the 256 KiB response body is
    // given up. Different second arguments keep all contents apart, so no body is spared by being
    // a repeat.
    for (int i = 0; i < 300; ++i)
        ts.push_back(transaction(i, Bytes(bodyOf(100, i)), Bytes(bodyOf(256 * 1024, 1000 + i))));
    std::vector<std::size_t> whole, withoutBody;
    {
        auto writer = openWriter(*folder, options);
        ASSERT_TRUE(writer);
        for (std::size_t i = 0; i < ts.size(); ++i) {
            // The same id without its response, end time and final state: the record as it looked
            // before the answer came. If only this row were written, the checks below would find
            // it still in flight.
            auto start = ts[i];
            start.response.reset();
            start.completedAt.reset();
            start.state = HTTPTransactionState::inFlight();
            // A started record may be refused; its update must still end up whole or marked.
            writer->submit(HTTPTransactionEvent::started(std::move(start)));
            // Submits a copy, since ts[i] is what the stored record is compared with later.
            auto submitted = writer->submit(HTTPTransactionEvent::updated(ts[i]));
            // Unlike in the two tests above, a plain refusal is a failure here. The record must be
            // taken, if need be without its response body.
            ASSERT_TRUE(submitted == SessionWriter::Submitted::queued ||
                        submitted == SessionWriter::Submitted::queuedWithoutBody)
                << "a finished record was refused although its row fits";
            (submitted == SessionWriter::Submitted::queued ? whole : withoutBody).push_back(i);
        }
    }
    EXPECT_FALSE(withoutBody.empty()) << "300 bodies of 256 KB were all held at once";
    auto reader = openReader(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(reader);
    // Two events per id and 300 ids give exactly 300 rows: no record is lost and no update adds a
    // second row.
    EXPECT_EQ(*reader->count(), static_cast<std::int64_t>(ts.size()));
    for (std::size_t i : whole) {
        auto got = stored(*reader, ts[i].id);
        ASSERT_TRUE(got.transaction.response);
        EXPECT_EQ(got.transaction.response->body, ts[i].response->body) << i;
        EXPECT_FALSE(got.transaction.response->bodyTruncated) << i;
    }
    // The flag is what tells a reader that the empty body was given up and is not a truly empty
    // answer. The heads and the final state must be those of the finished record.
    for (std::size_t i : withoutBody) {
        auto got = stored(*reader, ts[i].id);
        EXPECT_FALSE(got.transaction.state.isInFlight()) << i;
        EXPECT_EQ(got.transaction.request.body, ts[i].request.body) << i;
        ASSERT_TRUE(got.transaction.response);
        EXPECT_EQ(got.transaction.response->headers, ts[i].response->headers) << i;
        EXPECT_TRUE(got.transaction.response->body.empty()) << i;
        EXPECT_TRUE(got.transaction.response->bodyTruncated) << i;
    }
}

// Paging: rows with ties in every sortable column (same start time, hosts differing only in
// case, equal statuses) walked in pages of several sizes must give exactly the order a plain
// sort gives, each row once.
std::string lower(std::string s)
{
    // Folds only the ASCII letters and leaves other bytes alone, whatever the locale. The expected
    // order then treats API.example.test and api.example.test as a tie.
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A sort key with the value a row has under it, so that the test can work out the order without
// the reader. The variant lets number and text keys share one comparison; each entry sticks to one
// of the two kinds, as a variant compares its alternative before its value.
struct Ordering
{
    SessionSortKey key;
    const char* name;
    std::function<std::variant<std::int64_t, std::string>(const SessionRowSummary&)> value;
};

std::int64_t ns(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Rows without a value need a fixed place: no status counts as 0 and no end time as a duration of
// -1, so in ascending order they come before every real status and before a duration of zero.
const Ordering kOrderings[] = {
    {SessionSortKey::startedAt, "start time", [](const auto& r) { return ns(r.startedAt); }},
    {SessionSortKey::method, "method", [](const auto& r) { return lower(r.method); }},
    {SessionSortKey::host, "host", [](const auto& r) { return lower(r.host); }},
    {SessionSortKey::path, "path", [](const auto& r) { return lower(r.path); }},
    {SessionSortKey::statusCode, "status", [](const auto& r) { return r.statusCode.value_or(0); }},
    {SessionSortKey::duration,
     "duration",
     [](const auto& r) -> std::int64_t {
         return r.completedAt ? ns(*r.completedAt) - ns(r.startedAt) : -1;
     }},
    {SessionSortKey::responseSize,
     "response size",
     [](const auto& r) { return static_cast<std::int64_t>(r.responseBodySize); }},
};

// Sorts all rows in memory by each key and direction, then walks the same order page by page
// through the cursor. Both lists of seqs must be equal.
TEST(SessionStorage, KeysetPagesWalkEveryOrderWithoutGapOrRepeat)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    {
        auto writer = openWriter(*folder);
        ASSERT_TRUE(writer);
        const char* hosts[] = {
            "api.example.test", "API.example.test", "cdn.example.test", "Zeta.test"};
        const char* methods[] = {"GET", "post", "PUT", "get"};
        for (int i = 0; i < 37; ++i) {
            // Dividing by 3 gives up to three rows the same start. Every fifth row is in flight
            // without a response, and the others have bodies of 0 to 3 bytes, so sizes tie as
            // well. Row 7, for example, has three bytes, host Zeta.test, method get, path /a and
            // status 200.
            auto t = transaction(i / 3,
                                 {},
                                 i % 5 ? std::optional<Bytes>(Bytes(std::string(i % 4, 'x')))
                                       : std::nullopt,
                                 i % 5 != 0);
            t.request.host = hosts[i % 4];
            t.request.method = methods[(i / 2) % 4];
            t.request.path = i % 3 ? "/a" : "/B";
            if (t.response)
                t.response->statusCode = i % 2 ? 200 : 404;
            writer->submit(HTTPTransactionEvent::started(std::move(t)));
        }
    }
    auto reader = openReader(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(reader);
    // Asks for more rows than the 37 written, so one page holds them all and must carry no cursor.
    // These rows feed the expected orders below.
    auto all = reader->page(SessionSortKey::startedAt, false, std::nullopt, 1000);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->rows.size(), 37u);
    EXPECT_FALSE(all->next);
    auto none = reader->page(SessionSortKey::host, false, std::nullopt, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->rows.empty());
    EXPECT_FALSE(none->next) << "a page of no rows points nowhere";

    for (const auto& ordering : kOrderings) {
        for (bool descending : {false, true}) {
            std::vector<SessionRowSummary> expected = all->rows;
            std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
                // Ties go to the start time and then to the seq, which no two rows share, so there
                // is exactly one right order. Descending reverses all three parts: among equal
                // hosts the latest row comes first.
                auto ka = std::make_tuple(ordering.value(a), ns(a.startedAt), a.seq);
                auto kb = std::make_tuple(ordering.value(b), ns(b.startedAt), b.seq);
                return descending ? kb < ka : ka < kb;
            });
            // Size 1 puts a page boundary between any two rows, ties included. Size 7 ends on a
            // short page of 2, 37 is exactly all rows, and 50 is more than there are.
            for (int pageSize : {1, 7, 37, 50}) {
                SCOPED_TRACE(std::string(ordering.name) + (descending ? " descending" : "") +
                             ", pages of " + std::to_string(pageSize));
                std::vector<std::int64_t> walked;
                std::optional<SessionPageCursor> cursor;
                // Pages of one row need about 37 turns, so 100 is ample. A cursor that never ended
                // would stop here and fail the comparison instead of hanging the test.
                for (int guard = 0; guard < 100; ++guard) {
                    auto page = reader->page(ordering.key, descending, cursor, pageSize);
                    ASSERT_TRUE(page) << page.error().description();
                    EXPECT_LE(page->rows.size(), static_cast<std::size_t>(pageSize));
                    for (const auto& row : page->rows)
                        walked.push_back(row.seq);
                    cursor = page->next;
                    if (!cursor)
                        break;
                }
                std::vector<std::int64_t> want;
                for (const auto& row : expected)
                    want.push_back(row.seq);
                // A gap makes the walked list shorter and a repeat makes it longer, while a wrong
                // tie-break shows as two seqs swapped.
                EXPECT_EQ(walked, want);
            }
        }
    }
}

} // namespace
