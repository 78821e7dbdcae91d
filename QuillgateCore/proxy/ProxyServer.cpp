#include "QuillgateCore/proxy/ProxyServer.h"

#include "QuillgateCore/base/Port.h"
#include "QuillgateCore/http/ReasonPhrase.h"
#include "QuillgateCore/net/Channel.h"
#include "QuillgateCore/net/EventLoopGroup.h"
#include "QuillgateCore/net/Listen.h"
#include "QuillgateCore/proxy/ProxyHandler.h"
#include "QuillgateCore/proxy/ProxyRuntime.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <future>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_set>

namespace qg {

namespace {

// After the process runs out of descriptors accept fails at once, over and over: wait a little
// for connections to close before trying again instead of spinning the loop.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Accepts in one turn of the listening loop before its other connections get a turn.
constexpr int kAcceptsPerTurn = 64;

// Descriptors run short at this share of the soft limit: idle client connections are closed
// from here on, so that the rest (an origin connection for each new request, the files TLS
// reads) still has room and a new client is served instead of waiting in the backlog.
constexpr std::uint64_t kPressurePercent = 90;
// Connections idle for less than this are spared: a client just accepted has had no time to send
// its request (it may be the very one the room is being made for), and a full descriptor table
// makes every accept fail, so a request for room can follow right behind it.
constexpr auto kPressureSparesYoungerThan = std::chrono::seconds(1);
// Connections closed per request for room beyond the excess: enough that the next accepts do not
// each ask again, few enough that one loop turn spent closing them stays short.
constexpr std::uint64_t kMostReliefBatch = 1024;

// The descriptor number from which the process is short of descriptors. The kernel hands out
// the lowest free number, so an accepted socket numbered n means descriptors 0 to n are all in
// use: a count of every descriptor the process holds (clients, origins, tunnels, files) for
// free, exact whenever it matters (holes below n are used before n is).
std::uint64_t pressureThreshold()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(limit.rlim_cur) * kPressurePercent / 100;
}

// The number the next descriptor would get, that is how many are in use (see above); a failed
// probe (none free at all) counts as the limit.
std::uint64_t lowestFreeDescriptor(int anyOpen)
{
    const int probe = ::fcntl(anyOpen, F_DUPFD_CLOEXEC, 0);
    if (probe < 0)
        return UINT64_MAX;
    ::close(probe);
    return static_cast<std::uint64_t>(probe);
}

bool isResourceShortage(const std::error_code& ec)
{
    // asio reports system errors in its own category, not std::system_category().
    const int value = ec.value();
    return (ec.category() == asio::error::get_system_category() ||
            ec.category() == std::system_category()) &&
           (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
}

// A client outside the allowed networks: it gets the one refusal and the connection closes
// (after a short linger, so the answer is not lost to a reset over its unread request).
// Nothing it sends is parsed.
class RefusedClient final : public net::ChannelHandler
{
  public:
    void channelRead(net::Channel&, std::string_view) override {}
};

std::string refusalResponse(const std::string& address)
{
    const std::string text = ClientAllowList::refusalText(address);
    std::string response = "HTTP/1.1 403 ";
    response += reasonPhrase(403);
    response += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    response += std::to_string(text.size());
    response += "\r\nConnection: close\r\n\r\n";
    response += text;
    return response;
}

} // namespace

// The listening socket, on the group's first loop. Each accepted socket is bound to the next
// loop round robin and gets its channel and handler on that loop.
class ProxyServer::Listener : public std::enable_shared_from_this<Listener>
{
  public:
    Listener(net::EventLoopGroup& group,
             std::shared_ptr<ProxyRuntime> runtime,
             ClientAllowList clients,
             RefusalHandler onRefused)
        : group_(group), loop_(group.loop(0)), acceptor_(loop_.context()),
          backoff_(loop_.context()), recheck_(loop_.context()), runtime_(std::move(runtime)),
          clients_(std::move(clients)), onRefused_(std::move(onRefused)),
          pressureAt_(pressureThreshold()),
          reliefBatch_(std::clamp<std::uint64_t>(pressureAt_ / 32, 8, kMostReliefBatch))
    {
    }

    Status open(const std::string& address, std::uint16_t port)
    {
        std::error_code ec;
        const auto ip = asio::ip::make_address(address, ec);
        if (ec)
            return Error{ec.message()};
        const asio::ip::tcp::endpoint endpoint(ip, port);
        ec = net::listenOn(acceptor_, endpoint, kListenBacklog);
        if (!ec) {
            const auto local = acceptor_.local_endpoint(ec);
            if (!ec)
                port_ = local.port();
        }
        if (!ec)
            acceptor_.non_blocking(true, ec);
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
        // Before the loops close the connections: their records end as stopped, not as left
        // by their clients.
        runtime_->markStopping();
        std::promise<void> done;
        asio::post(loop_.executor(), [this, &done] {
            std::error_code ignored;
            closed_ = true;
            acceptor_.close(ignored);
            backoff_.cancel();
            recheck_.cancel();
            done.set_value();
        });
        done.get_future().wait();
    }

