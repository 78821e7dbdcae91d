/*
 * Runs one accept thread and one worker thread per connection. The accept loop adds a record, a
 * descriptor and a worker under lock_, and the worker then reports its progress into that record
 * by index, waking waiters through changed_. RequestScanner decides when an http request is whole,
 * Stream hides whether TLS is in use, and the pattern helpers produce or check large bodies from
 * one shared block. Destruction shuts the sockets down to unblock the threads, then joins them.
 */
#include "OriginServer.h"

#include "QuillgateCore/http/ReasonPhrase.h"
#include "QuillgateCore/tls/OpenSslError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace qg::test {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 may be.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    return text;
}

// Blocking I/O over a socket, with or without TLS.
struct Stream
{
    int fd;
    SSL* ssl = nullptr;

    // Returns the byte count, 0 when the peer ended its side in order, or -1 on failure. Under TLS
    // only a close_notify counts as an orderly end; a connection cut without one gives -1.
    long readSome(char* buffer, std::size_t size)
    {
        if (ssl) {
            const int n = SSL_read(ssl, buffer, static_cast<int>(size));
            return n > 0 ? n : (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        return ::recv(fd, buffer, size, 0);
    }

    bool writeAll(const char* data, std::size_t size)
    {
        // One call may take only part of the data, so the loop advances until nothing is left. TLS
        // writes are capped at 1 MiB, which keeps the length within int, and MSG_NOSIGNAL turns a
        // vanished peer into an error instead of SIGPIPE.
        while (size > 0) {
            long n =
                ssl ? SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)))
                    : ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void shutdownWrite()
    {
        // The close_notify must go out before the TCP side is shut for writing, or it could no
        // longer be sent.
        if (ssl) {
            SSL_shutdown(ssl);
        }
        ::shutdown(fd, SHUT_WR);
    }
};

// Tells when the bytes of one request have all arrived, looking at each byte a bounded number
// of times however the request is split into reads: a 16 MiB body in 64 KiB reads must not
// rescan (or copy) everything before it on every read.
class RequestScanner
{
  public:
    // Takes the total received so far (earlier bytes unchanged); true once it is complete.
    bool complete(const std::string& data)
    {
        if (done_) {
            return true;
        }
        if (bodyStart_ == 0) {
            // The head's end may straddle two reads: resume three bytes back.
            const std::size_t from = scanned_ < 3 ? 0 : scanned_ - 3;
            scanned_ = data.size();
            const std::size_t headEnd = data.find("\r\n\r\n", from);
            if (headEnd == std::string::npos) {
                return false;
            }
            bodyStart_ = headEnd + 4;
            scanned_ = bodyStart_;
            // Keeps the CRLF that ends the last header line, so the chunked search, which wants a
            // CRLF on both sides, also matches when that header comes last.
            const std::string head = lower(data.substr(0, headEnd + 2));
            chunked_ = head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos;
            const std::size_t at = head.find("\r\ncontent-length:");
            if (!chunked_) {
                // 17 is the length of the searched text: CRLF plus the 15 characters of
                // "content-length:". std::stoull skips the space after it and stops at the CR.
                // Without the header the body is taken as empty.
                length_ = at == std::string::npos ? 0 : std::stoull(head.substr(at + 17));
            }
        }
        if (!chunked_) {
            return done_ = data.size() >= bodyStart_ + length_;
        }
        // The last chunk: "0\r\n\r\n" at the body's start or after a chunk's CRLF.
        if (data.compare(bodyStart_, 5, "0\r\n\r\n") == 0) {
            return done_ = true;
        }
        // The end marker is 7 bytes, so up to 6 of them may have come with earlier reads. With
        // 1000 bytes scanned, the search resumes at 994, but never before the body's start.
        const std::size_t from = std::max(bodyStart_, scanned_ < 6 ? 0 : scanned_ - 6);
        scanned_ = data.size();
        return done_ = data.find("\r\n0\r\n\r\n", from) != std::string::npos;
    }

