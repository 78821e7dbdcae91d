#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qg::test {

// A blocking TCP client for exact-bytes tests on loopback: it sends what the test wrote and
// reads what the server answered, as parsed responses or as a plain byte stream, with a deadline
// on every wait so a broken server fails the test instead of hanging it. Every test that speaks
// to a server byte by byte uses this one. One thread at a time.
class RawClient
{
  public:
    struct Response
    {
        int status = 0;
        std::string reason;
        std::vector<std::pair<std::string, std::string>> headers; // wire order
        std::string body;                                         // de-chunked
        std::string head;                                         // status line and headers, exact

        // The first header value with that name (ignoring case), or nothing.
        std::optional<std::string> header(std::string_view name) const;
        std::size_t count(std::string_view name) const;
    };

    static constexpr std::chrono::milliseconds kDefaultWait{5000};
    // Stream reads default to longer: tunnel and forwarding suites move hundreds of MiB, also
    // under ThreadSanitizer.
    static constexpr std::chrono::milliseconds kStreamWait{10000};

    RawClient() = default;
    // Connects at once; source, when given, is the local address to connect from (another
    // loopback address such as 127.0.0.2). connected() tells whether it worked.
    explicit RawClient(std::uint16_t port,
                       const std::string& address = "127.0.0.1",
                       const std::string& source = {});
    // A socket that exists before it connects, for a test that must hold the descriptor first
    // (a descriptor limit about to drop).
    static RawClient unconnected();
    bool connect(std::uint16_t port, const std::string& address = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    RawClient(RawClient&& other) noexcept;

    bool connected() const noexcept { return fd_ >= 0 && connected_; }
    // For socket options and readiness checks the client does not wrap.
    int fd() const noexcept { return fd_; }
    bool send(std::string_view bytes);
    void shutdownWrite();
    void close();
    // Closes with a reset (SO_LINGER 0): a client that is gone for certain.
    void abort();

    // One response; headOnly for the answer to HEAD (no body is read). Nothing on a timeout, a
    // close before the end, or unparsable bytes.
    std::optional<Response> readResponse(bool headOnly = false,
                                         std::chrono::milliseconds wait = kDefaultWait);
    // True when the server closes (end of input or reset) within the wait; bytes that arrive
    // meanwhile are appended to *rest when given.
    bool waitForClose(std::chrono::milliseconds wait = kDefaultWait, std::string* rest = nullptr);
    // Whatever arrives within the wait (for "nothing is sent" checks).
    std::string readFor(std::chrono::milliseconds wait);

    // Stream reads, for tunnels and bodies read piece by piece; each takes what was buffered.
    // The bytes buffered, or else the next read; empty at the end of the stream or the deadline.
    std::string readSome(std::chrono::milliseconds wait = kStreamWait);
    // Reads until marker has arrived and returns everything read (marker included, and
    // whatever came with it); on the end of the stream or the deadline, what came.
    std::string readUntil(std::string_view marker, std::chrono::milliseconds wait = kStreamWait);
    // Everything until the server closes; *closed tells whether it closed in order (not a
    // reset, not the deadline).
    std::string readAll(bool* closed = nullptr, std::chrono::milliseconds wait = kStreamWait);
    // Bytes read but not yet consumed by readResponse.
    const std::string& buffered() const noexcept { return buffer_; }

  private:
    // Appends at most one read to buffer_; false on close, error or deadline.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
    bool eof_ = false;   // the server closed or reset the connection
    bool reset_ = false; // it was a reset
};

} // namespace qg::test
