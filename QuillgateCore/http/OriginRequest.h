#pragma once

#include "QuillgateCore/model/Models.h"

#include <string>
#include <string_view>

namespace qg {

// What goes to an origin server for a forwarded request: one request per connection, so the
// client's hop-by-hop headers are dropped and "Connection: close" is sent; the body, already
// complete in memory, is sent with a length. Pure functions, callable from any thread.

// The header lines in the order they are sent.
HeaderList originRequestHeaders(const CapturedRequest& request);

// The request line and header lines with the blank line that ends them.
std::string originRequestHead(const CapturedRequest& request);

// The whole request: head, then the body.
std::string originRequestBytes(const CapturedRequest& request);

// The "accept-encoding" value sent upstream for a client's value: those of gzip and deflate the
// client accepts, in that order, or "identity" when it accepts neither. Only codings that the
// proxy can decode for display are asked for, and never one the client cannot read.
std::string upstreamAcceptEncoding(std::string_view clientValue);

} // namespace qg
