#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace qg {

// Folds the hash of one more field into seed; records hash their fields in declaration order
// with it so that equal values (field by field) always hash alike.
template <typename T> void hashCombine(std::size_t& seed, const T& value)
{
    seed ^= std::hash<T>()(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T> void hashCombine(std::size_t& seed, const std::optional<T>& value)
{
    hashCombine(seed, value.has_value());
    if (value)
        hashCombine(seed, *value);
}

template <typename T> void hashCombine(std::size_t& seed, const std::vector<T>& values)
{
    hashCombine(seed, values.size());
    for (const T& v : values)
        hashCombine(seed, v);
}

// The hash of a record made of these fields, in this order.
template <typename... Fields> std::size_t hashOf(const Fields&... fields)
{
    std::size_t seed = 0;
    (hashCombine(seed, fields), ...);
    return seed;
}

} // namespace qg
