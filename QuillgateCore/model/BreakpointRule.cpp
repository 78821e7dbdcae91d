#include "QuillgateCore/model/BreakpointRule.h"

#include "QuillgateCore/model/MockRule.h"
#include "QuillgateCore/model/Rules.h"

namespace qg {

bool BreakpointRule::matches(const MockMatchSubjects& subjects) const
{
    if (!isEnabled || (!pauseRequests && !pauseResponses))
        return false;
    // The mock rules' matching itself, so both kinds of rule read a pattern the same way. Only
    // requests of a run with breakpoints come here, and a probe costs two short copies.
    MockRule probe;
    probe.method = method;
    probe.urlPattern = urlPattern;
    return ruleMatches(probe, subjects);
}

const BreakpointRule* firstBreakpoint(const std::vector<BreakpointRule>& rules,
                                      const MockMatchSubjects& subjects,
                                      bool forRequest)
{
    for (const BreakpointRule& rule : rules)
        if ((forRequest ? rule.pauseRequests : rule.pauseResponses) && rule.matches(subjects))
            return &rule;
    return nullptr;
}

} // namespace qg
