#include "App/AppModel.h"

#include "Model/SessionInbox.h"
#include "QuillgateCore/inspect/BodyDecoder.h"
#include "QuillgateCore/inspect/Har.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/model/Rules.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/proxy/ProxyStartup.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "Support/CertificateInstaller.h"
#include "Support/Persistence.h"

#include <QFileInfo>
#include <QMetaObject>
#include <algorithm>
#include <iostream>
#include <string_view>
#include <utility>

namespace qg {

namespace {

QString toQString(const std::string& text)
{
    return QString::fromStdString(text);
}

// The path up to its first "?", read as the first non-empty piece between "?" marks: a path
// that starts with "?" names the rule after what follows it.
std::string_view pathBeforeQuery(std::string_view path)
{
    std::size_t begin = 0;
    while (begin < path.size() && path[begin] == '?')
        ++begin;
    const std::size_t end = path.find('?', begin);
    return path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

const char* const kEmptyJsonBody = "{\n  \n}";

#ifndef QG_VERSION
#define QG_VERSION "0.0.0"
#endif

QString requestCount(std::size_t n)
{
    return n == 1 ? QStringLiteral("1 request") : QStringLiteral("%1 requests").arg(n);
}

} // namespace

AppModel::AppModel(QObject* parent) : AppModel(Options{}, parent) {}

AppModel::AppModel(Options options, QObject* parent)
    : QObject(parent), session_(std::make_unique<SessionStore>()),
      trafficList_(std::make_unique<TrafficList>(*session_))
{
    // 1. The store first; every observable value has its initial value from the member
    //    initialisers; no timer or pending job yet.
    // The delays are promises ("0.3 s after the last edit"): a coarse timer may fire up to 5%
    // early.
    saveTimer_.setSingleShot(true);
    saveTimer_.setTimerType(Qt::PreciseTimer);
    saveTimer_.setInterval(kSaveDelayMs);
    connect(&saveTimer_, &QTimer::timeout, this, &AppModel::saveNow);
    restartTimer_.setSingleShot(true);
    restartTimer_.setTimerType(Qt::PreciseTimer);
    restartTimer_.setInterval(kRestartDelayMs);
    connect(&restartTimer_, &QTimer::timeout, this, &AppModel::restartServer);
    // The system proxy follows the port once per burst of edits, like the restart: on macOS each
    // move may ask for a password.
    systemProxyMoveTimer_.setSingleShot(true);
    systemProxyMoveTimer_.setInterval(kRestartDelayMs);
    connect(&systemProxyMoveTimer_, &QTimer::timeout, this, &AppModel::moveSystemProxy);
    // Setup tools block; a few at once is plenty (a refresh, a button, a tick).
    pool_.setMaxThreadCount(4);
    setup_ = options.setupActions ? std::move(options.setupActions) : SetupActions::system();

    // 2. The environment.
    environment_ = options.environment ? *options.environment : Environment::current();

    // 3, 4. The state file, or the defaults; no change handling for these first values.
    dataDirectory_ = options.dataDirectory ? *options.dataDirectory : Persistence::directory();
    if (auto stored = Persistence::load(dataDirectory_)) {
        configuration_ = std::move(stored->configuration);
        mockRules_ = std::move(stored->mockRules);
    }
    state_ = std::make_shared<ProxyState>(configuration_, mockRules_);

    // 5, 6. The root certificate authority and the server, with the handler that carries events
    //    to the main thread.
    ProxyStartup::Options startup;
    startup.dataDirectory = dataDirectory_;
    startup.listenAddress = options.listenAddress;
    startup.warn = [](const std::string& warning) { std::cerr << warning << '\n'; };
    if (auto prepared = ProxyStartup::prepare(state_, startup)) {
        server_ = std::move(prepared).value();
        certificateAuthority_ = server_->certificateAuthority();
        server_->onEvent([this](const HTTPTransactionEvent& event) { postEvent(event); });
    } else {
        startupError_ = toQString(prepared.error().description());
    }

    // 7. The first start, once the caller has finished wiring the model.
    QMetaObject::invokeMethod(this, &AppModel::start, Qt::QueuedConnection);

    // A run that died with the system proxy on left it pointing at a port nobody listens on;
    // mend that before anything else reads it (the first refresh may still see the old value,
    // so a refresh follows the mend).
    if (!environment_.isSandboxed) {
        runInBackground([setup = setup_] { return setup->restoreSystemProxyAfterCrash(); },
                        [this](std::optional<std::string> message) {
                            if (!message)
                                return;
                            setLastActionMessage(toQString(*message));
                            refreshSystemStatus();
                        });
    }

    // 8. The status refresh, now and then every interval.
    refreshSystemStatus();
    statusTimer_.setInterval(options.statusIntervalMs);
    connect(&statusTimer_, &QTimer::timeout, this, &AppModel::refreshSystemStatus);
    statusTimer_.start();
}

AppModel::~AppModel()
{
    statusTimer_.stop();
    saveTimer_.stop();
    restartTimer_.stop();
    systemProxyMoveTimer_.stop();
    if (server_) {
        // After stop() no proxy thread is left to call the handler.
        server_->onEvent(nullptr);
        server_->stop();
    }
    // Background jobs post their results to this object; none may still be running once it
    // is gone, and whatever they posted is dropped with it.
    pool_.waitForDone();
}

AppModel& AppModel::shared()
{
    // Never destroyed: the model lives as long as the process, past the event loop's end.
    static AppModel* model = new AppModel();
    return *model;
}

// --- Observable values -------------------------------------------------------------------------

template <typename T, typename V>
void AppModel::assign(T& field, V&& value, void (AppModel::*changed)())
{
    if (field == value)
        return;
    field = std::forward<V>(value);
    Q_EMIT(this->*changed)();
}

template <typename T, typename Apply>
void AppModel::assignAndApply(T& field, const T& value, void (AppModel::*changed)(), Apply apply)
{
    const bool differs = field != value;
    field = value;
    // Every assignment counts, equal or not: the state copy and the save still run. Observers
    // hear of it after the proxy state already holds the new value.
    apply();
    if (differs)
        Q_EMIT(this->*changed)();
}

template <typename Edit> void AppModel::updateConfiguration(Edit edit)
{
    ProxyConfiguration c = configuration_;
    edit(c);
    setConfiguration(c);
}

void AppModel::setSelection(SidebarItem item)
{
    assign(selection_, item, &AppModel::selectionChanged);
}

void AppModel::setRunning(bool running)
{
    assign(isRunning_, running, &AppModel::isRunningChanged);
}

void AppModel::setStartupError(const std::optional<QString>& error)
{
    assign(startupError_, error, &AppModel::startupErrorChanged);
}

void AppModel::setConfiguration(const ProxyConfiguration& configuration)
{
    assignAndApply(configuration_, configuration, &AppModel::configurationChanged, [this] {
        applyConfigurationChange();
    });
}

void AppModel::setPort(std::int64_t port)
{
    updateConfiguration([&](ProxyConfiguration& c) { c.port = port; });
}

void AppModel::setFocusHosts(const std::vector<std::string>& hosts)
{
    updateConfiguration([&](ProxyConfiguration& c) { c.focusHosts = hosts; });
}

void AppModel::setInterceptScope(QuillgateScope scope)
{
    updateConfiguration([&](ProxyConfiguration& c) { c.interceptScope = scope; });
}

void AppModel::setVerifyUpstreamCertificates(bool verify)
{
    updateConfiguration([&](ProxyConfiguration& c) { c.verifyUpstreamCertificates = verify; });
}

void AppModel::setMaxCapturedBodyBytes(std::int64_t bytes)
{
    updateConfiguration([&](ProxyConfiguration& c) { c.maxCapturedBodyBytes = bytes; });
}

void AppModel::setMockRules(const MockRuleList& rules)
{
    assignAndApply(mockRules_, rules, &AppModel::mockRulesChanged, [this] {
        state_->setMockRules(mockRules_);
        scheduleSave();
    });
}

void AppModel::setSelectedMockID(const std::optional<Uuid>& id)
{
    assign(selectedMockID_, id, &AppModel::selectedMockIDChanged);
}

void AppModel::setLastActionMessage(const std::optional<QString>& message)
{
    assign(lastActionMessage_, message, &AppModel::lastActionMessageChanged);
}

void AppModel::setSystemProxyEnabled(bool enabled)
{
    assign(systemProxyEnabled_, enabled, &AppModel::systemProxyEnabledChanged);
}

void AppModel::setCertificateTrusted(bool trusted)
{
    assign(certificateTrusted_, trusted, &AppModel::certificateTrustedChanged);
}

void AppModel::setIosSimulators(const DeviceList& devices)
{
    assign(iosSimulators_, devices, &AppModel::iosSimulatorsChanged);
}

void AppModel::setAndroidDevices(const DeviceList& devices)
{
    assign(androidDevices_, devices, &AppModel::androidDevicesChanged);
}

void AppModel::setAdbAvailable(bool available)
{
    assign(adbAvailable_, available, &AppModel::adbAvailableChanged);
}

// --- Proxy lifecycle ---------------------------------------------------------------------------

void AppModel::start()
{
    if (!server_)
        return;
    const Status started = ProxyStartup::start(*server_);
    setRunning(started.ok());
    setStartupError(started ? std::nullopt
                            : std::optional<QString>(toQString(started.error().description())));
}

void AppModel::stopServer()
{
    if (server_)
        server_->stop();
    setRunning(false);
}

void AppModel::toggleRunning()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The user's choice wins over a restart still waiting after a port change: without
            // this, a proxy stopped within 0.6 s of the edit would start again by itself (and a
            // started one would restart for nothing, as start() already takes the new port).
            restartTimer_.stop();
            if (isRunning_)
                stopServer();
            else
                start();
        },
        Qt::QueuedConnection);
}

