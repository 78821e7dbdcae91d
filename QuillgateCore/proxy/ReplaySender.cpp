#include "QuillgateCore/proxy/ReplaySender.h"

#include "QuillgateCore/base/UnicodeText.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qg {
namespace {

// Closes the descriptor when the send is over, whichever way it ends.
struct Descriptor
{
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

Error socketError(const std::string& what)
{
    return Error{what + ": " + std::strerror(errno), ErrorKind::upstreamConnectionFailed};
}

} // namespace

std::string proxyRequestBytes(const CapturedRequest& request)
{
    std::string out = request.method + " " + request.urlString() + " HTTP/1.1\r\n";
    // Each line in its place, so the replay's record differs from the original's only where
    // it must: the body's length, and "close" (the sender reads the answer until the proxy
    // closes).
    bool hadLength = false;
    bool hadConnection = false;
    const std::string length = std::to_string(request.body.size());
    for (const HTTPHeader& header : request.headers) {
        if (text::equalsLowerAscii(header.name, "content-length") ||
            text::equalsLowerAscii(header.name, "transfer-encoding")) {
            if (!hadLength)
                out += "Content-Length: " + length + "\r\n";
            hadLength = true;
        } else if (text::equalsLowerAscii(header.name, "connection")) {
            if (!hadConnection)
                out += header.name + ": close\r\n";
            hadConnection = true;
        } else {
            out += header.name + ": " + header.value + "\r\n";
        }
    }
    const std::string& m = request.method;
    if (!hadLength && (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH"))
        out += "Content-Length: " + length + "\r\n";
    if (!hadConnection)
        out += "Connection: close\r\n";
    out += "\r\n";
    out.append(request.body.view());
    return out;
}

std::optional<Error> sendThroughProxy(std::uint16_t proxyPort,
                                      const std::string& requestBytes,
                                      ReplayConnections& replays,
                                      ReplayConnections::TransactionCallback onTransaction,
                                      std::chrono::seconds timeout)
{
    Descriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0)
        return socketError("No socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound before connecting, so the port is known and registered before the proxy accepts.
    socklen_t length = sizeof local;
    if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return socketError("No loopback port");
    const std::uint16_t localPort = ntohs(local.sin_port);
    replays.registerPort(localPort, std::move(onTransaction));
    struct Unregister
    {
        ReplayConnections& replays;
        std::uint16_t port;
        ~Unregister() { replays.unregisterPort(port); }
    } unregister{replays, localPort};

    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout.count());
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    proxy.sin_port = htons(proxyPort);
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0)
        return socketError("Could not reach the proxy");
    std::size_t sent = 0;
    while (sent < requestBytes.size()) {
        const ssize_t n =
            ::send(socket.fd, requestBytes.data() + sent, requestBytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return socketError("The proxy took the request only in part");
        sent += static_cast<std::size_t>(n);
    }
    // The answer itself is in the recorded transaction; here it is only read to its end, so the
    // proxy is never held up writing to us.
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (n == 0)
            return std::nullopt;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Error{"No answer within " + std::to_string(timeout.count()) + " seconds",
                             ErrorKind::upstreamClosedEarly};
            return socketError("The proxy connection failed");
        }
    }
}

} // namespace qg
