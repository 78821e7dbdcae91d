#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/model/HTTPHeader.h"

#include <cstdint>
#include <string>

namespace qg {

// The response as sent to the client.
struct CapturedResponse
{
    std::int64_t statusCode = 0;
    std::string reasonPhrase;
    HeaderList headers;
    Bytes body;                 // at most maxCapturedBodyBytes for a forwarded response
    bool bodyTruncated = false; // bytes reached the client but were not captured

    friend bool operator==(const CapturedResponse&, const CapturedResponse&) = default;
};

} // namespace qg
