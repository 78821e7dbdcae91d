#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/model/ProxyConfiguration.h"

#include <nlohmann/json.hpp>
#include <string_view>

// The state file's two optional configuration keys for breakpoints, read and written as the
// other optional keys are (ModelsJson.h): "breakpoints" (an array of rules) only when there is
// a rule, "breakpointTimeoutSeconds" only when not the default, so a file without them reads
// and writes back the same.
namespace qg {

nlohmann::json toJson(const BreakpointRule& rule);
Result<BreakpointRule> breakpointRuleFromJson(const nlohmann::json& json,
                                              std::string_view path = {});

// Adds the keys that differ from the defaults to a configuration object.
void writeBreakpointKeys(const ProxyConfiguration& configuration, nlohmann::json& object);
// Reads the keys that are there into configuration; path is the object's own key path.
Status readBreakpointKeys(const nlohmann::json& object,
                          std::string_view path,
                          ProxyConfiguration& configuration);

} // namespace qg
