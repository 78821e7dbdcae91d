#include "QuillgateCore/model/ProxyState.h"

#include "QuillgateCore/model/Rules.h"

namespace qg {

ProxyState::ProxyState(ProxyConfiguration configuration, std::vector<MockRule> mockRules)
    : current_(std::make_shared<const Snapshot>(
          Snapshot{std::make_shared<const ProxyConfiguration>(std::move(configuration)),
                   std::make_shared<const RuleList>(std::move(mockRules))}))
{
}

ProxyConfiguration ProxyState::configuration() const
{
    return *configurationSnapshot();
}

std::vector<MockRule> ProxyState::mockRules() const
{
    return *mockRulesSnapshot();
}

std::shared_ptr<const ProxyConfiguration> ProxyState::configurationSnapshot() const
{
    return current_.load()->configuration;
}

std::shared_ptr<const ProxyState::RuleList> ProxyState::mockRulesSnapshot() const
{
    return current_.load()->rules;
}

ProxyState::Snapshot ProxyState::snapshot() const
{
    return *current_.load();
}

void ProxyState::setConfiguration(ProxyConfiguration configuration)
{
    auto fresh = std::make_shared<const ProxyConfiguration>(std::move(configuration));
    std::shared_ptr<const Snapshot> old; // freed after unlocking, unless a snapshot holds it
    std::lock_guard guard(writeLock_);
    old = current_.exchange(
        std::make_shared<const Snapshot>(Snapshot{std::move(fresh), current_.load()->rules}));
}

void ProxyState::setMockRules(std::vector<MockRule> mockRules)
{
    auto fresh = std::make_shared<const RuleList>(std::move(mockRules));
    std::shared_ptr<const Snapshot> old;
    std::lock_guard guard(writeLock_);
    old = current_.exchange(std::make_shared<const Snapshot>(
        Snapshot{current_.load()->configuration, std::move(fresh)}));
}

std::optional<MockRule> ProxyState::firstMatchingRule(const CapturedRequest& request) const
{
    const auto rules = mockRulesSnapshot();
    if (const MockRule* rule = firstMatchingRule(*rules, request))
        return *rule;
    return std::nullopt;
}

const MockRule* ProxyState::firstMatchingRule(const RuleList& rules, const CapturedRequest& request)
{
    bool anyEnabled = false;
    for (const MockRule& rule : rules)
        anyEnabled = anyEnabled || rule.isEnabled;
    if (!anyEnabled)
        return nullptr;
    MockMatchSubjects subjects(request);
    for (const MockRule& rule : rules)
        if (ruleMatches(rule, subjects))
            return &rule;
    return nullptr;
}

} // namespace qg
