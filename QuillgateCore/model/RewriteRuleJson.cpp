#include "QuillgateCore/model/RewriteRuleJson.h"

#include <cstdint>
#include <string>

namespace qg {

namespace {

using nlohmann::json;
using Kind = RewriteAction::Kind;

std::string join(std::string_view path, std::string_view key)
{
    return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

std::string indexed(std::string_view path, std::size_t index)
{
    return std::string(path) + "[" + std::to_string(index) + "]";
}

Error failure(std::string_view path, std::string_view why)
{
    return Error{(path.empty() ? std::string("value") : std::string(path)) + ": " +
                 std::string(why)};
}

// Reads the members of one object in turn; the first failure is kept and ends the reading.
class Reader
{
  public:
    Reader(const json& object, std::string_view path) : object_(object), path_(path) {}

    const json* member(std::string_view key)
    {
        if (error_)
            return nullptr;
        auto it = object_.find(key);
        if (it == object_.end()) {
            error_ = failure(join(path_, key), "missing");
            return nullptr;
        }
        return &*it;
    }

    void string(std::string_view key, std::string& out)
    {
        if (const json* value = member(key)) {
            if (!value->is_string())
                error_ = failure(join(path_, key), "not a string");
            else
                out = value->get<std::string>();
        }
    }

    void boolean(std::string_view key, bool& out)
    {
        if (const json* value = member(key)) {
            if (!value->is_boolean())
                error_ = failure(join(path_, key), "not true or false");
            else
                out = value->get<bool>();
        }
    }

    void integer(std::string_view key, std::int64_t least, std::int64_t most, std::int64_t& out)
    {
        const json* value = member(key);
        if (!value)
            return;
        if (!value->is_number_integer()) {
            error_ = failure(join(path_, key), "not an integer");
            return;
        }
        const auto number = value->is_number_unsigned()
                                ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                      value->get<std::uint64_t>(), INT64_MAX))
                                : value->get<std::int64_t>();
        if (number < least || number > most)
            error_ = failure(join(path_, key),
                             "not from " + std::to_string(least) + " to " + std::to_string(most));
        else
            out = number;
    }

    void fail(Error error)
    {
        if (!error_)
            error_ = std::move(error);
    }
    std::string path(std::string_view key) const { return join(path_, key); }
    const std::optional<Error>& error() const { return error_; }

  private:
    const json& object_;
    std::string_view path_;
    std::optional<Error> error_;
};

} // namespace

json toJson(const RewriteAction& action)
{
    json out{{"kind", std::string(rawText(action.kind))}};
    switch (action.kind) {
    case Kind::mapRemote:
        out["scheme"] = action.scheme;
        out["host"] = action.host;
        out["port"] = action.port;
        break;
    case Kind::setRequestHeader:
    case Kind::setResponseHeader:
        out["value"] = action.value;
        [[fallthrough]];
    case Kind::removeRequestHeader:
    case Kind::removeResponseHeader:
        out["name"] = action.name;
        break;
    case Kind::replaceRequestBody:
    case Kind::replaceResponseBody:
        out["find"] = action.find;
        out["replacement"] = action.replacement;
        out["isRegex"] = action.isRegex;
        break;
    case Kind::setStatus:
        out["status"] = action.status;
        break;
    }
    return out;
}

json toJson(const RewriteRule& rule)
{
    json actions = json::array();
    for (const RewriteAction& action : rule.actions)
        actions.push_back(toJson(action));
    return json{
        {"id", rule.id.toString()},
        {"name", rule.name},
        {"isEnabled", rule.isEnabled},
        {"method", rule.method},
        {"urlPattern", rule.urlPattern},
        {"actions", std::move(actions)},
    };
}

json toJson(const RewriteRuleList& rules)
{
    json out = json::array();
    for (const RewriteRule& rule : rules.rules())
        out.push_back(toJson(rule));
    return out;
}

Result<RewriteAction> rewriteActionFromJson(const json& value, std::string_view path)
{
    if (!value.is_object())
        return failure(path, "not an object");
    Reader reader(value, path);
    RewriteAction action;
    std::string kind;
    reader.string("kind", kind);
    if (reader.error())
        return *reader.error();
    auto parsed = rewriteKindFromRawText(kind);
    if (!parsed)
        return failure(reader.path("kind"), "not a kind of rewrite");
    action.kind = *parsed;
    switch (action.kind) {
    case Kind::mapRemote:
        reader.string("scheme", action.scheme);
        reader.string("host", action.host);
        reader.integer("port", 0, 65535, action.port);
        if (!reader.error() && !action.scheme.empty() && action.scheme != "http" &&
            action.scheme != "https")
            reader.fail(failure(reader.path("scheme"), "not \"http\", \"https\" or empty"));
        break;
    case Kind::setRequestHeader:
    case Kind::setResponseHeader:
        reader.string("value", action.value);
        [[fallthrough]];
    case Kind::removeRequestHeader:
    case Kind::removeResponseHeader:
        reader.string("name", action.name);
        break;
    case Kind::replaceRequestBody:
    case Kind::replaceResponseBody:
        reader.string("find", action.find);
        reader.string("replacement", action.replacement);
        reader.boolean("isRegex", action.isRegex);
        break;
    case Kind::setStatus:
        reader.integer("status", 100, 999, action.status);
        break;
    }
    if (reader.error())
        return *reader.error();
    return action;
}

Result<RewriteRule> rewriteRuleFromJson(const json& value, std::string_view path)
{
    if (!value.is_object())
        return failure(path, "not an object");
    Reader reader(value, path);
    RewriteRule rule;
    std::string id;
    reader.string("id", id);
    if (!reader.error()) {
        if (auto parsed = Uuid::parse(id))
            rule.id = *parsed;
        else
            reader.fail(failure(reader.path("id"), "not a valid UUID"));
    }
    reader.string("name", rule.name);
    reader.boolean("isEnabled", rule.isEnabled);
    reader.string("method", rule.method);
    reader.string("urlPattern", rule.urlPattern);
    if (const json* actions = reader.member("actions")) {
        if (!actions->is_array())
            reader.fail(failure(reader.path("actions"), "not an array"));
        for (std::size_t i = 0; !reader.error() && i < actions->size(); ++i) {
            auto action = rewriteActionFromJson((*actions)[i], indexed(reader.path("actions"), i));
            if (!action)
                reader.fail(action.error());
            else
                rule.actions.push_back(std::move(action).value());
        }
    }
    if (reader.error())
        return *reader.error();
    return rule;
}

Result<RewriteRuleList> rewriteRulesFromJson(const json& value, std::string_view path)
{
    if (!value.is_array())
        return failure(path, "not an array");
    std::vector<RewriteRule> rules;
    rules.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto rule = rewriteRuleFromJson(value[i], indexed(path, i));
        if (!rule)
            return rule.error();
        rules.push_back(std::move(rule).value());
    }
    return RewriteRuleList::make(std::move(rules), path.empty() ? "value" : path);
}

} // namespace qg
