#include "QuillgateCore/model/ModelsJson.h"

#include "QuillgateCore/model/BreakpointJson.h"
#include "QuillgateCore/model/ClientAllowList.h"
#include "QuillgateCore/model/RewriteRuleJson.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace qg {

namespace {

using nlohmann::json;

// Where a value sits in the document, for error texts.
std::string join(std::string_view path, std::string_view key)
{
    if (path.empty())
        return std::string(key);
    std::string out(path);
    out.append(".").append(key);
    return out;
}

std::string indexed(std::string_view path, std::size_t index)
{
    return std::string(path) + "[" + std::to_string(index) + "]";
}

Error failure(std::string_view path, std::string_view why)
{
    std::string message = path.empty() ? std::string("value") : std::string(path);
    message.append(": ").append(why);
    return Error{std::move(message)};
}

// Reads one member; the result is either the value or the error.
class ObjectReader
{
  public:
    ObjectReader(const json& object, std::string_view path) : object_(object), path_(path) {}

    const json* member(std::string_view key, Error& error) const
    {
        auto it = object_.find(key);
        if (it == object_.end()) {
            error = failure(join(path_, key), "missing");
            return nullptr;
        }
        return &*it;
    }

    std::string path(std::string_view key) const { return join(path_, key); }

  private:
    const json& object_;
    std::string_view path_;
};

Result<std::string> readString(const json& value, std::string_view path)
{
    if (!value.is_string())
        return failure(path, "not a string");
    return value.get<std::string>();
}

Result<bool> readBool(const json& value, std::string_view path)
{
    if (!value.is_boolean())
        return failure(path, "not true or false");
    return value.get<bool>();
}

Result<std::int64_t> readInteger(const json& value, std::string_view path)
{
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX))
            return failure(path, "out of range");
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        double v = value.get<double>();
        if (!std::isfinite(v) || std::trunc(v) != v)
            return failure(path, "not an integer");
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (v < -9223372036854775808.0 || v >= 9223372036854775808.0)
            return failure(path, "out of range");
        return static_cast<std::int64_t>(v);
    }
    return failure(path, "not an integer");
}

// Looks up key and reads it with read; Error on a missing key or a bad value.
template <typename T, typename Read>
Result<T> readMember(const ObjectReader& reader, std::string_view key, Read read)
{
    Error error;
    const json* value = reader.member(key, error);
    if (!value)
        return error;
    return read(*value, reader.path(key));
}

Result<std::vector<std::string>> readStringArray(const json& value, std::string_view path)
{
    if (!value.is_array())
        return failure(path, "not an array");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto item = readString(value[i], indexed(path, i));
        if (!item)
            return item.error();
        out.push_back(std::move(item).value());
    }
    return out;
}

Result<HeaderList> readHeaders(const json& value, std::string_view path)
{
    if (!value.is_array())
        return failure(path, "not an array");
    HeaderList out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto header = headerFromJson(value[i], indexed(path, i));
        if (!header)
            return header.error();
        out.push_back(std::move(header).value());
    }
    return out;
}

Result<Uuid> readUuid(const json& value, std::string_view path)
{
    if (!value.is_string())
        return failure(path, "not a string");
    auto id = Uuid::parse(value.get_ref<const std::string&>());
    if (!id)
        return failure(path, "not a valid UUID");
    return *id;
}

// Assigns a member's value to out, or records the first error; keeps the readers below flat.
class Collector
{
  public:
    template <typename T> void take(Result<T>&& result, T& out)
    {
        if (error_)
            return;
        if (!result) {
            error_ = result.error();
            return;
        }
        out = std::move(result).value();
    }
    const std::optional<Error>& error() const { return error_; }

  private:
    std::optional<Error> error_;
};

} // namespace

json toJson(const HTTPHeader& header)
{
    return json{{"name", header.name}, {"value", header.value}};
}

json toJson(QuillgateScope scope)
{
    return json(std::string(rawText(scope)));
}

