#include "QuillgateCore/http/HttpRequestDecoder.h"

#include "QuillgateCore/base/UnicodeText.h"

#include <utility>

namespace qg::http {

namespace {

HttpRequestDecoder& self(llhttp_t* parser)
{
    return *static_cast<HttpRequestDecoder*>(parser->data);
}

// qdtext: HTAB, SP, and VCHAR and obs-text but for the quote and the backslash.
bool isQuotedText(unsigned char c)
{
    return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) ||
           (c >= 0x5D && c <= 0x7E) || c >= 0x80;
}

// What may follow the backslash of a quoted-pair: HTAB, SP, VCHAR, obs-text.
bool isQuotablePairByte(unsigned char c)
{
    return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
}

// What llhttp reads in place of a quoted value: an empty one, after which it expects what
// follows any quoted value.
constexpr char kEmptyQuoted[] = {'"', '"'};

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
    // Refused as soon as the version is known: nothing after it is parsed.
    settings_.on_version_complete = [](llhttp_t* parser) {
        const bool supported =
            parser->http_major == 1 && (parser->http_minor == 0 || parser->http_minor == 1);
        if (supported)
            return 0;
        self(parser).badVersion_ = true;
        return -1;
    };
    settings_.on_header_field = &HttpRequestDecoder::onHeaderField;
    settings_.on_header_value = &HttpRequestDecoder::onHeaderValue;
    settings_.on_header_value_complete = &HttpRequestDecoder::onHeaderValueComplete;
    settings_.on_headers_complete = &HttpRequestDecoder::onHeadersComplete;
    settings_.on_chunk_header = &HttpRequestDecoder::onChunkHeader;
    settings_.on_chunk_extension_name = &HttpRequestDecoder::onChunkExtensionName;
    settings_.on_chunk_extension_name_complete = &HttpRequestDecoder::onChunkExtensionNameComplete;
    settings_.on_chunk_extension_value = &HttpRequestDecoder::onChunkExtensionValue;
    settings_.on_chunk_extension_value_complete =
        &HttpRequestDecoder::onChunkExtensionValueComplete;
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

void HttpRequestDecoder::startCounting()
{
    inHead_ = true;
    headBytesBefore_ = 0;
    headCountFrom_ = nullptr;
}

std::size_t HttpRequestDecoder::countedBytes() const noexcept
{
    const char* from = headCountFrom_ ? headCountFrom_ : spanEnd_;
    // The last span ends before the final line breaks: count them too.
    return headBytesBefore_ + static_cast<std::size_t>(spanEnd_ - from) + 4;
}

int HttpRequestDecoder::onMessageBegin(llhttp_t* parser)
{
    auto& d = self(parser);
    d.head_ = HttpRequestHead{};
    d.field_.clear();
    d.value_.clear();
    d.inValue_ = false;
    d.fieldNamed_ = false;
    d.sawHost_ = false;
    d.inTrailers_ = false;
    d.extensionBytes_ = 0;
    d.nameEndsAtEquals_ = false;
    d.valueStarts_ = false;
    d.inQuoted_ = false;
    d.afterBackslash_ = false;
    d.startCounting();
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
    d.fieldNamed_ = d.fieldNamed_ || length > 0;
    if (!d.inTrailers_)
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
            d.error_ = "folded header line";
            return -1;
        }
    }
    d.inValue_ = true;
    if (!d.inTrailers_)
        d.value_.append(at, length);
    return 0;
}

int HttpRequestDecoder::onHeaderValueComplete(llhttp_t* parser)
{
    auto& d = self(parser);
    // llhttp lets a line that starts with the colon through; it names no field.
    if (!std::exchange(d.fieldNamed_, false)) {
        d.error_ = "header line without a name";
        return -1;
    }
    d.inValue_ = false;
    if (d.inTrailers_)
        return 0;
    // Two Host fields leave the request's authority undecided; which one a server behind us
    // would use is anyone's guess.
    if (text::equalsLowerAscii(d.field_, "host") && std::exchange(d.sawHost_, true)) {
        d.error_ = "two Host header lines";
        return -1;
    }
    std::string_view value = d.value_;
    // Trailing whitespace is not part of a field value.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    d.head_.headers.push_back(HTTPHeader{std::move(d.field_), std::string(value)});
    d.field_.clear();
    d.value_.clear();
    return 0;
}

