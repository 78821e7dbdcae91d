#pragma once

#include "App/SettingsPersistence.h"
#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/Models.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qg {

class ProxyState;

// The proxy's configuration as the window edits it (port, focus hosts, scope, upstream
// verification, body limit) and its delayed saving: every assignment is copied into the proxy
// state at once and written to the state file 0.3 s after the last edit, together with the mock
// rules. A failed write is reported through failed(); the application model shows it. Main
// thread only.
class Settings final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Settings)
    Q_PROPERTY(qg::ProxyConfiguration configuration READ configuration WRITE setConfiguration NOTIFY
                   configurationChanged)

  public:
    // The mock rules the state file holds beside the configuration, read when a save is taken.
    using RulesSource = std::function<const std::vector<MockRule>&()>;

    // initial is what the state file held (or the defaults); state already holds it.
    Settings(std::filesystem::path dataDirectory,
             ProxyConfiguration initial,
             std::shared_ptr<ProxyState> state,
             RulesSource rules,
             QObject* parent = nullptr);

    const ProxyConfiguration& configuration() const noexcept { return configuration_; }
    // Every assignment counts, equal or not: the state copy and the save still run. Observers
    // hear of a change after the proxy state already holds the new value.
    void setConfiguration(const ProxyConfiguration& configuration);
    void setPort(std::int64_t port);
    // The proxy could not follow a port change and listens on port still: the configuration,
    // the proxy state and the state file go back to it. Observers hear configurationChanged,
    // not portChanged, as nothing has to move.
    void keepPort(std::int64_t port);
    void setFocusHosts(const std::vector<std::string>& hosts);
    void setInterceptScope(QuillgateScope scope);
    void setVerifyUpstreamCertificates(bool verify);
    void setOfferHttp2(bool offer);
    void setMaxCapturedBodyBytes(std::int64_t bytes);
    // The window's session settings (sessionsettings:: has the rules). Turning traffic on disk
    // off lowers how much of each body is kept to what memory allows, if it was above.
    void setKeepTrafficOnDisk(bool keep);
    // Nothing: the automatic limit. A value refused changes nothing and gives Setup's text.
    Status setSessionsMaxBytes(std::optional<std::int64_t> bytes);
    Status setSessionsMaxAgeDays(std::int64_t days);
    // setMaxCapturedBodyBytes with the ceiling of the current keepTrafficOnDisk.
    Status setCheckedMaxCapturedBodyBytes(std::int64_t bytes);
    // Appends the normalised host unless it is empty or already listed.
    void addFocusHost(const QString& host);
    // Removes every exact match; saves even when nothing matched.
    void removeFocusHost(const QString& host);

    const std::filesystem::path& dataDirectory() const noexcept
    {
        return persistence_.dataDirectory();
    }
    // Takes the configuration and the rules now; writes them once no newer edit came.
    void scheduleSave();
    // On quit: drops the pending write and writes at once.
    void saveAtOnce();
    void stop() { persistence_.stop(); }

  signals:
    void configurationChanged();
    // The configured port differs from the one the proxy state held; sent after the state
    // holds the new one and before configurationChanged.
    void portChanged();
    // After each successful write of the state file (tests, diagnostics).
    void saved();
    // A write failed; message is "Could not save your settings: {reason}".
    void failed(const QString& message);
    // A write worked again after failing with previousMessage.
    void recovered(const QString& previousMessage);

  private:
    std::shared_ptr<ProxyState> state_;
    RulesSource rules_;
    ProxyConfiguration configuration_;
    SettingsPersistence persistence_;
};

} // namespace qg
