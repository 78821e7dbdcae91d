#include "QuillgateCore/session/SearchText.h"

#include "QuillgateCore/inspect/BodyDecoder.h"

namespace qg::searchText {

namespace {

// Enough of a compressed body to give its first decoded kBodyPrefix bytes in all but freak
// cases; decoding is of this prefix only, so a large body costs no more than a small one.
constexpr std::size_t kCompressedPrefix = 16 * 1024;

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

// The first kBodyPrefix bytes of a text body as they are: a UTF-8 query matches UTF-8 bytes,
// so the display's conversion (ISO 8859-1 for other bytes) is not needed, and it cost the most
// of the whole search text. Only compressed bodies are decoded, and only their prefix.
void appendBody(std::string& out, const Bytes& body, const HeaderList& headers)
{
    if (body.empty())
        return;
    Bytes plain = body.prefix(kBodyPrefix);
    if (auto coding = headers.first("Content-Encoding")) {
        std::string name = *coding;
        lowerAscii(name);
        if (name != "gzip" && name != "x-gzip" && name != "deflate")
            return;
        auto inflated = BodyDecoder::inflate(body.prefix(kCompressedPrefix));
        if (!inflated)
            return;
        plain = inflated->prefix(kBodyPrefix);
    }
    if (!isText(BodyDecoder::classify(headers.first("Content-Type"), plain.view())))
        return;
    out.append(plain.view());
    out += '\n';
}

} // namespace

void lowerAscii(std::string& text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

Parts of(const HTTPTransaction& t)
{
    Parts parts;
    parts.heads = t.request.method + ' ' + t.request.urlString() + '\n';
    appendHeads(parts.heads, t.request.headers);
    appendBody(parts.bodies, t.request.body, t.request.headers);
    if (t.response) {
        parts.heads +=
            std::to_string(t.response->statusCode) + ' ' + t.response->reasonPhrase + '\n';
        appendHeads(parts.heads, t.response->headers);
        appendBody(parts.bodies, t.response->body, t.response->headers);
    }
    lowerAscii(parts.heads);
    lowerAscii(parts.bodies);
    return parts;
}

} // namespace qg::searchText
