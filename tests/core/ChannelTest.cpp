// The channel seams the proxy builds on: replacing the handler or installing a transport with
// bytes already read, write-completion callbacks, back-pressure, half-closure and paused reads.
// Channels live on an event-loop thread while the test thread is the peer, so this file runs
// under ThreadSanitizer too.

#include "QuillgateCore/net/Channel.h"

#include "RawClient.h"

#include <asio/ip/tcp.hpp>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>

namespace {

using namespace std::chrono_literals;
using qg::net::Channel;
using qg::net::ChannelHandler;
using qg::net::ChannelTransport;
using qg::test::RawClient;

// Thread-safe log of what a handler saw.
struct Log
{
    std::mutex lock;
    std::condition_variable changed;
    std::string text;

    void add(std::string_view s)
    {
        {
            std::lock_guard g(lock);
            text += s;
        }
        changed.notify_all();
    }
    bool waitFor(std::string_view needle, std::chrono::milliseconds wait = 5s)
    {
        std::unique_lock g(lock);
        return changed.wait_for(g, wait, [&] { return text.find(needle) != std::string::npos; });
    }
    std::string get()
    {
        std::lock_guard g(lock);
        return text;
    }
};

struct Recorder : ChannelHandler
{
    Log& log;
    std::string tag;
    Recorder(Log& l, std::string t) : log(l), tag(std::move(t)) {}
    void channelRead(Channel&, std::string_view data) override
    {
        log.add(tag + "<" + std::string(data) + ">");
    }
    void inputClosed(Channel&) override { log.add(tag + "[eof]"); }
    void channelInactive(Channel&) override { log.add(tag + "[inactive]"); }
    void writabilityChanged(Channel&, bool writable) override
    {
        log.add(writable ? "[writable]" : "[unwritable]");
    }
};

// Upper-cases what it reads and wraps what it writes, standing in for a TLS layer.
struct ShoutingTransport : ChannelTransport
{
    void received(Channel& channel, std::string_view raw) override
    {
        std::string up(raw);
        for (auto& c : up)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        channel.deliverRead(up);
    }
    void send(Channel& channel, qg::Bytes plain) override
    {
        channel.writeRaw(qg::Bytes("{" + plain.str() + "}"));
    }
    void closingOutput(Channel& channel) override { channel.writeRaw(qg::Bytes("{bye}")); }
};

// One loop, one accepted channel; the test drives the channel through run().
class ChannelTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
            loop().context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client_ = std::make_unique<RawClient>(acceptor_->local_endpoint().port());
        std::promise<void> ready;
        loop().execute([&] {
            asio::ip::tcp::socket socket(loop().context());
            acceptor_->accept(socket);
            channel_ = Channel::create(loop(), std::move(socket));
            channel_->start(std::make_shared<Recorder>(log_, "A"));
            ready.set_value();
        });
        ready.get_future().wait();
    }
    void TearDown() override
    {
        run([&] { acceptor_->close(); });
        channel_.reset();
        group_.shutdownGracefully();
    }

    qg::net::EventLoop& loop() { return group_.loop(0); }

    // Runs the job on the channel's loop and waits for it.
    void run(std::function<void()> job)
    {
        std::promise<void> done;
        loop().execute([&] {
            job();
            done.set_value();
        });
        done.get_future().wait();
    }

    qg::net::EventLoopGroup group_{1};
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<RawClient> client_;
    std::shared_ptr<Channel> channel_;
    Log log_;
};

TEST_F(ChannelTest, ANewHandlerGetsTheLeftoverBytesBeforeLaterReads)
{
    ASSERT_TRUE(client_->send("one"));
    ASSERT_TRUE(log_.waitFor("A<one>"));
    run([&] { channel_->setHandler(std::make_shared<Recorder>(log_, "B"), "left"); });
    ASSERT_TRUE(client_->send("two"));
    ASSERT_TRUE(log_.waitFor("B<two>"));
    EXPECT_EQ(log_.get(), "A<one>B<left>B<two>");
}

