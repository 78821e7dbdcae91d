#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/net/Resolver.h"
#include "QuillgateCore/net/Socket.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qg::net {

// Why a connection attempt failed: the lookup's error, or each address tried with its error.
struct ConnectFailure
{
    std::optional<std::string> lookupError;
    std::vector<std::string> attemptErrors; // in the order tried, "connect to A:P: text"
    bool timedOut = false;

    // The first address's error if any address was tried, else the lookup's, else a fixed text.
    std::string describe() const;
    bool operator==(const ConnectFailure&) const = default;
};

// One outgoing TCP connection: resolves the name on the loop, tries the addresses in the order
// the resolver gives them, and gives up after the timeout. Lives on one loop; start() and
// cancel() must be called there. The callback runs at most once, never after cancel(), and
// never inside start().
class TcpConnector : public std::enable_shared_from_this<TcpConnector>
{
  public:
    struct Outcome
    {
        Socket socket;                  // connected and non-blocking, on success
        asio::ip::tcp::endpoint remote; // the address connected to, on success
        ConnectFailure failure;         // meaningful when socket is empty
        std::size_t sent = 0;           // how much of the first bytes went out already
    };
    using Callback = std::function<void(Outcome)>;

    // firstBytes, when given, are sent as soon as the connection is up, inside start() for a
    // connection the kernel completes at once: the send is what shows that it is up (no
    // separate check), and the request is on its way before the caller's next turn. Whatever
    // Outcome::sent does not cover is the caller's to send.
    static std::shared_ptr<TcpConnector> start(asio::io_context& loop,
                                               std::string host,
                                               std::uint16_t port,
                                               std::chrono::milliseconds timeout,
                                               Callback callback,
                                               std::vector<Bytes> firstBytes = {});

    void cancel();

    TcpConnector(asio::io_context& loop, std::string host, std::uint16_t port, Callback callback);

  private:
    void begin(std::chrono::milliseconds timeout);
    void armDeadline();
    void tryNext();
    void awaitConnection(const asio::ip::tcp::endpoint& endpoint);
    void attemptFailed(const asio::ip::tcp::endpoint& endpoint, const std::error_code& ec);
    void succeed(const asio::ip::tcp::endpoint& endpoint, std::size_t sent = 0);
    void finish(Outcome outcome);

    asio::io_context& loop_;
    std::string host_;
    std::uint16_t port_;
    Callback callback_;
    asio::steady_timer deadline_;
    std::chrono::milliseconds timeout_{0};
    bool deadlineArmed_ = false;
    bool starting_ = false; // inside start(): outcomes wait for a later turn
    Socket socket_;
    // A connection that is not up at once is waited for through asio (a rare, slower path).
    std::optional<asio::posix::stream_descriptor> waiter_;
    std::vector<asio::ip::tcp::endpoint> endpoints_;
    std::size_t next_ = 0;
    std::optional<std::uint64_t> lookup_;
    ConnectFailure failure_;
    std::vector<Bytes> firstBytes_;
    bool done_ = false;
};

} // namespace qg::net
