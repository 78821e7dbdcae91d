#include "App/Rewrites.h"

#include "App/Settings.h"

#include <algorithm>

namespace qg {

namespace {

using Kind = RewriteAction::Kind;

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// "https://host:port" with only the parts the action changes ("port 8080" alone).
QString mapTarget(const RewriteAction& action)
{
    QString target;
    if (!action.scheme.empty())
        target = qs(action.scheme) + QStringLiteral("://");
    target += action.host.empty() ? QStringLiteral("(same host)") : qs(action.host);
    if (action.port != 0)
        target += QStringLiteral(":%1").arg(action.port);
    return target;
}

} // namespace

Rewrites::Rewrites(Settings& settings, QObject* parent)
    : QObject(parent), settings_(settings), shown_(settings.configuration().rewriteRules.rules())
{
    // The configuration changes for many reasons; the list follows only its own.
    connect(&settings_, &Settings::configurationChanged, this, [this] {
        if (shown_ == rewriteRules())
            return;
        shown_ = rewriteRules();
        Q_EMIT rewriteRulesChanged();
    });
}

const std::vector<RewriteRule>& Rewrites::rewriteRules() const noexcept
{
    return settings_.configuration().rewriteRules.rules();
}

std::optional<QString> Rewrites::setRewriteRules(std::vector<RewriteRule> rules)
{
    auto list = RewriteRuleList::make(std::move(rules));
    if (!list)
        return qs(list.error().description());
    ProxyConfiguration configuration = settings_.configuration();
    configuration.rewriteRules = std::move(list).value();
    settings_.setConfiguration(configuration);
    return std::nullopt;
}

std::optional<QString> Rewrites::updateRule(const RewriteRule& rule)
{
    std::vector<RewriteRule> rules = rewriteRules();
    auto it = std::find_if(
        rules.begin(), rules.end(), [&](const RewriteRule& r) { return r.id == rule.id; });
    if (it == rules.end())
        return QStringLiteral("The rule is no longer in the list");
    *it = rule;
    return setRewriteRules(std::move(rules));
}

void Rewrites::setEnabled(const Uuid& id, bool enabled)
{
    for (const RewriteRule& rule : rewriteRules()) {
        if (rule.id == id && rule.isEnabled != enabled) {
            RewriteRule changed = rule;
            changed.isEnabled = enabled;
            updateRule(changed); // the patterns compiled before: nothing to refuse
            return;
        }
    }
}

void Rewrites::setSelectedRewriteID(const std::optional<Uuid>& id)
{
    if (selected_ == id)
        return;
    selected_ = id;
    Q_EMIT selectedRewriteIDChanged();
}

const RewriteRule* Rewrites::selectedRule() const
{
    if (!selected_)
        return nullptr;
    for (const RewriteRule& rule : rewriteRules()) {
        if (rule.id == *selected_)
            return &rule;
    }
    return nullptr;
}

RewriteRule Rewrites::addRewrite()
{
    RewriteRule rule;
    rule.id = Uuid::random();
    rule.name = "New Rewrite";
    RewriteAction action;
    action.kind = Kind::setRequestHeader;
    action.name = "X-Rewritten";
    action.value = "1";
    rule.actions.push_back(action);
    std::vector<RewriteRule> rules = rewriteRules();
    rules.insert(rules.begin(), rule);
    setRewriteRules(std::move(rules)); // a header action has no pattern to refuse
    setSelectedRewriteID(rule.id);
    return rule;
}

void Rewrites::removeRewrite(const Uuid& id)
{
    std::vector<RewriteRule> rules = rewriteRules();
    rules.erase(std::remove_if(
                    rules.begin(), rules.end(), [&](const RewriteRule& r) { return r.id == id; }),
                rules.end());
    setRewriteRules(rules);
    if (selected_ == id)
        setSelectedRewriteID(rules.empty() ? std::nullopt : std::optional<Uuid>(rules.front().id));
}

void Rewrites::duplicateRewrite(const Uuid& id)
{
    std::vector<RewriteRule> rules = rewriteRules();
    auto it =
        std::find_if(rules.begin(), rules.end(), [&](const RewriteRule& r) { return r.id == id; });
    if (it == rules.end())
        return;
    RewriteRule copy = *it;
    copy.id = Uuid::random();
    copy.name += " copy";
    rules.insert(std::next(it), copy);
    setRewriteRules(std::move(rules)); // the same patterns compiled before
    setSelectedRewriteID(copy.id);
}

QString Rewrites::kindLabel(Kind kind)
{
    switch (kind) {
    case Kind::mapRemote:
        return QStringLiteral("Map remote");
    case Kind::setRequestHeader:
        return QStringLiteral("Set request header");
    case Kind::removeRequestHeader:
        return QStringLiteral("Remove request header");
    case Kind::setResponseHeader:
        return QStringLiteral("Set response header");
    case Kind::removeResponseHeader:
        return QStringLiteral("Remove response header");
    case Kind::replaceRequestBody:
        return QStringLiteral("Replace in request body");
    case Kind::replaceResponseBody:
        return QStringLiteral("Replace in response body");
    case Kind::setStatus:
        return QStringLiteral("Set status");
    }
    return {};
}

QString Rewrites::actionSummary(const RewriteAction& action)
{
    switch (action.kind) {
    case Kind::mapRemote:
        return QStringLiteral("Map remote to %1").arg(mapTarget(action));
    case Kind::setRequestHeader:
    case Kind::setResponseHeader:
        return QStringLiteral("%1 %2: %3")
            .arg(kindLabel(action.kind), qs(action.name), qs(action.value));
    case Kind::removeRequestHeader:
    case Kind::removeResponseHeader:
        return QStringLiteral("%1 %2").arg(kindLabel(action.kind), qs(action.name));
    case Kind::replaceRequestBody:
    case Kind::replaceResponseBody:
        return QStringLiteral("%1 %2 with %3")
            .arg(kindLabel(action.kind),
                 action.isRegex ? QStringLiteral("/%1/").arg(qs(action.find))
                                : QStringLiteral("\u201C%1\u201D").arg(qs(action.find)),
                 QStringLiteral("\u201C%1\u201D").arg(qs(action.replacement)));
    case Kind::setStatus:
        return QStringLiteral("Set status %1").arg(action.status);
    }
    return {};
}

QString Rewrites::ruleSummary(const RewriteRule& rule)
{
    const QString pattern =
        rule.urlPattern.empty() ? QStringLiteral("(no URL pattern)") : qs(rule.urlPattern);
    const auto count = static_cast<int>(rule.actions.size());
    return QStringLiteral("%1  %2  \u00B7  %3")
        .arg(qs(rule.method),
             pattern,
             count == 1 ? QStringLiteral("1 action") : QStringLiteral("%1 actions").arg(count));
}

std::optional<QString> Rewrites::actionError(const RewriteAction& action)
{
    // The state file's reading refuses the same values.
    if (action.kind == Kind::mapRemote && !action.scheme.empty() && action.scheme != "http" &&
        action.scheme != "https")
        return QStringLiteral("The scheme is http, https or empty (kept)");
    if (action.kind == Kind::mapRemote && (action.port < 0 || action.port > 65535))
        return QStringLiteral("The port is from 1 to 65535, or empty (kept)");
    if (action.kind == Kind::setStatus && (action.status < 100 || action.status > 999))
        return QStringLiteral("The status is a number from 100 to 999");
    const bool replaces =
        action.kind == Kind::replaceRequestBody || action.kind == Kind::replaceResponseBody;
    if (!replaces || !action.isRegex)
        return std::nullopt;
    if (auto error = RewriteRuleList::regexError(action.find))
        return QStringLiteral("Not a valid regular expression: %1").arg(qs(*error));
    return std::nullopt;
}

QStringList Rewrites::rewrittenByLines(const HTTPTransaction& transaction)
{
    QStringList lines;
    for (const std::string& name : transaction.rewrittenBy)
        lines << QStringLiteral("Rewritten by %1").arg(qs(name));
    if (!transaction.rewriteNote.empty())
        lines << qs(transaction.rewriteNote);
    return lines;
}

} // namespace qg
