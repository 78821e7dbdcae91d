/*
 * Resolves host names for one asio loop with c-ares, without blocking it. Each lookup gets an id
 * and its callback is kept under that id; address literals and names under .invalid are settled
 * without a query, the rest go to a c-ares channel made on first need. c-ares tells which sockets
 * it wants watched, asio waits on them and on one timer, and both feed ares_process_fd, which ends
 * a query by calling answered. The result is then posted to the loop, where the callback is looked
 * up and run. No lock guards this state, so calls must not overlap the loop's handlers.
 */
#include "QuillgateCore/net/Resolver.h"

#include <algorithm>
#include <ares.h>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cctype>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace qg::net {

// asio finds a service in an io_context by this object, so use_service gives one Resolver per
// loop.
asio::execution_context::id Resolver::id;

namespace {

// Takes a copy because it trims and lowercases it: "Foo.INVALID." becomes "foo.invalid" and
// matches, while "notinvalid" does not, having a 't' where the dot must be. A name made only of
// dots ends up empty and gives false.
bool endsWithInvalid(std::string name)
{
    while (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    constexpr std::string_view kInvalid = "invalid";
    if (name == kInvalid) {
        return true;
    }
    // The size test comes first so that the index below cannot wrap; the shortest name to reach
    // it, ".invalid", gives 8 - 7 - 1 = 0.
    return name.size() > kInvalid.size() && name.ends_with(kInvalid) &&
           name[name.size() - kInvalid.size() - 1] == '.';
}

void initLibraryOnce()
{
    // Shared by the whole process: resolvers on several loops may get here at the same time, and
    // ares_library_init must not run concurrently.
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

} // namespace

struct Resolver::Impl
{
    // One watched c-ares socket. The descriptor never owns the fd: c-ares opens and closes it.
    struct Socket
    {
        Socket(asio::io_context& loop, int fd) : descriptor(loop, fd) {}
        asio::posix::stream_descriptor descriptor;
        bool wantRead = false;
        bool wantWrite = false;
        // True while an async_wait is outstanding. Each wait is one-shot, and this flag keeps a
        // second one from being started beside it.
        bool readArmed = false;
        bool writeArmed = false;
        bool closed = false;
    };

    // Passed through c-ares as the query's argument; freed in its callback.
    struct Query
    {
        Impl* impl;
        // The id rather than the callback, so a lookup can be cancelled while c-ares still holds
        // the query.
        std::uint64_t id;
        std::uint16_t port;
    };

    explicit Impl(asio::io_context& l) : loop(l), timer(l) {}

    asio::io_context& loop;
    Options options;
    // Null until a lookup needs it and again after destroyChannel; the wait handlers test it
    // before calling c-ares.
    ares_channel channel = nullptr;
    std::string initError;
    std::unordered_map<int, std::shared_ptr<Socket>> sockets;
    asio::steady_timer timer;
    std::unordered_map<std::uint64_t, Callback> callbacks;
    std::uint64_t nextId = 1;
    // Queries c-ares has not answered yet, cancelled ones included, so this can differ from
    // callbacks.size().
    std::size_t activeQueries = 0;
    bool shuttingDown = false;

    // Makes the channel if there is none. On failure the channel stays null and initError holds
    // the text for the caller, so the next lookup that needs it tries again from the start.
    bool ensureChannel()
    {
        if (channel) {
            return true;
        }
        initLibraryOnce();
        ares_options opts{};
        int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
        opts.sock_state_cb = &Impl::socketState;
        opts.sock_state_cb_data = this;
        opts.timeout = static_cast<int>(options.timeout.count());
        // Zero or a negative count becomes one try.
        opts.tries = std::max(1, options.tries);
        char lookups[] = "fb";
        char dnsOnly[] = "b";
        mask |= ARES_OPT_LOOKUPS;
        // 'f' is the hosts file and 'b' is DNS, tried in the order written.
        opts.lookups = options.useHostsFile ? lookups : dnsOnly;
        int rc = ares_init_options(&channel, &opts, mask);
        if (rc != ARES_SUCCESS) {
            initError = std::string("name resolution unavailable: ") + ares_strerror(rc);
            channel = nullptr;
            return false;
        }
        if (!options.servers.empty()) {
            std::string csv;
            for (const auto& server : options.servers) {
                csv += (csv.empty() ? "" : ",") + server;
            }
            rc = ares_set_servers_ports_csv(channel, csv.c_str());
            if (rc != ARES_SUCCESS) {
                initError = std::string("invalid name server list: ") + ares_strerror(rc);
                ares_destroy(channel);
                channel = nullptr;
                return false;
            }
        }
        return true;
    }

    // Cancels every query and stops watching its sockets. The member is nulled before ares_destroy
    // because that call runs answered and socketState from inside; sockets still in the map
    // afterwards are let go here.
    void destroyChannel()
    {
        timer.cancel();
        if (channel) {
            ares_channel c = channel;
            channel = nullptr;
            ares_destroy(c); // pending queries report ARES_EDESTRUCTION and are dropped
        }
        for (auto& [fd, socket] : sockets) {
            releaseSocket(*socket);
        }
        sockets.clear();
    }

    // The flag is set first for a wait that has already completed but whose handler has yet to
    // run: it sees closed and leaves c-ares alone. release() then detaches the fd, which the
    // descriptor's destructor would otherwise close under c-ares.
    static void releaseSocket(Socket& socket)
    {
        socket.closed = true;
        asio::error_code ec;
        socket.descriptor.cancel(ec);
        socket.descriptor.release();
    }

    // Called by c-ares whenever its interest in a socket changes. Neither direction wanted means
    // it is done with the fd, whose number the system may soon reuse, so the entry must go now.
    static void socketState(void* data, ares_socket_t fd, int readable, int writable)
    {
        auto* self = static_cast<Impl*>(data);
        auto it = self->sockets.find(fd);
        if (!readable && !writable) {
            if (it != self->sockets.end()) {
                releaseSocket(*it->second);
                self->sockets.erase(it);
            }
            return;
        }
        std::shared_ptr<Socket> socket;
        if (it == self->sockets.end()) {
            socket = std::make_shared<Socket>(self->loop, fd);
            self->sockets.emplace(fd, socket);
        } else {
            socket = it->second;
        }
        socket->wantRead = readable != 0;
        socket->wantWrite = writable != 0;
        self->arm(socket, fd);
    }

    // Starts the waits that are wanted and not yet outstanding, so calling it again is harmless.
    // The handlers hold the shared_ptr, which keeps the Socket alive after socketState erases it
    // from the map.
    void arm(const std::shared_ptr<Socket>& socket, int fd)
    {
        if (socket->closed) {
            return;
        }
        if (socket->wantRead && !socket->readArmed) {
            socket->readArmed = true;
            socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                          [this, socket, fd](std::error_code ec) {
                                              if (ec == asio::error::operation_aborted) {
                                                  socket->readArmed = false;
                                                  return;
                                              }
                                              socket->readArmed = false;
                                              if (socket->closed || !channel) {
                                                  return;
                                              }
                                              ares_process_fd(channel, fd, ARES_SOCKET_BAD);
                                              // ares_process_fd may have closed this very socket
                                              // through socketState; arm then sees closed and
                                              // starts nothing.
                                              arm(socket, fd);
                                              armTimer();
                                          });
        }
        if (socket->wantWrite && !socket->writeArmed) {
            socket->writeArmed = true;
            socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                          [this, socket, fd](std::error_code ec) {
                                              if (ec == asio::error::operation_aborted) {
                                                  socket->writeArmed = false;
                                                  return;
                                              }
                                              socket->writeArmed = false;
                                              if (socket->closed || !channel) {
                                                  return;
                                              }
                                              ares_process_fd(channel, ARES_SOCKET_BAD, fd);
                                              arm(socket, fd);
                                              armTimer();
                                          });
        }
    }

