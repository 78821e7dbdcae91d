#pragma once

// Shared pieces of the application model suites: substitute setup routines, a scratch data
// folder with a chosen state file, and loopback sockets.

#include "App/AppModel.h"
#include "App/SetupActions.h"
#include "Support/Persistence.h"

#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace qgtest {

// Setup routines that answer from fields the test sets, and count their calls. Called from the
// model's pool threads, so every field is behind the lock or atomic.
class FakeSetupActions final : public qg::SetupActions
{
  public:
    struct Answers
    {
        bool proxyEnabled = false;
        bool trusted = false;
        qg::DeviceList simulators;
        std::optional<std::string> adb;
        qg::DeviceList android;
        qg::Status enable = qg::Ok{};
        qg::Status disable = qg::Ok{};
        qg::Result<std::string> install = std::string("installed");
        qg::Result<std::string> trustSimulators = std::string("simulators trust it");
        qg::Result<std::string> configure = std::string("configured");
        qg::Result<std::string> reset = std::string("reset");
    };

    void set(const Answers& answers)
    {
        std::lock_guard lock(lock_);
        answers_ = answers;
    }
    template <typename Change> void change(Change change)
    {
        std::lock_guard lock(lock_);
        change(answers_);
    }

    bool isSystemProxyEnabled(std::int64_t port) override
    {
        ++refreshes;
        lastStatusPort = port;
        return get().proxyEnabled;
    }
    bool isCertificateTrusted(const qg::CertificateAuthority&) override { return get().trusted; }
    qg::DeviceList bootedIOSSimulators() override { return get().simulators; }
    std::optional<std::string> adbPath() override { return get().adb; }
    qg::DeviceList androidDevices() override
    {
        ++androidListings;
        return get().android;
    }

    qg::Status enableSystemProxy(std::int64_t port) override
    {
        ++enables;
        lastEnablePort = port;
        // Like the real switch: what the next status read reports follows a successful change.
        std::lock_guard lock(lock_);
        if (answers_.enable)
            answers_.proxyEnabled = true;
        return answers_.enable;
    }
    qg::Status disableSystemProxy() override
    {
        ++disables;
        std::lock_guard lock(lock_);
        if (answers_.disable)
            answers_.proxyEnabled = false;
        return answers_.disable;
    }
    qg::Result<std::string> installAndTrust(const qg::CertificateAuthority&) override
    {
        ++installs;
        return get().install;
    }
    qg::Result<std::string>
    trustCertificateInIOSSimulators(const qg::CertificateAuthority&) override
    {
        ++simulatorTrusts;
        return get().trustSimulators;
    }
    qg::Result<std::string> configureAndroid(const qg::Device& device,
                                             const qg::CertificateAuthority&,
                                             std::int64_t port) override
    {
        ++configures;
        lastConfigurePort = port;
        {
            std::lock_guard lock(lock_);
            lastDevice_ = device;
        }
        return get().configure;
    }
    qg::Result<std::string> resetAndroid(const qg::Device& device,
                                         const qg::CertificateAuthority&) override
    {
        ++resets;
        {
            std::lock_guard lock(lock_);
            lastDevice_ = device;
        }
        return get().reset;
    }

    std::atomic<int> refreshes{0};
    std::atomic<int> androidListings{0};
    std::atomic<int> enables{0};
    std::atomic<int> disables{0};
    std::atomic<int> installs{0};
    std::atomic<int> simulatorTrusts{0};
    std::atomic<int> configures{0};
    std::atomic<int> resets{0};
    std::atomic<std::int64_t> lastStatusPort{0};
    std::atomic<std::int64_t> lastEnablePort{0};
    std::atomic<std::int64_t> lastConfigurePort{0};
    std::optional<qg::Device> lastDevice()
    {
        std::lock_guard lock(lock_);
        return lastDevice_;
    }

  private:
    Answers get()
    {
        std::lock_guard lock(lock_);
        return answers_;
    }

    std::mutex lock_;
    Answers answers_;
    std::optional<qg::Device> lastDevice_;
};

// A loopback port that was free a moment ago.
inline std::uint16_t freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Holds a listening socket on a loopback port so that nobody else can bind it there.
class PortBlocker
{
  public:
    PortBlocker()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0) {
            socklen_t length = sizeof address;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin_port);
        }
    }
    ~PortBlocker() { ::close(fd_); }
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Sends raw bytes to 127.0.0.1:port and reads one response: its head and as many body bytes
// as its Content-Length says, or until the peer closes; at most 5 s per read.
inline std::string exchange(std::uint16_t port, const std::string& request)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // The head is read once it has all come; the body is only counted.
        std::size_t headEnd = std::string::npos;
        std::optional<std::size_t> length;
        for (;;) {
            if (headEnd == std::string::npos &&
                (headEnd = response.find("\r\n\r\n")) != std::string::npos) {
                std::string head = response.substr(0, headEnd);
                for (char& c : head)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto field = head.find("\r\ncontent-length:");
                if (field != std::string::npos)
                    length = std::stoul(head.substr(field + 17));
            }
            if (length && response.size() >= headEnd + 4 + *length)
                break;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            response.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return response;
}

inline qg::ProxyConfiguration configurationOnPort(std::int64_t port)
{
    qg::ProxyConfiguration c;
    c.port = port;
    return c;
}

// A scratch data folder, optionally holding a state file, and a model over it.
struct ModelSetup
{
    QTemporaryDir folder;
    std::shared_ptr<FakeSetupActions> setup = std::make_shared<FakeSetupActions>();
    bool sandboxed = false;
    // Without a state file of its own, a model would listen on the default port, which other
    // programs on this machine may hold; give it a free one instead.
    bool writeDefaultState = true;

    std::filesystem::path directory() const
    {
        return std::filesystem::path(folder.path().toStdString());
    }

    void writeState(const qg::ProxyConfiguration& configuration,
                    const std::vector<qg::MockRule>& rules = {})
    {
        QVERIFY(qg::Persistence::save(qg::Persistence::Stored{configuration, rules}, directory()));
    }
    std::optional<qg::Persistence::Stored> readState() const
    {
        return qg::Persistence::load(directory());
    }

    // The status timer is slowed down so that only the refreshes a test causes happen.
    std::unique_ptr<qg::AppModel> makeModel()
    {
        if (writeDefaultState && !std::filesystem::exists(directory() / "settings.json"))
            writeState(configurationOnPort(freePort()));
        qg::AppModel::Options options;
        options.dataDirectory = directory();
        options.environment = qg::Environment{sandboxed};
        options.setupActions = setup;
        options.statusIntervalMs = 3600 * 1000;
        options.listenAddress = "127.0.0.1";
        return std::make_unique<qg::AppModel>(std::move(options));
    }
};

} // namespace qgtest
