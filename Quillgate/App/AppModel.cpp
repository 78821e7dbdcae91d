#include "App/AppModel.h"

#include "App/BackgroundJob.h"
#include "App/HarActions.h"
#include "App/RuleEditing.h"
#include "Model/SessionInbox.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/proxy/ProxyStartup.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "Support/Persistence.h"

#include <QMetaObject>
#include <iostream>
#include <utility>

namespace qg {

namespace {

QString toQString(const std::string& text)
{
    return QString::fromStdString(text);
}

template <typename Edit> ProxyConfiguration edited(ProxyConfiguration c, Edit edit)
{
    edit(c);
    return c;
}

} // namespace

AppModel::AppModel(QObject* parent) : AppModel(Options{}, parent) {}

AppModel::AppModel(Options options, QObject* parent)
    : QObject(parent), session_(std::make_unique<SessionStore>()),
      trafficList_(std::make_unique<TrafficList>(*session_))
{
    // 1. The store first; every observable value has its initial value from the member
    //    initialisers; no timer or pending job yet.
    pool_.setMaxThreadCount(6);
    setup_ = options.setupActions ? std::move(options.setupActions) : SetupActions::system();

    // 2. The environment.
    environment_ = options.environment ? *options.environment : Environment::current();

    // 3, 4. The state file, or the defaults; no change handling for these first values.
    settings_ = std::make_unique<SettingsPersistence>(
        options.dataDirectory ? *options.dataDirectory : Persistence::directory());
    if (auto stored = Persistence::load(settings_->dataDirectory())) {
        configuration_ = std::move(stored->configuration);
        mockRules_ = std::move(stored->mockRules);
    }
    state_ = std::make_shared<ProxyState>(configuration_, mockRules_);
    connect(settings_.get(), &SettingsPersistence::saved, this, &AppModel::saved);
    connect(settings_.get(), &SettingsPersistence::failed, this, [this](const QString& message) {
        setLastActionMessage(message);
    });
    // A write that works again takes back the failure it had reported, not a newer message.
    connect(settings_.get(),
            &SettingsPersistence::recovered,
            this,
            [this](const QString& previousMessage) {
                if (lastActionMessage_ == previousMessage)
                    setLastActionMessage(std::nullopt);
            });

    // 5, 6. The root certificate authority and the server, with the handler that carries events
    //    to the main thread.
    std::optional<QString> startupError;
    ProxyStartup::Options startup;
    startup.dataDirectory = settings_->dataDirectory();
    startup.listenAddress = options.listenAddress;
    startup.warn = [](const std::string& warning) { std::cerr << warning << '\n'; };
    if (auto prepared = ProxyStartup::prepare(state_, startup)) {
        server_ = std::move(prepared).value();
        certificateAuthority_ = server_->certificateAuthority();
        // The engine queues events and wakes the inbox once until it has drained them; the
        // inbox applies them on the main thread as one batch per turn.
        SessionInbox& inbox = session_->inbox();
        inbox.drawFrom([server = server_.get()](std::vector<HTTPTransactionEvent>& into) {
            // Until a take leaves the queue empty: that re-arms the engine's wake.
            std::size_t taken = 0;
            std::size_t n = 0;
            do {
                n = server->takeEvents(into, EventSink::kMaxQueued);
                taken += n;
            } while (n == EventSink::kMaxQueued);
            return taken;
        });
        server_->onEvents([&inbox] { inbox.wake(); });
    } else {
        startupError = toQString(prepared.error().description());
    }
    proxy_ = std::make_unique<ProxyController>(server_, std::move(startupError));
    connect(proxy_.get(), &ProxyController::isRunningChanged, this, &AppModel::isRunningChanged);
    connect(
        proxy_.get(), &ProxyController::startupErrorChanged, this, &AppModel::startupErrorChanged);

    const auto port = [this] { return configuration_.port; };
    const auto showMessage = [this](const QString& text) { setLastActionMessage(text); };
    systemProxy_ =
        std::make_unique<SystemProxyState>(setup_, pool_, environment_.isSandboxed, port);
    connect(systemProxy_.get(),
            &SystemProxyState::enabledChanged,
            this,
            &AppModel::systemProxyEnabledChanged);
    connect(systemProxy_.get(),
            &SystemProxyState::certificateTrustedChanged,
            this,
            &AppModel::certificateTrustedChanged);
    connect(systemProxy_.get(), &SystemProxyState::message, this, showMessage);
    connect(
        systemProxy_.get(), &SystemProxyState::refreshWanted, this, &AppModel::refreshSystemStatus);
    devices_ = std::make_unique<DeviceActions>(setup_, certificateAuthority_, pool_, port);
    connect(devices_.get(),
            &DeviceActions::iosSimulatorsChanged,
            this,
            &AppModel::iosSimulatorsChanged);
    connect(devices_.get(),
            &DeviceActions::androidDevicesChanged,
            this,
            &AppModel::androidDevicesChanged);
    connect(
        devices_.get(), &DeviceActions::adbAvailableChanged, this, &AppModel::adbAvailableChanged);
    connect(devices_.get(), &DeviceActions::message, this, showMessage);
    connect(devices_.get(), &DeviceActions::refreshWanted, this, &AppModel::refreshSystemStatus);
    status_ = std::make_unique<StatusPolling>(
        setup_, certificateAuthority_, pool_, port, [this](const SystemStatus& status) {
            applyStatus(status);
        });

    work_ = std::make_unique<BackgroundWork>(pool_);
    connect(work_.get(), &BackgroundWork::busyChanged, this, &AppModel::isBusyChanged);

    // 7. The first start, once the caller has finished wiring the model.
    QMetaObject::invokeMethod(this, &AppModel::start, Qt::QueuedConnection);

    // A run that died with the system proxy on left it pointing at a port nobody listens on;
    // mend that before anything else reads it (the first refresh may still see the old value,
    // so a refresh follows the mend).
    if (!environment_.isSandboxed) {
        runInBackground(
            pool_,
            this,
            [setup = setup_] { return setup->restoreSystemProxyAfterCrash(); },
            [this](std::optional<std::string> message) {
                if (!message)
                    return;
                setLastActionMessage(toQString(*message));
                refreshSystemStatus();
            });
    }

    // 8. The status refresh, now and then every interval.
    refreshSystemStatus();
    status_->start(options.statusIntervalMs);
}

AppModel::~AppModel()
{
    status_->stop();
    settings_->stop();
    proxy_->stopTimers();
    systemProxy_->stopTimers();
    if (server_) {
        // After stop() no proxy thread is left to call the handler.
        server_->onEvents(nullptr);
        session_->inbox().drawFrom(nullptr);
        server_->stop();
    }
    // Background jobs post their results to this object and its parts; none may still be
    // running once they are gone, and whatever they posted is dropped with them.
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

void AppModel::setSelection(SidebarItem item)
{
    assign(selection_, item, &AppModel::selectionChanged);
}

void AppModel::setConfiguration(const ProxyConfiguration& configuration)
{
    assignAndApply(configuration_, configuration, &AppModel::configurationChanged, [this] {
        applyConfigurationChange();
    });
}

void AppModel::setPort(std::int64_t port)
{
    setConfiguration(edited(configuration_, [&](ProxyConfiguration& c) { c.port = port; }));
}

void AppModel::setFocusHosts(const std::vector<std::string>& hosts)
{
    setConfiguration(edited(configuration_, [&](ProxyConfiguration& c) { c.focusHosts = hosts; }));
}

void AppModel::setInterceptScope(QuillgateScope scope)
{
    setConfiguration(
        edited(configuration_, [&](ProxyConfiguration& c) { c.interceptScope = scope; }));
}

void AppModel::setVerifyUpstreamCertificates(bool verify)
{
    setConfiguration(edited(configuration_,
                            [&](ProxyConfiguration& c) { c.verifyUpstreamCertificates = verify; }));
}

void AppModel::setMaxCapturedBodyBytes(std::int64_t bytes)
{
    setConfiguration(
        edited(configuration_, [&](ProxyConfiguration& c) { c.maxCapturedBodyBytes = bytes; }));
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

// --- Configuration and saving ------------------------------------------------------------------

void AppModel::applyConfigurationChange()
{
    const std::int64_t oldPort = state_->configuration().port;
    state_->setConfiguration(configuration_);
    scheduleSave();
    if (configuration_.port != oldPort)
        systemProxy_->portChanged();
    if (configuration_.port == oldPort || !proxy_->isRunning())
        return;
    proxy_->scheduleRestart();
}

void AppModel::scheduleSave()
{
    settings_->schedule(configuration_, mockRules_);
}

void AppModel::prepareForTermination()
{
    systemProxy_->restoreForTermination();
    settings_->saveAtOnce(configuration_, mockRules_);
}

// --- Focus and mock operations -----------------------------------------------------------------

void AppModel::addFocusHost(const QString& host)
{
    if (auto c = RuleEditing::withFocusHost(configuration_, host))
        setConfiguration(*c);
}

void AppModel::removeFocusHost(const QString& host)
{
    setConfiguration(RuleEditing::withoutFocusHost(configuration_, host));
}

MockRule AppModel::addMock(const MockRule& rule)
{
    setMockRules(RuleEditing::withMockFirst(mockRules_, rule));
    setSelectedMockID(rule.id);
    setSelection(SidebarItem::mocks);
    return rule;
}

void AppModel::removeMock(const Uuid& id)
{
    setMockRules(RuleEditing::withoutMock(mockRules_, id));
    if (selectedMockID_ == id)
        setSelectedMockID(mockRules_.empty() ? std::nullopt
                                             : std::optional<Uuid>(mockRules_.front().id));
}

MockRule AppModel::makeMockRule(const HTTPTransaction& transaction)
{
    return RuleEditing::mockRuleFor(transaction);
}

MockRule AppModel::mockRule(const HTTPTransaction& transaction)
{
    return addMock(makeMockRule(transaction));
}

// --- HAR files ---------------------------------------------------------------------------------

bool AppModel::exportHar(const QString& path,
                         std::vector<TransactionPtr> transactions,
                         std::function<void(const QString&)> done)
{
    return work_->exportHar(
        path, std::move(transactions), [this, done = std::move(done)](const QString& message) {
            setLastActionMessage(message);
            if (done)
                done(message);
        });
}

bool AppModel::responseBodyText(TransactionPtr transaction,
                                std::function<void(const QString&)> done)
{
    return work_->responseBodyText(std::move(transaction), std::move(done));
}

QStringList AppModel::importHar(const QString& path)
{
    const QStringList lines = HarActions::importHar(path, *session_);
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

void AppModel::refreshSystemStatus()
{
    status_->refresh();
}

void AppModel::applyStatus(const SystemStatus& status)
{
    systemProxy_->setEnabled(status.proxyEnabled);
    systemProxy_->setCertificateTrusted(status.trusted);
    devices_->setIosSimulators(status.simulators);
    devices_->setAdbAvailable(status.adbFound);
    devices_->setAndroidDevices(status.android);
    Q_EMIT systemStatusRefreshed();
}

void AppModel::toggleSystemProxy()
{
    systemProxy_->toggle();
}

void AppModel::installCertificateOnMac()
{
    devices_->installCertificate();
}

void AppModel::removeCertificate()
{
    devices_->removeCertificate();
}

void AppModel::trustCertificateInSimulators()
{
    devices_->trustCertificateInSimulators();
}

void AppModel::configureAndroid(const Device& device)
{
    devices_->configureAndroid(device);
}

void AppModel::resetAndroid(const Device& device)
{
    devices_->resetAndroid(device);
}

void AppModel::exportCertificate(const QString& path)
{
    devices_->exportCertificate(path);
}

} // namespace qg
