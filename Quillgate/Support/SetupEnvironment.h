#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qg {

// Everything the setup routines take from the machine: the absolute paths of the tools they
// run, the home and temporary folders, the process environment and the local address. The
// defaults describe this machine; tests replace fields to run fake tools in a scratch folder.
// A plain value: copy it freely and read it from any thread.
struct SetupEnvironment
{
    std::string networksetup = "/usr/sbin/networksetup";
    std::string security = "/usr/bin/security";
    std::string osascript = "/usr/bin/osascript";
    // The administrator path where the script runner is missing: pkexec running shell -c.
    std::string pkexec = "/usr/bin/pkexec";
    std::string shell = "/bin/sh";
    std::string xcrun = "/usr/bin/xcrun";
    std::string openssl = "/usr/bin/openssl";
    // Where networksetup is missing: the desktops' proxy settings (GNOME's, KDE's) and the
    // signal that makes KDE's running programs reread them.
    std::string gsettings = "/usr/bin/gsettings";
    std::string kwriteconfig5 = "/usr/bin/kwriteconfig5";
    std::string kreadconfig5 = "/usr/bin/kreadconfig5";
    std::string kwriteconfig6 = "/usr/bin/kwriteconfig6";
    std::string kreadconfig6 = "/usr/bin/kreadconfig6";
    std::string dbusSend = "/usr/bin/dbus-send";
    // Where the security tool is missing: NSS databases (Chromium, Chrome, Firefox) and the
    // system store, changed through pkexec.
    std::string certutil = "/usr/bin/certutil";
    std::string updateCACertificates = "/usr/sbin/update-ca-certificates";
    std::string trust = "/usr/bin/trust";
    std::string systemCertificateFolder = "/usr/local/share/ca-certificates";
    // The bundles system tools read, Debian's first; the first that exists is examined.
    std::vector<std::string> systemBundles = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem",
    };
    // Opens a file with the desktop's default application for it.
    std::string opener = defaultOpener();
    // adb locations tried after ANDROID_HOME, ANDROID_SDK_ROOT and the SDK in the home folder.
    std::vector<std::string> adbFallbacks = {
        "/opt/homebrew/share/android-commandlinetools/platform-tools/adb",
        "/usr/local/share/android-commandlinetools/platform-tools/adb",
        "/opt/homebrew/share/android-sdk/platform-tools/adb",
        "/opt/homebrew/bin/adb",
        "/usr/local/bin/adb",
        "/usr/bin/adb",
    };
    std::string homeDirectory;
    // The application's data folder: the system proxy's previous settings are kept here while
    // this program has them switched to itself.
    std::string dataDirectory;
    std::string temporaryDirectory;
    // Reads one environment variable; no value when it is not set.
    std::function<std::optional<std::string>(const std::string&)> variable;
    // The computer's address on the local network, when it has one.
    std::function<std::optional<std::string>()> localIPv4;

    // The real machine: the process environment, its home and temporary folders and its
    // network interfaces, read at the time of the call.
    static SetupEnvironment current();

    static std::string defaultOpener();
    static std::string defaultTemporaryDirectory();
};

// True when path names a regular file that this process may execute.
bool isExecutableFile(const std::string& path);

// Joins a folder and a name with exactly one slash between them.
std::string joinPath(const std::string& directory, const std::string& name);

} // namespace qg
