#pragma once

#include "QuillgateCore/model/Models.h"

#include <QObject>
#include <memory>
#include <optional>
#include <vector>

namespace qg {

class ProxyState;

using MockRuleList = std::vector<MockRule>;

// The mock rules and the one the mocks section has open, and the rule made from a captured
// transaction. Every assignment of the rules is copied into the proxy state at once; edited()
// then asks for the save, which the application model routes to the settings. Main thread only.
class Mocks final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Mocks)
    Q_PROPERTY(qg::MockRuleList mockRules READ mockRules WRITE setMockRules NOTIFY mockRulesChanged)
    Q_PROPERTY(std::optional<qg::Uuid> selectedMockID READ selectedMockID WRITE setSelectedMockID
                   NOTIFY selectedMockIDChanged)

  public:
    // initial is what the state file held; state already holds it.
    Mocks(MockRuleList initial, std::shared_ptr<ProxyState> state, QObject* parent = nullptr);

    const MockRuleList& mockRules() const noexcept { return mockRules_; }
    // Copied into the proxy state at once, saved 0.3 s after the last edit, equal or not.
    void setMockRules(const MockRuleList& rules);
    const std::optional<Uuid>& selectedMockID() const noexcept { return selectedMockID_; }
    void setSelectedMockID(const std::optional<Uuid>& id);

    // Puts the rule first, selects it, asks for the mocks section (opened()) and returns it.
    MockRule addMock(const MockRule& rule);
    // The selection moves to the first rule left when the removed one was selected.
    void removeMock(const Uuid& id);
    // Builds a rule answering like the captured transaction and adds it.
    MockRule mockRule(const HTTPTransaction& transaction);
    // The rule mockRule() builds, without adding it.
    static MockRule makeMockRule(const HTTPTransaction& transaction);

  signals:
    void mockRulesChanged();
    void selectedMockIDChanged();
    // The rules were assigned (changed or not): the state file should follow. Sent after the
    // proxy state holds them and before mockRulesChanged.
    void edited();
    // A rule was added and selected: the mocks section should show it.
    void opened();

  private:
    std::shared_ptr<ProxyState> state_;
    MockRuleList mockRules_;
    std::optional<Uuid> selectedMockID_;
};

} // namespace qg
