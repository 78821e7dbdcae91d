#include "App/Settings.h"

#include "App/RuleEditing.h"
#include "App/SettingsSessions.h"
#include "QuillgateCore/model/ProxyState.h"

#include <algorithm>
#include <utility>

namespace qg {

namespace {

template <typename Edit> ProxyConfiguration edited(ProxyConfiguration c, Edit edit)
{
    edit(c);
    return c;
}

} // namespace

Settings::Settings(std::filesystem::path dataDirectory,
                   ProxyConfiguration initial,
                   std::shared_ptr<ProxyState> state,
                   RulesSource rules,
                   QObject* parent)
    : QObject(parent), state_(std::move(state)), rules_(std::move(rules)),
      configuration_(std::move(initial)), persistence_(std::move(dataDirectory))
{
    connect(&persistence_, &SettingsPersistence::saved, this, &Settings::saved);
    connect(&persistence_, &SettingsPersistence::failed, this, &Settings::failed);
    connect(&persistence_, &SettingsPersistence::recovered, this, &Settings::recovered);
}

void Settings::setConfiguration(const ProxyConfiguration& configuration)
{
    const bool differs = configuration_ != configuration;
    configuration_ = configuration;
    const std::int64_t oldPort = state_->configuration().port;
    state_->setConfiguration(configuration_);
    scheduleSave();
    if (configuration_.port != oldPort)
        Q_EMIT portChanged();
    if (differs)
        Q_EMIT configurationChanged();
}

void Settings::setPort(std::int64_t port)
{
    setConfiguration(edited(configuration_, [&](ProxyConfiguration& c) { c.port = port; }));
}

void Settings::keepPort(std::int64_t port)
{
    if (configuration_.port == port)
        return;
    configuration_.port = port;
    state_->setConfiguration(configuration_);
    scheduleSave();
    Q_EMIT configurationChanged();
}

void Settings::setFocusHosts(const std::vector<std::string>& hosts)
{
    setConfiguration(edited(configuration_, [&](ProxyConfiguration& c) { c.focusHosts = hosts; }));
}

void Settings::setInterceptScope(QuillgateScope scope)
{
    setConfiguration(
        edited(configuration_, [&](ProxyConfiguration& c) { c.interceptScope = scope; }));
}

void Settings::setVerifyUpstreamCertificates(bool verify)
{
    setConfiguration(edited(configuration_,
                            [&](ProxyConfiguration& c) { c.verifyUpstreamCertificates = verify; }));
}

void Settings::setOfferHttp2(bool offer)
{
    setConfiguration(edited(configuration_, [&](ProxyConfiguration& c) { c.offerHttp2 = offer; }));
}

void Settings::setMaxCapturedBodyBytes(std::int64_t bytes)
{
    setConfiguration(
        edited(configuration_, [&](ProxyConfiguration& c) { c.maxCapturedBodyBytes = bytes; }));
}

void Settings::setKeepTrafficOnDisk(bool keep)
{
    setConfiguration(edited(configuration_, [&](ProxyConfiguration& c) {
        c.keepTrafficOnDisk = keep;
        c.maxCapturedBodyBytes =
            std::min(c.maxCapturedBodyBytes, sessionsettings::maxCapturedBodyBytes(keep));
    }));
}

Status Settings::setSessionsMaxBytes(std::optional<std::int64_t> bytes)
{
    if (bytes)
        if (auto checked = sessionsettings::checkSessionsMaxBytes(*bytes); !checked)
            return checked;
    setConfiguration(
        edited(configuration_, [&](ProxyConfiguration& c) { c.sessionsMaxBytes = bytes; }));
    return Ok{};
}

Status Settings::setSessionsMaxAgeDays(std::int64_t days)
{
    if (auto checked = sessionsettings::checkSessionsMaxAgeDays(days); !checked)
        return checked;
    setConfiguration(
        edited(configuration_, [&](ProxyConfiguration& c) { c.sessionsMaxAgeDays = days; }));
    return Ok{};
}

Status Settings::setCheckedMaxCapturedBodyBytes(std::int64_t bytes)
{
    if (auto checked =
            sessionsettings::checkMaxCapturedBodyBytes(bytes, configuration_.keepTrafficOnDisk);
        !checked)
        return checked;
    setMaxCapturedBodyBytes(bytes);
    return Ok{};
}

void Settings::addFocusHost(const QString& host)
{
    if (auto c = RuleEditing::withFocusHost(configuration_, host))
        setConfiguration(*c);
}

void Settings::removeFocusHost(const QString& host)
{
    setConfiguration(RuleEditing::withoutFocusHost(configuration_, host));
}

void Settings::scheduleSave()
{
    persistence_.schedule(configuration_, rules_());
}

void Settings::saveAtOnce()
{
    persistence_.saveAtOnce(configuration_, rules_());
}

} // namespace qg