  private:
    // Takes the connections already waiting with non-blocking accepts, then waits for the
    // socket to become readable again. Accepting until "would block" keeps the readiness
    // notifications (edge-triggered) in step with the queue, also after a back-off.
    void acceptOne()
    {
        try {
            acceptWaiting();
        } catch (...) {
            // Out of memory or descriptors inside asio itself: try again later.
            net::reportDroppedException("accepting a connection");
            backOff();
        }
    }

    void backOff()
    {
        backoff_.expires_after(kAcceptBackoff);
        backoff_.async_wait([self = shared_from_this()](const std::error_code& waitError) {
            if (!waitError)
                self->acceptOne();
        });
    }

    void acceptWaiting()
    {
        for (int i = 0; i < kAcceptsPerTurn; ++i) {
            if (closed_)
                return;
            net::EventLoop& target = group_.next();
            asio::ip::tcp::socket socket(target.context());
            asio::ip::tcp::endpoint peer;
            std::error_code ec;
            acceptor_.accept(socket, peer, ec);
            if (!ec) {
                const auto number = static_cast<std::uint64_t>(socket.native_handle());
                if (number >= pressureAt_)
                    relieve(number - pressureAt_ + 1);
                // Once per connection, with the address accept() already gave.
                if (clients_.allows(peer.address()))
                    hand(target, std::move(socket), peer);
                else
                    refuse(target, std::move(socket), peer);
                continue;
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
            if (isResourceShortage(ec)) {
                relieve(0); // the threshold was passed by descriptors that are not sockets
                backOff();
                return;
            }
            if (!acceptor_.is_open())
                return;
            // Anything else (a connection reset before it was taken) concerns that one only.
        }
        acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read,
                             [self = shared_from_this()](const std::error_code& ec) {
                                 if (ec || self->closed_)
                                     return;
                                 self->acceptOne();
                             });
    }

    // Asks every loop to close its oldest idle connections: `over` past the threshold and a
    // batch more, so that the next accepts do not each ask again. One request at a time: the
    // loops answer on their own turns, and until they have, the count has not moved. No lock is
    // taken; each loop touches only its own list.
    void relieve(std::uint64_t over)
    {
        recheckLater();
        if (reliefPending_->load(std::memory_order_acquire) > 0)
            return;
        const std::size_t loops = group_.size();
        const std::uint64_t wanted = over + reliefBatch_;
        const std::size_t each = static_cast<std::size_t>((wanted + loops - 1) / loops);
        reliefPending_->store(static_cast<int>(loops), std::memory_order_release);
        for (std::size_t i = 0; i < loops; ++i) {
            net::EventLoop& loop = group_.loop(i);
            loop.execute([&loop, each, pending = reliefPending_] {
                loop.idleConnections().expireOldest(
                    each, net::TimeoutList::Clock::now() - kPressureSparesYoungerThan);
                pending->fetch_sub(1, std::memory_order_acq_rel);
            });
        }
    }

