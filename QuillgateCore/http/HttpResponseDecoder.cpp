/*
 * Turns the bytes of a server connection into response heads, body pieces, trailers and end
 * signals with llhttp. expect() queues a request's method, and feed() runs the parser, whose
 * static callbacks find the decoder through parser->data and pass results on to the callbacks
 * given at construction. The front of the queue decides whether a response has a body, so a method
 * has to be queued before its response's head is complete. Decoding stops when a response ends
 * with the queue empty or the connection leaves HTTP; after an error, later feeds return that
 * error again.
 */
#include "QuillgateCore/http/HttpResponseDecoder.h"

#include <cstring>
#include <llhttp.h>

namespace qg::http {

namespace {

HttpResponseDecoder* owner(llhttp_t* parser)
{
    return static_cast<HttpResponseDecoder*>(parser->data);
}

} // namespace

// Static trampolines with access to the decoder's state.
struct ResponseDecoderCallbacks
{
    static int countHead(HttpResponseDecoder& d, std::size_t n)
    {
        // Counts the reason phrase, names and values, not the separators or line breaks. Trailers
        // add to the same sum, because it goes back to zero at the next message, not at the end of
        // the head.
        d.headBytes_ += n;
        if (d.headBytes_ > HttpResponseDecoder::kMaxHeadBytes) {
            d.error_ = "response head too large";
            return -1;
        }
        return 0;
    }

    static void endHeader(HttpResponseDecoder& d)
    {
        // llhttp may cut a name or value at the end of a feed, so a field is stored once the next
        // name or the end of the section shows it is complete. With "text/ht" and then "ml", both
        // pieces are in value_ by then.
        if (d.inValue_) {
            d.head_.headers.emplace_back(std::move(d.field_), std::move(d.value_));
            d.field_.clear();
            d.value_.clear();
            d.inValue_ = false;
        }
    }

    static int messageBegin(llhttp_t* p)
    {
        auto& d = *owner(p);
        d.inMessage_ = true;
        d.head_ = HttpResponseHead{};
        d.head_.headers.reserve(16); // one allocation for a typical head instead of five
        d.field_.clear();
        d.value_.clear();
        d.inValue_ = false;
        d.headBytes_ = 0;
        return 0;
    }

    static int reason(llhttp_t* p, const char* at, std::size_t n)
    {
        auto& d = *owner(p);
        d.head_.reasonPhrase.append(at, n);
        return countHead(d, n);
    }

    static int headerField(llhttp_t* p, const char* at, std::size_t n)
    {
        auto& d = *owner(p);
        endHeader(d);
        d.field_.append(at, n);
        return countHead(d, n);
    }

    static int headerValue(llhttp_t* p, const char* at, std::size_t n)
    {
        auto& d = *owner(p);
        // llhttp accepts obs-fold even when strict; a folded Transfer-Encoding would change the
        // framing, so a continued line is refused. llhttp passes the continuation on as more of the
        // value, so look at the byte before it.
        if (std::memchr(at, '\r', n) || std::memchr(at, '\n', n) ||
            (n > 0 && d.afterLineBreak(at))) {
            d.error_ = "folded header line";
            return -1;
        }
        // Set for an empty piece too, so a field without a value is still stored.
        d.inValue_ = true;
        d.value_.append(at, n);
        return countHead(d, n);
    }

    static int headersComplete(llhttp_t* p)
    {
        auto& d = *owner(p);
        endHeader(d);
        d.head_.status = p->status_code;
        // A 100 or 103 is not reported and leaves its method queued, so the 200 after it is still
        // matched with the same request. A 101 is final, as HTTP ends there.
        if (d.head_.status >= 100 && d.head_.status < 200 && d.head_.status != 101) {
            d.interim_ = true;
            return 0;
        }
        d.interim_ = false;
        const std::string method = d.methods_.empty() ? std::string() : d.methods_.front();
        const std::int64_t status = d.head_.status;
        if (d.callbacks_.head) {
            d.callbacks_.head(std::move(d.head_));
        }
        d.head_.headers.clear(); // from here it gathers the trailer section, if any
        // llhttp would wait for the body a 204 or 304 announces with Content-Length.
        if (method == "HEAD" || status == 204 || status == 304) {
            // Tells llhttp that no body follows, whatever the headers announce.
            return 1;
        }
        if (method == "CONNECT" && status / 100 == 2) {
            // Tells llhttp that there is neither a body nor another message; it then pauses for an
            // upgrade.
            return 2;
        }
        return 0;
    }

    static int body(llhttp_t* p, const char* at, std::size_t n)
    {
        auto& d = *owner(p);
        if (d.callbacks_.body && n > 0) {
            d.callbacks_.body(std::string_view(at, n));
        }
        return 0;
    }

