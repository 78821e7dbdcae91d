#include "QuillgateCore/proxy/TransactionRecorder.h"

#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/proxy/EventSink.h"

#include <chrono>

namespace qg {

TransactionRecorder TransactionRecorder::start(std::shared_ptr<EventSink> events,
                                               CapturedRequest request,
                                               HTTPTransactionKind kind,
                                               std::string clientAddress,
                                               bool isFocused)
{
    TransactionRecorder recorder;
    recorder.events_ = std::move(events);
    const auto now = std::chrono::system_clock::now();
    // Time-ordered, so a session's index of ids grows at its end (see Uuid::timeOrdered).
    recorder.record_ = HTTPTransaction(Uuid::timeOrdered(now),
                                       now,
                                       std::move(request),
                                       std::move(kind),
                                       std::move(clientAddress),
                                       isFocused);
    if (recorder.events_)
        recorder.events_->emitStarted(*recorder.record_);
    return recorder;
}

void TransactionRecorder::complete(std::optional<CapturedResponse> response)
{
    finish(
        HTTPTransactionState::completed(), std::move(response), std::chrono::system_clock::now());
}

void TransactionRecorder::fail(std::string reason, std::optional<CapturedResponse> response)
{
    finish(HTTPTransactionState::failed(std::move(reason)),
           std::move(response),
           std::chrono::system_clock::now());
}

void TransactionRecorder::failAtStart(std::string reason)
{
    if (record_)
        finish(HTTPTransactionState::failed(std::move(reason)), std::nullopt, record_->startedAt);
}

void TransactionRecorder::finish(HTTPTransactionState state,
                                 std::optional<CapturedResponse> response,
                                 TimePoint completedAt)
{
    if (!record_)
        return;
    // Taken out first: once its event is sent, this record is never reported again.
    HTTPTransaction record = std::move(*record_);
    record_.reset();
    record.state = std::move(state);
    record.completedAt = completedAt;
    if (response)
        record.response = std::move(response);
    if (events_)
        events_->emit(HTTPTransactionEvent::updated(std::move(record)));
}

} // namespace qg
