#pragma once

#include "QuillgateCore/model/Models.h"

#include <cstdint>
#include <string>

namespace qg::http {

// One response head, as an origin sent it (HttpResponseDecoder) or as the proxy answers a
// client (HttpResponseEncoder): headers in wire order, duplicates kept. The encoder always
// writes HTTP/1.1, so the head carries no version.
struct HttpResponseHead
{
    std::int64_t status = 0;
    std::string reasonPhrase;
    HeaderList headers;

    friend bool operator==(const HttpResponseHead&, const HttpResponseHead&) = default;
};

} // namespace qg::http