void AppModel::restartServer()
{
    stopServer();
    start();
}

void AppModel::applyConfigurationChange()
{
    const std::int64_t oldPort = state_->configuration().port;
    state_->setConfiguration(configuration_);
    scheduleSave();
    if (configuration_.port != oldPort && systemProxyPort_)
        systemProxyMoveTimer_.start();
    if (configuration_.port == oldPort || !isRunning_)
        return;
    // A newer change replaces the pending restart, so a burst of edits restarts once.
    restartTimer_.start();
}

void AppModel::scheduleSave()
{
    pendingSave_.emplace(configuration_, mockRules_);
    saveTimer_.start();
}

void AppModel::saveNow()
{
    saveTimer_.stop();
    if (!pendingSave_)
        return;
    const Status written = Persistence::save(
        Persistence::Stored{pendingSave_->first, pendingSave_->second}, dataDirectory_);
    pendingSave_.reset();
    reportSave(written);
}

void AppModel::reportSave(const Status& written)
{
    if (!written) {
        // Said where the user looks; the next edit schedules the write again, so it is retried
        // then. saved() stays for writes that happened.
        const QString message = QStringLiteral("Could not save your settings: %1")
                                    .arg(toQString(written.error().description()));
        saveFailure_ = message;
        setLastActionMessage(message);
        return;
    }
    // A write that works again takes back the failure it had reported, not a newer message.
    if (saveFailure_ && lastActionMessage_ == saveFailure_)
        setLastActionMessage(std::nullopt);
    saveFailure_.reset();
    Q_EMIT saved();
}

