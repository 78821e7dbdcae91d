#pragma once

#include "QuillgateCore/http/RequestTarget.h"
#include "QuillgateCore/model/HostAllowList.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/model/ProxyState.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace qg {

// What a request is answered by, decided before any of it is done. A pure function of the
// request, the run's start-time values and one snapshot of the per-request settings (so a new
// kind of answer is a new case here and an exchange, not a new branch in the connection's state
// machine). Tested as a table; callable from any thread (the host checks of SelfConnection may
// read the machine's interface addresses).
class Dispatcher
{
  public:
    // The per-request settings, taken once per request (under one lock): the configuration and
    // the mock rules.
    struct Settings
    {
        std::shared_ptr<const ProxyConfiguration> configuration;
        std::shared_ptr<const ProxyState::RuleList> rules;

        static Settings of(const ProxyState& state);
    };

    // What a connection knows about a request besides the request itself.
    struct Request
    {
        const CapturedRequest& captured;
        bool absoluteTarget = false;           // the target named a scheme ("://")
        std::optional<http::Authority> tunnel; // inside a decrypted tunnel: its authority
    };

    // The run's values the decisions read.
    struct Run
    {
        std::uint16_t listenPort = 0; // 0 while unknown: matches nothing
        const HostAllowList& hosts;
    };

    enum class Answer {
        certificatePage,    // to the proxy itself: unrecorded
        misdirected,        // in a tunnel, naming another authority: 421, recorded failed
        mock,               // a mock rule matches: answered from it
        refusedByAllowList, // the host is outside the run's allow list: 403, recorded failed
        forwarded,          // to its origin
    };
    struct RequestDecision
    {
        Answer answer = Answer::forwarded;
        // mock only: the rule, within the settings' rule list (which it keeps alive), not a copy
        std::shared_ptr<const MockRule> rule;

        friend bool operator==(const RequestDecision&, const RequestDecision&) = default;
    };

    enum class ConnectAnswer {
        refusedByAllowList, // 403, recorded as a tunnel that never opened
        selfConnection,     // to this proxy's own port on this machine: 508, recorded likewise
        tunnelled,          // bytes relayed blindly, recorded as one tunnel
        decrypted,          // a TLS layer and a handler in tls mode take over
    };

    static RequestDecision
    dispatch(const Request& request, const Run& run, const Settings& settings);
    static ConnectAnswer dispatchConnect(const http::Authority& target,
                                         const Run& run,
                                         const ProxyConfiguration& configuration);

    // The request is to the proxy itself: an origin-form target outside a tunnel, an absolute
    // one naming this machine's listening port, or one of the certificate page's names.
    static bool isDirect(const Request& request, std::uint16_t listenPort);
    // Inside a decrypted tunnel, a target whose scheme, host or port is not the tunnel's.
    static bool isMisdirected(const Request& request);
};

} // namespace qg
