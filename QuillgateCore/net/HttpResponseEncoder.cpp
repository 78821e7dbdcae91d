#include "net/HttpResponseEncoder.h"

#include "UnicodeText.h"

#include <algorithm>
#include <charconv>

namespace qg::net {

namespace {

bool nameIs(const HTTPHeader& header, std::string_view name)
{
    return text::equalsLowerAscii(header.name, name);
}

void removeFraming(HeaderList& headers)
{
    std::erase_if(headers, [](const HTTPHeader& h) {
        return nameIs(h, "content-length") || nameIs(h, "transfer-encoding");
    });
}

} // namespace

std::string HttpResponseEncoder::encodeHead(HttpResponseHead head)
{
    const bool final = head.status == 101 || head.status < 100 || head.status > 199;
    std::string method;
    if (final && !methods_.empty()) {
        method = std::move(methods_.front());
        methods_.pop_front();
    }
    const bool forbidsBody =
        (head.status >= 100 && head.status <= 199) || head.status == 204 || head.status == 304;

    if (method == "CONNECT" && head.status >= 200 && head.status <= 299) {
        removeFraming(head.headers);
        framing_ = Framing::none;
    } else if (forbidsBody) {
        removeFraming(head.headers);
        framing_ = Framing::none;
    } else {
        const bool hasLength =
            std::any_of(head.headers.begin(), head.headers.end(), [](const auto& h) {
                return nameIs(h, "content-length");
            });
        if (hasLength) {
            std::erase_if(head.headers,
                          [](const HTTPHeader& h) { return nameIs(h, "transfer-encoding"); });
            framing_ = Framing::asIs;
        } else {
            std::erase_if(head.headers,
                          [](const HTTPHeader& h) { return nameIs(h, "transfer-encoding"); });
            head.headers.push_back(HTTPHeader{"transfer-encoding", "chunked"});
            framing_ = Framing::chunked;
        }
        if (method == "HEAD")
            framing_ = Framing::none;
    }

    std::string out;
    out.reserve(64 + head.headers.size() * 32);
    out += "HTTP/1.1 ";
    out += std::to_string(head.status);
    out += ' ';
    out += head.reasonPhrase;
    out += "\r\n";
    for (const auto& h : head.headers) {
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

void HttpResponseEncoder::encodeBody(Bytes chunk, std::vector<Bytes>& out)
{
    if (chunk.empty() || framing_ == Framing::none)
        return;
    if (framing_ == Framing::asIs) {
        out.push_back(std::move(chunk));
        return;
    }
    char size[32];
    auto [end, ec] = std::to_chars(size, size + sizeof size - 2, chunk.size(), 16);
    (void)ec;
    *end++ = '\r';
    *end++ = '\n';
    out.emplace_back(std::string_view(size, static_cast<std::size_t>(end - size)));
    out.push_back(std::move(chunk));
    out.emplace_back(std::string_view("\r\n"));
}

std::string HttpResponseEncoder::encodeEnd()
{
    const Framing framing = framing_;
    framing_ = Framing::asIs;
    return framing == Framing::chunked ? std::string("0\r\n\r\n") : std::string();
}

} // namespace qg::net