// --- Focus and mock operations -----------------------------------------------------------------

void AppModel::addFocusHost(const QString& host)
{
    const std::string normalized = HostPattern::normalize(host.toStdString());
    if (normalized.empty())
        return;
    const auto& hosts = configuration_.focusHosts;
    if (std::find(hosts.begin(), hosts.end(), normalized) != hosts.end())
        return;
    updateConfiguration([&](ProxyConfiguration& c) { c.focusHosts.push_back(normalized); });
}

void AppModel::removeFocusHost(const QString& host)
{
    const std::string exact = host.toStdString();
    updateConfiguration([&](ProxyConfiguration& c) { std::erase(c.focusHosts, exact); });
}

MockRule AppModel::addMock(const MockRule& rule)
{
    MockRuleList rules = mockRules_;
    rules.insert(rules.begin(), rule);
    setMockRules(rules);
    setSelectedMockID(rule.id);
    setSelection(SidebarItem::mocks);
    return rule;
}

void AppModel::removeMock(const Uuid& id)
{
    MockRuleList rules = mockRules_;
    std::erase_if(rules, [&](const MockRule& r) { return r.id == id; });
    setMockRules(rules);
    if (selectedMockID_ == id)
        setSelectedMockID(mockRules_.empty() ? std::nullopt
                                             : std::optional<Uuid>(mockRules_.front().id));
}

MockRule AppModel::makeMockRule(const HTTPTransaction& transaction)
{
    const CapturedRequest& request = transaction.request;
    MockRule rule;
    rule.id = Uuid::random();
    rule.name = request.method + " " + request.host + std::string(pathBeforeQuery(request.path));
    rule.isEnabled = true;
    rule.method = request.method;
    rule.urlPattern = request.urlWithoutQuery();
    rule.delayMilliseconds = 0;
    if (const auto& response = transaction.response) {
        rule.statusCode = response->statusCode;
        if (auto contentType = response->headers.first("Content-Type"))
            rule.headers.push_back({"Content-Type", *contentType});
        // A truncated capture is used as it is.
        const DecodedBody decoded = BodyDecoder::decode(response->body, response->headers);
        if (auto pretty = decoded.prettyText())
            rule.body = std::move(*pretty);
        else if (decoded.text)
            rule.body = *decoded.text;
    } else {
        rule.statusCode = 200;
        rule.headers.push_back({"Content-Type", "application/json"});
        rule.body = kEmptyJsonBody;
    }
    return rule;
}

