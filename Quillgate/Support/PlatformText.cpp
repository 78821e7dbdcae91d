#include "Support/PlatformText.h"

#include <array>

namespace qg {

namespace {

struct Row
{
    PlatformText::Key key;
    std::string_view macOS;
    std::string_view other;
};

using Key = PlatformText::Key;

// In the order of the keys, so a key is its row's index.
constexpr std::array kRows{
    Row{Key::systemProxyOn, "macOS proxy on", "System proxy on"},
    Row{Key::systemProxyOff, "macOS proxy off", "System proxy off"},
    Row{Key::enableSystemProxy, "Enable macOS Proxy", "Enable System Proxy"},
    Row{Key::disableSystemProxy, "Disable macOS Proxy", "Disable System Proxy"},
    Row{Key::systemProxyNowOn,
        "macOS now sends HTTP and HTTPS traffic through Quillgate.",
        "The system now sends HTTP and HTTPS traffic through Quillgate."},
    Row{Key::systemProxyNowOff, "macOS proxy disabled.", "System proxy disabled."},
    Row{Key::thisComputersIP, "<this Mac's IP>", "<this computer's IP>"},
    Row{Key::flutterDeviceComment,
        "    // iOS Simulator: 127.0.0.1 \u00b7 Android emulator: 10.0.2.2 \u00b7 real device: "
        "your Mac's IP",
        "    // iOS Simulator: 127.0.0.1 \u00b7 Android emulator: 10.0.2.2 \u00b7 real device: "
        "your computer's IP"},
    Row{Key::emptyTrafficHint,
        "Point a device or the macOS proxy at <b>%1</b>, then add the hosts you care about in "
        "<b>Focus</b> to decrypt their HTTPS.",
        "Point a device or the system proxy at <b>%1</b>, then add the hosts you care about in "
        "<b>Focus</b> to decrypt their HTTPS."},
    Row{Key::proxyCardCaption,
        "Requests from the macOS proxy or from devices on your Wi-Fi arrive here. Changing the "
        "port restarts the proxy.",
        "Requests from the system proxy or from devices on your Wi-Fi arrive here. Changing the "
        "port restarts the proxy."},
    Row{Key::certificateCardTitle,
        "Trust the Quillgate certificate on this Mac",
        "Trust the Quillgate certificate on this computer"},
    Row{Key::certificateCardCallout,
        "Needed to read HTTPS. Each focused host gets a certificate signed by your private root, "
        "which never leaves this Mac.",
        "Needed to read HTTPS. Each focused host gets a certificate signed by your private root, "
        "which never leaves this computer."},
    Row{Key::installAndTrust, "Install && Trust on this Mac", "Install && Trust on this computer"},
};

constexpr bool rowsInKeyOrder()
{
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (static_cast<std::size_t>(kRows[i].key) != i)
            return false;
    }
    return true;
}
static_assert(rowsInKeyOrder(), "one row per key, in the order of the keys");
static_assert(kRows.size() == static_cast<std::size_t>(Key::installAndTrust) + 1,
              "a row for every key");

} // namespace

std::string_view PlatformText::get(Key key, Platform platform)
{
    const Row& row = kRows[static_cast<std::size_t>(key)];
    return platform == Platform::macOS ? row.macOS : row.other;
}

} // namespace qg