    static int messageComplete(llhttp_t* p)
    {
        auto& d = *owner(p);
        d.inMessage_ = false;
        if (d.interim_) {
            d.interim_ = false;
            return 0;
        }
        endHeader(d);
        if (!d.head_.headers.empty() && d.callbacks_.trailers) {
            d.callbacks_.trailers(std::move(d.head_.headers));
        }
        if (!d.methods_.empty()) {
            d.methods_.pop_front();
        }
        // Runs after the pop and before the check for an empty queue, so an expect() made inside
        // this callback keeps the decoder going.
        if (d.callbacks_.end) {
            d.callbacks_.end();
        }
        if (d.methods_.empty()) {
            d.stopped_ = true;
            return HPE_PAUSED;
        }
        return 0;
    }
};

namespace {

// The same callbacks for every decoder; llhttp only reads them.
const llhttp_settings_t& decoderSettings()
{
    // llhttp keeps a pointer to the settings, so they have to outlive the parsers; a static does.
    static const llhttp_settings_t settings = [] {
        llhttp_settings_t s;
        llhttp_settings_init(&s);
        s.on_message_begin = &ResponseDecoderCallbacks::messageBegin;
        s.on_status = &ResponseDecoderCallbacks::reason;
        s.on_header_field = &ResponseDecoderCallbacks::headerField;
        s.on_header_value = &ResponseDecoderCallbacks::headerValue;
        s.on_headers_complete = &ResponseDecoderCallbacks::headersComplete;
        s.on_body = &ResponseDecoderCallbacks::body;
        s.on_message_complete = &ResponseDecoderCallbacks::messageComplete;
        return s;
    }();
    return settings;
}

} // namespace

HttpResponseDecoder::HttpResponseDecoder(Callbacks callbacks)
    : parser_(std::make_unique<llhttp_t>()), callbacks_(std::move(callbacks))
{
    llhttp_init(parser_.get(), HTTP_RESPONSE, &decoderSettings());
    // Set after llhttp_init, which zeroes the parser. The parser now holds this object's address,
    // so the decoder must stay where it is.
    parser_->data = this;
}

HttpResponseDecoder::~HttpResponseDecoder() = default;

void HttpResponseDecoder::expect(std::string method)
{
    methods_.push_back(std::move(method));
}

Status HttpResponseDecoder::feed(std::string_view data)
{
    if (!error_.empty()) {
        return Error{error_};
    }
    if (stopped_ || data.empty()) {
        return Ok{};
    }
    buffer_ = data.data();
    const llhttp_errno_t rc = llhttp_execute(parser_.get(), data.data(), data.size());
    buffer_ = nullptr;
    // Updated only after the parse, during which afterLineBreak() needs the value from the
    // previous feed.
    carryLineBreak_ = data.back() == '\n';
    if (rc == HPE_OK || rc == HPE_PAUSED_UPGRADE) {
        if (rc == HPE_PAUSED_UPGRADE) {
            stopped_ = true; // a 101 or a CONNECT answer: what follows is not HTTP
        }
        keepBytesAfterUpgrade(data);
        return Ok{};
    }
    if (rc == HPE_PAUSED && stopped_) {
        keepBytesAfterUpgrade(data);
        return Ok{};
    }
    // A callback that refused the input has already set the text; otherwise llhttp's reason is
    // used, or its error name if it gives none.
    if (error_.empty()) {
        const char* reason = llhttp_get_error_reason(parser_.get());
        error_ = std::string("malformed HTTP response: ") +
                 (reason && *reason ? reason : llhttp_errno_name(rc));
    } else {
        error_ = "malformed HTTP response: " + error_;
    }
    return Error{error_};
}

void HttpResponseDecoder::keepBytesAfterUpgrade(std::string_view data)
{
    // Either stop leaves llhttp's position at the first byte behind the head.
    if (stopped_ && parser_->status_code == 101) {
        const char* at = llhttp_get_error_pos(parser_.get());
        if (at >= data.data() && at <= data.data() + data.size())
            afterUpgrade_.assign(at, data.data() + data.size());
    }
}

bool HttpResponseDecoder::afterLineBreak(const char* at) const
{
    // A regular value follows the colon; a continuation's span starts right after the CRLF.
    if (!buffer_) {
        return false;
    }
    // A piece at the very start of the buffer has its preceding byte in the previous feed. If that
    // feed ended with "a\r\n" and this one starts with " b", the carried flag reveals the fold.
    return at > buffer_ ? at[-1] == '\n' : carryLineBreak_;
}

void HttpResponseDecoder::finish()
{
    if (stopped_ || !error_.empty()) {
        return;
    }
    // Without a length or chunking, the close of the connection ends the body, and llhttp_finish
    // then runs messageComplete. A body cut short of its Content-Length does not get here, so no
    // end is signalled for it.
    if (inMessage_ && llhttp_message_needs_eof(parser_.get())) {
        llhttp_finish(parser_.get());
    }
}

} // namespace qg::http
