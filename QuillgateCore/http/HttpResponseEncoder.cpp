#include "QuillgateCore/http/HttpResponseEncoder.h"

#include "QuillgateCore/base/UnicodeText.h"

#include <algorithm>
#include <charconv>

namespace qg::http {

namespace {

bool nameIs(const HTTPHeader& header, std::string_view name)
{
    return text::equalsLowerAscii(header.name, name);
}

bool anyHeader(const HTTPHeader&)
{
    return true;
}

} // namespace

std::string HttpResponseEncoder::encodeHead(const HttpResponseHead& head)
{
    return encodeHead(head.status, head.reasonPhrase, head.headers, &anyHeader, nullptr);
}

std::string HttpResponseEncoder::encodeHead(std::int64_t status,
                                            std::string_view reasonPhrase,
                                            const HeaderList& headers,
                                            HeaderFilter filter,
                                            const HTTPHeader* extra)
{
    const bool final = status == 101 || status < 100 || status > 199;
    Request request;
    if (final && !requests_.empty()) {
        request = std::move(requests_.front());
        requests_.pop_front();
    }
    const std::string& method = request.method;
    const bool forbidsBody = (status >= 100 && status <= 199) || status == 204 || status == 304;
    // Framing headers that do not go out: both for an answer without a body, Transfer-Encoding
    // when a length is declared or when the body is re-framed as chunks.
    bool dropLength = false;
    bool addChunked = false;
    bool addClose = false;
    endsAtClose_ = false;
    if ((method == "CONNECT" && status >= 200 && status <= 299) || forbidsBody) {
        dropLength = true;
        framing_ = Framing::none;
    } else {
        bool hasLength = extra && nameIs(*extra, "content-length");
        bool hasConnection = extra && nameIs(*extra, "connection");
        for (const auto& h : headers) {
            if (!filter(h))
                continue;
            hasLength = hasLength || nameIs(h, "content-length");
            hasConnection = hasConnection || nameIs(h, "connection");
        }
        if (hasLength) {
            framing_ = Framing::asIs;
        } else if (request.http10) {
            framing_ = Framing::asIs;
            endsAtClose_ = method != "HEAD";
            addClose = endsAtClose_ && !hasConnection;
        } else {
            framing_ = Framing::chunked;
            addChunked = true;
        }
        if (method == "HEAD")
            framing_ = Framing::none;
    }
    const auto write = [&](std::string& out, const HTTPHeader& h) {
        if (nameIs(h, "transfer-encoding") || (dropLength && nameIs(h, "content-length")))
            return;
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    };

    std::size_t size = 32 + reasonPhrase.size();
    for (const auto& h : headers)
        size += h.name.size() + h.value.size() + 4;
    if (extra)
        size += extra->name.size() + extra->value.size() + 4;
    std::string out;
    out.reserve(size);
    out += "HTTP/1.1 ";
    char number[24];
    out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
    out += ' ';
    out += reasonPhrase;
    out += "\r\n";
    for (const auto& h : headers)
        if (filter(h))
            write(out, h);
    if (extra)
        write(out, *extra);
    if (addChunked)
        out += "transfer-encoding: chunked\r\n";
    if (addClose)
        out += "Connection: close\r\n";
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

} // namespace qg::http
