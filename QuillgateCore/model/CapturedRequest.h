#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/model/HTTPHeader.h"

#include <cstdint>
#include <string>

namespace qg {

// The request as the proxy understood it. For a tunnel, method is "CONNECT" and path, headers
// and body are empty.
struct CapturedRequest
{
    std::string method;
    std::string scheme; // "http" or "https", lower case
    std::string host;   // case kept; IPv6 without brackets
    std::int64_t port = 0;
    std::string path; // origin form with query; starts with "/" except for a tunnel
    HeaderList headers;
    Bytes body;

    // https:443 or http:80, by exact scheme text.
    bool isDefaultPort() const noexcept;
    // scheme://host[:port]path
    std::string urlString() const;
    // urlString() with the path cut before its first "?".
    std::string urlWithoutQuery() const;

    friend bool operator==(const CapturedRequest&, const CapturedRequest&) = default;
};

} // namespace qg
