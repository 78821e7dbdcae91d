// The request decoder on arbitrary client bytes: it must never crash, and how the bytes are cut
// into reads (the first input byte picks the cut) must not change what it reports.
#include "QuillgateCore/http/HttpRequestDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct Log : qg::http::HttpRequestDecoder::Listener
{
    std::string text;
    void onRequestHead(qg::http::HttpRequestHead head) override
    {
        text += "[" + head.method + " " + head.target + "]";
        for (const auto& h : head.headers)
            text += h.name + "=" + h.value + ";";
    }
    void onRequestBody(std::string_view bytes) override { text.append(bytes); }
    bool onRequestEnd() override
    {
        text += "<end>";
        return true;
    }
};

struct Result
{
    std::string log;
    qg::http::HttpRequestDecoder::Stop stop;
    std::string rest;
};

Result run(std::string_view input, std::size_t cut)
{
    using Stop = qg::http::HttpRequestDecoder::Stop;
    Log log;
    qg::http::HttpRequestDecoder decoder(log, 1024);
    Result result{{}, Stop::needMore, {}};
    for (std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
        auto outcome = decoder.feed(piece);
        result.stop = outcome.stop;
        if (outcome.stop == Stop::upgraded) {
            result.rest = std::string(piece.substr(outcome.consumed));
            if (piece.data() != input.data() + cut)
                result.rest += std::string(input.substr(cut));
            break;
        }
        if (outcome.stop != Stop::needMore)
            break;
    }
    result.log = log.text;
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
    const auto whole = run(input, input.size());
    const auto split = run(input, cut);
    using Stop = qg::http::HttpRequestDecoder::Stop;
    // A refused input may be refused after more or fewer events depending on the cut (the
    // head limit counts per read); everything else must agree exactly.
    if (whole.stop != split.stop)
        std::abort();
    if (whole.stop != Stop::malformed && whole.stop != Stop::headTooLarge &&
        (whole.log != split.log || whole.rest != split.rest))
        std::abort();
    return 0;
}
