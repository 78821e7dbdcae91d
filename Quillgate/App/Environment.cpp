#include "App/Environment.h"

#include <cstdlib>

namespace qg {

Environment Environment::from(const Lookup& lookup)
{
    Environment environment;
    // Presence alone counts: the store build sets the variable, possibly to an empty value.
    environment.isSandboxed = lookup(kSandboxVariable).has_value();
    return environment;
}

Environment Environment::current()
{
    return from([](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value)
            return std::nullopt;
        return std::string(value);
    });
}

} // namespace qg
