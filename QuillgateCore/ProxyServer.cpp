#include "ProxyServer.h"

#include "ProxyHandler.h"
#include "ProxyRuntime.h"
#include "net/Channel.h"
#include "net/EventLoopGroup.h"

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cerrno>
#include <future>

namespace qg {

namespace {

// After the process runs out of descriptors accept fails at once, over and over: wait a little
// for connections to close before trying again instead of spinning the loop.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

bool isResourceShortage(const std::error_code& ec)
{
    const int value = ec.value();
    return ec.category() == std::system_category() &&
           (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
}

} // namespace

// The listening socket, on the group's first loop. Each accepted socket is bound to the next
// loop round robin and gets its channel and handler on that loop.
class ProxyServer::Listener : public std::enable_shared_from_this<Listener>
{
public:
    Listener(net::EventLoopGroup& group, std::shared_ptr<ProxyRuntime> runtime)
        : group_(group),
          loop_(group.loop(0)),
          acceptor_(loop_.context()),
          backoff_(loop_.context()),
          runtime_(std::move(runtime))
    {
    }

    Status open(const std::string& address, std::uint16_t port)
    {
        std::error_code ec;
        const auto ip = asio::ip::make_address(address, ec);
        if (ec)
            return Error{ec.message()};
        const asio::ip::tcp::endpoint endpoint(ip, port);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec)
            acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor_.bind(endpoint, ec);
        if (!ec)
            acceptor_.listen(kListenBacklog, ec);
        if (!ec) {
            const auto local = acceptor_.local_endpoint(ec);
            if (!ec)
                port_ = local.port();
        }
        if (ec) {
            std::error_code ignored;
            acceptor_.close(ignored);
            return Error{ec.message()};
        }
        return Ok{};
    }

    std::uint16_t port() const noexcept { return port_; }

    void startAccepting()
    {
        asio::post(loop_.executor(), [self = shared_from_this()] { self->acceptOne(); });
    }

    // On any thread; returns once the socket is closed.
    void close()
    {
        std::promise<void> done;
        asio::post(loop_.executor(), [this, &done] {
            std::error_code ignored;
            closed_ = true;
            acceptor_.close(ignored);
            backoff_.cancel();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    void acceptOne()
    {
        if (closed_)
            return;
        net::EventLoop& target = group_.next();
        acceptor_.async_accept(
            target.executor(),
            [self = shared_from_this(), &target](const std::error_code& ec, asio::ip::tcp::socket socket) {
                if (ec == asio::error::operation_aborted || self->closed_)
                    return;
                if (ec) {
                    if (isResourceShortage(ec)) {
                        self->backoff_.expires_after(kAcceptBackoff);
                        self->backoff_.async_wait([self](const std::error_code& waitError) {
                            if (!waitError)
                                self->acceptOne();
                        });
                        return;
                    }
                    self->acceptOne(); // one failed handshake says nothing about the next
                    return;
                }
                auto runtime = self->runtime_;
                asio::post(target.executor(),
                           [&target, runtime, socket = std::move(socket)]() mutable {
                               std::error_code ignored;
                               socket.set_option(asio::socket_base::reuse_address(true), ignored);
                               auto channel = net::Channel::create(target, std::move(socket));
                               channel->start(nullptr);
                               if (!ProxyHandler::install(channel, ProxyHandler::Mode::plain(), runtime))
                                   channel->abort();
                           });
                self->acceptOne();
            });
    }

    net::EventLoopGroup& group_;
    net::EventLoop& loop_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer backoff_;
    std::shared_ptr<ProxyRuntime> runtime_;
    std::uint16_t port_ = 0;
    bool closed_ = false; // loop only
};

ProxyServer::ProxyServer(std::shared_ptr<ProxyState> state,
                         std::shared_ptr<CertificateAuthority> certificateAuthority)
    : state_(std::move(state)),
      certificateAuthority_(std::move(certificateAuthority)),
      events_(std::make_shared<EventSink>())
{
}

ProxyServer::~ProxyServer()
{
    stop();
}

void ProxyServer::onEvent(EventSink::Handler handler)
{
    events_->setHandler(std::move(handler));
}

void ProxyServer::setListenAddress(std::string address)
{
    std::lock_guard guard(lock_);
    listenAddress_ = std::move(address);
}

Status ProxyServer::start()
{
    std::string address;
    HostAllowList allow;
    {
        std::lock_guard guard(lock_);
        if (serverChannel_)
            return Ok{};
        address = listenAddress_;
        allow = hostAllowList_;
    }
    const std::int64_t port = state_->configurationSnapshot()->port;
    if (port < 0 || port > 65535)
        return Error{"Port " + std::to_string(port) + " is not a valid TCP port"};

    auto group = std::make_shared<net::EventLoopGroup>(kEventLoopThreads);
    auto runtime = std::make_shared<ProxyRuntime>(state_, certificateAuthority_, events_, std::move(allow));
    auto listener = std::make_shared<Listener>(*group, runtime);
    // Binding is a plain system call; it is made here so its error comes back directly.
    if (auto opened = listener->open(address, static_cast<std::uint16_t>(port)); !opened) {
        listener.reset();
        group->shutdownGracefully();
        return opened.error();
    }
    listener->startAccepting();
    std::lock_guard guard(lock_);
    boundPort_ = listener->port();
    serverChannel_ = std::move(listener);
    group_ = std::move(group);
    return Ok{};
}

void ProxyServer::stop()
{
    std::shared_ptr<Listener> listener;
    std::shared_ptr<net::EventLoopGroup> group;
    {
        std::lock_guard guard(lock_);
        listener = std::move(serverChannel_);
        group = std::move(group_);
        serverChannel_.reset();
        group_.reset();
        boundPort_.reset();
    }
    if (listener)
        listener->close();
    if (group)
        group->shutdownGracefully();
    // The listener's socket belongs to the group's first loop: let it go before the loops.
    listener.reset();
    group.reset();
}

bool ProxyServer::isRunning() const
{
    std::lock_guard guard(lock_);
    return serverChannel_ != nullptr;
}

std::optional<std::uint16_t> ProxyServer::boundPort() const
{
    std::lock_guard guard(lock_);
    return boundPort_;
}

} // namespace qg
