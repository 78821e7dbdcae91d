#include "QuillgateCore/model/ProxyState.h"

#include "QuillgateCore/model/Rules.h"

namespace qg {

ProxyState::ProxyState(ProxyConfiguration configuration, std::vector<MockRule> mockRules)
    : configuration_(std::make_shared<const ProxyConfiguration>(std::move(configuration))),
      mockRules_(std::make_shared<const RuleList>(std::move(mockRules)))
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
    std::lock_guard guard(lock_);
    return configuration_;
}

std::shared_ptr<const ProxyState::RuleList> ProxyState::mockRulesSnapshot() const
{
    std::lock_guard guard(lock_);
    return mockRules_;
}

ProxyState::Snapshot ProxyState::snapshot() const
{
    std::lock_guard guard(lock_);
    return {configuration_, mockRules_};
}

void ProxyState::setConfiguration(ProxyConfiguration configuration)
{
    auto fresh = std::make_shared<const ProxyConfiguration>(std::move(configuration));
    std::lock_guard guard(lock_);
    // fresh outlives guard, so the old value (if no snapshot holds it) is freed after unlocking.
    configuration_.swap(fresh);
}

void ProxyState::setMockRules(std::vector<MockRule> mockRules)
{
    auto fresh = std::make_shared<const RuleList>(std::move(mockRules));
    std::lock_guard guard(lock_);
    mockRules_.swap(fresh);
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
