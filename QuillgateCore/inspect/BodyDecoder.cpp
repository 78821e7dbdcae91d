#include "QuillgateCore/inspect/BodyDecoder.h"

#include "QuillgateCore/base/TextEncoding.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/inspect/JSONPretty.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <zlib.h>

namespace qg {

namespace {

constexpr std::array<std::string_view, 8> kKindTexts = {
    "json", "xml", "html", "text", "javascript", "form", "image", "binary"};

constexpr std::size_t kChunkSize = 65536;
// No real body inflates beyond this; a small stream crafted to inflate without end (a few
// megabytes of gzip can hold gigabytes of zeros) stops here and shows its prefix instead of
// exhausting memory on the main thread.
constexpr std::size_t kMaxInflatedSize = std::size_t(256) << 20;
// Deflate cannot compress by more than about 1032 to 1.
constexpr std::size_t kMaxDeflateRatio = 1032;
// Window bits 15 plus 32: zlib or gzip header, detected automatically.
constexpr int kWindowBitsAuto = 15 + 32;
constexpr std::size_t kSampleSize = 512;

bool startsWith(std::string_view s, std::string_view prefix) noexcept
{
    return s.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view s, std::string_view part) noexcept
{
    return s.find(part) != std::string_view::npos;
}

bool isGzipMagic(const unsigned char* p, std::size_t available) noexcept
{
    return available >= 2 && p[0] == 0x1f && p[1] == 0x8b;
}

// How much output to reserve: a gzip member states its size in its last four bytes, which is
// exact for a whole single-member body; otherwise guess and let the result grow.
std::size_t expectedInflatedSize(std::string_view input) noexcept
{
    const std::size_t bound =
        std::min(kMaxInflatedSize, input.size() * kMaxDeflateRatio + kChunkSize);
    const auto* p = reinterpret_cast<const unsigned char*>(input.data());
    if (isGzipMagic(p, input.size()) && input.size() >= 18) {
        const unsigned char* t = p + input.size() - 4;
        const std::size_t stated = std::size_t(t[0]) | std::size_t(t[1]) << 8 |
                                   std::size_t(t[2]) << 16 | std::size_t(t[3]) << 24;
        if (stated >= input.size() / 2 && stated <= bound)
            return stated;
    }
    return std::min(bound, input.size() * 4 + kChunkSize);
}

struct InflateStream
{
    z_stream z{};
    bool live = false;
    ~InflateStream()
    {
        if (live)
            inflateEnd(&z);
    }
};

} // namespace

std::string_view rawText(ContentKind kind) noexcept
{
    return kKindTexts[static_cast<std::size_t>(kind)];
}

std::optional<ContentKind> contentKindFromRawText(std::string_view text) noexcept
{
    for (std::size_t i = 0; i < kKindTexts.size(); ++i)
        if (kKindTexts[i] == text)
            return static_cast<ContentKind>(i);
    return std::nullopt;
}

std::optional<std::string> DecodedBody::prettyText() const
{
    if (text && kind == ContentKind::json) {
        if (auto pretty = JSONPretty::format(*text, "  "))
            return pretty;
    }
    return text;
}

namespace BodyDecoder {

DecodedBody decode(const Bytes& body, const HeaderList& headers)
{
    DecodedBody decoded;
    decoded.data = body;
    if (const auto encoding = headers.first("Content-Encoding")) {
        const std::string coding(text::trimWhitespace(text::toLower(*encoding)));
        if (coding == "gzip" || coding == "deflate" || coding == "x-gzip") {
            if (auto inflated = inflate(body)) {
                decoded.data = std::move(*inflated);
                decoded.wasCompressed = true;
            }
        }
    }
    decoded.contentType = headers.first("Content-Type");
    decoded.kind = classify(decoded.contentType, decoded.data.view());
    if (decoded.kind != ContentKind::image && decoded.kind != ContentKind::binary) {
        const std::string_view data = decoded.data.view();
        decoded.text = isValidUtf8(data) ? std::string(data) : latin1ToUtf8(data);
    }
    return decoded;
}

std::optional<Bytes> inflate(const Bytes& compressed)
{
    if (compressed.empty())
        return compressed;
    auto inflated = inflateUpTo(compressed.view(), kMaxInflatedSize);
    if (!inflated)
        return std::nullopt;
    return std::move(inflated->data);
}

std::optional<Inflated> inflateUpTo(std::string_view input, std::size_t limit)
{
    InflateStream stream;
    if (inflateInit2(&stream.z, kWindowBitsAuto) != Z_OK)
        return std::nullopt;
    stream.live = true;

    const auto* next = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t remaining = input.size();
    const bool gzip = isGzipMagic(next, remaining);

    std::string result;
    result.reserve(std::min(limit, expectedInflatedSize(input)));
    // One byte past a small limit tells a stream that ends there from one that goes on.
    const std::size_t chunkSize = limit < kChunkSize ? limit + 1 : kChunkSize;
    const auto chunk = std::make_unique<unsigned char[]>(chunkSize);
    bool ended = false;    // some stream ended: what came before it is sound
    bool complete = false; // and nothing followed it that failed or was cut at the limit

    auto feed = [&] {
        // zlib counts input in 32-bit units.
        const std::size_t n = std::min<std::size_t>(remaining, UINT_MAX);
        stream.z.next_in = const_cast<unsigned char*>(next);
        stream.z.avail_in = static_cast<uInt>(n);
        next += n;
        remaining -= n;
    };
    feed();

    while (result.size() < limit) {
        if (stream.z.avail_in == 0 && remaining > 0)
            feed();
        stream.z.next_out = chunk.get();
        stream.z.avail_out = static_cast<uInt>(chunkSize);
        const int rc = ::inflate(&stream.z, Z_NO_FLUSH);
        const std::size_t produced = chunkSize - stream.z.avail_out;
        const std::size_t kept = std::min(produced, limit - result.size());
        result.append(reinterpret_cast<const char*>(chunk.get()), kept);
        if (kept < produced)
            break; // past the limit: what is kept is a prefix

        if (rc == Z_STREAM_END) {
            // A gzip body may hold several members one after another (RFC 1952); the body is
            // all of them, as gzip itself reads it. Anything else after the stream is ignored.
            // A member that follows and fails still leaves the members before it.
            ended = true;
            complete = true;
            if (gzip && isGzipMagic(stream.z.next_in, stream.z.avail_in) &&
                inflateReset(&stream.z) == Z_OK) {
                complete = false;
                continue;
            }
            break;
        }
        if (rc != Z_OK)
            break; // Z_BUF_ERROR (cut short), damaged data, a dictionary needed, no memory
        if (produced == 0 && stream.z.avail_in == 0 && remaining == 0)
            break;
    }

    if (!ended && result.empty())
        return std::nullopt;
    return Inflated{Bytes(std::move(result)), complete};
}

ContentKind classify(const std::optional<std::string>& contentType, std::string_view data)
{
    const std::string type = contentType ? text::toLower(*contentType) : std::string();
    if (contains(type, "json"))
        return ContentKind::json;
    if (contains(type, "javascript"))
        return ContentKind::javascript;
    if (contains(type, "html"))
        return ContentKind::html;
    if (contains(type, "xml"))
        return ContentKind::xml;
    if (contains(type, "x-www-form-urlencoded"))
        return ContentKind::form;
    if (startsWith(type, "image/"))
        return ContentKind::image;
    if (startsWith(type, "text/"))
        return ContentKind::text;

    if (data.empty())
        return ContentKind::text;

    const std::size_t first = data.find_first_not_of(" \t\n\r");
    if (first != std::string_view::npos && (data[first] == '{' || data[first] == '[') &&
        isValidUtf8(data))
        return ContentKind::json;

    const std::string_view sample = data.substr(0, kSampleSize);
    for (unsigned char b : sample)
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r')
            return ContentKind::binary;
    // A character that straddles the end of the sample does not make the text binary.
    if (isValidUtf8Sample(data, kSampleSize))
        return ContentKind::text;
    return sample.size() == kSampleSize ? ContentKind::binary : ContentKind::text;
}

} // namespace BodyDecoder

} // namespace qg
