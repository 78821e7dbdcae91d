#include "App/BreakpointControl.h"

#include "App/Settings.h"
#include "QuillgateCore/proxy/ProxyServer.h"

#include <algorithm>

namespace qg {

BreakpointControl::BreakpointControl(Settings& settings,
                                     std::shared_ptr<ProxyServer> server,
                                     QObject* parent)
    : QObject(parent), settings_(settings), server_(std::move(server))
{
    connect(&settings_, &Settings::configurationChanged, this, [this] { Q_EMIT rulesChanged(); });
}

const std::vector<BreakpointRule>& BreakpointControl::rules() const
{
    return settings_.configuration().breakpoints;
}

void BreakpointControl::setRules(std::vector<BreakpointRule> rules)
{
    ProxyConfiguration configuration = settings_.configuration();
    if (configuration.breakpoints == rules)
        return;
    configuration.breakpoints = std::move(rules);
    settings_.setConfiguration(configuration);
}

BreakpointRule BreakpointControl::addRule()
{
    BreakpointRule rule{Uuid::random(), "New breakpoint", true, "ANY", "", true, false};
    std::vector<BreakpointRule> next = rules();
    next.insert(next.begin(), rule);
    setRules(std::move(next));
    setSelectedRuleID(rule.id);
    return rule;
}

void BreakpointControl::updateRule(const BreakpointRule& rule)
{
    std::vector<BreakpointRule> next = rules();
    auto found = std::find_if(
        next.begin(), next.end(), [&](const BreakpointRule& r) { return r.id == rule.id; });
    if (found == next.end())
        return;
    *found = rule;
    setRules(std::move(next));
}

void BreakpointControl::removeRule(const Uuid& id)
{
    std::vector<BreakpointRule> next = rules();
    std::erase_if(next, [&](const BreakpointRule& r) { return r.id == id; });
    const bool wasSelected = selected_ == id;
    setRules(next);
    if (wasSelected)
        setSelectedRuleID(next.empty() ? std::nullopt : std::optional(next.front().id));
}

void BreakpointControl::setSelectedRuleID(const std::optional<Uuid>& id)
{
    if (selected_ == id)
        return;
    selected_ = id;
    Q_EMIT selectedRuleIDChanged();
}

std::optional<BreakpointTrace::Stage> BreakpointControl::pausedAt(const HTTPTransaction& t)
{
    if (!t.breakpoint || t.breakpoint->pausedAt == BreakpointTrace::Stage::none ||
        !t.state.isInFlight())
        return std::nullopt;
    return t.breakpoint->pausedAt;
}

QString BreakpointControl::pausedText(BreakpointTrace::Stage stage)
{
    return stage == BreakpointTrace::Stage::response ? QStringLiteral("Response paused")
                                                     : QStringLiteral("Request paused");
}

bool BreakpointControl::continueWith(const Uuid& id, CapturedRequest edited)
{
    return answer(id, {BreakpointAnswer::Kind::continueEdited, std::move(edited), {}, {}});
}

bool BreakpointControl::continueWith(const Uuid& id, CapturedResponse edited)
{
    return answer(id, {BreakpointAnswer::Kind::continueEdited, {}, std::move(edited), {}});
}

bool BreakpointControl::continueUnchanged(const Uuid& id)
{
    return answer(id, {BreakpointAnswer::Kind::continueUnchanged, {}, {}, {}});
}

bool BreakpointControl::abort(const Uuid& id)
{
    return answer(id, {BreakpointAnswer::Kind::abort, {}, {}, {}});
}

bool BreakpointControl::answer(const Uuid& id, BreakpointAnswer answer)
{
    if (server_ && server_->breakpoints()->answer(id, std::move(answer)))
        return true;
    Q_EMIT failed(QStringLiteral("This exchange no longer waits: it went on or ended."));
    return false;
}

} // namespace qg
