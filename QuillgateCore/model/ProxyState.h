#pragma once

#include "QuillgateCore/model/Models.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qg {

// The configuration and the mock rules in force, shared by the application (which replaces
// them) and every connection (which reads them). Hold it by std::shared_ptr. Any thread may
// call any member.
//
// Writers always replace a whole value and stored values are never changed in place, so a
// snapshot is the stored shared_ptr itself: the lock is held only for one reference-count
// increment, and matching runs on the snapshot after the lock is released.
class ProxyState
{
  public:
    using RuleList = std::vector<MockRule>;

    ProxyState(ProxyConfiguration configuration, std::vector<MockRule> mockRules);

    // Copies; the copy is made after the lock is released.
    ProxyConfiguration configuration() const;
    std::vector<MockRule> mockRules() const;

    // The stored values themselves, immutable; cheap to take per request.
    std::shared_ptr<const ProxyConfiguration> configurationSnapshot() const;
    std::shared_ptr<const RuleList> mockRulesSnapshot() const;
    // Both, under one lock: what a request is decided on.
    struct Snapshot
    {
        std::shared_ptr<const ProxyConfiguration> configuration;
        std::shared_ptr<const RuleList> rules;
    };
    Snapshot snapshot() const;

    void setConfiguration(ProxyConfiguration configuration);
    void setMockRules(std::vector<MockRule> mockRules);

    // The first rule, in list order, whose matches(request) holds; nothing when none does.
    std::optional<MockRule> firstMatchingRule(const CapturedRequest& request) const;
    // The same in a list held by the caller: a rule of that list, or null.
    static const MockRule* firstMatchingRule(const RuleList& rules, const CapturedRequest& request);

  private:
    mutable std::mutex lock_;
    std::shared_ptr<const ProxyConfiguration> configuration_;
    std::shared_ptr<const RuleList> mockRules_;
};

} // namespace qg
