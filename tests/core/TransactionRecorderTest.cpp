/*
 * Checks that a transaction record reports its start once and its end once, whatever is called on
 * it afterwards. The fixture starts a recorder that publishes into a shared sink, each case ends
 * it in its own way, and the events are then taken from the sink and compared. All cases use the
 * same sink, so each must find it emptied by the one before.
 */
#include "QuillgateCore/proxy/TransactionRecorder.h"

#include "QuillgateCore/proxy/EventSink.h"
#include "Requests.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <utility>
#include <vector>

namespace qg {
namespace {

using Type = HTTPTransactionEvent::Type;

class TransactionRecorderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The callback carries no events and does nothing; the tests fetch them with take when a
        // case is over.
        sink_->setConsumer([] {});
    }

    std::vector<HTTPTransactionEvent> taken()
    {
        std::vector<HTTPTransactionEvent> events;
        // The limit is far above the two events expected, so a surplus event is seen and not cut
        // off.
        sink_->take(events, 100);
        return events;
    }

    TransactionRecorder started()
    {
        return TransactionRecorder::start(sink_,
                                          test::capturedGet("http", "a.test", 80, "/"),
                                          HTTPTransactionKind::live(),
                                          "127.0.0.1",
                                          false);
    }

    std::shared_ptr<EventSink> sink_ = std::make_shared<EventSink>();
};

// However a record ends, and whoever tries to end it again (a moved-from holder included), the
// consumer sees one started and one final update, with the first end's outcome.
TEST_F(TransactionRecorderTest, StartedOnceThenOneFinalUpdate)
{
    struct Case
    {
        const char* name;
        // Takes the recorder by reference so that a case can move the record out of it.
        std::function<void(TransactionRecorder&)> end;
        HTTPTransactionState::Type state;
    };
    const std::vector<Case> cases = {
        {"complete then fail",
         [](TransactionRecorder& r) {
             r.complete();
             r.fail("late");
         },
         HTTPTransactionState::Type::completed},
        {"fail then complete",
         [](TransactionRecorder& r) {
             r.fail("first");
             r.complete();
         },
         HTTPTransactionState::Type::failed},
        {"moved, then both ended",
         [](TransactionRecorder& r) {
             // The record leaves with the move, so the stale fail must publish nothing and must
             // not fix the outcome before the new holder completes it.
             TransactionRecorder moved = std::move(r);
             EXPECT_FALSE(r.isOpen()); // NOLINT(bugprone-use-after-move): the point of the case
             r.fail("stale");
             moved.complete();
         },
         HTTPTransactionState::Type::completed},
        {"move-assigned over an ended one",
         [](TransactionRecorder& r) {
             // A default-made recorder holds no record until one is moved in. failAtStart then
             // ends the record as failed, while the complete on the emptied source counts for
             // nothing.
             TransactionRecorder other;
             other = std::move(r);
             r.complete(); // NOLINT(bugprone-use-after-move)
             other.failAtStart("refused");
         },
         HTTPTransactionState::Type::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransactionRecorder recorder = started();
        c.end(recorder);
        const std::vector<HTTPTransactionEvent> events = taken();
        // The recorder is still alive here. An event published by its destructor would turn up in
        // the next case's count.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].type, Type::started);
        EXPECT_EQ(events[1].type, Type::updated);
        EXPECT_EQ(events[1].transaction.id, events[0].transaction.id);
        EXPECT_EQ(events[1].transaction.state.type, c.state);
    }
}

} // namespace
} // namespace qg