json toJson(const ProxyConfiguration& configuration)
{
    json out{
        {"port", configuration.port},
        {"focusHosts", configuration.focusHosts},
        {"interceptScope", toJson(configuration.interceptScope)},
        {"verifyUpstreamCertificates", configuration.verifyUpstreamCertificates},
        {"maxCapturedBodyBytes", configuration.maxCapturedBodyBytes},
    };
    // The optional keys appear only when set, so older files keep their exact shape.
    if (!configuration.allowedClients.empty())
        out["allowedClients"] = configuration.allowedClients;
    if (configuration.maxRequestBodyBytes != ProxyConfiguration::kDefaultMaxRequestBodyBytes)
        out["maxRequestBodyBytes"] = configuration.maxRequestBodyBytes;
    if (configuration.requestHeadTimeoutSeconds !=
        ProxyConfiguration::kDefaultRequestHeadTimeoutSeconds)
        out["requestHeadTimeoutSeconds"] = configuration.requestHeadTimeoutSeconds;
    if (configuration.idleConnectionTimeoutSeconds !=
        ProxyConfiguration::kDefaultIdleConnectionTimeoutSeconds)
        out["idleConnectionTimeoutSeconds"] = configuration.idleConnectionTimeoutSeconds;
    if (configuration.maxTotalRequestBodyBytes !=
        ProxyConfiguration::kDefaultMaxTotalRequestBodyBytes)
        out["maxTotalRequestBodyBytes"] = configuration.maxTotalRequestBodyBytes;
    if (!configuration.keepTrafficOnDisk)
        out["keepTrafficOnDisk"] = false;
    if (configuration.sessionsMaxBytes)
        out["sessionsMaxBytes"] = *configuration.sessionsMaxBytes;
    if (configuration.sessionsMaxAgeDays != ProxyConfiguration::kDefaultSessionsMaxAgeDays)
        out["sessionsMaxAgeDays"] = configuration.sessionsMaxAgeDays;
    if (!configuration.offerHttp2)
        out["offerHttp2"] = false;
    writeBreakpointKeys(configuration, out);
    if (!configuration.rewriteRules.empty())
        out["rewriteRules"] = toJson(configuration.rewriteRules);
    return out;
}

json toJson(const MockRule& rule)
{
    json headers = json::array();
    for (const HTTPHeader& header : rule.headers)
        headers.push_back(toJson(header));
    return json{
        {"id", rule.id.toString()},
        {"name", rule.name},
        {"isEnabled", rule.isEnabled},
        {"method", rule.method},
        {"urlPattern", rule.urlPattern},
        {"statusCode", rule.statusCode},
        {"headers", std::move(headers)},
        {"body", rule.body},
        {"delayMilliseconds", rule.delayMilliseconds},
    };
}

json toJson(const std::vector<MockRule>& rules)
{
    json out = json::array();
    for (const MockRule& rule : rules)
        out.push_back(toJson(rule));
    return out;
}

Result<HTTPHeader> headerFromJson(const json& value, std::string_view path)
{
    if (!value.is_object())
        return failure(path, "not an object");
    ObjectReader reader(value, path);
    HTTPHeader header;
    Collector c;
    c.take(readMember<std::string>(reader, "name", readString), header.name);
    c.take(readMember<std::string>(reader, "value", readString), header.value);
    if (c.error())
        return *c.error();
    return header;
}

Result<QuillgateScope> scopeFromJson(const json& value, std::string_view path)
{
    if (!value.is_string())
        return failure(path, "not a string");
    auto scope = quillgateScopeFromRawText(value.get_ref<const std::string&>());
    if (!scope)
        return failure(path, "not \"focusedHosts\" or \"allHosts\"");
    return *scope;
}

