#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qg::JSONPretty {

// Re-lays out JSON text without parsing it: one member or element per line, `indent` once per
// enclosing container, "key": value, empty containers kept as {} and []. Text that is not strict
// JSON is laid out by the same rules. Gives nothing for text that is empty, holds no container,
// ends inside a string or leaves a container open, and for text whose layout would be larger
// than maxOutputSize (deep nesting makes the indents grow with the square of the depth: a
// megabyte of brackets would need terabytes). One pass, no tree: fit for bodies of many
// megabytes on the main thread. Pure; any thread.
std::optional<std::string> format(std::string_view text, std::string_view indent);

// Eight times the input plus 16 MiB: far above what real documents need.
constexpr std::size_t maxOutputSize(std::size_t inputSize) noexcept
{
    return inputSize * 8 + (std::size_t(16) << 20);
}

} // namespace qg::JSONPretty
