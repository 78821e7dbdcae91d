#pragma once

#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/tls/CertificateAuthority.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qg::test {

// A running proxy server on 127.0.0.1 (any free port) with its own root certificate authority in
// a temporary folder, and every event it emits. Tear-down stops the server and removes the
// folder. The event list may be read from any thread.
class ProxyUnderTest
{
  public:
    explicit ProxyUnderTest(ProxyConfiguration configuration = {},
                            std::vector<MockRule> rules = {});
    ~ProxyUnderTest();
    ProxyUnderTest(const ProxyUnderTest&) = delete;
    ProxyUnderTest& operator=(const ProxyUnderTest&) = delete;

    std::uint16_t port() const { return port_; }
    ProxyServer& server() { return *server_; }
    ProxyState& state() { return *state_; }
    CertificateAuthority& authority() { return *authority_; }
    const std::filesystem::path& directory() const { return directory_; }
    // The root certificate as a PEM file in the temporary folder (for --cacert).
    std::filesystem::path rootCertificateFile() const;

    std::vector<HTTPTransactionEvent> events() const;
    // Waits until `count` events have been emitted.
    bool waitForEvents(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // The latest version of every transaction, in order of their start.
    std::vector<HTTPTransaction> transactions() const;

  private:
    std::filesystem::path directory_;
    std::shared_ptr<ProxyState> state_;
    std::shared_ptr<CertificateAuthority> authority_;
    std::unique_ptr<ProxyServer> server_;
    std::uint16_t port_ = 0;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<HTTPTransactionEvent> events_;
};

// A blocking client socket with a receive timeout, for speaking to the proxy byte by byte.
class ByteStreamClient
{
  public:
    explicit ByteStreamClient(std::uint16_t port,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~ByteStreamClient();
    ByteStreamClient(const ByteStreamClient&) = delete;
    ByteStreamClient& operator=(const ByteStreamClient&) = delete;

    bool send(std::string_view bytes);
    void shutdownWrite();
    // Closes with a reset (SO_LINGER 0), leaving unread bytes unread.
    void abort();
    // Reads whatever arrives next (empty at end of stream or timeout).
    std::string readSome();
    // Reads until `marker` has arrived; returns everything read (marker included) or, on end
    // of stream or timeout, what came.
    std::string readUntil(std::string_view marker);
    // Reads until the peer closes (or timeout); `closed` tells which.
    std::string readAll(bool* closed = nullptr);
    // Reads exactly n more bytes unless the stream ends first.
    std::string readExactly(std::size_t n);
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Runs a command line through the shell and returns its standard output; the exit status goes
// to *status. Only for driving real clients (curl, openssl) against loopback in tests.
std::string runCommand(const std::string& command, int* status = nullptr);

// The number of open sockets of this process.
std::size_t openSocketCount();

// This process's resident memory in bytes.
std::size_t residentBytes();

} // namespace qg::test
