#pragma once

#include "QuillgateCore/base/Result.h"

#include <string>

namespace qg {

// The proxy's own failure kinds. text is the payload of upstreamConnectionFailed.
struct ProxyError
{
    enum class Type {
        upstreamConnectionFailed,
        upstreamClosedEarly,
    };

    Type type = Type::upstreamClosedEarly;
    std::string text;

    static ProxyError upstreamConnectionFailed(std::string text)
    {
        return {Type::upstreamConnectionFailed, std::move(text)};
    }
    static ProxyError upstreamClosedEarly() { return {Type::upstreamClosedEarly, {}}; }

    // The readable text shown wherever the error is reported.
    std::string description() const;
    // As the engine's Error: the same text, and the kind of the same name.
    Error error() const;

    friend bool operator==(const ProxyError& a, const ProxyError& b) noexcept
    {
        return a.type == b.type && (a.type != Type::upstreamConnectionFailed || a.text == b.text);
    }
};

} // namespace qg
