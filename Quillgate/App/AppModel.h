#pragma once

#include "App/BackgroundWork.h"
#include "App/DeviceActions.h"
#include "App/Environment.h"
#include "App/ProxyController.h"
#include "App/SettingsPersistence.h"
#include "App/SetupActions.h"
#include "App/SidebarItem.h"
#include "App/StatusPolling.h"
#include "App/SystemProxyState.h"
#include "Model/SessionStore.h"
#include "Model/TrafficList.h"
#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/Models.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qg {

class CertificateAuthority;
class ProxyServer;
class ProxyState;

using MockRuleList = std::vector<MockRule>;

// The application's one controller, the face the views bind to: it owns the captured traffic,
// the state shared with the proxy, the root certificate authority and the proxy server, holds
// every value the window shows or edits, and carries out every user action. Each job has its
// own class (ProxyController, SettingsPersistence, RuleEditing, SystemProxyState,
// DeviceActions, StatusPolling, HarActions); this one forwards to them and keeps the values
// shared between them.
//
// Main thread only, except postEvent(). Actions that run external programs run on the model's
// own thread pool and hand their results back to the main thread; so do proxy events. The
// destructor (tests; the shared model lives until the process ends) stops the server and waits
// for those jobs, so no result arrives for a model that is gone.
class AppModel final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppModel)
    Q_PROPERTY(qg::SidebarItem selection READ selection WRITE setSelection NOTIFY selectionChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(std::optional<QString> startupError READ startupError NOTIFY startupErrorChanged)
    Q_PROPERTY(qg::ProxyConfiguration configuration READ configuration WRITE setConfiguration NOTIFY
                   configurationChanged)
    Q_PROPERTY(qg::MockRuleList mockRules READ mockRules WRITE setMockRules NOTIFY mockRulesChanged)
    Q_PROPERTY(std::optional<qg::Uuid> selectedMockID READ selectedMockID WRITE setSelectedMockID
                   NOTIFY selectedMockIDChanged)
    Q_PROPERTY(bool systemProxyEnabled READ systemProxyEnabled NOTIFY systemProxyEnabledChanged)
    Q_PROPERTY(bool certificateTrusted READ certificateTrusted NOTIFY certificateTrustedChanged)
    Q_PROPERTY(std::optional<QString> lastActionMessage READ lastActionMessage WRITE
                   setLastActionMessage NOTIFY lastActionMessageChanged)
    Q_PROPERTY(qg::DeviceList iosSimulators READ iosSimulators NOTIFY iosSimulatorsChanged)
    Q_PROPERTY(qg::DeviceList androidDevices READ androidDevices NOTIFY androidDevicesChanged)
    Q_PROPERTY(bool adbAvailable READ adbAvailable NOTIFY adbAvailableChanged)

  public:
    static constexpr int kSaveDelayMs = SettingsPersistence::kSaveDelayMs;
    static constexpr int kRestartDelayMs = ProxyController::kRestartDelayMs;
    static constexpr int kStatusIntervalMs = 10000;

    // What the model takes from outside; the defaults are the real machine. Tests point the
    // data directory at a scratch folder and substitute the rest.
    struct Options
    {
        // Holds the state file and the root certificate files.
        std::optional<std::filesystem::path> dataDirectory;
        std::optional<Environment> environment;
        std::shared_ptr<SetupActions> setupActions;
        int statusIntervalMs = kStatusIntervalMs;
        // Every IPv4 interface, so phones on the network reach the proxy; tests use loopback.
        std::string listenAddress = "0.0.0.0";
    };

    explicit AppModel(Options options, QObject* parent = nullptr);
    explicit AppModel(QObject* parent = nullptr);
    ~AppModel() override;

    // The one model of the run, made on first use (after the application object exists) and
    // kept until the process ends.
    static AppModel& shared();

    // Observable values.
    SidebarItem selection() const noexcept { return selection_; }
    void setSelection(SidebarItem item);
    bool isRunning() const noexcept { return proxy_->isRunning(); }
    const std::optional<QString>& startupError() const noexcept { return proxy_->startupError(); }
    // The window's alert was dismissed; the proxy stays as it is.
    void dismissStartupError() { proxy_->setStartupError(std::nullopt); }
    const ProxyConfiguration& configuration() const noexcept { return configuration_; }
    // Copied into the proxy state at once, saved 0.3 s after the last edit; a new port while
    // running restarts the proxy 0.6 s after the last change.
    void setConfiguration(const ProxyConfiguration& configuration);
    void setPort(std::int64_t port);
    void setFocusHosts(const std::vector<std::string>& hosts);
    void setInterceptScope(QuillgateScope scope);
    void setVerifyUpstreamCertificates(bool verify);
    void setMaxCapturedBodyBytes(std::int64_t bytes);
    const MockRuleList& mockRules() const noexcept { return mockRules_; }
    // Copied into the proxy state at once, saved 0.3 s after the last edit.
    void setMockRules(const MockRuleList& rules);
    const std::optional<Uuid>& selectedMockID() const noexcept { return selectedMockID_; }
    void setSelectedMockID(const std::optional<Uuid>& id);
    bool systemProxyEnabled() const noexcept { return systemProxy_->enabled(); }
    bool certificateTrusted() const noexcept { return systemProxy_->certificateTrusted(); }
    const std::optional<QString>& lastActionMessage() const noexcept { return lastActionMessage_; }
    void setLastActionMessage(const std::optional<QString>& message);
    const DeviceList& iosSimulators() const noexcept { return devices_->iosSimulators(); }
    const DeviceList& androidDevices() const noexcept { return devices_->androidDevices(); }
    bool adbAvailable() const noexcept { return devices_->adbAvailable(); }
    // While a HAR export or a response body decode runs in the background.
    bool isBusy() const noexcept { return work_->isBusy(); }

    // Fixed facts and owned objects.
    SessionStore& session() noexcept { return *session_; }
    const SessionStore& session() const noexcept { return *session_; }
    // The traffic list's search text and switches over session().
    TrafficList& trafficList() noexcept { return *trafficList_; }
    const std::shared_ptr<ProxyState>& state() const noexcept { return state_; }
    // Null when the root could not be loaded or made; never changes afterwards.
    const std::shared_ptr<CertificateAuthority>& certificateAuthority() const noexcept
    {
        return certificateAuthority_;
    }
    // Present exactly when the certificate authority is.
    const std::shared_ptr<ProxyServer>& server() const noexcept { return server_; }
    bool isSandboxed() const noexcept { return environment_.isSandboxed; }
    bool enabledSystemProxyThisSession() const noexcept
    {
        return systemProxy_->enabledThisSession();
    }
    const std::filesystem::path& dataDirectory() const noexcept
    {
        return settings_->dataDirectory();
    }

    // Operations.
    void start() { proxy_->start(); }
    // Decides between stop and start when the posted job runs, not when asked.
    void toggleRunning() { proxy_->toggleRunning(); }
    // Appends the normalised host unless it is empty or already listed.
    void addFocusHost(const QString& host);
    // Removes every exact match; saves even when nothing matched.
    void removeFocusHost(const QString& host);
    // Puts the rule first, opens it in the mocks section and returns it.
    MockRule addMock(const MockRule& rule);
    void removeMock(const Uuid& id);
    // Builds a rule answering like the captured transaction and adds it.
    MockRule mockRule(const HTTPTransaction& transaction);
    // On quit, synchronously: restores the system proxy this run switched on and writes the
    // state file at once.
    void prepareForTermination();

    // Status refresh and setup actions (background jobs; results on the main thread).
    void refreshSystemStatus();
    void toggleSystemProxy();
    void installCertificateOnMac();
    // Undoes installCertificateOnMac where the platform allows it; message, then a refresh.
    void removeCertificate();
    void trustCertificateInSimulators();
    void configureAndroid(const Device& device);
    void resetAndroid(const Device& device);
    // Saves the root to the file the window's save dialog chose (DER for a "cer" extension in
    // any case, PEM otherwise) and reports it; nothing without a certificate authority.
    void exportCertificate(const QString& path);

    // HAR files. Each puts its outcome's first line into lastActionMessage.
    // Writes the transactions, given in the store's order (newest first, as filtered() lists
    // them), oldest first; in-flight ones are left out. The file is written on the pool; done
    // gets the message on the main thread, after lastActionMessage holds it. One export at a
    // time: false, and nothing done, while one runs.
    bool exportHar(const QString& path,
                   std::vector<TransactionPtr> transactions,
                   std::function<void(const QString&)> done = {});
    // Adds the file's entries to the traffic as imported history, in the file's order. The
    // first line sums up; one more line names each refused entry, its field and why.
    QStringList importHar(const QString& path);

    // The text "Copy Response Body" copies: the response body decoded on the pool, handed to
    // done on the main thread. One at a time: false, and nothing done, while one runs.
    bool responseBodyText(TransactionPtr transaction, std::function<void(const QString&)> done);

    // The rule mockRule() builds, without adding it.
    static MockRule makeMockRule(const HTTPTransaction& transaction);

    // Hands one proxy event to the main thread, where the session store applies it. Any thread;
    // events posted from one thread are applied in the order posted.
    void postEvent(HTTPTransactionEvent event);

  signals:
    void selectionChanged();
    void isRunningChanged();
    void startupErrorChanged();
    void configurationChanged();
    void mockRulesChanged();
    void selectedMockIDChanged();
    void systemProxyEnabledChanged();
    void certificateTrustedChanged();
    void lastActionMessageChanged();
    void iosSimulatorsChanged();
    void androidDevicesChanged();
    void adbAvailableChanged();
    void isBusyChanged();

    // After each successful write of the state file (tests, diagnostics). A failed write emits
    // nothing here; it sets lastActionMessage to "Could not save your settings: {reason}".
    void saved();
    // After each completed status refresh.
    void systemStatusRefreshed();

  private:
    // Stores value and signals observers through changed, unless the value is the same.
    template <typename T, typename V> void assign(T& field, V&& value, void (AppModel::*changed)());
    // For the values the proxy reads: stores value, runs apply() (even for an equal value), then
    // signals a change through changed.
    template <typename T, typename Apply>
    void assignAndApply(T& field, const T& value, void (AppModel::*changed)(), Apply apply);
    // What every assignment to the configuration runs after the value is stored.
    void applyConfigurationChange();
    void scheduleSave();
    void applyStatus(const SystemStatus& status);

    std::unique_ptr<SessionStore> session_;
    std::unique_ptr<TrafficList> trafficList_;
    Environment environment_;
    std::shared_ptr<SetupActions> setup_;

    SidebarItem selection_ = SidebarItem::traffic;
    ProxyConfiguration configuration_;
    MockRuleList mockRules_;
    std::optional<Uuid> selectedMockID_;
    std::optional<QString> lastActionMessage_;

    std::shared_ptr<ProxyState> state_;
    std::shared_ptr<CertificateAuthority> certificateAuthority_;
    std::shared_ptr<ProxyServer> server_;

    // Setup tools block; a few at once is plenty (a refresh, a button, a tick), with one HAR
    // export and one body decode beside them. Declared before
    // the jobs' owners below, and waited for in the destructor before any of them goes.
    QThreadPool pool_;
    std::unique_ptr<SettingsPersistence> settings_;
    std::unique_ptr<ProxyController> proxy_;
    std::unique_ptr<SystemProxyState> systemProxy_;
    std::unique_ptr<DeviceActions> devices_;
    std::unique_ptr<StatusPolling> status_;
    std::unique_ptr<BackgroundWork> work_;
};

} // namespace qg