int HttpRequestDecoder::onHeadersComplete(llhttp_t* parser)
{
    auto& d = self(parser);
    if (d.headOverLimit(d.countedBytes())) {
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

int HttpRequestDecoder::onChunkHeader(llhttp_t* parser)
{
    auto& d = self(parser);
    d.extensionBytes_ = 0;
    // The last chunk: the trailer section follows, counted like a head.
    if (parser->content_length == 0) {
        d.inTrailers_ = true;
        d.startCounting();
    }
    return 0;
}

bool HttpRequestDecoder::countExtensionBytes(std::size_t bytes)
{
    extensionBytes_ += bytes;
    if (extensionBytes_ <= kMaxChunkExtensionBytes)
        return true;
    error_ = "chunk extensions too long";
    return false;
}

int HttpRequestDecoder::onChunkExtensionName(llhttp_t* parser, const char* at, std::size_t length)
{
    auto& d = self(parser);
    // llhttp ends the name's span at the byte that ends the name (`=`, `;` or CR), which it has
    // read; a span cut by the end of a feed ends at that end instead, and is followed by more.
    d.nameEndsAtEquals_ = at + length < d.chunkEnd_ && at[length] == '=';
    return d.countExtensionBytes(length) ? 0 : -1;
}

int HttpRequestDecoder::onChunkExtensionNameComplete(llhttp_t* parser)
{
    auto& d = self(parser);
    if (!d.countExtensionBytes(1)) // the `;` before the name
        return -1;
    if (!std::exchange(d.nameEndsAtEquals_, false))
        return 0;
    // A value follows. llhttp stops at its first byte, so that feed() can read a quoted one.
    d.valueStarts_ = true;
    return HPE_PAUSED;
}

int HttpRequestDecoder::onChunkExtensionValue(llhttp_t* parser, const char*, std::size_t length)
{
    auto& d = self(parser);
    // The stand-in for a quoted value: its real bytes were counted as they were read.
    if (d.feedingSubstitute_)
        return 0;
    return d.countExtensionBytes(length) ? 0 : -1;
}

int HttpRequestDecoder::onChunkExtensionValueComplete(llhttp_t* parser)
{
    return self(parser).countExtensionBytes(1) ? 0 : -1; // the `=`
}

HttpRequestDecoder::Quoted HttpRequestDecoder::scanQuoted(std::string_view data, std::size_t& used)
{
    std::size_t i = 0;
    Quoted result = Quoted::open;
    for (; i < data.size(); ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (afterBackslash_) {
            if (!isQuotablePairByte(c)) {
                result = Quoted::malformed;
                break;
            }
            afterBackslash_ = false;
        } else if (c == '"') {
            ++i;
            result = Quoted::closed;
            break;
        } else if (c == '\\') {
            afterBackslash_ = true;
        } else if (!isQuotedText(c)) {
            result = Quoted::malformed;
            break;
        }
    }
    used = i;
    if (result == Quoted::malformed) {
        error_ = "invalid byte in a quoted chunk extension value";
        return result;
    }
    return countExtensionBytes(i) ? result : Quoted::malformed;
}

bool HttpRequestDecoder::skipQuotedInParser()
{
    chunkStart_ = kEmptyQuoted;
    chunkEnd_ = kEmptyQuoted + sizeof kEmptyQuoted;
    feedingSubstitute_ = true;
    const llhttp_errno_t err = llhttp_execute(&parser_, kEmptyQuoted, sizeof kEmptyQuoted);
    feedingSubstitute_ = false;
    // The byte before what llhttp reads next is the real closing quote.
    lastByteOfPreviousFeed_ = '"';
    if (err == HPE_OK)
        return true;
    if (error_.empty())
        error_ = llhttp_errno_name(err);
    return false;
}

int HttpRequestDecoder::onBody(llhttp_t* parser, const char* at, std::size_t length)
{
    self(parser).listener_.onRequestBody(std::string_view(at, length));
    return 0;
}

int HttpRequestDecoder::onMessageComplete(llhttp_t* parser)
{
    auto& d = self(parser);
    if (d.inTrailers_) {
        if (d.headOverLimit(d.countedBytes())) {
            d.tooLarge_ = true;
            return -1;
        }
        d.inTrailers_ = false;
        d.inHead_ = false;
    }
    const bool goOn = d.listener_.onRequestEnd();
    d.listenerStopped_ = !goOn;
    // A CONNECT stops the parser by itself right after this (HPE_PAUSED_UPGRADE).
    if (!goOn && !parser->upgrade)
        return HPE_PAUSED;
    return 0;
}

HttpRequestDecoder::Outcome HttpRequestDecoder::feed(std::string_view data)
{
    if (done_)
        return {stopped_, 0};
    std::size_t offset = 0;
    // Everything was read up to the end of a quoted extension value, or right before one.
    // No head or trailer section is being counted on a chunk-size line.
    const auto readAll = [&] {
        if (!data.empty())
            lastByteOfPreviousFeed_ = data.back();
        return Outcome{Stop::needMore, data.size()};
    };
    while (true) {
        if (valueStarts_) {
            if (offset == data.size())
                return readAll();
            valueStarts_ = false;
            if (data[offset] == '"') {
                if (!countExtensionBytes(1))
                    return finish(Stop::malformed, offset);
                inQuoted_ = true;
                afterBackslash_ = false;
                ++offset;
            }
        }
        if (inQuoted_) {
            std::size_t used = 0;
            const Quoted quoted = scanQuoted(data.substr(offset), used);
            if (quoted == Quoted::malformed)
                return finish(Stop::malformed, offset + used);
            offset += used;
            if (quoted == Quoted::open)
                return readAll();
            inQuoted_ = false;
            if (!skipQuotedInParser())
                return finish(Stop::malformed, offset);
        }
        const std::string_view rest = data.substr(offset);
        chunkStart_ = rest.data();
        chunkEnd_ = rest.data() + rest.size();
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
                    return finish(Stop::headTooLarge, data.size());
                }
            }
            return {Stop::needMore, data.size()};
        }
        if (err == HPE_PAUSED) {
            const std::size_t consumed = position();
            if (valueStarts_) {
                // Our own stop where an extension value begins: see to its first byte.
                llhttp_resume(&parser_);
                offset = consumed;
                continue;
            }
            if (consumed > 0)
                lastByteOfPreviousFeed_ = data[consumed - 1];
            llhttp_resume(&parser_);
            return {Stop::paused, consumed};
        }
        if (err == HPE_PAUSED_UPGRADE) {
            const std::size_t consumed = position();
            if (parser_.method == HTTP_CONNECT)
                return finish(Stop::upgraded, consumed);
            // Another method asking for an upgrade: the request is forwarded as plain HTTP
            // (its Upgrade header is dropped on the way), so keep parsing what follows.
            if (consumed > 0)
                lastByteOfPreviousFeed_ = data[consumed - 1];
            llhttp_reset(&parser_);
            // A stop asked for at its end holds here as after any request (a WebSocket
            // handshake waits for its answer before anything behind it is read).
            if (std::exchange(listenerStopped_, false))
                return {Stop::paused, consumed};
            offset = consumed;
            continue;
        }
        if (tooLarge_)
            return finish(Stop::headTooLarge, position());
        // llhttp refuses some versions itself (a major or minor of more than one digit).
        if (badVersion_ || err == HPE_INVALID_VERSION)
            return finish(Stop::versionNotSupported, position());
        // Our own checks have said why already.
        if (error_.empty())
            error_ = llhttp_get_error_reason(&parser_) ? llhttp_get_error_reason(&parser_)
                                                       : llhttp_errno_name(err);
        return finish(Stop::malformed, position());
    }
}

HttpRequestDecoder::Outcome HttpRequestDecoder::finish(Stop stop, std::size_t consumed)
{
    done_ = true;
    stopped_ = stop;
    if (stop == Stop::headTooLarge)
        error_ = inTrailers_ ? "request trailer section too large" : "request head too large";
    else if (stop == Stop::versionNotSupported)
        error_ = "HTTP version not supported";
    return {stop, consumed};
}

} // namespace qg::http
