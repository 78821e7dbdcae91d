// A CONNECT's set-up when the client's connection breaks while the "200 Connection Established"
// is on its way out: the failed flush must not be taken as written. A tunnel is not joined (the
// connection to the target closes, and the record ends with the client's connection); a
// decryption installs no TLS layer. The client connection is a stand-in whose every flush
// fails; the target is a loopback listener.
#include "QuillgateCore/proxy/ConnectSetup.h"

#include "AuthorityFixture.h"
#include "ProxyServerHarness.h"
#include "QuillgateCore/net/Channel.h"
#include "QuillgateCore/net/EventLoopGroup.h"
#include "QuillgateCore/proxy/ClientConnection.h"
#include "QuillgateCore/proxy/EventSink.h"
#include "RawClient.h"

#include <arpa/inet.h>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qg {
namespace {

class FailingFlushClient final : public ClientConnection
{
  public:
    explicit FailingFlushClient(std::shared_ptr<net::Channel> channel)
        : channel_(std::move(channel))
    {
    }

    const std::shared_ptr<net::Channel>& channel() const noexcept override { return channel_; }
    void writeResponseHead(const http::HttpResponseHead&) override {}
    void writeResponseHead(std::int64_t,
                           std::string_view,
                           const HeaderList&,
                           http::HttpResponseEncoder::HeaderFilter,
                           const HTTPHeader*) override
    {
    }
    void writeResponseBody(Bytes) override {}
    void writeResponseEnd() override {}
    void flush(net::Channel::WriteCallback whenWritten) override
    {
        if (whenWritten)
            whenWritten(std::make_error_code(std::errc::broken_pipe));
    }
    void writeSimpleResponse(std::int64_t, std::string_view, bool) override {}
    void finishResponse(bool) override {}
    void abandonResponse() override {}
    void handOver() override { handedOver = true; }
    std::string clientAddress() const override { return "127.0.0.1"; }
    std::string_view closedReason() const noexcept override { return kClientClosedText; }

    bool handedOver = false;

  private:
    std::shared_ptr<net::Channel> channel_;
};

class Ignoring final : public net::ChannelHandler
{
  public:
    void channelRead(net::Channel&, std::string_view) override {}
};

// A listening socket on 127.0.0.1; -1 when it could not be made.
int listenOnLoopback(std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool readableWithin(int fd, int milliseconds)
{
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, milliseconds) == 1;
}

// One loop, the client's side of a loopback connection as the stand-in's channel, and a run
// whose configuration the test chooses.
class ConnectSetupTest : public test::AuthorityFixture
{
  protected:
    void TearDown() override
    {
        onLoop([&] {
            setup_.reset();
            if (channel_)
                channel_->close();
            clientSide_.close();
        });
        group_.shutdownGracefully();
        AuthorityFixture::TearDown();
    }

    void onLoop(const std::function<void()>& job)
    {
        std::promise<void> done;
        loop_.execute([&] {
            job();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Makes the client's connection and starts a set-up for target on the loop.
    void startSetup(ProxyConfiguration configuration, http::Authority target)
    {
        events_.consume(sink_);
        auto runtime = std::make_shared<ProxyRuntime>(
            std::make_shared<ProxyState>(std::move(configuration), std::vector<MockRule>{}),
            authority_,
            sink_);
        client_ = std::make_unique<test::RawClient>(clientSide_.local_endpoint().port());
        ASSERT_TRUE(client_->connected());
        onLoop([&] {
            asio::ip::tcp::socket socket(loop_.context());
            clientSide_.accept(socket);
            channel_ = net::Channel::create(loop_, std::move(socket));
            channel_->start(std::make_shared<Ignoring>());
            connection_ = std::make_shared<FailingFlushClient>(channel_);
            setup_ = std::make_shared<ConnectSetup>(connection_, runtime, std::move(target));
            setup_->start();
        });
    }

    net::EventLoopGroup group_{1};
    net::EventLoop& loop_ = group_.loop(0);
    asio::ip::tcp::acceptor clientSide_{
        loop_.context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::unique_ptr<test::RawClient> client_;
    std::shared_ptr<EventSink> sink_ = std::make_shared<EventSink>();
    test::EventRecorder events_;
    std::shared_ptr<net::Channel> channel_;
    std::shared_ptr<FailingFlushClient> connection_;
    std::shared_ptr<ConnectSetup> setup_;
};

TEST_F(ConnectSetupTest, ATunnelWhoseAnswerFailedIsNotJoined)
{
    std::uint16_t targetPort = 0;
    const int target = listenOnLoopback(targetPort);
    ASSERT_GE(target, 0);
    // Not focused: a blind tunnel, connected on a later turn.
    startSetup(ProxyConfiguration{}, http::Authority{"127.0.0.1", targetPort});

    ASSERT_TRUE(readableWithin(target, 5000)) << "the set-up never connected to the target";
    const int upstream = ::accept(target, nullptr, nullptr);
    ::close(target);
    ASSERT_GE(upstream, 0);
    char byte = 0;
    EXPECT_TRUE(readableWithin(upstream, 5000) && ::read(upstream, &byte, 1) == 0)
        << "the connection to the target stays open after the answer failed";
    ::close(upstream);

    onLoop([&] {
        EXPECT_FALSE(connection_->handedOver) << "the client's connection went to a tunnel";
        // What the handler does once it sees its connection go.
        setup_->cancel(kClientClosedText);
    });
    ASSERT_TRUE(events_.waitForCount(2));
    const auto seen = events_.events();
    EXPECT_EQ(seen[1].type, HTTPTransactionEvent::Type::updated);
    EXPECT_EQ(seen[1].transaction.kind, HTTPTransactionKind::tunnel());
    EXPECT_EQ(seen[1].transaction.state,
              HTTPTransactionState::failed(std::string(kClientClosedText)));
}

TEST_F(ConnectSetupTest, ADecryptionWhoseAnswerFailedInstallsNothing)
{
    ProxyConfiguration focused;
    focused.focusHosts = {"shop.test"};
    // The answer's flush fails at once, inside start().
    startSetup(focused, http::Authority{"shop.test", 443});
    onLoop([&] {
        EXPECT_FALSE(connection_->handedOver) << "a TLS layer took over a connection that failed";
        EXPECT_EQ(channel_->transport(), nullptr);
    });
}

} // namespace
} // namespace qg
