#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/Models.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

// The JSON form of the records the state file holds. Writing always writes every key. Reading
// is strict: every key must be there with its JSON type, numbers must be integers (a number
// with a fractional part, a boolean or a string is refused; 3.0 or 3e2 counts as an integer),
// the scope must be one of its raw texts and ids must be UUID texts. Unknown keys are ignored.
// Any violation fails the whole read with "<key path>: <why>", for example
// "maxCapturedBodyBytes: missing" or "headers[2].name: not a string"; nothing is partly filled.
// The optional path is a prefix for those key paths ("mockRules[3]" gives "mockRules[3].id: ...").
namespace qg {

nlohmann::json toJson(const HTTPHeader& header);
nlohmann::json toJson(QuillgateScope scope);
nlohmann::json toJson(const ProxyConfiguration& configuration);
nlohmann::json toJson(const MockRule& rule);
nlohmann::json toJson(const std::vector<MockRule>& rules);

Result<HTTPHeader> headerFromJson(const nlohmann::json& json, std::string_view path = {});
Result<QuillgateScope> scopeFromJson(const nlohmann::json& json, std::string_view path = {});
Result<ProxyConfiguration> configurationFromJson(const nlohmann::json& json,
                                                 std::string_view path = {});
Result<MockRule> mockRuleFromJson(const nlohmann::json& json, std::string_view path = {});
// A JSON array of rules, in order.
Result<std::vector<MockRule>> mockRulesFromJson(const nlohmann::json& json,
                                                std::string_view path = {});

// So that `nlohmann::json j = value;` writes the same form.
inline void to_json(nlohmann::json& json, const HTTPHeader& value)
{
    json = toJson(value);
}
inline void to_json(nlohmann::json& json, QuillgateScope value)
{
    json = toJson(value);
}
inline void to_json(nlohmann::json& json, const ProxyConfiguration& value)
{
    json = toJson(value);
}
inline void to_json(nlohmann::json& json, const MockRule& value)
{
    json = toJson(value);
}

} // namespace qg
