#pragma once

#include "App/BackgroundWork.h"
#include "App/CertificateRefusals.h"
#include "App/DeviceActions.h"
#include "App/Environment.h"
#include "App/Mocks.h"
#include "App/ProxyController.h"
#include "App/Replays.h"
#include "App/Rewrites.h"
#include "App/SavedSessions.h"
#include "App/SessionRecording.h"
#include "App/Settings.h"
#include "App/SetupActions.h"
#include "App/SidebarItem.h"
#include "App/StatusPolling.h"
#include "App/SystemProxyState.h"
#include "Model/SessionStore.h"
#include "Model/TrafficList.h"
#include "QuillgateCore/model/Models.h"

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <filesystem>
#include <memory>
#include <optional>

namespace qg {

class BreakpointControl;
class CertificateAuthority;
class SessionRecords;
class ProxyServer;
class ProxyState;

// The application's one controller: it owns the captured traffic, the state shared with the
// proxy, the root certificate authority and the proxy server, and one part per job, which the
// views bind to directly: proxy() (start, stop, restart on port change), settings() (the
// configuration and its saving), mocks() (the rules and the one open), system() (the system
// proxy and the root's trust), devices() (simulators, Android, the certificate actions),
// status() (the status refresh) and work() (HAR files and the long jobs). Itself it keeps what
// the window shares: the sidebar selection and the action message. Where one part's change
// moves another (a port change restarts the proxy and moves the system proxy, a status reading
// fills system() and devices(), an added rule opens the mocks section, an outcome becomes the
// action message), the wiring is in the constructor, not in a view.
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
    Q_PROPERTY(std::optional<QString> lastActionMessage READ lastActionMessage WRITE
                   setLastActionMessage NOTIFY lastActionMessageChanged)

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
        // The most body bytes the session store holds before it releases the oldest bodies.
        std::size_t sessionBodyByteBound = SessionStore::kDefaultBodyByteBound;
        // Whether the configuration's keepTrafficOnDisk may keep the session on disk; false keeps
        // the memory-only store whatever the configuration says.
        bool keepTrafficOnDisk = true;
    };

    explicit AppModel(Options options, QObject* parent = nullptr);
    explicit AppModel(QObject* parent = nullptr);
    ~AppModel() override;

    // The one model of the run, made on first use (after the application object exists) and
    // kept until the process ends.
    static AppModel& shared();

    // The values the whole window shares.
    SidebarItem selection() const noexcept { return selection_; }
    void setSelection(SidebarItem item);
    // The last outcome for the user, whichever part reported it, and the section it belongs to:
    // the one where its action is taken, which alone shows it (Setup's banner, the traffic
    // header's note). HAR files belong to Traffic; the system proxy, the certificate, the
    // devices and the settings file to Setup.
    const std::optional<QString>& lastActionMessage() const noexcept { return lastActionMessage_; }
    SidebarItem lastActionSection() const noexcept { return lastActionSection_; }
    void setLastActionMessage(const std::optional<QString>& message,
                              SidebarItem section = SidebarItem::setup);

    // The parts; each lives as long as the model.
    ProxyController& proxy() noexcept { return *proxy_; }
    Settings& settings() noexcept { return *settings_; }
    Mocks& mocks() noexcept { return *mocks_; }
    Rewrites& rewrites() noexcept { return *rewrites_; }
    SystemProxyState& system() noexcept { return *systemProxy_; }
    DeviceActions& devices() noexcept { return *devices_; }
    StatusPolling& status() noexcept { return *status_; }
    BackgroundWork& work() noexcept { return *work_; }
    SavedSessions& savedSessions() noexcept { return *savedSessions_; }
    Replays& replays() noexcept { return *replays_; }
    BreakpointControl& breakpoints() noexcept { return *breakpoints_; }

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
    // Clients that refused our certificate, per focused host; null without a server.
    CertificateRefusals* certificateRefusals() const noexcept { return refusals_.get(); }
    bool isSandboxed() const noexcept { return environment_.isSandboxed; }

    // On quit, synchronously: restores the system proxy this run switched on and writes the
    // state file at once.
    void prepareForTermination();

    // Keeping captured traffic on disk: on, each launch (and each switch back on) writes a new
    // session folder under the data directory's sessions/ and the list holds every transaction
    // of it, whole ones only until they are durable; off, nothing new is written (what is on
    // disk stays until Clear) and the store is the memory-only one with its limit.
    void setKeepTrafficOnDisk(bool on);
    bool keepsTrafficOnDisk() const noexcept { return keepTrafficOnDisk_; }
    // For the sessions folder as a whole, applied before each new session folder is made.
    void setSessionLimits(const SessionLimits& limits) { recording_->setLimits(limits); }
    const SessionLimits& sessionLimits() const noexcept { return recording_->limits(); }
    SessionRecording& recording() noexcept { return *recording_; }
    // The writer's one message after a failed write, until dismissed: the window's banner.
    const std::optional<QString>& sessionWriteFailure() const noexcept
    {
        return sessionWriteFailure_;
    }
    void dismissSessionWriteFailure();

    // Hands one proxy event to the main thread, where the session store applies it. Any thread;
    // events posted from one thread are applied in the order posted.
    void postEvent(HTTPTransactionEvent event);

  signals:
    void selectionChanged();
    void keepTrafficOnDiskChanged();
    void sessionWriteFailureChanged();
    // The message or its section changed.
    void lastActionMessageChanged();

  private:
    void applyStatus(const SystemStatus& status);
    // Applies the configuration's session settings that changed since the last call.
    void followSessionSettings();

    std::unique_ptr<SessionStore> session_;
    std::unique_ptr<TrafficList> trafficList_;
    Environment environment_;
    std::shared_ptr<SetupActions> setup_;

    SidebarItem selection_ = SidebarItem::traffic;
    std::optional<QString> lastActionMessage_;
    SidebarItem lastActionSection_ = SidebarItem::setup;

    std::shared_ptr<ProxyState> state_;
    std::shared_ptr<CertificateAuthority> certificateAuthority_;
    std::shared_ptr<ProxyServer> server_;
    std::unique_ptr<CertificateRefusals> refusals_;

    // Setup tools block; a few at once is plenty (a refresh, a button, a tick), with one HAR
    // export and one body decode beside them. Declared before the parts below, and waited for
    // in the destructor before any of them goes.
    QThreadPool pool_;
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Mocks> mocks_;
    std::unique_ptr<ProxyController> proxy_;
    std::unique_ptr<SystemProxyState> systemProxy_;
    std::unique_ptr<DeviceActions> devices_;
    std::unique_ptr<StatusPolling> status_;
    std::unique_ptr<BackgroundWork> work_;
    std::unique_ptr<SavedSessions> savedSessions_;
    std::unique_ptr<Replays> replays_;

    // After the pool: a session thread's last reports are queued to it, and it joins them.
    std::unique_ptr<SessionRecording> recording_;
    std::shared_ptr<SessionRecords> records_;
    bool keepTrafficOnDisk_ = false;
    // Options::keepTrafficOnDisk: without it the configuration never switches recording on.
    bool mayKeepTrafficOnDisk_ = true;
    // The configuration's session settings as last applied.
    struct SessionSettingsSeen
    {
        bool keep = true;
        std::optional<std::int64_t> maxBytes;
        std::int64_t maxAgeDays = 0;
        friend bool operator==(const SessionSettingsSeen&, const SessionSettingsSeen&) = default;
    };
    std::optional<SessionSettingsSeen> sessionSettingsSeen_;
    std::optional<QString> sessionWriteFailure_;
    std::unique_ptr<BreakpointControl> breakpoints_;
    // Last: it refers to settings_, which must outlive it.
    std::unique_ptr<Rewrites> rewrites_;
};

} // namespace qg
