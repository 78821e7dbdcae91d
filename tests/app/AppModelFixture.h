#pragma once

// Shared pieces of the application model suites: substitute setup routines, a scratch data
// folder with a chosen state file, and loopback sockets.

#include "App/AppModel.h"
#include "App/SetupActions.h"
#include "Ports.h"
#include "RawClient.h"
#include "Support/Persistence.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
        // Store by store, when set; else one store that follows trusted.
        std::optional<qg::TrustReport> trustStores;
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
    qg::TrustReport certificateTrust(const qg::CertificateAuthority& ca) override
    {
        if (auto stores = get().trustStores)
            return *stores;
        return SetupActions::certificateTrust(ca);
    }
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

// A loopback port for a model to listen on, reserved until the process ends (a model may be
// given the port long before it binds it, and again after a restart). While reserved, no other
// bind of port 0 and no outgoing connection, in any process, is handed the number; the model's
// server, which sets SO_REUSEADDR, binds it all the same. See qg::test::ReservedPort.
inline std::uint16_t reservedPort()
{
    static std::mutex lock;
    static std::deque<qg::test::ReservedPort> held;
    std::lock_guard guard(lock);
    return held.emplace_back().port();
}

// Holds a listening socket on a loopback port so that nobody else can bind it there.
using qg::test::PortBlocker;

// Sends raw bytes to 127.0.0.1:port and reads one response: its head and body as they came
// (the answers here carry a Content-Length), or what arrived before the peer closed.
inline std::string exchange(std::uint16_t port, const std::string& request)
{
    qg::test::RawClient client(port);
    if (!client.send(request))
        return {};
    if (auto response = client.readResponse())
        return response->head + response->body;
    return client.buffered();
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
    // programs on this machine may hold; give it a reserved one instead.
    bool writeDefaultState = true;
    // Where the window keeps its layout (user-scope QSettings), never the user's own settings:
    // the scratch folder unless a test shares one between two launches.
    QString layoutFolder;
    // The most body bytes the model's session store holds.
    std::size_t sessionBodyByteBound = qg::SessionStore::kDefaultBodyByteBound;
    // The suites written for the memory-only store keep it; those of the session on disk ask.
    bool keepTrafficOnDisk = false;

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
            writeState(configurationOnPort(reservedPort()));
        QSettings::setPath(QSettings::IniFormat,
                           QSettings::UserScope,
                           layoutFolder.isEmpty() ? folder.path() : layoutFolder);
        qg::AppModel::Options options;
        options.dataDirectory = directory();
        options.environment = qg::Environment{sandboxed};
        options.setupActions = setup;
        options.statusIntervalMs = 3600 * 1000;
        options.listenAddress = "127.0.0.1";
        options.sessionBodyByteBound = sessionBodyByteBound;
        options.keepTrafficOnDisk = keepTrafficOnDisk;
        return std::make_unique<qg::AppModel>(std::move(options));
    }
};

} // namespace qgtest