  private:
    std::size_t scanned_ = 0;   // bytes already looked at
    std::size_t bodyStart_ = 0; // 0 until the head has ended
    bool chunked_ = false;
    std::uint64_t length_ = 0;
    bool done_ = false;
};

// Byte i of the generated stream is (i * 131 + (i >> 11)) mod 256: the first term repeats every
// 256 bytes and the second every 2^19, so one block of 2^19 bytes holds the whole pattern.
constexpr std::size_t kPatternPeriod = std::size_t(1) << 19;

// Built on first use; initialisation of a local static is thread-safe, so workers and tests can
// share the block, which nothing changes afterwards.
const std::string& patternPeriod()
{
    static const std::string block = [] {
        std::string out(kPatternPeriod, '\0');
        for (std::size_t at = 0; at < kPatternPeriod; ++at) {
            // Byte 0 is 0 and byte 2048 is 1: there the first term is a multiple of 256 and the
            // shift adds 1. The shift makes neighbouring 2 KiB stretches differ, so misplaced data
            // shows up.
            out[at] = static_cast<char>((at * 131 + (at >> 11)) & 0xff);
        }
        return out;
    }();
    return block;
}

// Calls piece(data, size) for the consecutive runs of the pattern that make up
// [offset, offset + size), each a view into the one block; stops when piece returns false.
template <typename Piece>
bool forEachPatternRun(std::uint64_t offset, std::size_t size, Piece piece)
{
    const std::string& block = patternPeriod();
    while (size > 0) {
        // A range that crosses the block's end is split. For offset 524287 and size 3, the first
        // run is the block's last byte and the second is 2 bytes from its start.
        const std::size_t at = static_cast<std::size_t>(offset % kPatternPeriod);
        const std::size_t run = std::min(size, kPatternPeriod - at);
        if (!piece(block.data() + at, run)) {
            return false;
        }
        offset += run;
        size -= run;
    }
    return true;
}

} // namespace

OriginServer::OriginServer(Options options) : options_(std::move(options))
{
    if (options_.certificate) {
        // SSL_write goes to the socket with write(2): a client that hung up would raise SIGPIPE
        // and end the whole test binary instead of failing the one write.
        std::signal(SIGPIPE, SIG_IGN);
        context_ = options_.certificate->serverContext();
    }
    // A colon occurs in IPv6 addresses but not in dotted IPv4 ones.
    const bool v6 = options_.bindAddress.find(':') != std::string::npos;
    listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (listenFd_ < 0) {
        throw std::runtime_error("origin server: socket");
    }
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Zeroed, so the requested port is 0 and the kernel picks a free one; getsockname reads it
    // back after the bind.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, options_.bindAddress.c_str(), &a->sin6_addr);
        length = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, options_.bindAddress.c_str(), &a->sin_addr);
        length = sizeof(*a);
    }
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("origin server: bind");
    }
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // Started last, because the new thread uses the listening socket, options and TLS context set
    // up above.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// Shutting the sockets down wakes threads blocked in accept, reads, writes or poll. A worker in a
