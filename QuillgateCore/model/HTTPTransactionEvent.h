#pragma once

#include "QuillgateCore/model/HTTPTransaction.h"

namespace qg {

// A report about one transaction: started (new, in flight) or updated (replaces the earlier
// value with the same id).
struct HTTPTransactionEvent
{
    enum class Type {
        started,
        updated,
        // WebSocket messages of an open transaction: its webSocket holds only the new ones.
        // Made only for a consumer that asks (EventSink::setConsumer).
        messages,
        // The record as it stands while a breakpoint holds it, and again once it goes on
        // (transaction.breakpoint says which); never final. Made only for a consumer that
        // wants started events.
        paused,
    };

    Type type = Type::started;
    HTTPTransaction transaction;

    static HTTPTransactionEvent started(HTTPTransaction t) { return {Type::started, std::move(t)}; }
    static HTTPTransactionEvent updated(HTTPTransaction t) { return {Type::updated, std::move(t)}; }
    static HTTPTransactionEvent messages(HTTPTransaction t)
    {
        return {Type::messages, std::move(t)};
    }

    friend bool operator==(const HTTPTransactionEvent&, const HTTPTransactionEvent&) = default;
};

} // namespace qg
