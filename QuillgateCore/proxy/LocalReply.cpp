#include "QuillgateCore/proxy/LocalReply.h"

#include "QuillgateCore/proxy/ClientConnection.h"

#include <utility>

namespace qg {

namespace {

// scheme://host:port, an IPv6 host in brackets.
std::string origin(std::string_view scheme, std::string_view host, std::int64_t port)
{
    const bool v6 = host.find(':') != std::string_view::npos;
    return std::string(scheme) + "://" + (v6 ? "[" : "") + std::string(host) + (v6 ? "]" : "") +
           ":" + std::to_string(port);
}

} // namespace

LocalReply::LocalReply(std::weak_ptr<ClientConnection> client, Answer answer)
    : client_(std::move(client)), answer_(std::move(answer))
{
}

LocalReply::LocalReply(std::weak_ptr<ClientConnection> client, Answer answer, Record record)
    : client_(std::move(client)), answer_(std::move(answer)), record_(std::move(record))
{
}

void LocalReply::start()
{
    // The record ends before the answer is written: a client that reads the answer and looks
    // for its record finds it ended.
    std::string failure = record_.failure ? std::move(*record_.failure) : answer_.text;
    if (record_.atStart)
        record_.recorder.failAtStart(std::move(failure));
    else
        record_.recorder.fail(std::move(failure));
    if (auto client = client_.lock())
        client->writeSimpleResponse(answer_.status, answer_.text, answer_.closeAfter);
}

void LocalReply::cancel(std::string_view reason)
{
    record_.recorder.fail(std::string(reason));
}

std::string LocalReply::requestLimitText(std::int64_t limit)
{
    constexpr std::pair<std::int64_t, std::string_view> kUnits[] = {
        {std::int64_t{1} << 30, "GiB"}, {std::int64_t{1} << 20, "MiB"}, {1024, "KiB"}};
    for (const auto& [size, unit] : kUnits) {
        if (limit >= size && limit % size == 0)
            return std::to_string(limit / size) + " " + std::string(unit);
    }
    return std::to_string(limit) + (limit == 1 ? " byte" : " bytes");
}

std::string LocalReply::requestTooLargeText(std::int64_t limit)
{
    return "Quillgate holds request bodies up to " + requestLimitText(limit) + " in memory";
}

std::string LocalReply::headTimedOutText(std::chrono::seconds timeout)
{
    return "Quillgate closed the connection: the request head did not arrive within " +
           std::to_string(timeout.count()) + " seconds";
}

std::string LocalReply::misdirectedText(const CapturedRequest& captured,
                                        const http::Authority& tunnel)
{
    return "Quillgate refused the request: it names " +
           origin(captured.scheme, captured.host, captured.port) + ", not this tunnel's " +
           origin("https", tunnel.host, tunnel.port);
}

} // namespace qg
