#pragma once

#include <string>

namespace qg {

// How a request is served. ruleName is meaningful only for mocked (empty otherwise).
struct HTTPTransactionKind
{
    enum class Type {
        live,
        mocked,
        tunnel,
    };

    Type type = Type::live;
    std::string ruleName;

    static HTTPTransactionKind live() { return {Type::live, {}}; }
    static HTTPTransactionKind mocked(std::string ruleName)
    {
        return {Type::mocked, std::move(ruleName)};
    }
    static HTTPTransactionKind tunnel() { return {Type::tunnel, {}}; }

    bool isLive() const noexcept { return type == Type::live; }
    bool isMocked() const noexcept { return type == Type::mocked; }
    bool isTunnel() const noexcept { return type == Type::tunnel; }

    // Same case, and for mocked the same rule name.
    friend bool operator==(const HTTPTransactionKind& a, const HTTPTransactionKind& b) noexcept
    {
        return a.type == b.type && (a.type != Type::mocked || a.ruleName == b.ruleName);
    }
};

} // namespace qg
