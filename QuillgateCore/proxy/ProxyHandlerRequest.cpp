#include "QuillgateCore/base/TokenList.h"
#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/http/RequestTarget.h"
#include "QuillgateCore/proxy/ProxyHandler.h"

#include <algorithm>
#include <exception>

// The request being received and the request as recorded: its body held within the
// connection's maxRequestBodyBytes and the run's maxTotalRequestBodyBytes, and what the record
// and the dispatcher are told about it.
namespace qg {

namespace {

// Appends to a body that may grow to `most` bytes. A string that doubles copies its whole
// content into a buffer twice its size, so near the limit the old and the new buffer would be
// resident together (almost twice the limit). Growing straight to `most` once past half of it
// keeps that moment at or below the limit; the untouched rest of the buffer costs no memory.
void appendWithin(std::string& body, std::string_view bytes, std::size_t most)
{
    const std::size_t needed = body.size() + bytes.size();
    if (needed > body.capacity()) {
        std::size_t next = std::max(needed, body.capacity() * 2);
        if (next > most / 2)
            next = std::max(needed, most);
        try {
            body.reserve(next);
        } catch (const std::exception&) {
            // A limit set far above this machine's memory: grow the usual way instead.
        }
    }
    body.append(bytes);
}

} // namespace

void ProxyHandler::onRequestBody(std::string_view bytes)
{
    if (!pending_)
        return;
    const auto size = static_cast<std::int64_t>(bytes.size());
    const auto uncharged =
        static_cast<std::int64_t>(pending_->body.size()) + size - pendingCharged_;
    if (uncharged > 0) {
        // A body without a declared length (chunked) is charged as it arrives.
        const std::int64_t room = runtime_->maxRequestBodyBytes() - heldRequestBytes_;
        if (uncharged > room) {
            refuseRequestBody();
            return;
        }
        if (!holdBodyBytes(uncharged)) {
            refuseRequestBody(/*acrossConnections=*/true);
            return;
        }
        pendingCharged_ += uncharged;
        // The most this body can become: what it has plus the room still left.
        appendWithin(pending_->body, bytes, pending_->body.size() + static_cast<std::size_t>(room));
        return;
    }
    pending_->body.append(bytes);
}

bool ProxyHandler::holdBodyBytes(std::int64_t n)
{
    if (!runtime_->holdRequestBodyBytes(n))
        return false;
    heldRequestBytes_ += n;
    return true;
}

void ProxyHandler::releaseBodyBytes(std::int64_t n)
{
    heldRequestBytes_ -= n;
    runtime_->releaseRequestBodyBytes(n);
}

void ProxyHandler::dropPending()
{
    continueOwed_ = false;
    if (!pending_)
        return;
    releaseBodyBytes(std::exchange(pendingCharged_, 0));
    pending_.reset();
}

void ProxyHandler::refuseRequestBody(bool acrossConnections)
{
    last_ = BodyTooLarge{std::move(pending_->head), acrossConnections};
    dropPending(); // frees the body received so far
}

bool ProxyHandler::clientWantsClose(const http::HttpRequestHead& head)
{
    bool keepAlive = false;
    for (const std::string_view name : {"connection", "proxy-connection"}) {
        for (const auto& header : head.headers) {
            if (!text::equalsLowerAscii(header.name, name))
                continue;
            // Connection options are tokens, which are ASCII.
            if (text::listsToken(header.value, "close"))
                return true;
            if (text::listsToken(header.value, "keep-alive"))
                keepAlive = true;
        }
    }
    return head.isVersion(1, 0) && !keepAlive;
}

namespace {

// An absolute-form target names the origin; a Host the client wrote beside it does not
// (RFC 9112 3.2.2). The record then shows the Host the origin gets, and the host reached is the
// one the allow list was asked about.
void useTargetAsHost(HeaderList& headers, std::string_view authority)
{
    auto host = std::find_if(headers.begin(), headers.end(), [](const HTTPHeader& header) {
        return text::equalsLowerAscii(header.name, "host");
    });
    if (host == headers.end()) {
        headers.push_back({"Host", std::string(authority)});
        return;
    }
    host->value = authority;
    // The decoder lets only one through; a list built elsewhere may hold more.
    headers.erase(std::remove_if(std::next(host),
                                 headers.end(),
                                 [](const HTTPHeader& header) {
                                     return text::equalsLowerAscii(header.name, "host");
                                 }),
                  headers.end());
}

} // namespace

CapturedRequest ProxyHandler::buildCapturedRequest(PendingRequest& request) const
{
    CapturedRequest captured;
    captured.method = request.head.method;
    captured.headers = std::move(request.head.headers);
    captured.body = Bytes(std::move(request.body));
    if (auto absolute = http::parseAbsoluteURI(request.head.target)) {
        captured.scheme = std::move(absolute->scheme);
        captured.host = std::move(absolute->host);
        captured.port = absolute->port;
        captured.path = std::move(absolute->path);
        useTargetAsHost(captured.headers, *http::absoluteAuthority(request.head.target));
    } else if (mode_.isTLS()) {
        captured.scheme = "https";
        captured.host = mode_.host;
        captured.port = mode_.port;
        captured.path = http::originFormPath(request.head.target);
    } else {
        const auto host = captured.headers.first("Host");
        auto split = http::parseAuthority(host ? *host : std::string("localhost"), 80);
        captured.scheme = "http";
        captured.host = std::move(split.host);
        captured.port = split.port;
        captured.path = http::originFormPath(request.head.target);
    }
    return captured;
}

bool ProxyHandler::isDirectRequest(const http::HttpRequestHead& head,
                                   const CapturedRequest& captured) const
{
    return Dispatcher::isDirect(dispatchRequest(head, captured),
                                runtime_ ? runtime_->listenPort() : 0);
}

} // namespace qg
