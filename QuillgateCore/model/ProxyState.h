#pragma once

#include "QuillgateCore/model/Models.h"

#include <atomic>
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
// snapshot is the stored pair itself, read through one atomic pointer: a request takes no lock
// at all, and loops reading it at once never wait for one another. Writers (the application,
// rarely) take a lock among themselves only, so that one replacing the rules and one replacing
// the configuration do not undo each other.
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
    // Both, from one read: what a request is decided on.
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
    std::mutex writeLock_; // writers only
    std::atomic<std::shared_ptr<const Snapshot>> current_;
};

} // namespace qg
