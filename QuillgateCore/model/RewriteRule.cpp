#include "QuillgateCore/model/RewriteRule.h"

#include "QuillgateCore/model/Rules.h"

#include <array>
#include <re2/re2.h>
#include <utility>

namespace qg {

namespace {

constexpr std::array<std::pair<RewriteAction::Kind, std::string_view>, 8> kKindTexts{{
    {RewriteAction::Kind::mapRemote, "mapRemote"},
    {RewriteAction::Kind::setRequestHeader, "setRequestHeader"},
    {RewriteAction::Kind::removeRequestHeader, "removeRequestHeader"},
    {RewriteAction::Kind::setResponseHeader, "setResponseHeader"},
    {RewriteAction::Kind::removeResponseHeader, "removeResponseHeader"},
    {RewriteAction::Kind::replaceRequestBody, "replaceRequestBody"},
    {RewriteAction::Kind::replaceResponseBody, "replaceResponseBody"},
    {RewriteAction::Kind::setStatus, "setStatus"},
}};

RE2::Options regexOptions()
{
    RE2::Options options;
    options.set_log_errors(false); // a user's typo is reported to them, not to stderr
    return options;
}

} // namespace

bool RewriteAction::isResponseAction() const noexcept
{
    return kind == Kind::setResponseHeader || kind == Kind::removeResponseHeader ||
           kind == Kind::replaceResponseBody || kind == Kind::setStatus;
}

std::string_view rawText(RewriteAction::Kind kind) noexcept
{
    for (const auto& [k, text] : kKindTexts) {
        if (k == kind)
            return text;
    }
    return {};
}

std::optional<RewriteAction::Kind> rewriteKindFromRawText(std::string_view text) noexcept
{
    for (const auto& [kind, name] : kKindTexts) {
        if (name == text)
            return kind;
    }
    return std::nullopt;
}

bool RewriteRule::matches(const CapturedRequest& request) const
{
    return ruleMatches(isEnabled, method, urlPattern, MockMatchSubjects(request));
}

struct RewriteRuleList::Compiled
{
    std::vector<RewriteRule> rules;
    // Per rule, per action: the compiled pattern of a regex replace, else null.
    std::vector<std::vector<std::unique_ptr<const re2::RE2>>> regexes;
};

Result<RewriteRuleList> RewriteRuleList::make(std::vector<RewriteRule> rules,
                                              std::string_view prefix)
{
    RewriteRuleList list;
    if (rules.empty())
        return list;
    auto compiled = std::make_shared<Compiled>();
    compiled->regexes.resize(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const auto& actions = rules[i].actions;
        compiled->regexes[i].resize(actions.size());
        for (std::size_t j = 0; j < actions.size(); ++j) {
            const RewriteAction& action = actions[j];
            const bool replaces = action.kind == RewriteAction::Kind::replaceRequestBody ||
                                  action.kind == RewriteAction::Kind::replaceResponseBody;
            if (!replaces || !action.isRegex)
                continue;
            auto regex = std::make_unique<const re2::RE2>(action.find, regexOptions());
            if (!regex->ok()) {
                return Error{std::string(prefix) + "[" + std::to_string(i) + "].actions[" +
                             std::to_string(j) + "].find: " + regex->error()};
            }
            compiled->regexes[i][j] = std::move(regex);
        }
    }
    compiled->rules = std::move(rules);
    list.compiled_ = std::move(compiled);
    return list;
}

std::optional<std::string> RewriteRuleList::regexError(std::string_view pattern)
{
    const re2::RE2 regex(re2::StringPiece(pattern.data(), pattern.size()), regexOptions());
    if (regex.ok())
        return std::nullopt;
    return regex.error();
}

const std::vector<RewriteRule>& RewriteRuleList::rules() const noexcept
{
    static const std::vector<RewriteRule> none;
    return compiled_ ? compiled_->rules : none;
}

const re2::RE2* RewriteRuleList::regex(std::size_t rule, std::size_t action) const noexcept
{
    if (!compiled_ || rule >= compiled_->regexes.size() ||
        action >= compiled_->regexes[rule].size())
        return nullptr;
    return compiled_->regexes[rule][action].get();
}

} // namespace qg
