#pragma once

#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/proxy/EventSink.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qg {
class ProxyServer;
}

namespace qg::cli {

// The headless command's consumer of the server's event queue: a thread of its own that, once
// woken, lets events gather and then takes them in batches of up to kBatch, handing each batch
// to `handle` there. The loops only queue an event and, when this thread is idle, wake it: that
// is one wake per gathering, not one per event, and the lines and the HAR entries are made here,
// off the loops. A gathering lasts kGatherTime after a pause. While events keep coming (the next
// wake within kSteadyGap of the last drain) but a gathering brings fewer than kEnoughEvents,
// the next one lasts twice as long, up to maxGather (kMaxGatherTime); one that brings more halves
// it again, and so does one whose captured bodies come to kEnoughBodyBytes however few events
// carry them. Steady traffic thus wakes this thread at most once per kGatherTime however fast it
// comes, and far less when it is slow; a line is at most maxGather late; and at high rates what
// waits in the queue stays what kGatherTime gathers (events hold their transactions and their
// bodies: waiting longer there would only cost memory, and with large bodies it cost speed too,
// since every body then came from cold pages instead of what the allocator had just freed). Each
// batch is given back to the queue once handled, so that its records are freed by the loops that
// made them (EventSink).
//
// Construct before the server starts; stop() (after the server has stopped) hands over what
// still waits, removes the consumer and joins. The destructor stops. handle runs on the drain's
// thread only, one batch at a time, and may move from the events (not add or remove any).
class EventDrain
{
  public:
    using Handle = std::function<void(std::vector<HTTPTransactionEvent>& events)>;
    static constexpr std::chrono::milliseconds kGatherTime{2};
    static constexpr std::chrono::milliseconds kMaxGatherTime{100};
    // With a session written, a record that waits here is one a SIGKILL loses: its window stays
    // close to the writer's own commit interval.
    static constexpr std::chrono::milliseconds kSessionMaxGatherTime{20};
    static constexpr std::chrono::milliseconds kSteadyGap{50};
    static constexpr std::size_t kEnoughEvents = 256;
    static constexpr std::size_t kEnoughBodyBytes = std::size_t{8} << 20;
    static constexpr std::size_t kBatch = 1024;

    // wantsMessages: WebSocket messages as they pass, one event per batch.
    // maxGather: kMaxGatherTime, or less where a line's or a record's delay matters more.
    EventDrain(ProxyServer& server,
               Handle handle,
               bool wantsStarted,
               bool wantsMessages = false,
               std::chrono::milliseconds maxGather = kMaxGatherTime);
    ~EventDrain();
    EventDrain(const EventDrain&) = delete;
    EventDrain& operator=(const EventDrain&) = delete;

    void stop();

    // The gathering after one that lasted `gather` and brought `events` carrying `bodyBytes`
    // of captured request and response bodies.
    static std::chrono::milliseconds nextGather(std::chrono::milliseconds gather,
                                                std::size_t events,
                                                std::size_t bodyBytes,
                                                std::chrono::milliseconds maxGather);

  private:
    void run();

    ProxyServer& server_;
    Handle handle_;
    std::chrono::milliseconds maxGather_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool woken_ = false;    // guarded by lock_
    bool stopping_ = false; // guarded by lock_
    std::thread thread_;
};

} // namespace qg::cli
