#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qg {

// The facts the application model takes from its process environment, read in one place so
// tests can hand the model any combination. A plain value; read once at construction.
struct Environment
{
    // The variable whose presence marks the sandboxed store build.
    static constexpr std::string_view kSandboxVariable = "APP_SANDBOX_CONTAINER_ID";

    // The store build: actions its sandbox forbids are replaced by instructions.
    bool isSandboxed = false;

    using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

    // From any variable source (a test's table, or the process).
    static Environment from(const Lookup& lookup);
    // From this process's environment.
    static Environment current();

    friend bool operator==(const Environment&, const Environment&) = default;
};

} // namespace qg
