#include "App/AppModel.h"

#include "App/BackgroundJob.h"
#include "App/BreakpointControl.h"
#include "App/SessionRecords.h"
#include "App/SettingsSessions.h"
#include "Model/SessionInbox.h"
#include "QuillgateCore/model/ProxyState.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "QuillgateCore/proxy/ProxyStartup.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "Support/Persistence.h"

#include <QMetaObject>
#include <iostream>
#include <limits>
#include <utility>

namespace qg {

namespace {

QString toQString(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

AppModel::AppModel(QObject* parent) : AppModel(Options{}, parent) {}

AppModel::AppModel(Options options, QObject* parent)
    : QObject(parent), session_(std::make_unique<SessionStore>(options.sessionBodyByteBound)),
      trafficList_(std::make_unique<TrafficList>(*session_))
{
    // 1. The store first; every observable value has its initial value from the member
    //    initialisers; no timer or pending job yet.
    pool_.setMaxThreadCount(6);
    setup_ = options.setupActions ? std::move(options.setupActions) : SetupActions::system();

    // 2. The environment.
    environment_ = options.environment ? *options.environment : Environment::current();

    // 3, 4. The state file, or the defaults; no change handling for these first values.
    const std::filesystem::path dataDirectory =
        options.dataDirectory ? *options.dataDirectory : Persistence::directory();
    ProxyConfiguration configuration;
    MockRuleList rules;
    if (auto stored = Persistence::load(dataDirectory)) {
        configuration = std::move(stored->configuration);
        rules = std::move(stored->mockRules);
    }
    state_ = std::make_shared<ProxyState>(configuration, rules);
    // The rules are read only when a save is taken, by then mocks_ exists.
    settings_ = std::make_unique<Settings>(
        dataDirectory, std::move(configuration), state_, [this]() -> const MockRuleList& {
            return mocks_->mockRules();
        });
    mocks_ = std::make_unique<Mocks>(std::move(rules), state_);
    rewrites_ = std::make_unique<Rewrites>(*settings_);
    // The sessions a previous run left, listed once, here: before this model's recording (made
    // below) starts its session thread, so this run's own folder cannot be among them.
    savedSessions_ = std::make_unique<SavedSessions>(dataDirectory / "sessions", std::nullopt);
    connect(mocks_.get(), &Mocks::edited, settings_.get(), &Settings::scheduleSave);
    connect(mocks_.get(), &Mocks::opened, this, [this] { setSelection(SidebarItem::mocks); });
    // The settings file is written for edits in Setup, Focus and Mocks alike; only Setup has a
    // place for a lasting message, and it holds the settings.
    connect(settings_.get(), &Settings::failed, this, [this](const QString& message) {
        setLastActionMessage(message, SidebarItem::setup);
    });
    // A write that works again takes back the failure it had reported, not a newer message.
    connect(settings_.get(), &Settings::recovered, this, [this](const QString& previousMessage) {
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
        inbox.drawFrom(
            [server = server_.get()](std::vector<HTTPTransactionEvent>& into, std::size_t max) {
                // A take that leaves the queue empty re-arms the engine's wake; one that fills max
                // has the inbox wake itself for the rest.
                return server->takeEvents(into, max);
            });
        // WebSocket messages as they pass, so the Messages view is live.
        server_->onEvents([&inbox] { inbox.wake(); }, true, /*wantsMessages=*/true);
        refusals_ = std::make_unique<CertificateRefusals>(server_->refusedCertificates());
        // A cleared session starts the refusals over too: the user who installed the root
        // since must not still read that the device does not trust it.
        connect(session_.get(), &SessionStore::changed, this, [this](const SessionChange& change) {
            if (change.cleared)
                refusals_->clear();
        });
    } else {
        startupError = toQString(prepared.error().description());
    }
    proxy_ = std::make_unique<ProxyController>(server_, std::move(startupError));

    const auto port = [this] { return settings_->configuration().port; };
    // The system proxy, the certificate and the devices are Setup's.
    const auto showMessage = [this](const QString& text) {
        setLastActionMessage(text, SidebarItem::setup);
    };
    systemProxy_ =
        std::make_unique<SystemProxyState>(setup_, pool_, environment_.isSandboxed, port);
    connect(systemProxy_.get(), &SystemProxyState::message, this, showMessage);
    devices_ = std::make_unique<DeviceActions>(setup_, certificateAuthority_, pool_, port);
    connect(devices_.get(), &DeviceActions::message, this, showMessage);
    status_ = std::make_unique<StatusPolling>(
        setup_, certificateAuthority_, pool_, port, [this](const SystemStatus& status) {
            applyStatus(status);
        });
    connect(systemProxy_.get(),
            &SystemProxyState::refreshWanted,
            status_.get(),
            &StatusPolling::refresh);
    connect(devices_.get(), &DeviceActions::refreshWanted, status_.get(), &StatusPolling::refresh);

    // A port change restarts a running proxy 0.6 s after the last change, and moves the system
    // proxy this run switched on once the new port listens (at once when stopped). A port the
    // proxy cannot bind leaves both on the old one, and the configuration goes back to it.
    connect(settings_.get(), &Settings::portChanged, this, [this] {
        if (proxy_->isRunning())
            proxy_->scheduleRestart();
        else
            systemProxy_->portChanged();
    });
    connect(proxy_.get(), &ProxyController::portSettled, systemProxy_.get(), [this] {
        systemProxy_->portChanged();
    });
    connect(proxy_.get(), &ProxyController::portKept, settings_.get(), [this](std::int64_t port) {
        settings_->keepPort(port);
    });

    work_ = std::make_unique<BackgroundWork>(pool_, *session_);
    replays_ = std::make_unique<Replays>(
        *session_,
        server_,
        pool_,
        [this] { return server_ ? server_->boundPort() : std::nullopt; },
        state_,
        certificateAuthority_);
    // A replay the proxy could not take is Traffic's to tell.
    connect(replays_.get(), &Replays::failed, this, [this](const QString& message) {
        setLastActionMessage(message, SidebarItem::traffic);
    });
    connect(replays_.get(), &Replays::notice, this, [this](const QString& message) {
        setLastActionMessage(message, SidebarItem::traffic);
    });
    breakpoints_ = std::make_unique<BreakpointControl>(*settings_, server_);
    connect(breakpoints_.get(), &BreakpointControl::failed, this, [this](const QString& message) {
        setLastActionMessage(message, SidebarItem::traffic);
    });
    // HAR files are opened and exported from the traffic list, whatever section the menu was
    // used in (it switches to Traffic first).
    connect(work_.get(), &BackgroundWork::message, this, [this](const QString& text) {
        setLastActionMessage(text, SidebarItem::traffic);
    });

    // The session on disk: every batch the inbox hands the store is copied to its thread just
    // before; durable finished records shrink to their summaries in the store; Clear removes
    // the session's folders and starts a fresh one.
    recording_ = std::make_unique<SessionRecording>(settings_->dataDirectory() / "sessions");
    if (server_)
        recording_->streamBodiesFrom(server_->events());
    records_ = std::make_shared<SessionRecords>();
    session_->inbox().tapWith(
        [this](const std::vector<SessionStore::SharedEvent>& batch) { recording_->submit(batch); });
    connect(recording_.get(),
            &SessionRecording::durable,
            session_.get(),
            [this](const std::vector<Uuid>& ids) { session_->keepOnDisk(ids); });
    connect(recording_.get(), &SessionRecording::failed, this, [this](const QString& message) {
        // What was written stays listed; what comes now is held by the memory-only store.
        session_->setUnlimited(false);
        if (sessionWriteFailure_ == message)
            return;
        sessionWriteFailure_ = message;
        std::cerr << message.toStdString() << '\n';
        Q_EMIT sessionWriteFailureChanged();
    });
    connect(session_.get(), &SessionStore::changed, this, [this](const SessionChange& change) {
        if (!change.cleared)
            return;
        recording_->discard();
        records_->setFolders({});
        trafficList_->setSessionFolders({});
        if (keepTrafficOnDisk_)
            recording_->start();
    });
    connect(recording_.get(), &SessionRecording::opened, this, [this] {
        records_->setFolders(recording_->folders());
        trafficList_->setSessionFolders(recording_->folders());
    });
    // The search's row numbers become the store's rows by id on the pool, where the session's
    // reader is read.
    trafficList_->setRowResolver([this](const std::filesystem::path& folder,
                                        std::vector<std::int64_t> seqs,
                                        std::function<void(std::vector<Uuid>)> done) {
        runInBackground(
            pool_,
            this,
            [records = records_, folder, seqs = std::move(seqs)] {
                auto ids = records->idsBySeq(folder, seqs);
                return ids ? std::move(ids).value() : std::vector<Uuid>{};
            },
            std::move(done));
    });
    work_->setReadWhole([records = records_](const Uuid& id) -> TransactionPtr {
        auto read = records->read(id);
        if (auto* record = std::get_if<SessionRecords::Record>(&read))
            return std::make_shared<const HTTPTransaction>(std::move(record->transaction));
        return nullptr;
    });
    work_->setReadStored(
        [records = records_](const Uuid& id) -> std::optional<BackgroundWork::StoredRecord> {
            auto read = records->read(id);
            auto* record = std::get_if<SessionRecords::Record>(&read);
            if (!record)
                return std::nullopt;
            return BackgroundWork::StoredRecord{SessionRecord{std::move(record->transaction),
                                                              record->requestBody,
                                                              record->responseBody},
                                                std::move(record->bodies)};
        });
    // The configuration decides, from launch and on every change of it; a model made with
    // keepTrafficOnDisk false (the suites written for the memory-only store) never records.
    mayKeepTrafficOnDisk_ = options.keepTrafficOnDisk;
    followSessionSettings();
    connect(settings_.get(), &Settings::configurationChanged, this, [this] {
        followSessionSettings();
    });

    // 7. The first start, once the caller has finished wiring the model.
    QMetaObject::invokeMethod(proxy_.get(), &ProxyController::start, Qt::QueuedConnection);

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
                setLastActionMessage(toQString(*message), SidebarItem::setup);
                status_->refresh();
            });
    }

