#pragma once

#include <string_view>

namespace qg {

// The texts that name the platform, looked up by key: one table with a column for macOS and
// one for every other desktop, so the model and the views say "this computer" where the macOS
// build says "this Mac". Plain data; any thread.
struct PlatformText
{
    enum class Platform {
        macOS,
        other,
    };

    enum class Key {
        systemProxyOn,        // the status footer
        systemProxyOff,       // the status footer
        enableSystemProxy,    // the menu item and the setup button
        disableSystemProxy,   // the menu item and the setup button
        systemProxyNowOn,     // the report after switching the system proxy on
        systemProxyNowOff,    // the report after switching it off
        thisComputersIP,      // the placeholder for a missing local address
        flutterDeviceComment, // a line of the Flutter snippet
        emptyTrafficHint,     // %1: the proxy's address, already escaped
        proxyCardCaption,     // the setup section's proxy card
        certificateCardTitle,
        certificateCardCallout,
        installAndTrust, // the certificate card's button ("&&" shows one "&")
    };

#if defined(__APPLE__)
    static constexpr Platform kCurrent = Platform::macOS;
#else
    static constexpr Platform kCurrent = Platform::other;
#endif

    // UTF-8.
    static std::string_view get(Key key, Platform platform = kCurrent);
};

} // namespace qg
