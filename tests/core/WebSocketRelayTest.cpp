// WebSocket handshakes through a running proxy server: the bytes each side sends right behind
// its handshake (in the same write), what is recorded, a handshake the origin refuses, and an
// origin that vanishes in the middle of a frame. The origins here are scripted sockets, so the
// exact bytes on each side are known.
#include "OriginServer.h"
#include "ProxyServerHarness.h"
#include "RawClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qg {
namespace {

using namespace std::chrono_literals;
using test::OriginServer;
using test::ProxyServerHarness;
using test::RawClient;

// A frame as a server sends it (unmasked), or as a client does (masked with a fixed key).
std::string frame(std::uint8_t opcode, std::string_view payload, bool masked = false)
{
    std::string out;
    out += static_cast<char>(0x80 | opcode);
    out += static_cast<char>((masked ? 0x80 : 0) | payload.size()); // short payloads only
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked)
        out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0));
    return out;
}

const std::string kAccept =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
    "\r\nKeep-Alive: timeout=5\r\n\r\n";

std::string handshake(std::uint16_t port)
{
    return "GET http://127.0.0.1:" + std::to_string(port) +
           "/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// One connection, scripted: reads the request head and `more` bytes behind it, writing `answer`
// as soon as the head has come, then ends (FIN). Every read waits 5 s at most.
class ScriptedOrigin
{
  public:
    ScriptedOrigin(std::string answer, std::size_t more)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, answer = std::move(answer), more] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            timeval wait{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            bool answered = false;
            char buffer[4096];
            while (true) {
                const std::size_t head = received_.find("\r\n\r\n");
                if (head != std::string::npos && !answered) {
                    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                    answered = true;
                }
                if (head != std::string::npos && received_.size() >= head + 4 + more)
                    break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                received_.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    ~ScriptedOrigin()
    {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    ScriptedOrigin(const ScriptedOrigin&) = delete;
    ScriptedOrigin& operator=(const ScriptedOrigin&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // Everything read, once the connection has ended.
    std::string received()
    {
        if (thread_.joinable())
            thread_.join();
        return received_;
    }

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string received_;
    std::thread thread_;
};

std::vector<std::pair<WebSocketMessage::Direction, std::string>>
messagesOf(const HTTPTransaction& t)
{
    std::vector<std::pair<WebSocketMessage::Direction, std::string>> out;
    if (t.webSocket)
        for (const auto& m : t.webSocket->messages)
            out.emplace_back(m.direction, std::string(m.payload.view()));
    return out;
}

TEST(WebSocketRelay, RelaysTheBytesBehindBothHandshakesAndRecordsTheMessages)
{
    ProxyServerHarness proxy;
    const std::string early = frame(0x1, "early", /*masked=*/true);
    const std::string clientClose = frame(0x8, "\x03\xe8", true);
    const std::string fromOrigin = frame(0x1, "from origin") + frame(0x8,
                                                                     "\x03\xe8"
                                                                     "done");
    // The origin's frames come in the same write as its 101; the client's first frame in the
    // same write as its handshake, before any answer.
    ScriptedOrigin origin(kAccept + fromOrigin, early.size() + clientClose.size());
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send(handshake(origin.port()) + early));
    const std::string got = client.readUntil("done");
    const std::size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << got;
    const std::string relayedHead = got.substr(0, head + 4);
    EXPECT_NE(relayedHead.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << relayedHead;
    EXPECT_NE(relayedHead.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << relayedHead;
    EXPECT_EQ(relayedHead.find("Keep-Alive"), std::string::npos) << relayedHead;
    EXPECT_EQ(got.substr(head + 4), fromOrigin);
    ASSERT_TRUE(client.send(clientClose));
    EXPECT_TRUE(client.waitForClose());

    const std::string atOrigin = origin.received();
    const std::size_t originHead = atOrigin.find("\r\n\r\n");
    ASSERT_NE(originHead, std::string::npos);
    EXPECT_NE(atOrigin.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << atOrigin;
    EXPECT_NE(atOrigin.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << atOrigin;
    EXPECT_EQ(atOrigin.substr(originHead + 4), early + clientClose);

    ASSERT_TRUE(proxy.waitForEvents(2));
    const auto transactions = proxy.transactions();
    ASSERT_EQ(transactions.size(), 1u);
    const HTTPTransaction& t = transactions[0];
    EXPECT_TRUE(t.state.isCompleted()) << t.state.message;
    ASSERT_TRUE(t.response);
    EXPECT_EQ(t.response->statusCode, 101);
    using D = WebSocketMessage::Direction;
    const std::vector<std::pair<D, std::string>> expected = {
        {D::sent, "early"},
        {D::received, "from origin"},
        {D::received,
         "\x03\xe8"
         "done"},
        {D::sent, "\x03\xe8"},
    };
    EXPECT_EQ(messagesOf(t), expected);
    EXPECT_EQ(t.webSocket->closeCode, 1000);
    EXPECT_EQ(t.webSocket->closeReason, "done");
}

// Answered as plain HTTP, by the origin or by a mock rule: the request pipelined behind the
// handshake is read and answered once the handshake's answer has gone, on the same connection.
TEST(WebSocketRelay, AHandshakeAnsweredPlainlyKeepsTheConnectionServingHttp)
{
    OriginServer plain({OriginServer::Mode::http,
                        {OriginServer::Step::send(
                            OriginServer::answer(426, "no upgrade here", "Connection: close\r\n"))},
                        {},
                        "127.0.0.1"});
    const struct
    {
        const char* name;
        std::vector<MockRule> rules;
        const char* statusLine;
        const char* body;
    } cases[] = {
        {"the origin refuses the upgrade", {}, "HTTP/1.1 426", "no upgrade here"},
        {"a mock rule answers it",
         {MockRule{
             Uuid::random(), "canned", true, "GET", "http://127.0.0.1:*", 200, {}, "mocked", 0}},
         "HTTP/1.1 200",
         "mocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyServerHarness proxy(c.rules);
        RawClient client(proxy.port());
        ASSERT_TRUE(client.send(handshake(plain.port()) +
                                "GET http://127.0.0.1:" + std::to_string(plain.port()) +
                                "/next HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto count = [&](const std::string& text) {
            std::size_t n = 0;
            for (std::size_t at = text.find(c.statusLine); at != std::string::npos;
                 at = text.find(c.statusLine, at + 1))
                ++n;
            return n;
        };
        std::string both;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (count(both) < 2 && std::chrono::steady_clock::now() < deadline)
            both += client.readSome(500ms);
        const std::size_t answers = count(both);
        EXPECT_EQ(answers, 2u) << both;
        ASSERT_TRUE(proxy.waitForEvents(4));
        const auto transactions = proxy.transactions();
        ASSERT_EQ(transactions.size(), 2u);
        EXPECT_FALSE(transactions[0].webSocket.has_value());
        EXPECT_EQ(transactions[1].request.path, "/next");
    }
}

TEST(WebSocketRelay, AnOriginThatVanishesMidFrameClosesTheClient)
{
    ProxyServerHarness proxy;
    // A frame that announces 100 bytes and brings 3; the origin ends there.
    ScriptedOrigin origin(kAccept + std::string("\x82\x64"
                                                "abc",
                                                5),
                          0);
    RawClient client(proxy.port());
    ASSERT_TRUE(client.send(handshake(origin.port())));
    std::string rest;
    EXPECT_TRUE(client.waitForClose(RawClient::kDefaultWait, &rest));
    EXPECT_NE(rest.find(std::string("\x82\x64"
                                    "abc",
                                    5)),
              std::string::npos);
    ASSERT_TRUE(proxy.waitForEvents(2));
    const auto transactions = proxy.transactions();
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_EQ(transactions[0].state.message,
              "The server closed the WebSocket connection in the middle of a frame");
    EXPECT_EQ(transactions[0].response->statusCode, 101);
}

} // namespace
} // namespace qg
