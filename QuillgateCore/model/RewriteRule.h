#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/CapturedRequest.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace qg {

// One change a rewrite rule makes to a forwarded request or to its response. Which fields count
// depends on the kind; the others keep their defaults and are not stored.
struct RewriteAction
{
    enum class Kind {
        mapRemote,            // scheme, host, port: where the request goes instead
        setRequestHeader,     // name, value: every header of that name replaced by one
        removeRequestHeader,  // name
        setResponseHeader,    // name, value
        removeResponseHeader, // name
        replaceRequestBody,   // find, replacement, isRegex
        replaceResponseBody,  // find, replacement, isRegex
        setStatus,            // status
    };

    Kind kind = Kind::setRequestHeader;
    // mapRemote: an empty scheme or host, or a port of 0, keeps the request's own. A scheme
    // changed without a port moves a default port to the new scheme's default.
    std::string scheme;
    std::string host;
    std::int64_t port = 0;
    std::string name;
    std::string value;
    // A literal text, or an RE2 pattern when isRegex; the replacement may then name groups as
    // \1..\9. Every match is replaced.
    std::string find;
    std::string replacement;
    bool isRegex = false;
    std::int64_t status = 200;

    bool isResponseAction() const noexcept;

    friend bool operator==(const RewriteAction&, const RewriteAction&) = default;
};

// "mapRemote", "setRequestHeader", ... "setStatus".
std::string_view rawText(RewriteAction::Kind kind) noexcept;
// The case with that exact raw text, or nothing.
std::optional<RewriteAction::Kind> rewriteKindFromRawText(std::string_view text) noexcept;

// A rule that changes requests and responses in flight, matched as a mock rule is (method and
// URL glob, against the request as the client sent it), its actions applied in order.
struct RewriteRule
{
    Uuid id;
    std::string name;
    bool isEnabled = true;
    std::string method = "ANY";
    std::string urlPattern;
    std::vector<RewriteAction> actions;

    bool matches(const CapturedRequest& request) const;

    friend bool operator==(const RewriteRule&, const RewriteRule&) = default;
};

// The rewrite rules in force, with their regular expressions compiled once, when the list is
// made (a configuration is set or read), never per request. An immutable value: copies share
// the compiled list, so a configuration snapshot carries it for the price of one pointer. Any
// thread.
class RewriteRuleList
{
  public:
    // Bodies past this size (as received, and once inflated) are left unchanged by body
    // replaces: the record says so. It bounds what one exchange holds back from its client.
    static constexpr std::size_t kMaxBodyBytes = std::size_t{8} << 20;

    RewriteRuleList() = default;
    // Refuses the first invalid regular expression: "rules[i].actions[j].find: {RE2's reason}",
    // with prefix in place of "rules" when given.
    static Result<RewriteRuleList> make(std::vector<RewriteRule> rules,
                                        std::string_view prefix = "rules");
    // The reason a pattern does not compile, or nothing when it does.
    static std::optional<std::string> regexError(std::string_view pattern);

    bool empty() const noexcept { return !compiled_; }
    const std::vector<RewriteRule>& rules() const noexcept;
    // The compiled pattern of a regex action; null for every other action.
    const re2::RE2* regex(std::size_t rule, std::size_t action) const noexcept;

    friend bool operator==(const RewriteRuleList& a, const RewriteRuleList& b)
    {
        return a.rules() == b.rules();
    }

  private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_; // null when there are no rules
};

} // namespace qg
