#pragma once

#include <string>

namespace qg {

// Progress of a transaction. message is meaningful only for failed (empty otherwise).
struct HTTPTransactionState
{
    enum class Type {
        inFlight,
        completed,
        failed,
    };

    Type type = Type::inFlight;
    std::string message;

    static HTTPTransactionState inFlight() { return {Type::inFlight, {}}; }
    static HTTPTransactionState completed() { return {Type::completed, {}}; }
    static HTTPTransactionState failed(std::string message)
    {
        return {Type::failed, std::move(message)};
    }

    bool isInFlight() const noexcept { return type == Type::inFlight; }
    bool isCompleted() const noexcept { return type == Type::completed; }
    bool isFailed() const noexcept { return type == Type::failed; }

    // Same case, and for failed the same message.
    friend bool operator==(const HTTPTransactionState& a, const HTTPTransactionState& b) noexcept
    {
        return a.type == b.type && (a.type != Type::failed || a.message == b.message);
    }
};

} // namespace qg
