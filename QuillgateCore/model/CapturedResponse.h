#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/model/HTTPHeader.h"
#include "QuillgateCore/model/StreamedBody.h"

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
    // The header block after the body (an HTTP/2 origin's trailing HEADERS, an HTTP/1.1
    // origin's chunked trailer section); empty for almost every response.
    HeaderList trailers{};
    // Set when the body went to a session in chunks as it arrived (StreamedBody.h): body then
    // holds only its first bytes.
    std::shared_ptr<const StreamedBody> streamed{};

    friend bool operator==(const CapturedResponse&, const CapturedResponse&) = default;
};

// The bytes the capture took, the streamed ones included.
inline std::uint64_t capturedBodySize(const CapturedResponse& response) noexcept
{
    return response.streamed && response.streamed->kept ? response.streamed->size
                                                        : response.body.size();
}

} // namespace qg
