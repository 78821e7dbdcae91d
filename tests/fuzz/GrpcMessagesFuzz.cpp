// Arbitrary bytes through GrpcMessages::decode and render. Input: one flag byte, then the body.
// Flag bits 0-1 pick the grpc-encoding (none, gzip, deflate, an unknown one); bit 2 wraps the
// whole input in one compressed message, so the fuzzer reaches protocol buffers inside
// inflated payloads too; bit 3 puts a status in the trailers.

#include "Deflate.h"
#include "QuillgateCore/base/TextEncoding.h"
#include "QuillgateCore/inspect/GrpcMessages.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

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
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    static const char* const kEncodings[] = {"", "gzip", "deflate", "br"};
    const char* encoding = kEncodings[flags & 3];

    qg::HeaderList headers{{"content-type", "application/grpc"}};
    if (*encoding)
        headers.push_back({"grpc-encoding", encoding});
    if ((flags & 4) && (flags & 3) == 1) {
        const std::string compressed = qg::test::deflated(body, 15 + 16);
        const auto n = static_cast<std::uint32_t>(compressed.size());
        std::string prefix(1, '\1');
        for (int shift : {24, 16, 8, 0})
            prefix += static_cast<char>((n >> shift) & 0xff);
        body = prefix + compressed;
    }
    qg::HeaderList trailers;
    if (flags & 8)
        trailers = {{"grpc-status", std::string(1, static_cast<char>('0' + (flags >> 4)))},
                    {"grpc-message", body.substr(0, 16)}};

    const qg::GrpcMessages::Body decoded = qg::GrpcMessages::decode(body, headers, trailers);
    check(decoded.messages.size() <= qg::GrpcMessages::kMaxMessages);
    std::size_t previous = 0;
    for (std::size_t i = 0; i < decoded.messages.size(); ++i) {
        const auto& m = decoded.messages[i];
        check(i == 0 || m.offset > previous);
        previous = m.offset;
        check(m.offset < body.size());
        check(m.sentLength <= body.size() - m.offset);
        check(m.inflated || m.payload.size() == m.sentLength);
        check(m.payload.size() <= qg::GrpcMessages::kMaxInflatedMessage);
        // Only the last message can be cut, by the end of the body.
        check(!m.cut || i + 1 == decoded.messages.size());
    }
    const std::string text = qg::GrpcMessages::render(decoded);
    check(qg::isValidUtf8(text));
    check(qg::isValidUtf8(qg::GrpcMessages::summary(decoded)));
    return 0;
}