MockRule AppModel::mockRule(const HTTPTransaction& transaction)
{
    return addMock(makeMockRule(transaction));
}

void AppModel::prepareForTermination()
{
    // Restored while it points at a port this run set: the one the refresh last saw, or, after
    // a port change whose move failed, the one it was switched to before.
    systemProxyMoveTimer_.stop();
    if (enabledSystemProxyThisSession_ && systemProxyPort_ && !environment_.isSandboxed &&
        (systemProxyEnabled_ || setup_->isSystemProxyEnabled(*systemProxyPort_) ||
         setup_->isSystemProxyEnabled(configuration_.port)))
        (void)setup_->disableSystemProxy();
    saveTimer_.stop();
    pendingSave_.reset();
    reportSave(Persistence::save(Persistence::Stored{configuration_, mockRules_}, dataDirectory_));
}

// --- HAR files ---------------------------------------------------------------------------------

QString AppModel::exportHar(const QString& path, const std::vector<TransactionPtr>& transactions)
{
    std::vector<const HTTPTransaction*> oldestFirst;
    oldestFirst.reserve(transactions.size());
    for (auto it = transactions.rbegin(); it != transactions.rend(); ++it)
        oldestFirst.push_back(it->get());
    const QString name = QFileInfo(path).fileName();
    auto written = Har::writeFile(path.toStdString(), oldestFirst, QG_VERSION);
    QString message;
    if (!written) {
        message = QStringLiteral("Could not export %1: %2")
                      .arg(name, toQString(written.error().description()));
    } else {
        message = QStringLiteral("Exported %1 to %2").arg(requestCount(written.value()), name);
        if (const std::size_t left = transactions.size() - written.value())
            message += QStringLiteral(" (%1 in flight left out)").arg(left);
    }
    setLastActionMessage(message);
    return message;
}

QStringList AppModel::importHar(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    auto read = Har::readFile(path.toStdString());
    QStringList lines;
    if (!read) {
        lines << QStringLiteral("Could not open %1: %2")
                     .arg(name, toQString(read.error().description()));
    } else {
        HarImport& imported = read.value();
        const std::size_t refused = imported.refused.size();
        const std::size_t stored = session_->importTransactions(std::move(imported.transactions));
        QString summary = QStringLiteral("Opened %1 from %2").arg(requestCount(stored), name);
        if (refused)
            summary +=
                QStringLiteral("; %1 of %2 entries refused").arg(refused).arg(imported.entryCount);
        lines << summary;
        for (const HarRefusal& r : imported.refused)
            lines << toQString(r.description());
    }
    setLastActionMessage(lines.front());
    return lines;
}

// --- Events ------------------------------------------------------------------------------------

void AppModel::postEvent(HTTPTransactionEvent event)
{
    // Gathered and applied in batches on the main thread, each proxy thread's events in order.
    session_->inbox().post(std::move(event));
}

// --- Status refresh and setup actions ------------------------------------------------------------

template <typename Job, typename Done> void AppModel::runInBackground(Job job, Done done)
{
    pool_.start([this, job = std::move(job), done = std::move(done)]() mutable {
        auto result = job();
        // The destructor waits for the pool, so `this` is alive while the job posts.
        QMetaObject::invokeMethod(
            this,
            [done = std::move(done), result = std::move(result)]() mutable {
                done(std::move(result));
            },
            Qt::QueuedConnection);
    });
}

template <typename Job> void AppModel::runAction(Job job, bool refreshAfter)
{
    runInBackground(std::move(job), [this, refreshAfter](Result<std::string> outcome) {
        setLastActionMessage(toQString(outcome ? outcome.value() : outcome.error().description()));
        if (refreshAfter)
            refreshSystemStatus();
    });
}

namespace {

struct SystemStatus
{
    bool proxyEnabled = false;
    bool trusted = false;
    DeviceList simulators;
    bool adbFound = false;
    DeviceList android;
};

} // namespace

