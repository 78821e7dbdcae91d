// The bound on request bytes one connection holds: bodies within it reach the origin byte for
// byte, a body past it (streamed, declared, or queued behind another) gets 413, is recorded as
// failed and ends the connection. A running server with its own threads and a loopback origin,
// so this file also runs under ThreadSanitizer.

#include "OriginServer.h"
#include "ProxyServerHarness.h"
#include "QuillgateCore/proxy/LocalReply.h"
#include "RawClient.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using qg::LocalReply;
using qg::test::OriginServer;
using qg::test::ProxyServerHarness;
using qg::test::RawClient;

constexpr std::int64_t kLimit = 1000;

OriginServer::Options answering(std::vector<OriginServer::Step> steps)
{
    OriginServer::Options options;
    options.answer = std::move(steps);
    return options;
}
const std::string kRefusal = "Quillgate holds request bodies up to 1000 bytes in memory";

qg::ProxyConfiguration limited()
{
    auto configuration = ProxyServerHarness::portZero();
    configuration.maxRequestBodyBytes = kLimit;
    return configuration;
}

std::string chunked(const std::string& body, std::size_t piece)
{
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string post(std::uint16_t origin, const std::string& framing, const std::string& body)
{
    return "POST http://127.0.0.1:" + std::to_string(origin) +
           "/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n" + body;
}

void expectRefusal(RawClient& client, const ProxyServerHarness& proxy, std::size_t events)
{
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);
    EXPECT_EQ(response->body, kRefusal);
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(client.waitForClose());
    ASSERT_TRUE(proxy.recorder->waitForCount(events));
    const auto last = proxy.recorder->events().back();
    EXPECT_EQ(last.type, qg::HTTPTransactionEvent::Type::updated);
    EXPECT_EQ(last.transaction.state, qg::HTTPTransactionState::failed(kRefusal));
    EXPECT_EQ(last.transaction.request.path, "/upload");
    EXPECT_TRUE(last.transaction.request.body.empty()) << "the refused body was let go";
}

TEST(RequestLimit, TheLimitIsWrittenInTheLargestWholeUnit)
{
    const std::pair<std::int64_t, const char*> cases[] = {
        {std::int64_t{1} << 30, "1 GiB"},
        {std::int64_t{3} << 30, "3 GiB"},
        {std::int64_t{3} << 20, "3 MiB"},
        {(std::int64_t{1} << 30) + (std::int64_t{1} << 20), "1025 MiB"},
        {512 * 1024, "512 KiB"},
        {1536, "1536 bytes"}, // not a whole KiB
        {1000, "1000 bytes"},
        {1, "1 byte"},
        {0, "0 bytes"},
    };
    for (const auto& [limit, text] : cases)
        EXPECT_EQ(LocalReply::requestLimitText(limit), text) << limit;
    EXPECT_EQ(LocalReply::requestTooLargeText(std::int64_t{1} << 30),
              "Quillgate holds request bodies up to 1 GiB in memory");
}

TEST(RequestLimit, ABodyAtTheLimitIsForwardedByteForByte)
{
    OriginServer origin(answering({OriginServer::Step::send(OriginServer::answer(200, "ok"))}));
    ProxyServerHarness proxy({}, limited());
    const std::string body = OriginServer::patternBytes(0, kLimit);
    RawClient client(proxy.port());
    ASSERT_TRUE(
        client.send(post(origin.port(), "Transfer-Encoding: chunked\r\n", chunked(body, 77))));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    ASSERT_TRUE(origin.waitForRequests(1));
    const std::string received = origin.connections()[0].received;
    EXPECT_NE(received.find("Content-Length: 1000\r\n"), std::string::npos) << received;
    EXPECT_EQ(received.substr(received.size() - body.size()), body);
}

TEST(RequestLimit, AStreamedBodyPastTheLimitIsRefused)
{
    OriginServer origin(answering({OriginServer::Step::send(OriginServer::answer(200, "ok"))}));
    ProxyServerHarness proxy({}, limited());
    RawClient client(proxy.port());
    // One byte too many, in pieces, with more requests behind it that are never parsed.
    const std::string body = OriginServer::patternBytes(0, kLimit + 1);
    ASSERT_TRUE(
        client.send(post(origin.port(), "Transfer-Encoding: chunked\r\n", chunked(body, 100)) +
                    post(origin.port(), "Content-Length: 2\r\n", "hi")));
    expectRefusal(client, proxy, 2);
    EXPECT_EQ(proxy.recorder->events().size(), 2u) << "started and updated of the refused one";
    EXPECT_EQ(origin.connectionCount(), 0u);
}

TEST(RequestLimit, ADeclaredLengthPastTheLimitIsRefusedBeforeItsBodyIsSent)
{
    ProxyServerHarness proxy({}, limited());
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send(post(9, "Content-Length: 5000000000\r\n", "")));
    expectRefusal(client, proxy, 2);
}

// The limit is a start-time value: a run started with options of its own keeps their limit,
// whatever the configuration (here the default of 1 GiB) says.
TEST(RequestLimit, ARunKeepsTheLimitOfItsStartOptions)
{
    ProxyServerHarness proxy;
    proxy.server->stop();
    qg::StartOptions options = proxy.server->startOptions();
    options.maxRequestBodyBytes = kLimit;
    ASSERT_TRUE(proxy.server->start(std::move(options)));
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send(post(9, "Content-Length: 5000000000\r\n", "")));
    expectRefusal(client, proxy, 2);
}

TEST(RequestLimit, QueuedRequestsCountTowardsTheLimit)
{
    // The first upload is in flight (its origin answers late) while the second queues behind
    // it: together they pass the limit, so the second is refused once the first is answered.
    OriginServer origin(answering({OriginServer::Step::pause(300ms),
                                   OriginServer::Step::send(OriginServer::answer(200, "ok"))}));
    ProxyServerHarness proxy({}, limited());
    RawClient client(proxy.port());
    const std::string body = OriginServer::patternBytes(0, 600);
    ASSERT_TRUE(client.send(post(origin.port(), "Content-Length: 600\r\n", body)));
    ASSERT_TRUE(origin.waitForRequests(1));
    ASSERT_TRUE(client.send(post(origin.port(), "Content-Length: 600\r\n", body)));
    auto first = client.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    expectRefusal(client, proxy, 4);
    EXPECT_EQ(origin.connectionCount(), 1u);

    // Bytes are let go when a request ends: the same two uploads one after the other pass.
    RawClient again(proxy.port());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(again.send(post(origin.port(), "Content-Length: 600\r\n", body)));
        auto response = again.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200) << i;
    }
}

} // namespace
