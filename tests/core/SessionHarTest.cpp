// The HAR the headless command writes from a session (--har, --export-har): the same bytes as
// the HAR made from the records in memory, in start order whatever order they were written in,
// the latest N of them, what only memory kept after them, and a failed write that leaves no
// file.

#include "SessionHar.h"

#include "QuillgateCore/inspect/Har.h"
#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "SessionTestKit.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace qg {
namespace {

using namespace sessiontest;
using namespace std::chrono;

std::string fileText(const fs::path& path)
{
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// One of each shape a HAR entry takes, started in list order: small and large bodies (inline
// and in a segment), JSON text, a mock, a failure without a response, a tunnel, one in flight.
std::vector<HTTPTransaction> everyShape()
{
    std::vector<HTTPTransaction> list;
    list.push_back(transaction(1, {}, Bytes(std::string(R"({"items":[1,2]})"))));
    list.back().response->headers = {{"Content-Type", "application/json"}};
    list.push_back(transaction(2, Bytes(std::string("ping pong")), Bytes(bodyOf(300'000, 2))));
    list.push_back(transaction(3, {}, Bytes(std::string("canned"))));
    list.back().kind = HTTPTransactionKind::mocked("Canned hello");
    list.push_back(transaction(4, {}, std::nullopt));
    list.back().state = HTTPTransactionState::failed("Could not connect to api1.example.test");
    list.back().completedAt = list.back().startedAt + milliseconds(3);
    list.push_back(transaction(5, {}, std::nullopt));
    list.back().kind = HTTPTransactionKind::tunnel();
    list.back().state = HTTPTransactionState::completed();
    list.back().completedAt = list.back().startedAt + seconds(2);
    list.push_back(transaction(6, {}, Bytes(), /*finished=*/false));
    list.push_back(transaction(7, {}, Bytes(bodyOf(5000, 7))));
    list.back().response->bodyTruncated = true;
    return list;
}

std::vector<const HTTPTransaction*> pointers(const std::vector<HTTPTransaction>& list)
{
    std::vector<const HTTPTransaction*> result;
    for (const auto& t : list)
        result.push_back(&t);
    return result;
}

// A session folder holding the transactions, submitted in the order given.
fs::path sessionOf(const fs::path& root, const std::vector<HTTPTransaction>& list)
{
    auto folder = sessionFolder::create(root);
    EXPECT_TRUE(folder) << folder.error().description();
    SessionWriterOptions options;
    options.onFailure = [](const std::string& text) { ADD_FAILURE() << text; };
    auto writer = SessionWriter::open(*folder, std::move(options));
    EXPECT_TRUE(writer) << writer.error().description();
    for (const auto& t : list) {
        auto event = t.state.isInFlight() ? HTTPTransactionEvent::started(t)
                                          : HTTPTransactionEvent::updated(t);
        EXPECT_EQ((*writer)->submit(std::move(event)), SessionWriter::Submitted::queued);
    }
    return *folder;
}

TEST(SessionHar, IsTheHarOfTheRecordsInStartOrderToTheByte)
{
    ScratchDir scratch;
    const auto list = everyShape();
    std::vector<HTTPTransaction> shuffled = list;
    std::reverse(shuffled.begin(), shuffled.end());
    const fs::path folder = sessionOf(scratch.path() / "sessions", shuffled);
    const fs::path out = scratch.path() / "out.har";

    auto written = cli::writeSessionHar(folder, out, "1.2.3");
    ASSERT_TRUE(written) << written.error().description();
    std::size_t count = 0;
    EXPECT_EQ(fileText(out), Har::document(pointers(list), "1.2.3", &count));
    EXPECT_EQ(*written, count);
    EXPECT_EQ(*written, list.size() - 1) << "the one in flight is left out";
}

TEST(SessionHar, KeepsTheLatestAndPutsWhatMemoryKeptAfter)
{
    ScratchDir scratch;
    const auto list = everyShape();
    const fs::path folder = sessionOf(scratch.path() / "sessions", list);
    const HTTPTransaction inMemory = transaction(9, {}, Bytes(std::string("late")));
    const fs::path out = scratch.path() / "out.har";

    struct Case
    {
        const char* what;
        cli::SessionHarOptions options;
        std::vector<const HTTPTransaction*> expected;
    };
    const Case cases[] = {
        {"the latest two finished ones (the one in flight does not count)",
         {2, {}},
         {&list[4], &list[6]}},
        {"none of the session's, then memory's", {0, {&inMemory}}, {&inMemory}},
        {"more than there are: all of them",
         {100, {&inMemory}},
         {&list[0], &list[1], &list[2], &list[3], &list[4], &list[6], &inMemory}},
    };
    for (const Case& c : cases) {
        auto written = cli::writeSessionHar(folder, out, "1.2.3", c.options);
        ASSERT_TRUE(written) << c.what << ": " << written.error().description();
        EXPECT_EQ(fileText(out), Har::document(c.expected, "1.2.3")) << c.what;
        EXPECT_EQ(*written, c.expected.size()) << c.what;
    }
}

TEST(SessionHar, AFailedWriteNamesTheFileAndLeavesNothing)
{
    ScratchDir scratch;
    const fs::path folder = sessionOf(scratch.path() / "sessions", everyShape());
    const fs::path out = scratch.path() / "no-such-folder" / "out.har";
    auto written = cli::writeSessionHar(folder, out, "1.2.3");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().description().find(out.string()), std::string::npos)
        << written.error().description();

    // A file that is there stays whole when the session cannot be read.
    const fs::path kept = scratch.path() / "kept.har";
    std::ofstream(kept) << "old";
    ASSERT_FALSE(cli::writeSessionHar(scratch.path() / "not-a-session", kept, "1.2.3"));
    EXPECT_EQ(fileText(kept), "old");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(scratch.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"kept.har", "sessions"})) << "no temporary file";
}

} // namespace
} // namespace qg