    // 8. The status refresh, now and then every interval.
    status_->refresh();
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
    session_->inbox().tapWith(nullptr);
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

void AppModel::setSelection(SidebarItem item)
{
    if (selection_ == item)
        return;
    selection_ = item;
    Q_EMIT selectionChanged();
}

void AppModel::setLastActionMessage(const std::optional<QString>& message, SidebarItem section)
{
    if (lastActionMessage_ == message && (!message || lastActionSection_ == section))
        return;
    lastActionMessage_ = message;
    lastActionSection_ = section;
    Q_EMIT lastActionMessageChanged();
}

void AppModel::prepareForTermination()
{
    systemProxy_->restoreForTermination();
    settings_->saveAtOnce();
    // The last commit interval's finished traffic, which a quit would otherwise lose.
    recording_->close();
}

void AppModel::setKeepTrafficOnDisk(bool on)
{
    if (keepTrafficOnDisk_ == on)
        return;
    keepTrafficOnDisk_ = on;
    session_->setUnlimited(on);
    if (on)
        recording_->start();
    else
        recording_->stop();
    Q_EMIT keepTrafficOnDiskChanged();
}

void AppModel::followSessionSettings()
{
    const ProxyConfiguration& c = settings_->configuration();
    const SessionSettingsSeen seen{c.keepTrafficOnDisk, c.sessionsMaxBytes, c.sessionsMaxAgeDays};
    if (sessionSettingsSeen_ == seen)
        return;
    const bool keepChanged = !sessionSettingsSeen_ || sessionSettingsSeen_->keep != seen.keep;
    sessionSettingsSeen_ = seen;
    // The limits first: they hold the sessions folder before the next session folder is made.
    // Free space that cannot be told leaves the automatic limit at its 20 GB.
    setSessionLimits(
        sessionsettings::limits(c,
                                sessionsettings::freeBytes(recording_->root())
                                    .value_or(std::numeric_limits<std::uint64_t>::max())));
    // Only a change of the setting switches: a setKeepTrafficOnDisk() made since stays until
    // the user changes the setting itself.
    if (keepChanged)
        setKeepTrafficOnDisk(mayKeepTrafficOnDisk_ && c.keepTrafficOnDisk);
}

void AppModel::dismissSessionWriteFailure()
{
    if (!sessionWriteFailure_)
        return;
    sessionWriteFailure_.reset();
    Q_EMIT sessionWriteFailureChanged();
}

void AppModel::postEvent(HTTPTransactionEvent event)
{
    // Gathered and applied in batches on the main thread, each proxy thread's events in order.
    session_->inbox().post(std::move(event));
}

void AppModel::applyStatus(const SystemStatus& status)
{
    systemProxy_->setEnabled(status.proxyEnabled);
    systemProxy_->setCertificateTrust(status.trust);
    devices_->setIosSimulators(status.simulators);
    devices_->setAdbAvailable(status.adbFound);
    devices_->setAndroidDevices(status.android);
}

} // namespace qg