TEST_F(ChannelTest, ATransportIsFedTheLeftoverAndWrapsWritesAndTheClose)
{
    run([&] {
        channel_->write(qg::Bytes("plain "));
        channel_->setHandler(std::make_shared<Recorder>(log_, "T"));
        channel_->setTransport(std::make_shared<ShoutingTransport>(), "hello");
        channel_->writeAndFlush(qg::Bytes("secret"));
    });
    ASSERT_TRUE(log_.waitFor("T<HELLO>"));
    ASSERT_TRUE(client_->send("more"));
    ASSERT_TRUE(log_.waitFor("T<MORE>"));
    EXPECT_EQ(client_->readFor(200ms), "plain {secret}")
        << "bytes written before stay as they were";
    run([&] { channel_->close(); });
    std::string rest;
    EXPECT_TRUE(client_->waitForClose(2s, &rest));
    EXPECT_EQ(rest, "{bye}");
    EXPECT_TRUE(log_.waitFor("T[inactive]"));
}

TEST_F(ChannelTest, FlushCallbacksBackPressureAndGracefulClose)
{
    std::promise<std::error_code> written;
    const std::string big(3 * 1024 * 1024, 'x');
    run([&] {
        channel_->setWatermarks(64 * 1024, 256 * 1024);
        channel_->write(qg::Bytes(big));
        EXPECT_FALSE(channel_->isWritable());
        channel_->flush([&](const std::error_code& ec) { written.set_value(ec); });
        channel_->close(); // graceful: the queued megabytes still go out
    });
    ASSERT_TRUE(log_.waitFor("[unwritable]"));
    std::string received;
    EXPECT_TRUE(client_->waitForClose(10s, &received));
    EXPECT_EQ(received.size(), big.size());
    EXPECT_EQ(written.get_future().get(), std::error_code());
    EXPECT_TRUE(log_.waitFor("[writable]"));
}

TEST_F(ChannelTest, HalfClosureInBothDirections)
{
    client_->shutdownWrite();
    ASSERT_TRUE(log_.waitFor("A[eof]"));
    // The channel still writes after the peer's end; ending ours too closes it.
    run([&] {
        channel_->writeAndFlush(qg::Bytes("still here"));
        channel_->shutdownOutput();
    });
    std::string rest;
    EXPECT_TRUE(client_->waitForClose(2s, &rest));
    EXPECT_EQ(rest, "still here");
    EXPECT_TRUE(log_.waitFor("A[inactive]"));
}

TEST_F(ChannelTest, OutputShutdownKeepsReading)
{
    run([&] {
        channel_->writeAndFlush(qg::Bytes("done"));
        channel_->shutdownOutput();
    });
    std::string rest;
    EXPECT_TRUE(client_->waitForClose(2s, &rest)) << "the peer sees our end";
    EXPECT_EQ(rest, "done");
    ASSERT_TRUE(client_->send("late words"));
    EXPECT_TRUE(log_.waitFor("A<late words>"));
}