// pause step sleeps to its end first, so destruction can take that long.
OriginServer::~OriginServer()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        for (int fd : fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    // Once the acceptor has ended, no further worker can be added, so the list taken below is
    // final.
    acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(lock_);
        // The threads are moved out so that they can be joined without holding lock_; each worker
        // takes it in finish and would otherwise deadlock with the join.
        workers.swap(workers_);
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

void OriginServer::acceptLoop()
{
    while (true) {
        const int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        std::lock_guard guard(lock_);
        // A connection accepted after the destructor walked fds_ missed its shutdown, and its
        // worker could block for good, so it is closed here instead.
        if (stopping_) {
            ::close(fd);
            return;
        }
        // The worker gets an index, not a reference, since connections_ may reallocate as it
        // grows.
        const std::size_t index = connections_.size();
        connections_.emplace_back();
        fds_.push_back(fd);
        workers_.emplace_back([this, fd, index] { serve(fd, index); });
        changed_.notify_all();
    }
}

// Handles one connection from handshake to close. Every way out goes through finish, so waiters
// always see the connection as closed.
void OriginServer::serve(int fd, std::size_t index)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Stream stream{fd};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    // Changes this connection's record under the lock and wakes the waiters, which then test their
    // conditions again.
    auto record = [&](auto change) {
        std::lock_guard guard(lock_);
        change(connections_[index]);
        changed_.notify_all();
    };
    // record takes and releases lock_ itself, so the guard must come after it; the mutex is not
    // recursive. Closing the descriptor and replacing it with -1 happen under one lock, so the
    // destructor cannot shut down a number that has since been reused for something else.
    auto finish = [&] {
        if (ssl) {
            SSL_shutdown(ssl.get());
        }
        record([](Connection& c) { c.closed = true; });
        std::lock_guard guard(lock_);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        std::replace(fds_.begin(), fds_.end(), fd, -1);
    };
    if (context_) {
        ssl.reset(SSL_new(context_.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) {
            // The OpenSSL error text can be empty, and the fallback keeps tlsError non-empty for
            // every failed handshake.
            std::string text = takeOpenSslError();
            if (text.empty())
                text = "handshake failed";
            record([&](Connection& c) { c.tlsError = text; });
            finish();
            return;
        }
        // The name is null when the client sent none; it is recorded as an empty string.
        const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
        const bool resumed = SSL_session_reused(ssl.get()) == 1;
        record([&](Connection& c) {
            c.serverName = name ? name : "";
            c.resumed = resumed;
        });
        stream.ssl = ssl.get();
    }

    char buffer[65536];
    if (options_.mode == Mode::echo) {
        while (true) {
            const long n = stream.readSome(buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            // Recorded before it is echoed, so a test that has received the echo already finds
            // those bytes in connections().
            record([&](Connection& c) { c.received.append(buffer, static_cast<std::size_t>(n)); });
            if (!stream.writeAll(buffer, static_cast<std::size_t>(n))) {
                break;
            }
        }
        // The peer may have ended only its sending side and still be reading. A failed write needs
        // no handling, as the connection finishes next anyway.
        stream.writeAll("[eof]", 5);
        finish();
        return;
    }

    std::string received;
    RequestScanner scanner;
    // The scanner works on a local copy of the bytes, so scanning needs no lock. If the peer stops
    // early, the connection closes with requestComplete still false and no answer is played.
    while (!scanner.complete(received)) {
        const long n = stream.readSome(buffer, sizeof(buffer));
        if (n <= 0) {
            finish();
            return;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        record([&](Connection& c) { c.received.append(buffer, static_cast<std::size_t>(n)); });
    }
    // Set before the answer starts, so waitForRequests can return while a pause or stall step is
    // still running.
    record([](Connection& c) { c.requestComplete = true; });
    for (const auto& step : options_.answer) {
        bool ok = true;
        switch (step.kind) {
        case Step::Kind::send:
            ok = stream.writeAll(step.bytes.data(), step.bytes.size());
            break;
        case Step::Kind::generate:
            // Written straight from the pattern's block, in pieces of at most one period.
            for (std::uint64_t sent = 0; ok && sent < step.size;) {
                // A size of 600000 goes out as 524288 bytes and then 75712. Each piece starts at a
                // multiple of the period, so it is a single run of the block.
                const std::size_t piece = static_cast<std::size_t>(
                    std::min<std::uint64_t>(step.size - sent, kPatternPeriod));
                ok = forEachPatternRun(sent, piece, [&](const char* data, std::size_t n) {
                    return stream.writeAll(data, n);
                });
                sent += piece;
            }
            break;
        case Step::Kind::pause:
            std::this_thread::sleep_for(step.delay);
            break;
        case Step::Kind::shutdownWrite:
            stream.shutdownWrite();
            break;
        case Step::Kind::stallUntilClosed:
            // Unread bytes stay unread: the peer's end or reset shows without reading them.
            for (pollfd p{fd, POLLRDHUP, 0}; !(p.revents & (POLLRDHUP | POLLHUP | POLLERR));) {
                p.revents = 0;
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
                    break;
                }
            }
            // The peer has gone, so the steps after a stall are skipped.
            ok = false;
            break;
        }
        if (!ok) {
            break;
        }
    }
    finish();
}

// Returns a copy taken under the lock, a snapshot that later traffic does not change.
std::vector<OriginServer::Connection> OriginServer::connections() const
{
    std::lock_guard guard(lock_);
    return connections_;
}

std::size_t OriginServer::connectionCount() const
{
    std::lock_guard guard(lock_);
    return connections_.size();
}

// All connections must be done, including those beyond n, and a failed handshake counts because it
// closes. Echo connections never set requestComplete, so for them this waits for the close.
// Returns false when the limit passes first.
bool OriginServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
        if (connections_.size() < n) {
            return false;
        }
        return std::all_of(connections_.begin(), connections_.end(), [](const Connection& c) {
            return c.requestComplete || c.closed;
        });
    });
}

// Needs at least n closed connections; others may still be open.
bool OriginServer::waitForClosed(std::size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
        return std::count_if(connections_.begin(), connections_.end(), [](const Connection& c) {
                   return c.closed;
               }) >= static_cast<std::ptrdiff_t>(n);
    });
}

std::string OriginServer::patternBytes(std::uint64_t offset, std::size_t size)
{
    std::string out;
    out.reserve(size);
    forEachPatternRun(offset, size, [&](const char* data, std::size_t n) {
        out.append(data, n);
        return true;
    });
    return out;
}

// Stops at the first run that differs; empty input matches at any offset.
bool OriginServer::matchesPattern(std::uint64_t offset, std::string_view bytes)
{
    std::size_t at = 0;
    return forEachPatternRun(offset, bytes.size(), [&](const char* data, std::size_t n) {
        const bool same = std::memcmp(bytes.data() + at, data, n) == 0;
        at += n;
        return same;
    });
}

// Each line in extraHeaders must end with its own CRLF, because the blank line that ends the head
// follows directly. For example, body "hi" with "X-A: 1\r\n" gives Content-Length: 2, the extra
// line, the blank line and then the body.
std::string
OriginServer::answer(int status, const std::string& body, const std::string& extraHeaders)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" +
           body;
}

} // namespace qg::test
