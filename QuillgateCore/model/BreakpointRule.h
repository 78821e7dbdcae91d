#pragma once

#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/CapturedRequest.h"
#include "QuillgateCore/model/CapturedResponse.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qg {

class MockMatchSubjects;

// A rule that pauses a matching exchange for the user: its request before it leaves, its
// response before it reaches the client, or both. Matched as a mock rule is (method name or
// "ANY", URL glob), on the loop of the exchange; a plain value, any thread.
struct BreakpointRule
{
    Uuid id;
    std::string name;
    bool isEnabled = true;
    std::string method = "ANY";
    std::string urlPattern;
    bool pauseRequests = true;
    bool pauseResponses = false;

    // Enabled, pausing something, and matching as MockRule::matches does.
    bool matches(const MockMatchSubjects& subjects) const;

    friend bool operator==(const BreakpointRule&, const BreakpointRule&) = default;
};

// What a breakpoint did to one transaction, kept in its record. While the exchange waits,
// pausedAt says where, and the record holds the message as it stands (the request, or for a
// response the head and the body held so far); once it goes on, pausedAt is none.
struct BreakpointTrace
{
    enum class Stage {
        none,
        request,
        response,
    };

    std::string ruleName;
    Stage pausedAt = Stage::none;
    // The message as it came, when an edited one was sent in its place; the record's request
    // and response are what was sent.
    std::optional<CapturedRequest> originalRequest;
    std::optional<CapturedResponse> originalResponse;
    // What happened at each pause that is not an edit, one line each ("Continued unchanged:
    // nobody answered within 300 s").
    std::vector<std::string> notes;

    friend bool operator==(const BreakpointTrace&, const BreakpointTrace&) = default;
};

// A record's BreakpointTrace behind one pointer: almost every record met no breakpoint and
// carries 8 bytes for it, where the trace itself (two optional messages) would add 400 to every
// copy of every record. Copies are deep and compare by value, as every field of a record does.
class BreakpointTraceBox
{
  public:
    BreakpointTraceBox() = default;
    BreakpointTraceBox(BreakpointTrace trace)
        : trace_(std::make_unique<BreakpointTrace>(std::move(trace)))
    {
    }
    BreakpointTraceBox(const BreakpointTraceBox& other)
        : trace_(other.trace_ ? std::make_unique<BreakpointTrace>(*other.trace_) : nullptr)
    {
    }
    BreakpointTraceBox(BreakpointTraceBox&&) noexcept = default;
    BreakpointTraceBox& operator=(const BreakpointTraceBox& other)
    {
        if (this != &other)
            trace_ = other.trace_ ? std::make_unique<BreakpointTrace>(*other.trace_) : nullptr;
        return *this;
    }
    BreakpointTraceBox& operator=(BreakpointTraceBox&&) noexcept = default;

    bool has_value() const noexcept { return trace_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    BreakpointTrace& operator*() { return *trace_; }
    const BreakpointTrace& operator*() const { return *trace_; }
    BreakpointTrace* operator->() { return trace_.get(); }
    const BreakpointTrace* operator->() const { return trace_.get(); }
    BreakpointTrace& emplace()
    {
        trace_ = std::make_unique<BreakpointTrace>();
        return *trace_;
    }

    friend bool operator==(const BreakpointTraceBox& a, const BreakpointTraceBox& b)
    {
        return a.trace_ == b.trace_ || (a.trace_ && b.trace_ && *a.trace_ == *b.trace_);
    }

  private:
    std::unique_ptr<BreakpointTrace> trace_;
};

// The first rule that pauses requests (forRequest) or responses, in list order; null when none.
const BreakpointRule* firstBreakpoint(const std::vector<BreakpointRule>& rules,
                                      const MockMatchSubjects& subjects,
                                      bool forRequest);

} // namespace qg
