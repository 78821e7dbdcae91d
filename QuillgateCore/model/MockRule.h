#pragma once

#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/CapturedRequest.h"
#include "QuillgateCore/model/HTTPHeader.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qg {

// One user-defined canned answer. Aggregate: initialise the nine fields in declaration order.
struct MockRule
{
    Uuid id;
    std::string name;
    bool isEnabled = true;
    std::string method = "ANY"; // a method name (compared ignoring case) or exactly "ANY"
    std::string urlPattern;     // URL glob
    std::int64_t statusCode = 200;
    HeaderList headers;
    std::string body; // sent as UTF-8
    std::int64_t delayMilliseconds = 0;

    // The method choices of the rule editor, in order.
    static constexpr std::array<std::string_view, 8> methods{
        "ANY", "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};

    // Enabled, method fits, and the trimmed pattern globs one of the request's URL forms.
    bool matches(const CapturedRequest& request) const;

    friend bool operator==(const MockRule&, const MockRule&) = default;
};

} // namespace qg