void AppModel::refreshSystemStatus()
{
    const std::int64_t port = configuration_.port;
    std::shared_ptr<CertificateAuthority> ca = certificateAuthority_;
    std::shared_ptr<SetupActions> setup = setup_;
    runInBackground(
        [port, ca, setup] {
            SystemStatus status;
            status.proxyEnabled = setup->isSystemProxyEnabled(port);
            status.trusted = ca ? setup->isCertificateTrusted(*ca) : false;
            status.simulators = setup->bootedIOSSimulators();
            status.adbFound = setup->adbPath().has_value();
            if (status.adbFound)
                status.android = setup->androidDevices();
            return status;
        },
        [this](SystemStatus status) {
            setSystemProxyEnabled(status.proxyEnabled);
            setCertificateTrusted(status.trusted);
            setIosSimulators(status.simulators);
            setAdbAvailable(status.adbFound);
            setAndroidDevices(status.android);
            Q_EMIT systemStatusRefreshed();
        });
}

void AppModel::toggleSystemProxy()
{
    if (environment_.isSandboxed)
        return;
    const bool enable = !systemProxyEnabled_;
    const std::int64_t port = configuration_.port;
    std::shared_ptr<SetupActions> setup = setup_;
    runInBackground(
        [enable, port, setup] {
            return enable ? setup->enableSystemProxy(port) : setup->disableSystemProxy();
        },
        [this, enable, port](Status outcome) {
            if (outcome) {
                setSystemProxyEnabled(enable);
                if (enable) {
                    systemProxyPort_ = port;
                    enabledSystemProxyThisSession_ = true;
                    setLastActionMessage(QStringLiteral(
                        "macOS now sends HTTP and HTTPS traffic through Quillgate."));
                } else {
                    systemProxyPort_.reset();
                    setLastActionMessage(QStringLiteral("macOS proxy disabled."));
                }
            } else {
                setLastActionMessage(toQString(outcome.error().description()));
            }
            refreshSystemStatus();
        });
}

void AppModel::installCertificateOnMac()
{
    if (!certificateAuthority_)
        return;
    runAction([ca = certificateAuthority_, setup = setup_] { return setup->installAndTrust(*ca); },
              true);
}

void AppModel::removeCertificate()
{
    if (!certificateAuthority_)
        return;
    runAction(
        [ca = certificateAuthority_, setup = setup_] { return setup->removeCertificate(*ca); },
        true);
}

void AppModel::moveSystemProxy()
{
    // One move at a time; the one running starts the next when the port moved on meanwhile.
    if (movingSystemProxy_ || !systemProxyPort_ || *systemProxyPort_ == configuration_.port ||
        environment_.isSandboxed)
        return;
    movingSystemProxy_ = true;
    const std::int64_t from = *systemProxyPort_;
    const std::int64_t to = configuration_.port;
    runInBackground(
        [from, to, setup = setup_]() -> std::optional<Status> {
            // Pointed elsewhere since (by the user, or by hand): not ours to move.
            if (!setup->isSystemProxyEnabled(from))
                return std::nullopt;
            return setup->enableSystemProxy(to);
        },
        [this, to](std::optional<Status> outcome) {
            movingSystemProxy_ = false;
            if (!outcome) {
                systemProxyPort_.reset();
            } else if (*outcome) {
                systemProxyPort_ = to;
            } else {
                // The old port stays recorded, so quitting still restores the proxy.
                setLastActionMessage(toQString(outcome->error().description()));
            }
            if (outcome && *outcome && configuration_.port != to)
                systemProxyMoveTimer_.start();
            refreshSystemStatus();
        });
}

void AppModel::trustCertificateInSimulators()
{
    if (!certificateAuthority_)
        return;
    runAction([ca = certificateAuthority_,
               setup = setup_] { return setup->trustCertificateInIOSSimulators(*ca); },
              true);
}

void AppModel::configureAndroid(const Device& device)
{
    if (!certificateAuthority_)
        return;
    setLastActionMessage(QStringLiteral("Configuring %1\u2026").arg(toQString(device.name)));
    runAction(
        [device, port = configuration_.port, ca = certificateAuthority_, setup = setup_] {
            return setup->configureAndroid(device, *ca, port);
        },
        false);
}

void AppModel::resetAndroid(const Device& device)
{
    if (!certificateAuthority_)
        return;
    runAction([device,
               ca = certificateAuthority_,
               setup = setup_] { return setup->resetAndroid(device, *ca); },
              false);
}

void AppModel::exportCertificate(const QString& path)
{
    if (!certificateAuthority_)
        return;
    // One small file write, on the main thread like the dialog that chose it.
    auto outcome =
        CertificateInstaller::exportCertificate(path.toStdString(),
                                                Bytes(certificateAuthority_->rootCertificatePEM()),
                                                certificateAuthority_->rootCertificateDER());
    setLastActionMessage(toQString(outcome ? outcome.value() : outcome.error().description()));
}

} // namespace qg
