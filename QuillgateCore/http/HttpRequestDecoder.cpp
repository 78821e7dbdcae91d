#include "QuillgateCore/http/HttpRequestDecoder.h"

namespace qg::http {

namespace {

HttpRequestDecoder& self(llhttp_t* parser)
{
    return *static_cast<HttpRequestDecoder*>(parser->data);
}

} // namespace

HttpRequestDecoder::HttpRequestDecoder(Listener& listener, std::size_t maxHeadBytes)
    : listener_(listener), maxHeadBytes_(maxHeadBytes)
{
    llhttp_settings_init(&settings_);
    settings_.on_message_begin = &HttpRequestDecoder::onMessageBegin;
    settings_.on_url = &HttpRequestDecoder::onUrl;
    // Method and version carry no data we keep, but their spans make the head count exact.
    settings_.on_method = [](llhttp_t* parser, const char* at, std::size_t length) {
        self(parser).noteSpan(at, length);
        return 0;
    };
    settings_.on_version = settings_.on_method;
    settings_.on_header_field = &HttpRequestDecoder::onHeaderField;
    settings_.on_header_value = &HttpRequestDecoder::onHeaderValue;
    settings_.on_header_value_complete = [](llhttp_t* parser) {
        auto& d = self(parser);
        std::string_view value = d.value_;
        // Trailing whitespace is not part of a field value.
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        d.head_.headers.push_back(HTTPHeader{std::move(d.field_), std::string(value)});
        d.field_.clear();
        d.value_.clear();
        d.inValue_ = false;
        return 0;
    };
    settings_.on_headers_complete = &HttpRequestDecoder::onHeadersComplete;
    settings_.on_body = &HttpRequestDecoder::onBody;
    settings_.on_message_complete = &HttpRequestDecoder::onMessageComplete;
    llhttp_init(&parser_, HTTP_REQUEST, &settings_);
    parser_.data = this;
}

void HttpRequestDecoder::noteSpan(const char* at, std::size_t length)
{
    if (!headCountFrom_)
        headCountFrom_ = at;
    spanEnd_ = at + length;
}

int HttpRequestDecoder::onMessageBegin(llhttp_t* parser)
{
    auto& d = self(parser);
    d.head_ = HttpRequestHead{};
    d.field_.clear();
    d.value_.clear();
    d.inValue_ = false;
    d.inHead_ = true;
    d.headBytesBefore_ = 0;
    d.headCountFrom_ = nullptr;
    return 0;
}

int HttpRequestDecoder::onUrl(llhttp_t* parser, const char* at, std::size_t length)
{
    auto& d = self(parser);
    d.noteSpan(at, length);
    d.head_.target.append(at, length);
    return 0;
}

int HttpRequestDecoder::onHeaderField(llhttp_t* parser, const char* at, std::size_t length)
{
    auto& d = self(parser);
    d.noteSpan(at, length);
    d.field_.append(at, length);
    return 0;
}

int HttpRequestDecoder::onHeaderValue(llhttp_t* parser, const char* at, std::size_t length)
{
    auto& d = self(parser);
    d.noteSpan(at, length);
    if (length > 0) {
        // llhttp hands a folded continuation line over as one more piece of the value, starting
        // right after the line break. A value never starts there otherwise (the field name and
        // the colon come first), so a piece that follows a line feed is a fold.
        const char before = at > d.chunkStart_ ? at[-1] : d.lastByteOfPreviousFeed_;
        if (before == '\n') {
            d.folded_ = true;
            return -1;
        }
    }
    d.inValue_ = true;
    d.value_.append(at, length);
    return 0;
}

int HttpRequestDecoder::onHeadersComplete(llhttp_t* parser)
{
    auto& d = self(parser);
    const char* from = d.headCountFrom_ ? d.headCountFrom_ : d.spanEnd_;
    // The last span ends before the final line breaks: count them too.
    const std::size_t headBytes =
        d.headBytesBefore_ + static_cast<std::size_t>(d.spanEnd_ - from) + 4;
    if (d.headOverLimit(headBytes)) {
        d.tooLarge_ = true;
        return -1;
    }
    d.inHead_ = false;
    d.head_.method = llhttp_method_name(static_cast<llhttp_method_t>(parser->method));
    d.head_.versionMajor = parser->http_major;
    d.head_.versionMinor = parser->http_minor;
    d.listener_.onRequestHead(std::move(d.head_));
    d.head_ = HttpRequestHead{};
    return 0;
}

int HttpRequestDecoder::onBody(llhttp_t* parser, const char* at, std::size_t length)
{
    self(parser).listener_.onRequestBody(std::string_view(at, length));
    return 0;
}

int HttpRequestDecoder::onMessageComplete(llhttp_t* parser)
{
    auto& d = self(parser);
    const bool goOn = d.listener_.onRequestEnd();
    // A CONNECT stops the parser by itself right after this (HPE_PAUSED_UPGRADE).
    if (!goOn && !parser->upgrade)
        return HPE_PAUSED;
    return 0;
}

HttpRequestDecoder::Outcome HttpRequestDecoder::feed(std::string_view data)
{
    if (done_)
        return {tooLarge_ ? Stop::headTooLarge
                          : (error_.empty() ? Stop::upgraded : Stop::malformed),
                0};
    std::size_t offset = 0;
    while (true) {
        const std::string_view rest = data.substr(offset);
        chunkStart_ = rest.data();
        spanEnd_ = rest.data();
        if (inHead_)
            headCountFrom_ = rest.data();
        const llhttp_errno_t err = llhttp_execute(&parser_, rest.data(), rest.size());
        const auto position = [&] {
            return offset + static_cast<std::size_t>(llhttp_get_error_pos(&parser_) - rest.data());
        };
        if (err == HPE_OK) {
            if (!rest.empty())
                lastByteOfPreviousFeed_ = rest.back();
            if (inHead_) {
                const char* from = headCountFrom_ ? headCountFrom_ : rest.data() + rest.size();
                headBytesBefore_ += static_cast<std::size_t>(rest.data() + rest.size() - from);
                headCountFrom_ = nullptr;
                if (headOverLimit(headBytesBefore_)) {
                    tooLarge_ = true;
                    done_ = true;
                    error_ = "request head too large";
                    return {Stop::headTooLarge, data.size()};
                }
            }
            return {Stop::needMore, data.size()};
        }
        if (err == HPE_PAUSED) {
            const std::size_t consumed = position();
            if (consumed > 0)
                lastByteOfPreviousFeed_ = data[consumed - 1];
            llhttp_resume(&parser_);
            return {Stop::paused, consumed};
        }
        if (err == HPE_PAUSED_UPGRADE) {
            const std::size_t consumed = position();
            if (parser_.method == HTTP_CONNECT) {
                done_ = true;
                return {Stop::upgraded, consumed};
            }
            // Another method asking for an upgrade: the request is forwarded as plain HTTP
            // (its Upgrade header is dropped on the way), so keep parsing what follows.
            if (consumed > 0)
                lastByteOfPreviousFeed_ = data[consumed - 1];
            llhttp_reset(&parser_);
            offset = consumed;
            continue;
        }
        done_ = true;
        if (tooLarge_) {
            error_ = "request head too large";
            return {Stop::headTooLarge, position()};
        }
        if (folded_)
            error_ = "folded header line";
        else
            error_ = llhttp_get_error_reason(&parser_) ? llhttp_get_error_reason(&parser_)
                                                       : llhttp_errno_name(err);
        return {Stop::malformed, position()};
    }
}

} // namespace qg::http
