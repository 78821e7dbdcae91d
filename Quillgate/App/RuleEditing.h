#pragma once

#include "QuillgateCore/model/Models.h"

#include <QString>
#include <optional>
#include <vector>

namespace qg {

// The edits of the focus list and the mock rules, as pure functions from the values before to
// the values after; the application model applies what they return.
struct RuleEditing
{
    // With the normalised host appended; nothing when it is empty or already listed.
    static std::optional<ProxyConfiguration> withFocusHost(const ProxyConfiguration& c,
                                                           const QString& host);
    // Without any exact match of host.
    static ProxyConfiguration withoutFocusHost(const ProxyConfiguration& c, const QString& host);
    // With rule first.
    static std::vector<MockRule> withMockFirst(const std::vector<MockRule>& rules,
                                               const MockRule& rule);
    static std::vector<MockRule> withoutMock(const std::vector<MockRule>& rules, const Uuid& id);
    // A rule answering like the captured transaction: its method and URL without the query,
    // its status, content type and (decoded, pretty-printed where it can be) body; an empty
    // JSON object answered with 200 while no response is there yet.
    static MockRule mockRuleFor(const HTTPTransaction& transaction);
};

} // namespace qg
