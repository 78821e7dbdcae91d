#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qg {

// The four sections of the main window, in sidebar order. The raw value is also the identity.
enum class SidebarItem {
    traffic,
    focus,
    mocks,
    setup,
};

inline constexpr std::array<SidebarItem, 4> kAllSidebarItems{
    SidebarItem::traffic, SidebarItem::focus, SidebarItem::mocks, SidebarItem::setup};

constexpr std::string_view rawValue(SidebarItem item) noexcept
{
    switch (item) {
    case SidebarItem::traffic:
        return "traffic";
    case SidebarItem::focus:
        return "focus";
    case SidebarItem::mocks:
        return "mocks";
    case SidebarItem::setup:
        return "setup";
    }
    return "traffic";
}

// Exactly the four raw values, case-sensitive; anything else gives nothing.
constexpr std::optional<SidebarItem> sidebarItemFromRawValue(std::string_view raw) noexcept
{
    for (SidebarItem item : kAllSidebarItems) {
        if (rawValue(item) == raw)
            return item;
    }
    return std::nullopt;
}

} // namespace qg