    // Connections spared for their youth are old enough a moment later, but no accept may come
    // to ask again (the client that needs the room may be the next one): while the descriptors
    // stay short, look again once the spared ones have aged.
    void recheckLater()
    {
        if (recheckArmed_ || closed_)
            return;
        recheckArmed_ = true;
        recheck_.expires_after(kPressureSparesYoungerThan + kAcceptBackoff);
        recheck_.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (ec) {
                self->recheckArmed_ = false;
                return;
            }
            self->recheckArmed_ = false;
            if (self->closed_)
                return;
            const std::uint64_t inUse = lowestFreeDescriptor(self->acceptor_.native_handle());
            if (inUse >= self->pressureAt_)
                self->relieve(std::min(inUse - self->pressureAt_ + 1, kMostReliefBatch));
        });
    }

    // The channel and its handler are made on the connection's own loop.
    void hand(net::EventLoop& target, asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer)
    {
        asio::post(target.executor(),
                   [&target, runtime = runtime_, socket = std::move(socket), peer]() mutable {
                       std::error_code ignored;
                       socket.set_option(asio::socket_base::reuse_address(true), ignored);
                       auto channel = net::Channel::create(target, std::move(socket), peer);
                       channel->start(nullptr);
                       if (!ProxyHandler::install(channel, ProxyHandler::Mode::plain(), runtime))
                           channel->abort();
                   });
    }

    // Answered at once, before anything is read, and never recorded as a transaction.
    void refuse(net::EventLoop& target, asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer)
    {
        std::string address = peer.address().to_string();
        if (onRefused_ && reported_.size() < kMaxReportedRefusals &&
            reported_.insert(address).second)
            onRefused_(address);
        asio::post(
            target.executor(),
            [&target, socket = std::move(socket), peer, address = std::move(address)]() mutable {
                auto channel = net::Channel::create(target, std::move(socket), peer);
                channel->start(std::make_shared<RefusedClient>());
                channel->writeAndFlush(Bytes(refusalResponse(address)));
                channel->close();
            });
    }

    net::EventLoopGroup& group_;
    net::EventLoop& loop_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer backoff_;
    asio::steady_timer recheck_; // loop only, like recheckArmed_
    bool recheckArmed_ = false;
    std::shared_ptr<ProxyRuntime> runtime_;
    const ClientAllowList clients_;
    const RefusalHandler onRefused_;
    std::unordered_set<std::string> reported_; // loop only
    std::uint16_t port_ = 0;
    bool closed_ = false; // loop only
    const std::uint64_t pressureAt_;
    const std::uint64_t reliefBatch_;
    // Loops still to answer the last relief request; shared with the jobs, which may run after
    // the listener has gone.
    std::shared_ptr<std::atomic<int>> reliefPending_ = std::make_shared<std::atomic<int>>(0);
};

ProxyServer::ProxyServer(std::shared_ptr<ProxyState> state,
                         std::shared_ptr<CertificateAuthority> certificateAuthority)
    : state_(std::move(state)), certificateAuthority_(std::move(certificateAuthority)),
      events_(std::make_shared<EventSink>())
{
}

ProxyServer::~ProxyServer()
{
    stop();
}

void ProxyServer::onEvents(EventSink::Wake wake, bool wantsStarted, bool wantsMessages)
{
    events_->setConsumer(std::move(wake), wantsStarted, wantsMessages);
}

std::size_t ProxyServer::takeEvents(std::vector<HTTPTransactionEvent>& into, std::size_t most)
{
    return events_->take(into, most);
}

void ProxyServer::setListenAddress(std::string address)
{
    std::lock_guard guard(lock_);
    listenAddress_ = std::move(address);
}

StartOptions ProxyServer::startOptions() const
{
    std::string address;
    HostAllowList allow;
    ClientAllowList clients;
    {
        std::lock_guard guard(lock_);
        address = listenAddress_;
        allow = hostAllowList_;
        clients = clientAllowList_;
    }
    return StartOptions::fromConfiguration(
        *state_->configurationSnapshot(), std::move(address), std::move(allow), std::move(clients));
}

Status ProxyServer::start()
{
    if (isRunning())
        return Ok{};
    return start(startOptions());
}

Status ProxyServer::start(StartOptions options)
{
    RefusalHandler onRefused;
    {
        std::lock_guard guard(lock_);
        if (serverChannel_)
            return Ok{};
        onRefused = refusalHandler_;
    }
    const std::int64_t port = options.port;
    if (!isPortNumber(port))
        return Error{"Port " + std::to_string(port) + " is not a valid TCP port",
                     ErrorKind::configuration};
    if (auto added = options.clientAllowList.addAll(options.allowedClients); !added)
        return added.error();

    // Each loop makes its epoll set, eventfd and timerfd here, and each thread is a system
    // resource: out of descriptors or threads this throws, which is this start's failure.
    std::shared_ptr<net::EventLoopGroup> group;
    try {
        group = std::make_shared<net::EventLoopGroup>(std::max(1, options.eventLoops));
    } catch (const std::exception& error) {
        return Error{std::string("its event loops could not be made (") + error.what() + ")"};
    }
    auto runtime = std::make_shared<ProxyRuntime>(state_, certificateAuthority_, events_, options);
    runtime->setRefusedCertificates(refusedCertificates_);
    runtime->setReplayConnections(replayConnections_);
    runtime->setBreakpoints(breakpoints_);
    breakpoints_->reopen();
    auto listener = std::make_shared<Listener>(
        *group, runtime, std::move(options.clientAllowList), std::move(onRefused));
    // Binding is a plain system call; it is made here so its error comes back directly.
    if (auto opened = listener->open(options.listenAddress, static_cast<std::uint16_t>(port));
        !opened) {
        listener.reset();
        group->shutdownGracefully();
        return opened.error();
    }
    runtime->setListenPort(listener->port());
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
    // Nothing new arrives now; what a breakpoint holds goes on as it came, and gets its answer
    // before the connections close.
    if (group)
        breakpoints_->continueAll("Continued unchanged: the proxy stopped");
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