Result<ProxyConfiguration> configurationFromJson(const json& value, std::string_view path)
{
    if (!value.is_object())
        return failure(path, "not an object");
    ObjectReader reader(value, path);
    ProxyConfiguration configuration;
    Collector c;
    c.take(readMember<std::int64_t>(reader, "port", readInteger), configuration.port);
    c.take(readMember<std::vector<std::string>>(reader, "focusHosts", readStringArray),
           configuration.focusHosts);
    c.take(readMember<QuillgateScope>(
               reader,
               "interceptScope",
               [](const json& v, std::string_view p) { return scopeFromJson(v, p); }),
           configuration.interceptScope);
    c.take(readMember<bool>(reader, "verifyUpstreamCertificates", readBool),
           configuration.verifyUpstreamCertificates);
    c.take(readMember<std::int64_t>(reader, "maxCapturedBodyBytes", readInteger),
           configuration.maxCapturedBodyBytes);
    if (c.error())
        return *c.error();
    if (auto it = value.find("allowedClients"); it != value.end()) {
        auto networks = readStringArray(*it, reader.path("allowedClients"));
        if (!networks)
            return networks.error();
        for (std::size_t i = 0; i < networks->size(); ++i) {
            if (auto parsed = ClientAllowList::parseNetwork((*networks)[i]); !parsed)
                return failure(indexed(reader.path("allowedClients"), i),
                               parsed.error().description());
        }
        configuration.allowedClients = std::move(networks).value();
    }
    // The optional integers: absent keeps the default; present must be in range.
    const struct
    {
        const char* key;
        std::int64_t ProxyConfiguration::*field;
        std::int64_t least;
        std::int64_t most;
        const char* outOfRange;
    } optionalIntegers[] = {
        {"maxRequestBodyBytes", &ProxyConfiguration::maxRequestBodyBytes, 0, INT64_MAX, "negative"},
        {"requestHeadTimeoutSeconds",
         &ProxyConfiguration::requestHeadTimeoutSeconds,
         1,
         ProxyConfiguration::kMaxTimeoutSeconds,
         "not a whole number of seconds from 1 to 2147483647"},
        {"idleConnectionTimeoutSeconds",
         &ProxyConfiguration::idleConnectionTimeoutSeconds,
         1,
         ProxyConfiguration::kMaxTimeoutSeconds,
         "not a whole number of seconds from 1 to 2147483647"},
        {"maxTotalRequestBodyBytes",
         &ProxyConfiguration::maxTotalRequestBodyBytes,
         0,
         INT64_MAX,
         "negative"},
        {"sessionsMaxAgeDays",
         &ProxyConfiguration::sessionsMaxAgeDays,
         1,
         ProxyConfiguration::kMaxSessionsMaxAgeDays,
         "not a whole number of days from 1 to 3650"},
    };
    for (const auto& optional : optionalIntegers) {
        auto it = value.find(optional.key);
        if (it == value.end())
            continue;
        auto number = readInteger(*it, reader.path(optional.key));
        if (!number)
            return number.error();
        if (*number < optional.least || *number > optional.most)
            return failure(reader.path(optional.key), optional.outOfRange);
        configuration.*optional.field = *number;
    }
    if (auto it = value.find("keepTrafficOnDisk"); it != value.end()) {
        auto keep = readBool(*it, reader.path("keepTrafficOnDisk"));
        if (!keep)
            return keep.error();
        configuration.keepTrafficOnDisk = *keep;
    }
    // A sessions folder limited to nothing would remove every session but the live one.
    if (auto it = value.find("sessionsMaxBytes"); it != value.end()) {
        auto bytes = readInteger(*it, reader.path("sessionsMaxBytes"));
        if (!bytes)
            return bytes.error();
        if (*bytes <= 0)
            return failure(reader.path("sessionsMaxBytes"), "not a positive number of bytes");
        configuration.sessionsMaxBytes = *bytes;
    }
    if (auto it = value.find("offerHttp2"); it != value.end()) {
        auto offer = readBool(*it, reader.path("offerHttp2"));
        if (!offer)
            return offer.error();
        configuration.offerHttp2 = *offer;
    }
    if (auto read = readBreakpointKeys(value, path, configuration); !read)
        return read.error();
    if (auto it = value.find("rewriteRules"); it != value.end()) {
        auto rules = rewriteRulesFromJson(*it, reader.path("rewriteRules"));
        if (!rules)
            return rules.error();
        configuration.rewriteRules = std::move(rules).value();
    }
    return configuration;
}

Result<MockRule> mockRuleFromJson(const json& value, std::string_view path)
{
    if (!value.is_object())
        return failure(path, "not an object");
    ObjectReader reader(value, path);
    MockRule rule;
    Collector c;
    c.take(readMember<Uuid>(reader, "id", readUuid), rule.id);
    c.take(readMember<std::string>(reader, "name", readString), rule.name);
    c.take(readMember<bool>(reader, "isEnabled", readBool), rule.isEnabled);
    c.take(readMember<std::string>(reader, "method", readString), rule.method);
    c.take(readMember<std::string>(reader, "urlPattern", readString), rule.urlPattern);
    c.take(readMember<std::int64_t>(reader, "statusCode", readInteger), rule.statusCode);
    c.take(readMember<HeaderList>(reader, "headers", readHeaders), rule.headers);
    c.take(readMember<std::string>(reader, "body", readString), rule.body);
    c.take(readMember<std::int64_t>(reader, "delayMilliseconds", readInteger),
           rule.delayMilliseconds);
    if (c.error())
        return *c.error();
    return rule;
}

Result<std::vector<MockRule>> mockRulesFromJson(const json& value, std::string_view path)
{
    if (!value.is_array())
        return failure(path, "not an array");
    std::vector<MockRule> rules;
    rules.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto rule = mockRuleFromJson(value[i], indexed(path, i));
        if (!rule)
            return rule.error();
        rules.push_back(std::move(rule).value());
    }
    return rules;
}

} // namespace qg
