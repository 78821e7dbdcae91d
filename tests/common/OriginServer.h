#pragma once

#include "TestCertificate.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qg::test {

// A real origin server on loopback for proxy tests. Each connection runs on its own thread with
// blocking sockets (plain or TLS with a certificate made at run time): in http mode it reads one
// request (head plus Content-Length or chunked body), records its exact bytes, plays the
// scripted answer and closes; in echo mode it sends back whatever it reads and, once the peer
// ends its sending side, writes "[eof]" and closes. The records may be read from any thread.
class OriginServer
{
  public:
    struct Step
    {
        enum class Kind {
            send,     // these bytes
            generate, // `size` bytes of patternBytes(), streamed from offset 0
            pause,    // wait
            shutdownWrite,
            stallUntilClosed, // reads nothing more and answers nothing until the peer goes
        };
        Kind kind = Kind::send;
        std::string bytes;
        std::uint64_t size = 0;
        std::chrono::milliseconds delay{0};

        static Step send(std::string bytes) { return {Kind::send, std::move(bytes), 0, {}}; }
        static Step generate(std::uint64_t size) { return {Kind::generate, {}, size, {}}; }
        static Step pause(std::chrono::milliseconds d) { return {Kind::pause, {}, 0, d}; }
        static Step shutdownWrite() { return {Kind::shutdownWrite, {}, 0, {}}; }
        // An origin that hangs: the connection's `closed` is set once the peer has closed or
        // reset it, so a test can tell when the proxy gave up on it.
        static Step stallUntilClosed() { return {Kind::stallUntilClosed, {}, 0, {}}; }
    };

    enum class Mode {
        http,
        echo,
    };

    struct Options
    {
        Mode mode = Mode::http;
        std::vector<Step> answer;                   // http mode: played after each request
        std::optional<TestCertificate> certificate; // TLS when set
        std::string bindAddress = "127.0.0.1";
    };

    struct Connection
    {
        std::string received;   // exact bytes (after TLS), as read
        std::string serverName; // TLS server name the client sent; empty when none
        bool resumed = false;   // the TLS handshake resumed an earlier session
        bool requestComplete = false;
        bool closed = false;
        std::string tlsError; // handshake failure, if any
    };

    explicit OriginServer(Options options);
    ~OriginServer();
    OriginServer(const OriginServer&) = delete;
    OriginServer& operator=(const OriginServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    std::vector<Connection> connections() const;
    std::size_t connectionCount() const;
    // Waits until n connections exist and each has read its whole request (http) or closed.
    bool waitForRequests(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool waitForClosed(std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The deterministic bytes that generate steps send: byte i of the stream. Copied from one
    // period of the pattern made once, so large bodies cost a memcpy, not a loop per byte.
    static std::string patternBytes(std::uint64_t offset, std::size_t size);
    // Whether bytes are the stream's from offset on; compares in place, building nothing.
    static bool matchesPattern(std::uint64_t offset, std::string_view bytes);

    // A complete answer with a Content-Length.
    static std::string
    answer(int status, const std::string& body, const std::string& extraHeaders = {});

  private:
    void acceptLoop();
    void serve(int fd, std::size_t index);

    Options options_;
    std::shared_ptr<SSL_CTX> context_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Connection> connections_;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

} // namespace qg::test