TEST_F(ChannelTest, PausedReadsWaitAndResumeInOrder)
{
    // The channel has a read outstanding when it is paused: what that read brings in, the
    // bytes behind it and the peer's end all wait for the resume, and then come in order.
    run([&] { channel_->pauseReads(); });
    ASSERT_TRUE(client_->send("held"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client_->send("+more"));
    client_->shutdownWrite();
    std::this_thread::sleep_for(100ms); // nothing may be delivered while paused
    EXPECT_EQ(log_.get(), "");
    run([&] { channel_->resumeReads(); });
    ASSERT_TRUE(log_.waitFor("A[eof]"));
    std::string text = log_.get();
    std::string data;
    for (std::size_t at = 0; (at = text.find("A<", at)) != std::string::npos;) {
        const auto end = text.find('>', at);
        data += text.substr(at + 2, end - at - 2);
        at = end;
    }
    EXPECT_EQ(data, "held+more");
    EXPECT_EQ(text.substr(text.size() - 6), "A[eof]");
}

TEST_F(ChannelTest, NagleIsOffFromTheSecondSendOn)
{
    // A second small write while the first is unacknowledged would wait for the peer's
    // delayed acknowledgement; the first send is never held back.
    const auto noDelay = [&] {
        bool on = false;
        run([&] {
            int value = 0;
            socklen_t length = sizeof value;
            ::getsockopt(channel_->nativeHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
            on = value != 0;
        });
        return on;
    };
    run([&] { channel_->writeAndFlush(qg::Bytes("one")); });
    EXPECT_FALSE(noDelay());
    run([&] { channel_->writeAndFlush(qg::Bytes("two")); });
    EXPECT_TRUE(noDelay());
    EXPECT_EQ(client_->readFor(200ms), "onetwo");
}

TEST_F(ChannelTest, AbortDropsQueuedOutputAndFailsTheCallback)
{
    std::promise<std::error_code> written;
    run([&] {
        channel_->write(qg::Bytes("never sent"));
        channel_->abort();
        channel_->flush([&](const std::error_code& ec) { written.set_value(ec); });
    });
    std::string rest;
    EXPECT_TRUE(client_->waitForClose(2s, &rest));
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(written.get_future().get());
    EXPECT_TRUE(log_.waitFor("A[inactive]"));
}

} // namespace

// Keeps every piece it reads, the way forwarding hands body pieces on to another socket.
struct Keeper : ChannelHandler
{
    std::mutex lock;
    std::vector<qg::Bytes> kept;
    std::size_t total = 0;
    void channelRead(Channel&, std::string_view data) override
    {
        std::lock_guard g(lock);
        kept.push_back(Channel::keepRead(data));
        total += data.size();
    }
};

TEST_F(ChannelTest, KeptPiecesSurviveTheReadsAfterThem)
{
    // Large pieces share the loop's read buffer; a later read must never write over one.
    auto keeper = std::make_shared<Keeper>();
    run([&] { channel_->setHandler(keeper); });
    std::string sent;
    for (int i = 0; sent.size() < (4u << 20); ++i)
        sent += std::to_string(i) + ",";
    ASSERT_TRUE(client_->send(sent));
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard g(keeper->lock);
            if (keeper->total >= sent.size())
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::string joined;
    std::set<const char*> starts;
    std::size_t large = 0;
    run([&] {
        std::lock_guard g(keeper->lock);
        for (const auto& piece : keeper->kept) {
            joined += piece.view();
            if (piece.size() >= 16 * 1024) {
                ++large;
                starts.insert(piece.data());
            }
        }
    });
    EXPECT_EQ(joined.size(), sent.size());
    EXPECT_TRUE(joined == sent) << "a kept piece was overwritten";
    EXPECT_GT(large, 0u);
    EXPECT_EQ(starts.size(), large) << "two kept pieces share one place in memory";
}

TEST(Bytes, SlicesShareTheBufferAndCompareByContent)
{
    const qg::Bytes whole(std::string("hello, world"));
    const auto world = whole.slice(7);
    EXPECT_EQ(world.view(), "world");
    EXPECT_EQ(world.data(), whole.data() + 7); // no copy
    EXPECT_EQ(whole.slice(0, 5), qg::Bytes("hello"));
    EXPECT_EQ(whole.prefix(100), whole);
    EXPECT_TRUE(whole.slice(12).empty());
    EXPECT_TRUE(whole.slice(50, 3).empty());
    EXPECT_EQ(whole.slice(5, 2).str(), ", ");
    // A slice keeps its buffer alive after the value it came from is gone.
    qg::Bytes kept;
    {
        const qg::Bytes temporary(std::string(1000, 'x'));
        kept = temporary.slice(990);
    }
    EXPECT_EQ(kept.view(), std::string(10, 'x'));
}
