#include "RawClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qg::test {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

std::optional<std::string> RawClient::Response::header(std::string_view name) const
{
    const std::string wanted = lower(name);
    for (const auto& [n, v] : headers)
        if (lower(n) == wanted)
            return v;
    return std::nullopt;
}

std::size_t RawClient::Response::count(std::string_view name) const
{
    const std::string wanted = lower(name);
    std::size_t n = 0;
    for (const auto& header : headers)
        if (lower(header.first) == wanted)
            ++n;
    return n;
}

RawClient::RawClient(std::uint16_t port, const std::string& address, const std::string& source)
    : RawClient(unconnected())
{
    if (fd_ < 0)
        return;
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close();
            return;
        }
    }
    if (!connect(port, address))
        close();
}

RawClient RawClient::unconnected()
{
    RawClient client;
    client.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return client;
}

bool RawClient::connect(std::uint16_t port, const std::string& address)
{
    if (fd_ < 0 || connected_)
        return false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
        return false;
    connected_ = true;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

RawClient::~RawClient()
{
    close();
}

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), connected_(std::exchange(other.connected_, false)),
      buffer_(std::move(other.buffer_)), eof_(other.eof_), reset_(other.reset_)
{
}

bool RawClient::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawClient::shutdownWrite()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

void RawClient::abort()
{
    if (fd_ >= 0) {
        const ::linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close();
}

void RawClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    connected_ = false;
}

bool RawClient::fill(std::chrono::steady_clock::time_point deadline)
{
    if (fd_ < 0 || eof_)
        return false;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            eof_ = true;
            reset_ = n < 0;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<RawClient::Response> RawClient::readResponse(bool headOnly,
                                                           std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Each search resumes where the last one ended (three bytes back, for an end split across
    // reads), so a slow head costs no rescans.
    std::size_t headEnd;
    for (std::size_t from = 0; (headEnd = buffer_.find("\r\n\r\n", from)) == std::string::npos;) {
        from = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
        if (!fill(deadline))
            return std::nullopt;
    }

    Response response;
    response.head = buffer_.substr(0, headEnd + 4);
    const std::string_view head(response.head);
    const auto lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12 || statusLine.substr(0, 9) != "HTTP/1.1 ")
        return std::nullopt;
    response.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    response.reason =
        std::string(statusLine.substr(13 > statusLine.size() ? statusLine.size() : 13));
    std::size_t at = lineEnd + 2;
    while (at < headEnd) {
        const auto end = head.find("\r\n", at);
        const std::string_view line = head.substr(at, end - at);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        at = end + 2;
    }
    buffer_.erase(0, headEnd + 4);

    const bool bodyless = headOnly || response.status == 204 || response.status == 304 ||
                          (response.status >= 100 && response.status < 200);
    if (bodyless)
        return response;
    if (auto length = response.header("Content-Length")) {
        const std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
        while (buffer_.size() < size)
            if (!fill(deadline))
                return std::nullopt;
        response.body = buffer_.substr(0, size);
        buffer_.erase(0, size);
        return response;
    }
    if (auto coding = response.header("Transfer-Encoding"); coding && lower(*coding) == "chunked") {
        // Chunks are taken from `at` on and the buffer is cut once at the end: erasing each
        // chunk from the front would move the whole rest of a large response every time.
        std::size_t at = 0;
        while (true) {
            std::size_t sizeEnd;
            for (std::size_t from = at;
                 (sizeEnd = buffer_.find("\r\n", from)) == std::string::npos;) {
                from = buffer_.size() > at ? buffer_.size() - 1 : at;
                if (!fill(deadline))
                    return std::nullopt;
            }
            const std::size_t size = std::strtoull(buffer_.c_str() + at, nullptr, 16);
            while (buffer_.size() < sizeEnd + 2 + size + 2)
                if (!fill(deadline))
                    return std::nullopt;
            if (buffer_.compare(sizeEnd + 2 + size, 2, "\r\n") != 0)
                return std::nullopt;
            response.body.append(buffer_, sizeEnd + 2, size);
            at = sizeEnd + 2 + size + 2;
            if (size == 0) {
                buffer_.erase(0, at);
                return response;
            }
        }
    }
    // Neither: the body ends when the server closes.
    while (fill(deadline)) {
    }
    if (!eof_)
        return std::nullopt;
    response.body = std::move(buffer_);
    buffer_.clear();
    return response;
}

bool RawClient::waitForClose(std::chrono::milliseconds wait, std::string* rest)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (fill(deadline)) {
    }
    if (rest)
        *rest += buffer_;
    buffer_.clear();
    return eof_;
}

std::string RawClient::readFor(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (fill(deadline)) {
    }
    std::string out = std::move(buffer_);
    buffer_.clear();
    return out;
}

std::string RawClient::readSome(std::chrono::milliseconds wait)
{
    if (buffer_.empty())
        fill(std::chrono::steady_clock::now() + wait);
    return std::exchange(buffer_, {});
}

std::string RawClient::readUntil(std::string_view marker, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Each search starts where a marker split across reads can begin: a long wait costs no
    // rescans of what came before.
    for (std::size_t from = 0; buffer_.find(marker, from) == std::string::npos;) {
        from = buffer_.size() < marker.size() ? 0 : buffer_.size() - marker.size() + 1;
        if (!fill(deadline))
            break;
    }
    return std::exchange(buffer_, {});
}

std::string RawClient::readAll(bool* closed, std::chrono::milliseconds wait)
{
    std::string out;
    const bool ended = waitForClose(wait, &out);
    if (closed)
        *closed = ended && !reset_;
    return out;
}

} // namespace qg::test
