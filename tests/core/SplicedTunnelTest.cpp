// A blind tunnel as ConnectSetup joins it, two channels glued on one loop, now moving its bytes
// through kernel pipes: what was read before the glue goes first, a slow reader holds the sender
// back with no more than one pipe in between, a half-close lets the other way finish, and a
// reset passes on as a reset with what the pipe held dropped. The test thread plays both peers.

#include "OriginServer.h"
#include "QuillgateCore/net/Channel.h"
#include "QuillgateCore/proxy/GlueHandler.h"
#include "RawClient.h"

#include <asio/ip/tcp.hpp>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qg::GlueHandler;
using qg::net::Channel;
using qg::test::OriginServer;
using qg::test::RawClient;

// Reads until n bytes have come, the stream ends or a read waits too long.
std::string readBytes(RawClient& peer, std::size_t n)
{
    std::string got;
    while (got.size() < n) {
        std::string piece = peer.readSome();
        if (piece.empty())
            break;
        got += piece;
    }
    return got;
}

// The client's channel before the tunnel: it has read the CONNECT and waits.
struct Waiting : qg::net::ChannelHandler
{
    void channelRead(Channel&, std::string_view) override {}
};

class SplicedTunnel : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        asio::ip::tcp::acceptor acceptor(
            loop().context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = acceptor.local_endpoint().port();
        client_ = std::make_unique<RawClient>(port);
        origin_ = std::make_unique<RawClient>(port);
        run([&] {
            asio::ip::tcp::socket first(loop().context());
            acceptor.accept(first);
            asio::ip::tcp::socket second(loop().context());
            acceptor.accept(second);
            clientSide_ = Channel::create(loop(), std::move(first));
            originSide_ = Channel::create(loop(), std::move(second));
            clientSide_->start(std::make_shared<Waiting>());
            clientSide_->pauseReads();
            // As ConnectSetup::joinTunnel does it, with bytes that came behind the CONNECT.
            auto [clientGlue, originGlue] = GlueHandler::matchedPair();
            originSide_->start(originGlue);
            clientSide_->setHandler(clientGlue, "early:");
            originSide_->flush();
            clientSide_->resumeReads();
        });
    }
    void TearDown() override
    {
        client_.reset();
        origin_.reset();
        group_.shutdownGracefully();
    }

    qg::net::EventLoop& loop() { return group_.loop(0); }
    void run(std::function<void()> job)
    {
        std::promise<void> done;
        loop().execute([&] {
            job();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Sends on another thread, so that the test thread can read while the sender is held back.
    std::future<bool> sendLater(RawClient& peer, std::string bytes, bool thenClose)
    {
        return std::async(std::launch::async, [&peer, bytes = std::move(bytes), thenClose] {
            const bool sent = peer.send(bytes);
            if (thenClose)
                peer.close();
            return sent;
        });
    }

    qg::net::EventLoopGroup group_{1};
    std::unique_ptr<RawClient> client_;
    std::unique_ptr<RawClient> origin_;
    std::shared_ptr<Channel> clientSide_;
    std::shared_ptr<Channel> originSide_;
};

TEST_F(SplicedTunnel, BothWaysByteForByteBehindWhatCameBefore)
{
    const std::string up = OriginServer::patternBytes(0, 8u << 20);
    auto sent = sendLater(*client_, up, false);
    EXPECT_TRUE(readBytes(*origin_, 6 + up.size()) == "early:" + up);
    EXPECT_TRUE(sent.get());

    const std::string down = OriginServer::patternBytes(7, 8u << 20);
    sent = sendLater(*origin_, down, false);
    EXPECT_TRUE(readBytes(*client_, down.size()) == down);
    EXPECT_TRUE(sent.get());

    bool splicing = false;
    run([&] { splicing = clientSide_->splicing() && originSide_->splicing(); });
    EXPECT_TRUE(splicing) << "the bytes took the copy path";
}

TEST_F(SplicedTunnel, ASlowReaderHoldsTheSenderBackWithinOnePipe)
{
    // Far more than loopback's socket buffers hold: the sender must be stopped by the tunnel.
    const std::string down = OriginServer::patternBytes(0, 64u << 20);
    auto sent = sendLater(*origin_, down, false);
    std::this_thread::sleep_for(500ms); // the client reads nothing meanwhile
    std::size_t held = 0;
    bool splicing = false;
    run([&] {
        held = clientSide_->pendingOutputBytes();
        splicing = originSide_->splicing();
    });
    EXPECT_TRUE(splicing);
    EXPECT_GT(held, 0u) << "the pipe toward the stalled reader holds bytes";
    EXPECT_LE(held, Channel::kDefaultHighWatermark) << "held for a reader that does not read";
    EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout) << "the sender was not held back";
    EXPECT_TRUE(readBytes(*client_, down.size()) == down);
    EXPECT_TRUE(sent.get());
}

TEST_F(SplicedTunnel, AHalfCloseLetsTheOtherWayFinishWhatThePipeHolds)
{
    ASSERT_TRUE(client_->send("ask"));
    client_->shutdownWrite();
    std::string asked;
    EXPECT_TRUE(origin_->waitForClose(5s, &asked)) << "the client's end reaches the origin";
    EXPECT_EQ(asked, "early:ask");
    // The origin answers after the client's end and closes while the client is not reading:
    // its end must wait behind the bytes still in the pipe. Small socket buffers toward the
    // client keep those bytes in the pipe rather than in the kernel's queues.
    const int small = 32 * 1024;
    ::setsockopt(client_->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    run([&] {
        ::setsockopt(clientSide_->nativeHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    });
    const std::string down = OriginServer::patternBytes(3, 4u << 20);
    auto sent = sendLater(*origin_, down, true);
    std::this_thread::sleep_for(300ms);
    bool closed = false;
    const std::string got = client_->readAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.size(), down.size());
    EXPECT_TRUE(got == down);
    EXPECT_TRUE(sent.get());
}

TEST_F(SplicedTunnel, AResetPassesOnAndDropsWhatThePipeHolds)
{
    // The origin sends until it is held back (its send gives up after a while), then resets.
    const timeval giveUp{0, 300 * 1000};
    ::setsockopt(origin_->fd(), SOL_SOCKET, SO_SNDTIMEO, &giveUp, sizeof giveUp);
    const std::string down = OriginServer::patternBytes(0, 64u << 20);
    EXPECT_FALSE(origin_->send(down)) << "the sender was not held back";
    origin_->abort();
    bool closed = true;
    const std::string got = client_->readAll(&closed);
    EXPECT_FALSE(closed) << "the client sees a reset, not an orderly end behind every byte";
    EXPECT_TRUE(got == down.substr(0, got.size())) << "what did arrive came in order";
}

} // namespace
