#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/RewriteRule.h"

#include <nlohmann/json.hpp>
#include <string_view>

// The JSON form of the rewrite rules, read as strictly as the other records (ModelsJson.h): a
// missing key or a value of the wrong type fails the whole read with "<key path>: <why>". An
// action stores its kind and only the fields its kind uses.
namespace qg {

nlohmann::json toJson(const RewriteAction& action);
nlohmann::json toJson(const RewriteRule& rule);
nlohmann::json toJson(const RewriteRuleList& rules);

Result<RewriteAction> rewriteActionFromJson(const nlohmann::json& json, std::string_view path = {});
Result<RewriteRule> rewriteRuleFromJson(const nlohmann::json& json, std::string_view path = {});
// A JSON array of rules, compiled: an invalid regular expression is refused here, naming it.
Result<RewriteRuleList> rewriteRulesFromJson(const nlohmann::json& json,
                                             std::string_view path = {});

} // namespace qg
