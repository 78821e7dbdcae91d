// Arbitrary bytes and headers through BodyDecoder::decode. Input: one flag byte, header lines
// "Name: value" up to an empty line, then the body. Flags 1 and 2 have the body compressed
// (gzip, zlib) before decoding and flag bits 2-7 cut the compressed stream, so the fuzzer reaches
// deep into valid, truncated and damaged streams as well as into raw bytes.

#include "Deflate.h"
#include "QuillgateCore/base/TextEncoding.h"
#include "QuillgateCore/inspect/BodyDecoder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::string compressed(std::string_view data, int windowBits)
{
    std::string out = qg::test::deflated(data, windowBits);
    return out.empty() ? std::string(data) : out;
}

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const unsigned flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    qg::HeaderList headers;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty())
            break;
        const std::size_t colon = line.find(':');
        headers.push_back({std::string(line.substr(0, colon)),
                           colon == std::string_view::npos ? std::string()
                                                           : std::string(line.substr(colon + 1))});
    }

    std::string body(rest);
    if (flags & 3) {
        body = compressed(body, (flags & 1) ? 15 + 16 : 15);
        const std::size_t cut = flags >> 2; // 0 keeps it whole
        if (cut && body.size() > cut)
            body.resize(body.size() - cut);
    }

    const qg::Bytes stored(body);
    const qg::DecodedBody decoded = qg::BodyDecoder::decode(stored, headers);

    check(decoded.contentType == headers.first("Content-Type"));
    check(decoded.wasCompressed || decoded.data == stored);
    const bool textual =
        decoded.kind != qg::ContentKind::image && decoded.kind != qg::ContentKind::binary;
    check(decoded.text.has_value() == textual);
    if (decoded.text)
        check(qg::isValidUtf8(*decoded.text));
    check(decoded.prettyText().has_value() == textual);
    check(decoded.kind == qg::BodyDecoder::classify(decoded.contentType, decoded.data.view()));

    // A whole stream made here inflates back to what was compressed, under any coding header.
    if ((flags & 3) && (flags >> 2) == 0) {
        const auto inflated = qg::BodyDecoder::inflate(stored);
        check(inflated.has_value() && inflated->view() == std::string_view(rest));
    }
    return 0;
}
