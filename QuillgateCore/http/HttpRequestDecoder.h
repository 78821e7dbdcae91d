#pragma once

#include "QuillgateCore/model/Models.h"

#include <cstddef>
#include <llhttp.h>
#include <string>
#include <string_view>

namespace qg::http {

// A request head as received: the target is the URI text exactly as sent.
struct HttpRequestHead
{
    std::string method;
    std::string target;
    int versionMajor = 1;
    int versionMinor = 1;
    HeaderList headers;

    bool isVersion(int major, int minor) const noexcept
    {
        return versionMajor == major && versionMinor == minor;
    }
    friend bool operator==(const HttpRequestHead&, const HttpRequestHead&) = default;
};

// Turns the bytes of a client connection into request heads, de-chunked body pieces and end
// markers (llhttp in strict mode, plus the checks llhttp leaves to us: folded header lines, a
// header line without a name, a second Host, and the size of the head and of the trailer
// section, which share one limit). Trailer fields are read and dropped: the body goes on with a
// length, so nothing of them is kept. Chunk extensions are checked and skipped the same way;
// llhttp refuses a quoted value holding a quoted-pair, so the decoder reads quoted values
// itself and hands llhttp an empty one in their place. One per connection, used on its loop.
//
// feed() reports how far it got. A CONNECT ends the HTTP part of the stream: the decoder
// stops right after its head, and the bytes from `consumed` on belong to the tunnel. A
// listener may also ask for a pause at the end of a request (onRequestEnd returning false);
// the caller then keeps the unconsumed bytes and feeds them again later.
class HttpRequestDecoder
{
  public:
    static constexpr std::size_t kDefaultMaxHeadBytes = 64 * 1024;
    // The extensions of one chunk-size line together, separators and quotes included. Nothing
    // of them is kept, but a line without end would hold the request open without a body byte.
    static constexpr std::size_t kMaxChunkExtensionBytes = 4 * 1024;

    class Listener
    {
      public:
        virtual ~Listener() = default;
        virtual void onRequestHead(HttpRequestHead head) = 0;
        virtual void onRequestBody(std::string_view bytes) = 0;
        // Return false to stop after this request.
        virtual bool onRequestEnd() = 0;
    };

    enum class Stop {
        needMore,     // everything consumed
        paused,       // the listener asked to stop; bytes from `consumed` on are not parsed
        upgraded,     // a CONNECT head and its end were read; the rest is the tunnel's
        malformed,    // not HTTP/1.1: give up on the connection
        headTooLarge, // the head, or the trailer section of a chunked body, exceeds the limit
        versionNotSupported, // a request line of another version than HTTP/1.0 or HTTP/1.1
    };

    struct Outcome
    {
        Stop stop = Stop::needMore;
        std::size_t consumed = 0;
    };

    explicit HttpRequestDecoder(Listener& listener,
                                std::size_t maxHeadBytes = kDefaultMaxHeadBytes);
    HttpRequestDecoder(const HttpRequestDecoder&) = delete;
    HttpRequestDecoder& operator=(const HttpRequestDecoder&) = delete;

    // After upgraded, malformed, headTooLarge or versionNotSupported the decoder consumes
    // nothing more.
    Outcome feed(std::string_view data);

    // Between the first byte of a request head and its end: what a head deadline bounds.
    bool readingHead() const noexcept { return inHead_; }

    // Why the input was refused (llhttp's reason, or our own check's).
    const std::string& errorText() const noexcept { return error_; }

  private:
    static int onMessageBegin(llhttp_t* parser);
    static int onUrl(llhttp_t* parser, const char* at, std::size_t length);
    static int onHeaderField(llhttp_t* parser, const char* at, std::size_t length);
    static int onHeaderValue(llhttp_t* parser, const char* at, std::size_t length);
    static int onHeaderValueComplete(llhttp_t* parser);
    static int onHeadersComplete(llhttp_t* parser);
    static int onChunkHeader(llhttp_t* parser);
    static int onChunkExtensionName(llhttp_t* parser, const char* at, std::size_t length);
    static int onChunkExtensionNameComplete(llhttp_t* parser);
    static int onChunkExtensionValue(llhttp_t* parser, const char* at, std::size_t length);
    static int onChunkExtensionValueComplete(llhttp_t* parser);
    static int onBody(llhttp_t* parser, const char* at, std::size_t length);
    static int onMessageComplete(llhttp_t* parser);

    void noteSpan(const char* at, std::size_t length);
    // Starts the count of a head or a trailer section at the next span.
    void startCounting();
    // The bytes of the head or trailer section up to its final line break.
    std::size_t countedBytes() const noexcept;
    bool headOverLimit(std::size_t bytes) const noexcept { return bytes > maxHeadBytes_; }
    // Adds extension bytes to the line's count; false once past the limit (error_ says so).
    bool countExtensionBytes(std::size_t bytes);
    enum class Quoted { open, closed, malformed };
    // Reads a quoted extension value after its opening quote, up to and with its closing one.
    Quoted scanQuoted(std::string_view data, std::size_t& used);
    // Puts llhttp where it would be after a quoted value of its own: right after the quote.
    bool skipQuotedInParser();
    // The decoder stops for good with this outcome.
    Outcome finish(Stop stop, std::size_t consumed);

    Listener& listener_;
    std::size_t maxHeadBytes_;
    llhttp_settings_t settings_;
    llhttp_t parser_;

    // Head being read.
    HttpRequestHead head_;
    std::string field_;
    std::string value_;
    bool inValue_ = false;
    bool fieldNamed_ = false; // the field line being read has a non-empty name
    bool sawHost_ = false;
    // inHead_ is set while a head or a trailer section is counted against the limit.
    bool inHead_ = false;
    bool inTrailers_ = false;             // after the last chunk: fields are checked, not kept
    std::size_t headBytesBefore_ = 0;     // head bytes of earlier feeds
    const char* headCountFrom_ = nullptr; // where this feed's part of the head starts
    const char* spanEnd_ = nullptr;       // end of the last head span seen in this feed

    // The piece llhttp is reading, for the checks that look one byte back across reads and
    // the one that looks at the byte ending an extension name.
    const char* chunkStart_ = nullptr;
    const char* chunkEnd_ = nullptr;
    char lastByteOfPreviousFeed_ = '\0';

    // Chunk extensions. llhttp pauses where a value begins (valueStarts_); a quoted one is read
    // here (inQuoted_, afterBackslash_ inside a quoted-pair), possibly across feeds.
    std::size_t extensionBytes_ = 0; // of the chunk-size line being read
    bool nameEndsAtEquals_ = false;
    bool valueStarts_ = false;
    bool inQuoted_ = false;
    bool afterBackslash_ = false;
    // llhttp is reading the empty value put in a quoted one's place.
    bool feedingSubstitute_ = false;

    bool done_ = false;
    bool listenerStopped_ = false;  // the last onRequestEnd asked to stop
    Stop stopped_ = Stop::needMore; // what every feed reports once done_
    bool tooLarge_ = false;
    bool badVersion_ = false;
    std::string error_;
};

} // namespace qg::http
