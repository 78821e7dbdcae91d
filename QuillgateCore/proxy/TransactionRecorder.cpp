#include "QuillgateCore/proxy/TransactionRecorder.h"

#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/proxy/EventSink.h"

#include <chrono>

namespace qg {

TransactionRecorder TransactionRecorder::start(std::shared_ptr<EventSink> events,
                                               CapturedRequest request,
                                               HTTPTransactionKind kind,
                                               std::string clientAddress,
                                               bool isFocused,
                                               std::string_view protocol)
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
    recorder.record_->protocol = protocol;
    if (recorder.events_)
        recorder.events_->emitStarted(*recorder.record_);
    return recorder;
}

void TransactionRecorder::complete(std::optional<CapturedResponse> response)
{
    finish(
        HTTPTransactionState::completed(), std::move(response), std::chrono::system_clock::now());
}

void TransactionRecorder::reportMessages(std::size_t firstNew)
{
    if (!record_ || !record_->webSocket || !events_ || !events_->wantsMessages())
        return;
    const auto& messages = record_->webSocket->messages;
    if (firstNew >= messages.size())
        return;
    // A copy without the body and the messages already reported: each batch costs what it
    // brings, however long the socket has been open.
    HTTPTransaction batch(record_->id,
                          record_->startedAt,
                          CapturedRequest{record_->request.method,
                                          record_->request.scheme,
                                          record_->request.host,
                                          record_->request.port,
                                          record_->request.path,
                                          {},
                                          {}},
                          record_->kind,
                          record_->clientAddress,
                          record_->isFocused);
    if (record_->response) // the 101's head, so the batch is shown with its status
        batch.response = CapturedResponse{record_->response->statusCode,
                                          record_->response->reasonPhrase,
                                          record_->response->headers,
                                          {},
                                          false};
    batch.webSocket = WebSocketTrace{};
    batch.webSocket->perMessageDeflate = record_->webSocket->perMessageDeflate;
    batch.webSocket->messages.assign(messages.begin() + static_cast<std::ptrdiff_t>(firstNew),
                                     messages.end());
    events_->emit(HTTPTransactionEvent::messages(std::move(batch)));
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
