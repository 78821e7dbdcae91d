#pragma once

#include "QuillgateCore/model/HostAllowList.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/model/RewriteRule.h"
#include "QuillgateCore/proxy/LocalReply.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qg {

// The rewrite step of one forwarded exchange: which rules matched its request, what they did to
// it, and what they will do to its response. The rules are matched once, against the request as
// the client sent it (as mock rules are), and every matching rule's actions run in list order:
// the request's when it is forwarded, the response's when it comes back.
//
// A body replace works on the whole body, up to RewriteRuleList::kMaxBodyBytes as received and
// once inflated. A gzip, x-gzip or deflate body is inflated and sent identity-encoded, with a
// Content-Length for the new size (no re-encoding: what the client gets is readable in the
// record as it is). Past the bound, or in another coding, the body goes unchanged and note()
// says so; header and status actions still apply.
//
// Made on the client connection's loop and used there; it keeps the rule list (and so its
// compiled patterns) alive for the exchange's life.
class Rewrites
{
  public:
    Rewrites() = default;

    // The request step. With no rules this is one branch and the request is not looked at.
    static Rewrites rewriteRequest(const RewriteRuleList& rules, CapturedRequest& request);

    bool any() const noexcept { return !matched_.empty(); }
    // A map remote action changed the scheme, host or port.
    bool mapped() const noexcept { return mapped_; }
    // Some matched rule acts on the response.
    bool changesResponse() const noexcept { return changesResponse_; }
    // Some matched rule replaces in the response body: the exchange holds the body whole.
    bool holdsResponseBody() const noexcept { return holdsResponseBody_; }

    // The response step, once per response: status and header actions, and the body replaces
    // when the body is given (null: the body is not held and streams unchanged).
    void rewriteResponse(std::int64_t& status, HeaderList& headers, std::string* body);
    // As rewriteResponse, for a held body that grew past the bound: it goes unchanged.
    void bodyOverLimit(std::int64_t& status, HeaderList& headers);

    // The names of the matched rules, in order, for the record; and why a body was left alone.
    const std::vector<std::string>& ruleNames() const noexcept { return names_; }
    const std::string& note() const noexcept { return note_; }
    // Both onto a record.
    void record(HTTPTransaction& transaction) const;

    // A mapped target is asked again what the client's was: the run's allow list (403) and
    // whether it is this proxy itself (508). Nothing when it may be forwarded.
    static std::optional<LocalReply::Answer> refuseMapped(const CapturedRequest& request,
                                                          const HostAllowList& hosts,
                                                          std::uint16_t listenPort,
                                                          bool closeAfter);

  private:
    RewriteRuleList rules_;
    std::vector<std::size_t> matched_; // indexes into rules_.rules()
    std::vector<std::string> names_;
    std::string note_;
    bool mapped_ = false;
    bool changesResponse_ = false;
    bool holdsResponseBody_ = false;
};

} // namespace qg