    // Sets the timer to the moment c-ares next has a timeout to handle. Called after each step
    // that can change it: a new query, socket activity or the timer itself.
    void armTimer()
    {
        if (!channel || activeQueries == 0) {
            timer.cancel();
            return;
        }
        timeval buffer{};
        timeval* next = ares_timeout(channel, nullptr, &buffer);
        if (!next) {
            timer.cancel();
            return;
        }
        auto wait = std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec);
        // Replaces any earlier deadline: the old wait ends with an error and its handler returns
        // at once.
        timer.expires_after(wait);
        timer.async_wait([this](std::error_code ec) {
            if (ec || !channel) {
                return;
            }
            // With no socket given, c-ares only handles timeouts, by retrying or failing the
            // queries that are due.
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            armTimer();
        });
    }

    // Posting means a callback never runs inside resolve(), whose caller needs the id first, nor
    // inside a c-ares call. The lookup by id happens at delivery, so a cancel made after the
    // answer arrived still counts.
    void deliver(std::uint64_t lookupId, Result<Endpoints> result)
    {
        asio::post(loop, [this, lookupId, result = std::move(result)]() mutable {
            auto it = callbacks.find(lookupId);
            if (it == callbacks.end()) {
                return; // cancelled
            }
            Callback callback = std::move(it->second);
            // Erased before the call, so the callback may start, cancel or reconfigure lookups
            // without upsetting this iterator.
            callbacks.erase(it);
            callback(std::move(result));
        });
    }

    // Runs once per query and owns both the Query and info, so every way out frees them. It may
    // run before ares_getaddrinfo returns.
    static void answered(void* arg, int status, int /*timeouts*/, ares_addrinfo* info)
    {
        std::unique_ptr<Query> query(static_cast<Query*>(arg));
        Impl* self = query->impl;
        if (self->activeQueries > 0) {
            --self->activeQueries;
        }
        if (status == ARES_EDESTRUCTION || self->shuttingDown) {
            if (info) {
                ares_freeaddrinfo(info);
            }
            return;
        }
        if (status != ARES_SUCCESS || !info) {
            if (info) {
                ares_freeaddrinfo(info);
            }
            self->deliver(query->id, Error{ares_strerror(status)});
            return;
        }
        Endpoints endpoints;
        for (ares_addrinfo_node* node = info->nodes; node; node = node->ai_next) {
            asio::ip::tcp::endpoint endpoint;
            if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
                sockaddr_in address{};
                // Copied out instead of read through a cast pointer; the length test above makes
                // the copy stay within the node's address.
                std::memcpy(&address, node->ai_addr, sizeof(address));
                asio::ip::address_v4::bytes_type bytes;
                std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
                // The port comes from the query, since no service was passed to ares_getaddrinfo.
                endpoint = {asio::ip::address_v4(bytes), query->port};
            } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
                sockaddr_in6 address{};
                std::memcpy(&address, node->ai_addr, sizeof(address));
                asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
                endpoint = {asio::ip::address_v6(bytes, address.sin6_scope_id), query->port};
            } else {
                continue;
            }
            // Keeps the first of equal endpoints and the order c-ares gave: A, B, A becomes A, B.
            if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
                endpoints.push_back(endpoint);
            }
        }
        ares_freeaddrinfo(info);
        if (endpoints.empty()) {
            self->deliver(query->id, Error{ares_strerror(ARES_ENODATA)});
        } else {
            self->deliver(query->id, std::move(endpoints));
        }
    }
};

