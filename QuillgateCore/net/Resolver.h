#pragma once

#include "QuillgateCore/base/Result.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qg::net {

// Asynchronous name resolution over IPv4 and IPv6 for one event loop. Lookups run on the loop
// itself (its sockets and timeouts are watched by the io_context), so a slow DNS server never
// holds up other connections of the loop, unlike asio's resolver with its hidden thread.
//
// One instance per io_context, reached with Resolver::of(loop). resolve() and cancel() must be
// called on the loop's thread; callbacks run there too. Callbacks of lookups still running when
// the io_context is destroyed are dropped without being called.
class Resolver : public asio::io_context::service
{
  public:
    using Endpoints = std::vector<asio::ip::tcp::endpoint>;
    // The endpoints in the order to try them, or the lookup's error text.
    using Callback = std::function<void(Result<Endpoints>)>;

    // Servers and timing for the lookups of one loop; tests point them at loopback.
    struct Options
    {
        std::vector<std::string> servers; // "ip" or "ip:port"; empty: the system's list
        std::chrono::milliseconds timeout{5000};
        int tries = 2;
        bool useHostsFile = true;
    };

    static asio::execution_context::id id;

    explicit Resolver(asio::io_context& loop);
    ~Resolver() override;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    static Resolver& of(asio::io_context& loop) { return asio::use_service<Resolver>(loop); }

    // Call before the first lookup (tests do); lookups still under way are dropped.
    void configure(Options options);

    // Resolves host (a name or an IP literal, IPv6 without brackets) for port. IP literals and
    // names under "invalid" are answered without a lookup. Returns an id for cancel().
    std::uint64_t resolve(const std::string& host, std::uint16_t port, Callback callback);

    // The lookup's callback will not be called. Unknown or finished ids are ignored.
    void cancel(std::uint64_t lookupId);

    std::size_t pendingLookups() const;

  private:
    struct Impl;
    void shutdown() override;

    std::unique_ptr<Impl> impl_;
};

} // namespace qg::net
