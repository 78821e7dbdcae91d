#include "App/Mocks.h"

#include "App/RuleEditing.h"
#include "QuillgateCore/model/ProxyState.h"

#include <utility>

namespace qg {

Mocks::Mocks(MockRuleList initial, std::shared_ptr<ProxyState> state, QObject* parent)
    : QObject(parent), state_(std::move(state)), mockRules_(std::move(initial))
{
}

void Mocks::setMockRules(const MockRuleList& rules)
{
    const bool differs = mockRules_ != rules;
    mockRules_ = rules;
    state_->setMockRules(mockRules_);
    Q_EMIT edited();
    if (differs)
        Q_EMIT mockRulesChanged();
}

void Mocks::setSelectedMockID(const std::optional<Uuid>& id)
{
    if (selectedMockID_ == id)
        return;
    selectedMockID_ = id;
    Q_EMIT selectedMockIDChanged();
}

MockRule Mocks::addMock(const MockRule& rule)
{
    setMockRules(RuleEditing::withMockFirst(mockRules_, rule));
    setSelectedMockID(rule.id);
    Q_EMIT opened();
    return rule;
}

void Mocks::removeMock(const Uuid& id)
{
    setMockRules(RuleEditing::withoutMock(mockRules_, id));
    if (selectedMockID_ == id)
        setSelectedMockID(mockRules_.empty() ? std::nullopt
                                             : std::optional<Uuid>(mockRules_.front().id));
}

MockRule Mocks::makeMockRule(const HTTPTransaction& transaction)
{
    return RuleEditing::mockRuleFor(transaction);
}

MockRule Mocks::mockRule(const HTTPTransaction& transaction)
{
    return addMock(makeMockRule(transaction));
}

} // namespace qg
