/*
 * Converts breakpoint rules to and from JSON objects, and adds or reads the two breakpoint keys of
 * a configuration. Reading returns the first problem as an Error whose text starts with the key
 * path, which join and failure build up as the readers go down. writeBreakpointKeys and
 * readBreakpointKeys handle the configuration object and hand each rule to toJson and
 * breakpointRuleFromJson, so the key names in those two have to stay the same.
 */
#include "QuillgateCore/model/BreakpointJson.h"

#include "QuillgateCore/model/ModelsJson.h"

#include <cmath>
#include <string>

namespace qg {
namespace {

using nlohmann::json;

std::string join(std::string_view path, std::string_view key)
{
    // An empty path adds no leading dot: "" and "id" give "id", while "rule" and "id" give
    // "rule.id".
    if (path.empty())
        return std::string(key);
    return std::string(path) + "." + std::string(key);
}

Error failure(const std::string& path, std::string_view why)
{
    return Error{path + ": " + std::string(why)};
}

} // namespace

json toJson(const BreakpointRule& rule)
{
    return json{
        {"id", rule.id.toString()},
        {"name", rule.name},
        {"isEnabled", rule.isEnabled},
        {"method", rule.method},
        {"urlPattern", rule.urlPattern},
        {"pauseRequests", rule.pauseRequests},
        {"pauseResponses", rule.pauseResponses},
    };
}

Result<BreakpointRule> breakpointRuleFromJson(const json& value, std::string_view path)
{
    const std::string where = path.empty() ? std::string("value") : std::string(path);
    if (!value.is_object())
        return failure(where, "not an object");
    BreakpointRule rule;
    auto member = [&](const char* key) -> Result<const json*> {
        auto it = value.find(key);
        if (it == value.end())
            return failure(join(path, key), "missing");
        return &*it;
    };
    // out is written only after both checks, so a missing or mistyped key leaves it as it was.
    auto text = [&](const char* key, std::string& out) -> Status {
        auto found = member(key);
        if (!found)
            return found.error();
        if (!(*found)->is_string())
            return failure(join(path, key), "not a string");
        out = (*found)->get<std::string>();
        return Ok{};
    };
    auto flag = [&](const char* key, bool& out) -> Status {
        auto found = member(key);
        if (!found)
            return found.error();
        if (!(*found)->is_boolean())
            return failure(join(path, key), "not true or false");
        out = (*found)->get<bool>();
        return Ok{};
    };
    std::string id;
    // The braced list runs all seven reads from left to right before the loop looks at them, so
    // with several bad keys the first in this order is reported. Every key is required; unknown
    // ones are ignored.
    for (Status read : {text("id", id),
                        text("name", rule.name),
                        flag("isEnabled", rule.isEnabled),
                        text("method", rule.method),
                        text("urlPattern", rule.urlPattern),
                        flag("pauseRequests", rule.pauseRequests),
                        flag("pauseResponses", rule.pauseResponses)}) {
        if (!read)
            return read.error();
    }
    auto parsed = Uuid::parse(id);
    if (!parsed)
        return failure(join(path, "id"), "not a valid UUID");
    rule.id = *parsed;
    return rule;
}

void writeBreakpointKeys(const ProxyConfiguration& configuration, json& object)
{
    if (!configuration.breakpoints.empty()) {
        json rules = json::array();
        for (const BreakpointRule& rule : configuration.breakpoints)
            rules.push_back(toJson(rule));
        object["breakpoints"] = std::move(rules);
    }
    if (configuration.breakpointTimeoutSeconds !=
        ProxyConfiguration::kDefaultBreakpointTimeoutSeconds)
        object["breakpointTimeoutSeconds"] = configuration.breakpointTimeoutSeconds;
}

Status
readBreakpointKeys(const json& object, std::string_view path, ProxyConfiguration& configuration)
{
    if (auto it = object.find("breakpoints"); it != object.end()) {
        const std::string where = join(path, "breakpoints");
        if (!it->is_array())
            return failure(where, "not an array");
        // Rules are gathered aside, so a bad one leaves configuration.breakpoints untouched. A
        // missing key leaves it untouched too, and an empty array clears it.
        std::vector<BreakpointRule> rules;
        for (std::size_t i = 0; i < it->size(); ++i) {
            // A bad name in the third rule is reported at breakpoints[2].name, after the object's
            // own path.
            auto rule = breakpointRuleFromJson((*it)[i], where + "[" + std::to_string(i) + "]");
            if (!rule)
                return rule.error();
            rules.push_back(std::move(rule).value());
        }
        configuration.breakpoints = std::move(rules);
    }
    if (auto it = object.find("breakpointTimeoutSeconds"); it != object.end()) {
        const std::string where = join(path, "breakpointTimeoutSeconds");
        // Whole seconds only (3.0 counts, as for every integer of the file), from one second to
        // the other timeouts' most.
        const double seconds = it->is_number() ? it->get<double>() : 0;
        // A value that is not a number became 0 and fails here. 2.5 differs from its truncation
        // and is refused, 3.0 passes, and the upper bound keeps the cast below in range.
        if (!it->is_number() || std::trunc(seconds) != seconds || seconds < 1 ||
            seconds > static_cast<double>(ProxyConfiguration::kMaxTimeoutSeconds))
            return failure(where, "not a whole number of seconds from 1 to 2147483647");
        configuration.breakpointTimeoutSeconds = static_cast<std::int64_t>(seconds);
    }
    return Ok{};
}

} // namespace qg
