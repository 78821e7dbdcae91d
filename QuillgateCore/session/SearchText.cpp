#include "QuillgateCore/session/SearchText.h"

#include "QuillgateCore/inspect/BodyDecoder.h"

#include <algorithm>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qg::searchText {

namespace {

void appendHeads(std::string& out, const HeaderList& headers)
{
    for (const auto& h : headers) {
        out += h.name;
        out += ": ";
        out += h.value;
        out += '\n';
    }
}

bool isText(ContentKind kind)
{
    return kind != ContentKind::image && kind != ContentKind::binary;
}

// The first `limit` decoded bytes of a text body as they are, or nothing for a body that is
// not text: a UTF-8 query matches UTF-8 bytes, so the display's conversion (ISO 8859-1 for
// other bytes) is not needed, and it cost the most of the whole search text. Only compressed
// bodies are decoded, and only their prefix.
std::optional<Bytes> textPrefix(const Bytes& body, const HeaderList& headers, std::size_t limit)
{
    if (body.empty())
        return std::nullopt;
    Bytes plain = body.prefix(limit);
    if (auto coding = headers.first("Content-Encoding")) {
        std::string name = *coding;
        lowerAscii(name);
        if (name != "gzip" && name != "x-gzip" && name != "deflate")
            return std::nullopt;
        // Only the prefix is inflated: a cut of the compressed bytes inflated up to ten times the
        // text wanted, and the deep search wants 64 KB of each body.
        auto inflated = BodyDecoder::inflateUpTo(body.view(), limit);
        if (!inflated)
            return std::nullopt;
        plain = std::move(inflated->data);
    }
    // The label first (an image is never text), then the bytes: the first kBodyPrefix decide,
    // so the ordinary and the deep search agree on which bodies are text.
    if (!isText(BodyDecoder::classify(headers.first("Content-Type"), plain.view())) ||
        !looksLikeText(plain.view().substr(0, kBodyPrefix)))
        return std::nullopt;
    return plain;
}

void appendBody(std::string& out, const std::optional<Bytes>& text, std::size_t from)
{
    if (!text || text->size() <= from)
        return;
    out.append(text->view().substr(from));
    out += '\n';
}

} // namespace

void lowerAscii(std::string& text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

#if defined(__x86_64__)
namespace {

// The first candidate from p on (p + 31 < end) whose bytes are the needle, 32 positions a step,
// or `end` rounded down to where the steps stop (the caller scans the rest). AVX2 is not in the
// x86-64 baseline: chosen at run time.
__attribute__((target("avx2"))) const char*
findAvx2(const char* p, const char* end, std::string_view needle, const char** stop)
{
    const std::size_t m = needle.size();
    const __m256i first = _mm256_set1_epi8(needle[0]);
    const __m256i last = _mm256_set1_epi8(needle[m - 1]);
    for (; end - p >= 32; p += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + m - 1));
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
        while (mask != 0) {
            const int bit = __builtin_ctz(mask);
            if (std::memcmp(p + bit + 1, needle.data() + 1, m - 2) == 0)
                return p + bit;
            mask &= mask - 1;
        }
    }
    *stop = p;
    return nullptr;
}

bool hasAvx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

} // namespace
#endif

std::size_t find(std::string_view text, std::string_view needle, std::size_t from)
{
    const std::size_t m = needle.size();
    if (from > text.size() || text.size() - from < m)
        return std::string_view::npos;
    if (m == 0)
        return from;
    if (m == 1) {
        const void* hit = std::memchr(text.data() + from, needle[0], text.size() - from);
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
                   : std::string_view::npos;
    }
    const char* p = text.data() + from;
    // Candidate starts are before `end`: the last one leaves room for the whole needle.
    const char* const end = text.data() + text.size() - m + 1;
    auto matchesAt = [&](const char* at) {
        return std::memcmp(at + 1, needle.data() + 1, m - 2) == 0;
    };
#if defined(__x86_64__)
    if (hasAvx2()) {
        if (const char* hit = findAvx2(p, end, needle, &p))
            return static_cast<std::size_t>(hit - text.data());
    }
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[m - 1]);
    // p + 15 < end, so the load at p + m - 1 ends inside the text.
    for (; end - p >= 16; p += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + m - 1));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask != 0) {
            const int bit = __builtin_ctz(mask);
            if (matchesAt(p + bit))
                return static_cast<std::size_t>(p + bit - text.data());
            mask &= mask - 1;
        }
    }
#endif
    for (; p < end; ++p)
        if (*p == needle[0] && p[m - 1] == needle[m - 1] && matchesAt(p))
            return static_cast<std::size_t>(p - text.data());
    return std::string_view::npos;
}

bool looksLikeText(std::string_view bytes)
{
    for (unsigned char b : bytes)
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1b) ||
            b == 0x7f)
            return false;
    return true;
}

Parts of(const HTTPTransaction& t, bool deep)
{
    Parts parts;
    const std::size_t limit = deep ? kDeepBodyPrefix : kBodyPrefix;
    auto add = [&](const Bytes& body, const HeaderList& headers) {
        auto text = textPrefix(body, headers, limit);
        if (!text)
            return;
        appendBody(parts.bodies, text->prefix(kBodyPrefix), 0);
        if (deep && text->size() > kBodyPrefix)
            appendBody(parts.deepBodies, text, kBodyPrefix - kDeepOverlap);
    };
    parts.heads = t.request.method + ' ' + t.request.urlString() + '\n';
    appendHeads(parts.heads, t.request.headers);
    add(t.request.body, t.request.headers);
    if (t.response) {
        parts.heads +=
            std::to_string(t.response->statusCode) + ' ' + t.response->reasonPhrase + '\n';
        appendHeads(parts.heads, t.response->headers);
        add(t.response->body, t.response->headers);
    }
    lowerAscii(parts.heads);
    lowerAscii(parts.bodies);
    lowerAscii(parts.deepBodies);
    return parts;
}

std::string bodies(const HTTPTransaction& t, std::size_t limit)
{
    std::string out;
    appendBody(out, textPrefix(t.request.body, t.request.headers, limit), 0);
    if (t.response)
        appendBody(out, textPrefix(t.response->body, t.response->headers, limit), 0);
    lowerAscii(out);
    return out;
}

bool inHeaderLine(std::string_view heads, std::string_view word)
{
    if (word.empty())
        return heads.find(": ") != std::string_view::npos;
    for (std::size_t at = 0;;) {
        const std::size_t pos = find(heads, word, at);
        if (pos == std::string_view::npos)
            return false;
        const std::size_t begin = heads.rfind('\n', pos) == std::string_view::npos
                                      ? std::string_view::npos
                                      : heads.rfind('\n', pos) + 1;
        std::size_t end = heads.find('\n', pos);
        if (end == std::string_view::npos)
            end = heads.size();
        // The first line is the request line; the status line has no ": " (a reason phrase
        // holding one is the one line misread). A word across a line break is in no line.
        if (begin != std::string_view::npos && pos + word.size() <= end &&
            heads.substr(begin, end - begin).find(": ") != std::string_view::npos)
            return true;
        at = pos + 1;
    }
}

bool inHeaderLine(const HTTPTransaction& t, std::string_view word)
{
    std::string line;
    auto search = [&](const HeaderList& headers) {
        for (const auto& h : headers) {
            line = h.name;
            line += ": ";
            line += h.value;
            lowerAscii(line);
            if (line.find(word) != std::string::npos)
                return true;
        }
        return false;
    };
    return search(t.request.headers) || (t.response && search(t.response->headers));
}

} // namespace qg::searchText
