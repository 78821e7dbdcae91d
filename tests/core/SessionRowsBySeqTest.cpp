// The reader's rows by seq, which turn a search's results into rows: in the order asked, a
// seq asked twice given twice, a seq the session lacks left out, each row as a page reads it.

#include "QuillgateCore/session/SessionFolder.h"
#include "QuillgateCore/session/SessionReader.h"
#include "QuillgateCore/session/SessionWriter.h"
#include "SessionTestKit.h"

#include <gtest/gtest.h>
#include <map>

using namespace qg;
using namespace qg::sessiontest;

// Rows read through page() serve as the reference: rowsBySeq() must give back equal summaries,
// whichever seqs are asked and in whatever order.
TEST(SessionRowsBySeq, RowsComeInTheOrderAskedAndUnknownSeqsAreLeftOut)
{
    ScratchDir scratch;
    auto folder = sessionFolder::create(scratch.path());
    ASSERT_TRUE(folder);
    {
        // submit() only queues, so the writer lives in its own scope and is gone before the
        // saved-mode reader opens the folder.
        auto writer = SessionWriter::open(*folder);
        ASSERT_TRUE(writer);
        for (int i = 0; i < 12; ++i)
            (*writer)->submit(
                HTTPTransactionEvent::started(transaction(i, {}, Bytes(bodyOf(50, i)))));
    }
    auto reader = SessionReader::open(*folder, SessionReader::Mode::saved);
    ASSERT_TRUE(reader) << reader.error().description();
    auto page = (*reader)->page(SessionSortKey::startedAt, false, std::nullopt, 100);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->rows.size(), 12u);
    std::map<std::int64_t, SessionRowSummary> bySeq;
    for (const auto& row : page->rows)
        bySeq[row.seq] = row;
    // Ascending start order puts the earliest row in front. The cases do arithmetic on these two,
    // which needs the twelve seqs to be consecutive: with 1 to 12, last - 1 is 11 and first + 3 is
    // 4, while last + 1 is 13 and belongs to no row.
    const std::int64_t first = page->rows.front().seq;
    const std::int64_t last = page->rows.back().seq;

    struct Case
    {
        const char* what;
        std::vector<std::int64_t> asked;
        std::vector<std::int64_t> given;
    };
    const Case cases[] = {
        {"nothing asked", {}, {}},
        {"newest first, as a search gives them", {last, last - 1, first}, {last, last - 1, first}},
        {"a seq twice", {first + 2, first + 2}, {first + 2, first + 2}},
        {"seqs the session lacks", {last + 1, first + 3, -5, 0}, {first + 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rows = (*reader)->rowsBySeq(c.asked);
        ASSERT_TRUE(rows) << rows.error().description();
        // The sizes must agree before the loop indexes rows by the positions of c.given.
        ASSERT_EQ(rows->size(), c.given.size());
        for (std::size_t i = 0; i < c.given.size(); ++i)
            EXPECT_EQ((*rows)[i], bySeq.at(c.given[i]));
    }
}
