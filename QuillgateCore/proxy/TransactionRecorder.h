#pragma once

#include "QuillgateCore/model/Models.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qg {

class EventSink;

// The record of one transaction, from its `started` event to its one final `updated`. It is the
// only place in the proxy that makes a record or reports one: whoever answers a request (or a
// CONNECT) holds its recorder and ends it once, completed or failed; every later end is
// ignored, so a record whose client and origin end in the same turn is still reported once.
//
// A default-made recorder records nothing (the certificate page, answers never recorded).
// Threads and lifetime: used on the loop of the connection it records; move-only. The sink is
// held by shared_ptr, so a recorder kept by a tunnel's glue may outlive the handler.
class TransactionRecorder
{
  public:
    TransactionRecorder() = default;
    // A moved-from recorder is closed: only the one that holds the record may end it, so a
    // stale copy left behind by a move can never send a second update.
    TransactionRecorder(TransactionRecorder&& other) noexcept
        : events_(std::move(other.events_)), record_(std::exchange(other.record_, std::nullopt))
    {
    }
    TransactionRecorder& operator=(TransactionRecorder&& other) noexcept
    {
        events_ = std::move(other.events_);
        record_ = std::exchange(other.record_, std::nullopt);
        return *this;
    }
    TransactionRecorder(const TransactionRecorder&) = delete;
    TransactionRecorder& operator=(const TransactionRecorder&) = delete;

    // A new record, started now, with a new id; `started` is sent unless the sink's consumer has
    // no use for it. A null sink makes the record and reports nothing.
    static TransactionRecorder start(std::shared_ptr<EventSink> events,
                                     CapturedRequest request,
                                     HTTPTransactionKind kind,
                                     std::string clientAddress,
                                     bool isFocused,
                                     std::string_view protocol = kHttp11Protocol);

    // Where the record is reported; null for a recorder that records nothing.
    const std::shared_ptr<EventSink>& events() const noexcept { return events_; }
    // Started and not yet ended.
    bool isOpen() const noexcept { return record_.has_value(); }
    // The request as recorded; only while open.
    const CapturedRequest& request() const { return record_->request; }

    // While open: the record as it stands, for an exchange that adds to it before its end (a
    // WebSocket's response and messages).
    HTTPTransaction* openRecord() noexcept { return record_ ? &*record_ : nullptr; }
    // Reports WebSocket messages that the open record has just kept, as one `messages` event
    // carrying only them, when the sink's consumer wants it.
    void reportMessages(std::size_t firstNew);

    // The final update, once; a response given replaces the record's (nothing keeps none).
    void complete(std::optional<CapturedResponse> response = std::nullopt);
    void fail(std::string reason, std::optional<CapturedResponse> response = std::nullopt);
    // Refused before any work: failed, completed at the instant it started.
    void failAtStart(std::string reason);

  private:
    void finish(HTTPTransactionState state,
                std::optional<CapturedResponse> response,
                TimePoint completedAt);

    std::shared_ptr<EventSink> events_;
    std::optional<HTTPTransaction> record_;
};

} // namespace qg
