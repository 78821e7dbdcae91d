// Body sources: a record read with a cap leaves its large bodies out, and the sources made for
// them read any window of the stored bytes (clamped at the end), also from several threads at
// once over one shared reader; the memory source reads the same windows from its buffer.

#include "QuillgateCore/session/StoredBodySource.h"

#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionReader.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "SessionTestKit.h"

#include <gtest/gtest.h>
#include <random>
#include <thread>

using namespace qg;
using namespace qg::sessiontest;

namespace {

constexpr std::size_t kRequestSize = 2000;                  // inline in its row
constexpr std::size_t kResponseSize = 3 * 1024 * 1024 + 17; // several appends to a segment

struct Written
{
    std::string request = bodyOf(kRequestSize, 1);
    std::string response = bodyOf(kResponseSize, 2);
    Uuid id;
};

// One finished POST with both bodies, written and committed.
Written writeSession(const fs::path& folder)
{
    Written w;
    auto writer = SessionWriter::open(folder, {});
    EXPECT_TRUE(writer) << (writer ? "" : writer.error().description());
    if (!writer)
        return w;
    HTTPTransaction t = transaction(7, Bytes(w.request), Bytes(w.response));
    w.id = t.id;
    EXPECT_EQ((*writer)->submit(HTTPTransactionEvent::started(std::move(t))),
              SessionWriter::Submitted::queued);
    (*writer)->flush();
    return w;
}

std::shared_ptr<SessionBodyReader> bodyReader(const fs::path& folder)
{
    auto reader = SessionReader::open(folder, SessionReader::Mode::saved);
    EXPECT_TRUE(reader) << (reader ? "" : reader.error().description());
    return reader ? std::make_shared<SessionBodyReader>(std::move(*reader)) : nullptr;
}

struct Window
{
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
};

// Windows of a body of `size` bytes, with what each must return: the bytes of
// [offset, min(offset + length, size)).
std::vector<Window> windowsOf(std::uint64_t size)
{
    return {
        {"first screen", 0, 4096},
        {"across the writer's 1 MiB appends", (1 << 20) - 100, 300},
        {"odd offset, odd length", 12345, 777},
        {"the last bytes, asked past the end", size - 10, 4096},
        {"the whole body", 0, size},
        {"at the end", size, 16},
        {"past the end", size + 1000, 16},
        {"no length", 100, 0},
    };
}

void expectWindows(const BodySource& source, const std::string& original)
{
    ASSERT_EQ(source.size(), original.size());
    for (const Window& w : windowsOf(original.size())) {
        SCOPED_TRACE(w.name);
        auto bytes = source.read(w.offset, w.length);
        ASSERT_TRUE(bytes) << bytes.error().description();
        const std::string expected =
            w.offset >= original.size() ? std::string() : original.substr(w.offset, w.length);
        EXPECT_EQ(bytes->size(), expected.size());
        EXPECT_TRUE(bytes->view() == expected);
    }
}

} // namespace

TEST(StoredBodySource, ARecordReadWithACapGetsSourcesForTheBodiesItLeftOut)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder) << folder.error().description();
    const Written w = writeSession(*folder);
    auto shared = bodyReader(*folder);
    ASSERT_TRUE(shared);
    auto records = SessionReader::open(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(records) << records.error().description();

    struct Case
    {
        const char* name;
        std::uint64_t cap;
        bool requestSourced;
        bool responseSourced;
    };
    const Case cases[] = {
        // Both bodies fit: the record holds them and no source is made.
        {"no cap", std::uint64_t{1} << 40, false, false},
        // The cap is inclusive: a body of exactly the cap is held.
        {"cap at the response size", kResponseSize, false, false},
        {"cap one below the response", kResponseSize - 1, false, true},
        // Even an inline body is read through a source when the record leaves it out.
        {"no body held", 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = (*records)->record(w.id, c.cap);
        ASSERT_TRUE(record && *record);
        const SessionRecord& stored = **record;
        const StoredBodySources sources = storedBodySources(shared, stored);
        EXPECT_EQ(sources.request != nullptr, c.requestSourced);
        EXPECT_EQ(sources.response != nullptr, c.responseSourced);
        if (sources.request)
            expectWindows(*sources.request, w.request);
        if (sources.response)
            expectWindows(*sources.response, w.response);
        // The same body from the same reader is the same body; the other side is not.
        if (sources.request && sources.response) {
            const StoredBodySources again = storedBodySources(shared, stored);
            EXPECT_TRUE(again.response->sameBody(*sources.response));
            EXPECT_FALSE(sources.request->sameBody(*sources.response));
        }
    }
}

TEST(StoredBodySource, ThreadsReadWindowsAtOnceThroughOneReader)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder) << folder.error().description();
    const Written w = writeSession(*folder);
    auto shared = bodyReader(*folder);
    ASSERT_TRUE(shared);
    auto records = SessionReader::open(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(records);
    auto record = (*records)->record(w.id, 0);
    ASSERT_TRUE(record && *record);
    const BodySourcePtr source = storedBodySource(shared, (*record)->responseBody);

    constexpr int kThreads = 4;
    constexpr int kReads = 200;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n)
        threads.emplace_back([&, n] {
            std::mt19937_64 random(n);
            for (int i = 0; i < kReads; ++i) {
                const std::uint64_t offset = random() % kResponseSize;
                const std::uint64_t length = 1 + random() % 70000;
                auto bytes = source->read(offset, length);
                if (!bytes || bytes->view() != std::string_view(w.response).substr(offset, length))
                    ++wrong[n];
            }
        });
    for (auto& t : threads)
        t.join();
    for (int n = 0; n < kThreads; ++n)
        EXPECT_EQ(wrong[n], 0) << "thread " << n;
}

TEST(StoredBodySource, AMemorySourceReadsTheSameWindowsFromItsBuffer)
{
    const std::string body = bodyOf(kResponseSize, 3);
    const Bytes bytes(body);
    const BodySourcePtr source = memoryBodySource(bytes);
    expectWindows(*source, body);
    ASSERT_NE(source->inMemory(), nullptr);
    // A window shares the buffer: no copy of a large body per read.
    auto window = source->read(100, 10);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->data(), bytes.data() + 100);
    EXPECT_TRUE(memoryBodySource(bytes)->sameBody(*source));
    EXPECT_FALSE(memoryBodySource(Bytes(bodyOf(kResponseSize, 4)))->sameBody(*source));
}
