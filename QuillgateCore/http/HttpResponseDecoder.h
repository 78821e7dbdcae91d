#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/http/HttpResponseHead.h"
#include "QuillgateCore/net/Fifo.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct llhttp__internal_s;

namespace qg::http {

// The client side's HTTP/1.1 response parser. Each response is paired with the method of its
// request (expect()), so a response to HEAD has no body; interim 1xx responses other than 101
// are skipped; a body that runs until the origin closes completes at finish(). Framing errors
// and oversized heads are errors. One connection, one thread.
class HttpResponseDecoder
{
  public:
    struct Callbacks
    {
        std::function<void(HttpResponseHead&&)> head;
        std::function<void(std::string_view)> body; // de-chunked pieces, in order
        std::function<void()> end;
        // The trailer section of a chunked body, when it has fields; just before end.
        std::function<void(HeaderList&&)> trailers{};
    };

    static constexpr std::size_t kMaxHeadBytes = 80 * 1024;

    explicit HttpResponseDecoder(Callbacks callbacks);
    ~HttpResponseDecoder();
    HttpResponseDecoder(const HttpResponseDecoder&) = delete;
    HttpResponseDecoder& operator=(const HttpResponseDecoder&) = delete;

    // The method of the next request sent on this connection.
    void expect(std::string method);

    // Parses bytes; stops (and ignores further input) once every expected response has ended.
    Status feed(std::string_view data);
    // The origin closed: completes a body that runs to the close. A message cut off in the
    // middle is left incomplete (the caller sees no end); bytes that are not even a head are an
    // error only when they are malformed.
    void finish();

    // After a 101: the bytes that came behind its head in the same read (the new protocol's
    // first bytes), taken once.
    std::string takeBytesAfterUpgrade() { return std::move(afterUpgrade_); }

    bool awaitingResponse() const { return !methods_.empty(); }
    bool idle() const { return !inMessage_; }

  private:
    friend struct ResponseDecoderCallbacks;

    bool afterLineBreak(const char* at) const;
    void keepBytesAfterUpgrade(std::string_view data);

    std::unique_ptr<::llhttp__internal_s> parser_;
    Callbacks callbacks_;
    net::Fifo<std::string> methods_;
    HttpResponseHead head_;
    std::string field_;
    std::string value_;
    bool inValue_ = false;
    bool inMessage_ = false;
    bool interim_ = false;
    bool stopped_ = false;
    std::size_t headBytes_ = 0;
    std::string error_;
    std::string afterUpgrade_;
    const char* buffer_ = nullptr; // the bytes being parsed, during feed()
    bool carryLineBreak_ = false;  // the previous input ended with a line break
};

} // namespace qg::http
