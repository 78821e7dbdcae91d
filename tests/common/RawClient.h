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
// reads what the server answered, with a deadline on every wait so a broken server fails the
// test instead of hanging it. One thread at a time.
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

    RawClient() = default;
    explicit RawClient(std::uint16_t port, const std::string& address = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    RawClient(RawClient&& other) noexcept;

    bool connected() const noexcept { return fd_ >= 0; }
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
    // Bytes read but not yet consumed by readResponse.
    const std::string& buffered() const noexcept { return buffer_; }

  private:
    // Appends at most one read to buffer_; false on close, error or deadline.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

} // namespace qg::test
