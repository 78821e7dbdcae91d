#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/http/HttpResponseHead.h"
#include "QuillgateCore/model/Models.h"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qg::http {

// Frames the answers of a client connection. It remembers the method of every request read, in
// order, and pairs each final response (101, or not 1xx) with the oldest one:
//   - a 2xx to CONNECT loses Content-Length and Transfer-Encoding and sends no body;
//   - a response to HEAD is framed normally but sends no body;
//   - a status that forbids a body (1xx, 204, 304) loses Content-Length and Transfer-Encoding;
//   - with Content-Length, Transfer-Encoding goes and the body is sent as it comes;
//   - with neither, "transfer-encoding: chunked" is added and the body is sent in chunks;
//     except to an HTTP/1.0 client, which knows no chunked coding: its body goes out as it
//     comes, "Connection: close" is added when no Connection header is there, and the body
//     ends with the connection (bodyEndsAtClose).
// The status line is always HTTP/1.1. One per connection, used on its loop.
class HttpResponseEncoder
{
  public:
    // A request head was read.
    void requestMethod(std::string_view method, bool http10 = false)
    {
        requests_.push_back({std::string(method), http10});
    }

    // Whether a header of a list goes out (see the second encodeHead).
    using HeaderFilter = bool (*)(const HTTPHeader&);

    // The bytes to send, in order; empty pieces are left out.
    std::string encodeHead(const HttpResponseHead& head);
    // The same for a head made of someone else's list without copying it: the headers that
    // pass the filter, then the extra one when given.
    std::string encodeHead(std::int64_t status,
                           std::string_view reasonPhrase,
                           const HeaderList& headers,
                           HeaderFilter filter,
                           const HTTPHeader* extra);
    void encodeBody(Bytes chunk, std::vector<Bytes>& out);
    std::string encodeEnd();
    // The last head's body has no length and goes to an HTTP/1.0 client: the connection must
    // close after it, or the client could not tell where it ends.
    bool bodyEndsAtClose() const noexcept { return endsAtClose_; }
    // The last head's body goes out byte for byte, framed by its own Content-Length.
    bool sendsBodyAsIs() const noexcept { return framing_ == Framing::asIs && !endsAtClose_; }

  private:
    enum class Framing { none, asIs, chunked };
    struct Request
    {
        std::string method;
        bool http10 = false;
    };

    std::deque<Request> requests_;
    Framing framing_ = Framing::asIs;
    bool endsAtClose_ = false;
};

} // namespace qg::http
