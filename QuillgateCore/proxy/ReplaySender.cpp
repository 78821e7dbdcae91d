#include "QuillgateCore/proxy/ReplaySender.h"

#include "QuillgateCore/base/UnicodeText.h"
#include "QuillgateCore/tls/OpenSslError.h"
#include "QuillgateCore/tls/OpenSslHandles.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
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

namespace {

// The authority of a request or a CONNECT target: an IPv6 literal in brackets, the port left
// out unless withPort (a CONNECT target always names it).
std::string authorityOf(const std::string& host, std::int64_t port, bool withPort)
{
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (withPort)
        out += ":" + std::to_string(port);
    return out;
}

std::string hostLine(const CapturedRequest& request)
{
    return authorityOf(request.host, request.port, !request.isDefaultPort());
}

// firstLine: the request line with its CRLF; withHost: a Host line first when there is none.
std::string requestBytes(const CapturedRequest& request, std::string firstLine, bool withHost)
{
    std::string out = std::move(firstLine);
    if (withHost &&
        std::none_of(request.headers.begin(), request.headers.end(), [](const HTTPHeader& h) {
            return text::equalsLowerAscii(h.name, "host");
        }))
        out += "Host: " + hostLine(request) + "\r\n";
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

} // namespace

std::string proxyRequestBytes(const CapturedRequest& request)
{
    return requestBytes(
        request, request.method + " " + request.urlString() + " HTTP/1.1\r\n", false);
}

std::string tunnelRequestBytes(const CapturedRequest& request)
{
    const std::string target = request.path.empty() ? "/" : request.path;
    return requestBytes(request, request.method + " " + target + " HTTP/1.1\r\n", true);
}

namespace {

bool isIpLiteral(const std::string& host)
{
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Error timedOut(std::chrono::seconds timeout)
{
    return Error{"No answer within " + std::to_string(timeout.count()) + " seconds",
                 ErrorKind::upstreamClosedEarly};
}

// The proxy's answer to the CONNECT, read a byte at a time so that nothing of the TLS that
// follows is taken from the socket; an answer head has a few dozen bytes.
std::optional<Error> readConnectAnswer(int fd, std::chrono::seconds timeout)
{
    constexpr std::size_t kMaxHead = 16384;
    std::string head;
    while (head.size() < kMaxHead &&
           (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n == 1) {
            head += c;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return timedOut(timeout);
        if (head.empty())
            return Error{"The proxy closed the connection before answering the CONNECT",
                         ErrorKind::upstreamClosedEarly};
        break;
    }
    const std::string statusLine = head.substr(0, head.find("\r\n"));
    // "HTTP/1.1 200 ...": anything else is the proxy's refusal (allow list, the proxy itself,
    // no certificate, an unreachable origin), recorded by the proxy as a tunnel.
    if (statusLine.size() >= 12 && statusLine.compare(0, 5, "HTTP/") == 0 &&
        statusLine.compare(8, 4, " 200") == 0)
        return std::nullopt;
    return Error{"The proxy refused the tunnel: " + statusLine,
                 ErrorKind::upstreamConnectionFailed};
}

Error tlsError(const std::string& what)
{
    return Error{withOpenSslReason(what), ErrorKind::tls};
}

// The client side of TLS over the connected socket, checking the certificate as `tunnel` says.
Result<SslPtr> handshake(int fd, const ReplayTunnel& tunnel)
{
    ERR_clear_error();
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context)
        return tlsError("could not create a TLS client context");
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    const bool verify = !tunnel.proxyRootPEM.empty() || tunnel.verifyOrigin;
    if (!tunnel.proxyRootPEM.empty()) {
        // Only the application's root: a leaf from anywhere else is not the proxy's.
        BioPtr pem(BIO_new_mem_buf(tunnel.proxyRootPEM.data(),
                                   static_cast<int>(tunnel.proxyRootPEM.size())));
        X509Ptr root(pem ? PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!root || X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), root.get()) != 1)
            return tlsError("could not read the application's root certificate");
    } else if (tunnel.verifyOrigin && SSL_CTX_set_default_verify_paths(context.get()) != 1) {
        return tlsError("could not load the system's trusted certificates");
    }
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (SSL_CTX_set_alpn_protos(context.get(), kAlpn, sizeof kAlpn) != 0)
        return tlsError("could not set the TLS application protocols");
    SslPtr ssl(SSL_new(context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1)
        return tlsError("could not start TLS");
    SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    const bool literal = isIpLiteral(tunnel.host);
    if (!literal && SSL_set_tlsext_host_name(ssl.get(), tunnel.host.c_str()) != 1)
        return tlsError("could not set the TLS server name");
    if (verify) {
        const int set =
            literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), tunnel.host.c_str())
                    : SSL_set1_host(ssl.get(), tunnel.host.c_str());
        if (set != 1)
            return tlsError("could not set the TLS host check");
        SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
    }
    if (SSL_connect(ssl.get()) != 1) {
        const long result = SSL_get_verify_result(ssl.get());
        if (verify && result != X509_V_OK)
            return Error{std::string(tunnel.proxyRootPEM.empty()
                                         ? "The origin's certificate was refused: "
                                         : "The proxy's certificate was refused: ") +
                             X509_verify_cert_error_string(result),
                         ErrorKind::tls};
        return tlsError("The TLS handshake inside the tunnel failed");
    }
    return ssl;
}

std::optional<Error> sendInTunnel(int fd,
                                  const std::string& requestBytes,
                                  const ReplayTunnel& tunnel,
                                  std::chrono::seconds timeout)
{
    const std::string target = authorityOf(tunnel.host, tunnel.port, true);
    if (!sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"))
        return socketError("The proxy took the CONNECT only in part");
    if (auto refused = readConnectAnswer(fd, timeout))
        return refused;
    auto ssl = handshake(fd, tunnel);
    if (!ssl)
        return ssl.error();
    SSL* session = ssl.value().get();
    std::string_view rest = requestBytes;
    while (!rest.empty()) {
        std::size_t written = 0;
        if (SSL_write_ex(session, rest.data(), rest.size(), &written) != 1)
            return Error{"The proxy took the request only in part", ErrorKind::tls};
        rest.remove_prefix(written);
    }
    char buffer[16384];
    for (;;) {
        std::size_t n = 0;
        if (SSL_read_ex(session, buffer, sizeof buffer, &n) == 1)
            continue;
        // A close with or without close_notify ends the answer (the proxy closes after it).
        const int reason = SSL_get_error(session, 0);
        if (reason == SSL_ERROR_ZERO_RETURN)
            return std::nullopt;
        if (reason == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
            return timedOut(timeout);
        return tlsError("The proxy connection failed");
    }
}

} // namespace

std::optional<Error> sendThroughProxy(std::uint16_t proxyPort,
                                      const std::string& requestBytes,
                                      ReplayConnections& replays,
                                      ReplayConnections::TransactionCallback onTransaction,
                                      std::chrono::seconds timeout,
                                      const std::optional<ReplayTunnel>& tunnel)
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
    if (tunnel)
        return sendInTunnel(socket.fd, requestBytes, *tunnel, timeout);
    if (!sendAll(socket.fd, requestBytes))
        return socketError("The proxy took the request only in part");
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
                return timedOut(timeout);
            return socketError("The proxy connection failed");
        }
    }
}

} // namespace qg