Resolver::Resolver(asio::io_context& loop)
    : asio::io_context::service(loop), impl_(std::make_unique<Impl>(loop))
{
}

Resolver::~Resolver()
{
    shutdown();
}

// Reached from asio when the context goes and from the destructor; the flag makes the second call
// do nothing. Outstanding callbacks are destroyed without being run.
void Resolver::shutdown()
{
    if (impl_->shuttingDown) {
        return;
    }
    impl_->shuttingDown = true;
    impl_->callbacks.clear();
    impl_->destroyChannel();
}

// Drops outstanding lookups without calling them back. The new options take effect when the next
// lookup builds a channel; nextId carries on, so a result already posted for an old id cannot
// reach a new callback.
void Resolver::configure(Options options)
{
    impl_->callbacks.clear();
    impl_->destroyChannel();
    impl_->options = std::move(options);
    impl_->initError.clear();
}

// Returns an id for cancel(). Failures also arrive through the callback, except during shutdown,
// when the callback is discarded unrun.
std::uint64_t Resolver::resolve(const std::string& host, std::uint16_t port, Callback callback)
{
    Impl& impl = *impl_;
    const std::uint64_t lookupId = impl.nextId++;
    if (impl.shuttingDown) {
        return lookupId;
    }
    impl.callbacks.emplace(lookupId, std::move(callback));

    std::error_code ec;
    asio::ip::address literal = asio::ip::make_address(host, ec);
    if (!ec) {
        impl.deliver(lookupId, Endpoints{{literal, port}});
        return lookupId;
    }
    if (host.empty() || endsWithInvalid(host)) {
        // Reserved never to resolve: answering here keeps such names off the network.
        impl.deliver(lookupId, Error{ares_strerror(ARES_ENOTFOUND)});
        return lookupId;
    }
    if (!impl.ensureChannel()) {
        impl.deliver(lookupId, Error{impl.initError});
        return lookupId;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Counted before the call, because answered may run inside it and take the count down again.
    ++impl.activeQueries;
    ares_getaddrinfo(impl.channel,
                     host.c_str(),
                     nullptr,
                     &hints,
                     &Impl::answered,
                     new Impl::Query{&impl, lookupId, port});
    impl.armTimer();
    return lookupId;
}

// Only the callback goes; the query runs on in c-ares and its result is dropped in deliver. An
// unknown or finished id is ignored.
void Resolver::cancel(std::uint64_t lookupId)
{
    impl_->callbacks.erase(lookupId);
}

// Includes lookups whose result is posted but not yet delivered, and leaves out cancelled ones.
std::size_t Resolver::pendingLookups() const
{
    return impl_->callbacks.size();
}

} // namespace qg::net
