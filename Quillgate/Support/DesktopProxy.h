#pragma once

#include "QuillgateCore/base/Result.h"
#include "Support/SetupEnvironment.h"

#include <optional>
#include <string>
#include <vector>

namespace qg {

// The system proxy on desktops without networksetup: GNOME's settings (which Chromium, GNOME
// programs and many others read) through gsettings, or KDE's kioslaverc through kwriteconfig.
// Before switching to the proxy it keeps the previous values, exactly as read, in a file in
// the data directory; switching off puts exactly those back, and a run that died with the
// proxy on is mended at the next start. Every call blocks while the tools run: background
// jobs only.
class DesktopProxy
{
  public:
    enum class Backend {
        gnome,
        kde,
    };

    // One setting by its full name ("SCHEMA KEY" for gsettings, the key of the "Proxy
    // Settings" group for KDE) and its value as the tool prints it; no value when the key is
    // not set (KDE only).
    struct Setting
    {
        std::string name;
        std::optional<std::string> value;
        bool operator==(const Setting&) const = default;
    };
    using Settings = std::vector<Setting>;

    // What the file in the data directory holds while the proxy is ours.
    struct Saved
    {
        Backend backend = Backend::gnome;
        int port = 0;      // the port the settings were switched to
        Settings previous; // what they were before
        bool operator==(const Saved&) const = default;
    };

    static constexpr const char* kSavedFileName = "system-proxy-previous.json";

    // KDE when the session is KDE's and its tools exist; else GNOME's settings when gsettings
    // exists; else KDE's tools on any desktop; else the one-sentence reason.
    static Result<Backend> choose(const SetupEnvironment& env);

    // True when the live settings are switched to 127.0.0.1 on this port.
    static bool isEnabled(int port, const SetupEnvironment& env);
    // Saves the previous values (kept as they are when the settings are already ours, so a
    // move to another port still restores the user's own values), then switches.
    static Status enable(int port, const SetupEnvironment& env);
    // Restores the saved values and drops the file; without one, switches the proxy off.
    static Status disable(const SetupEnvironment& env);
    // At start: a saved file means the last run ended with the proxy on. Settings that still
    // point at that port are restored (the message says so); settings the user changed since
    // are left alone and the file is dropped (no message).
    static std::optional<std::string> restoreAfterCrash(const SetupEnvironment& env);

    static std::string savedFilePath(const SetupEnvironment& env);
    static std::optional<Saved> readSaved(const SetupEnvironment& env);
};

} // namespace qg
